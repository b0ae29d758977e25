#pragma once
// The intake of a CAD file dropped on a workshare canvas: which formats are
// taken, the names derived from the file's name, the checks of its content
// (a file on disk or Base64 text) and the temporary copy a CAD plug-in opens.
// Nothing here talks to the back end or to CAD.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vq::transfer {

inline constexpr std::string_view kDropDefaultFileName = "dropped-cad-file.dat";
inline constexpr std::uint64_t kDropMaxPathBytes = 1'073'741'824;    // 1 GiB
inline constexpr std::uint64_t kDropMaxDecodedBytes = 16'777'216;   // 16 MiB
inline constexpr std::size_t kDropMaxBase64Chars = 22'369'624;      // Base64 of 16 MiB

inline constexpr std::string_view kDropUnsupportedExtension = "지원하는 CAD 파일은 3dm, skp, dwg, dxf, rvt 입니다";
inline constexpr std::string_view kDropTooLargeForBrowser =
    "16MB를 넘는 CAD 파일은 브라우저 드롭으로 처리할 수 없습니다. 파일 탐색기에서 직접 캔버스로 끌어다 놓으면 최대 "
    "1GB까지 지원합니다";

struct DropFormat {
  std::string_view extension;
  std::string_view platform;                     // recorded with the model, version and artifacts
  std::span<const std::string_view> hosts;       // CAD platforms that may convert it, in order
  std::string_view native_suffix;                // the temporary copy: <localNodeId>.<suffix>
};

// The five accepted formats.
std::span<const DropFormat> drop_formats();

// The format of a sanitized name by its extension (ASCII case ignored);
// throws vq::Error(kDropUnsupportedExtension) otherwise.
const DropFormat& check_drop_extension(std::string_view sanitized_name);
// The model's name and the version's title: the trimmed stem, 120 scalars at
// most, "CAD 파일" when blank.
std::string drop_version_title(std::string_view sanitized_name);
// The native file's upload name: ASCII letters, digits, "-" and "." kept,
// every run of anything else one "_".
std::string drop_upload_file_name(std::string_view sanitized_name);

inline constexpr std::string_view kDropTypeMismatch = "드롭 파일의 실제 형식이 파일 이름과 다릅니다";

// The validated content of one drop: bytes decoded from Base64, or a regular
// file on disk, opened once (never read here) and named by the canonical path
// of what was opened.
struct DroppedFile {
  std::shared_ptr<const std::string> bytes;  // set for a Base64 drop
  std::filesystem::path path;                // set for a file on disk
  std::uint64_t size = 0;
  std::shared_ptr<std::FILE> file;           // set for a file on disk: the one checked

  bool on_disk() const { return !bytes; }
};

// `filePath` wins over `dataBase64`. A file on disk is opened once and judged
// by that open file: a regular file whose resolved name has the extension of
// `format` (the row of the dropped name), else kDropTypeMismatch. Blocking;
// throws vq::Error with the user text.
DroppedFile validate_dropped_file(const DropFormat& format, const std::optional<std::string>& file_path,
                                  const std::optional<std::string>& data_base64);

// Creates the staging root with its parents, then writes (or truncates and
// rewrites) the target; a write that fails removes the target. Blocking;
// throws vq::Error with the user text.
void save_dropped_file_temp(const std::filesystem::path& staging_root, const std::filesystem::path& target,
                            std::string_view content);

}  // namespace vq::transfer
