#pragma once
// workshare_file_drop: a CAD file dropped on a workshare canvas becomes a new
// committed version with its native file and, when a connected CAD program
// can read it, a 3D preview.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "transfer/publish_version.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::string_view kNativeUploadFailedPrefix = "CAD 파일 업로드 실패: ";

// Trimmed, 1 to 128 ASCII letters, digits, "_" or "-"; anything else is left out.
std::optional<std::string> normalize_client_drop_id(const std::optional<std::string>& id);
// The quota reply's "remainingBytes" when it is a non-negative integer or a
// decimal text of one (an optional "+"), within 64 bits.
std::optional<std::uint64_t> read_remaining_bytes(const json::value& quota);

// The native file of a drop on disk, streamed from the file the checks opened
// (whatever its name names now) for the size it has at the upload's start (a
// file cut shorter meanwhile fails the upload).
awaitable<void> upload_native_file_streamed(const DraftTarget& t, std::string version_id,
                                            std::shared_ptr<std::FILE> file, std::string platform,
                                            std::string file_name);

void register_file_drop_commands(CommandTable& t);

}  // namespace vq::transfer
