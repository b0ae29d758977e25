/*
 * Decides whether a dropped file is acceptable and derives the title and upload name it is
 * published under. The extension of the sanitized name picks a row of the format table, and the
 * content is then checked against it as a disk file, or decoded from base64 text. A disk file
 * stays open from its check onward and is handed on as a shared handle; decoded content is handed
 * on as shared bytes. Refusals are thrown as Error. A separate helper writes content to a staging
 * path.
 */
#include "transfer/file_drop_intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "transfer/transfer_staging.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kPathUnresolved = "드롭 파일 경로를 확인할 수 없습니다: ";
constexpr const char* kMetadataFailed = "파일 정보 읽기 실패: ";
constexpr const char* kOpenFailed = "업로드 파일 열기 실패: ";
constexpr const char* kNotRegularFile = "일반 파일만 드롭할 수 있습니다";
constexpr const char* kPathSizeOutOfRange = "드롭 파일은 1바이트 이상 1GB 이하여야 합니다";
constexpr const char* kDecodeFailed = "드롭 파일 디코드 실패: ";
constexpr const char* kDecodedEmpty = "드롭 파일 데이터가 비어 있습니다";
constexpr const char* kNoData = "드롭 파일 데이터가 없습니다";
constexpr const char* kTempWriteFailed = "드롭 파일 임시 저장 실패: ";
constexpr const char* kUntitled = "CAD 파일";
// Counted in Unicode scalars, not bytes: 120 Hangul syllables fit, although they take 360 bytes in
// UTF-8.
constexpr std::size_t kMaxNameScalars = 120;

constexpr std::string_view kRhinoHosts[] = {"rhino"};
constexpr std::string_view kSketchupHosts[] = {"sketchup"};
constexpr std::string_view kDwgHosts[] = {"autocad", "zwcad", "gstarcad"};

// Extensions are stored in lower case without the dot, because lookups compare them with
// lower-cased text. Both "dwg" and "dxf" belong to one platform and share its host list; "rvt" has
// no hosts.
constexpr DropFormat kFormats[] = {
    {"3dm", "rhino", kRhinoHosts, "native.3dm"},
    {"skp", "sketchup", kSketchupHosts, "native.skp"},
    {"dwg", "autocad", kDwgHosts, "dwg"},
    {"dxf", "autocad", kDwgHosts, "dxf"},
    {"rvt", "revit", {}, "rvt"},
};

std::string os_text(int code) { return std::error_code(code, std::system_category()).message(); }

// Where the extension's dot stands; nothing for "..", a name without a dot
// or one whose only dot leads it.
std::optional<std::size_t> extension_dot(std::string_view name) {
  // Without this test the last dot of ".." would stand at index 1 and count as the start of an
  // empty extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

// An underscore isn't kept as such, but its replacement is also an underscore; the visible effect
// is that "a__b" becomes "a_b".
bool upload_keeps(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '.';
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool has_extension(std::string_view name, const DropFormat& format) {
  const auto dot = extension_dot(name);
  return dot && text::ascii_lower(name.substr(*dot + 1)) == format.extension;
}

DroppedFile validate_path(const DropFormat& format, const std::string& text) {
  // Anything but a regular file is refused before it is opened (a device or
  // a FIFO is never opened for it).
  struct stat st {};
  // stat follows links, so a link is judged by the file it leads to.
  if (::stat(text.c_str(), &st) != 0) throw Error(kPathUnresolved + os_text(errno));
  if (!S_ISREG(st.st_mode)) throw Error(kNotRegularFile);
  // Opened once: everything below is judged on this open file, and it is what
  // the upload reads, whatever the name names later. A FIFO put at the name
  // meanwhile does not hold the open.
  const int fd = ::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Error(kOpenFailed + os_text(errno));
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    // Saved first because close may overwrite errno. The descriptor is closed by hand here since
    // no stream has taken it over.
    const int e = errno;
    ::close(fd);
    throw Error(kOpenFailed + os_text(e));
  }
  // From here the stream owns the descriptor, so each throw below closes it, and nothing may call
  // close on fd directly.
  std::shared_ptr<std::FILE> file(f, [](std::FILE* p) { std::fclose(p); });
  // Asked again on the open descriptor, since the name may have come to mean another file between
  // stat and open.
  if (::fstat(fd, &st) != 0) throw Error(kMetadataFailed + os_text(errno));
  if (!S_ISREG(st.st_mode)) throw Error(kNotRegularFile);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > kDropMaxPathBytes) throw Error(kPathSizeOutOfRange);
  // The type is that of the file opened, by the name it resolves to: a link
  // named like a drawing to any other file is not one.
  std::error_code ec;
  auto canonical = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) throw Error(kPathUnresolved + ec.message());
  // The format came from the file name that was sent, so this ties the path to it: a drop named
  // "a.dwg" whose path leads to "b.dxf" is refused.
  if (!has_extension(canonical.filename().string(), format)) throw Error(std::string(kDropTypeMismatch));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return DroppedFile{nullptr, std::move(canonical), size, std::move(file)};
}

DroppedFile validate_base64(std::string_view text) {
  // Drops a data URL header: "data:;base64,QUJD" becomes "QUJD". Text without a comma is taken
  // whole.
  if (const auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  text = text::trim(text);
  // Tested before decoding, so an oversized text costs no decoded copy.
  if (text.size() > kDropMaxBase64Chars) throw Error(std::string(kDropTooLargeForBrowser));
  std::string fault;
  auto bytes = base64::decode_checked(text, &fault);
  if (!bytes) throw Error(kDecodeFailed + fault);
  // The earlier limit counts encoded characters only, so the decoded size has its own.
  if (bytes->size() > kDropMaxDecodedBytes) throw Error(std::string(kDropTooLargeForBrowser));
  if (bytes->empty()) throw Error(kDecodedEmpty);
  // Read before the bytes are moved out in the next statement.
  const auto size = bytes->size();
  return DroppedFile{std::make_shared<const std::string>(std::move(*bytes)), {}, size, nullptr};
}

}  // namespace

std::span<const DropFormat> drop_formats() { return kFormats; }

const DropFormat& check_drop_extension(std::string_view sanitized_name) {
  if (const auto dot = extension_dot(sanitized_name)) {
    const auto ext = text::ascii_lower(sanitized_name.substr(*dot + 1));
    for (const auto& f : kFormats)
      if (f.extension == ext) return f;
  }
  throw Error(std::string(kDropUnsupportedExtension));
}

// Only the last extension goes: "plan.v2.dwg" gives "plan.v2". A stem that is blank after trimming
// falls back to the untitled text.
std::string drop_version_title(std::string_view sanitized_name) {
  auto stem = sanitized_name;
  if (const auto dot = extension_dot(sanitized_name)) stem = sanitized_name.substr(0, *dot);
  const auto title = text::cut_scalars(text::trim(stem), kMaxNameScalars);
  return title.empty() ? std::string(kUntitled) : std::string(title);
}

std::string drop_upload_file_name(std::string_view sanitized_name) {
  std::string out;
  bool replaced = false;
  // The loop has no increment of its own; next_scalar moves i past the character it read, and
  // start marks where that began.
  for (std::size_t i = 0; i < sanitized_name.size();) {
    const auto start = i;
    const char32_t cp = text::next_scalar(sanitized_name, i);
    if (upload_keeps(cp)) {
      out.append(sanitized_name.substr(start, i - start));
      replaced = false;
    } else if (!replaced) {
      // A run of unkept characters gives one underscore: "평면도 1.dwg" becomes "_1.dwg".
      out += '_';
      replaced = true;
    }
  }
  const auto trimmed = trim_dots(text::trim(out));
  if (trimmed.empty()) return std::string(kDropDefaultFileName);
  return std::string(text::cut_scalars(trimmed, kMaxNameScalars));
}

DroppedFile validate_dropped_file(const DropFormat& format, const std::optional<std::string>& file_path,
                                  const std::optional<std::string>& data_base64) {
  if (file_path) return validate_path(format, *file_path);
  if (data_base64) return validate_base64(*data_base64);
  throw Error(kNoData);
}

// The target is created readable and writable by its owner only, and an existing file there is
// overwritten.
void save_dropped_file_temp(const std::filesystem::path& staging_root, const std::filesystem::path& target,
                            std::string_view content) {
  create_staging_root(staging_root);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(kTempWriteFailed + os_text(errno));
  // A copy that could not be written whole is no copy: nothing of it stays.
  auto fail = [&target](int code) {
    ::unlink(target.c_str());
    return Error(kTempWriteFailed + os_text(code));
  };
  std::size_t done = 0;
  // One write may take only part of the data: after 4 of 10 bytes, the next round sends 6 from
  // offset 4. An interrupted call is repeated unchanged.
  while (done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so EIO stands in for it. The code is taken before close can
      // change it.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      throw fail(code);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so its result decides whether the copy is kept.
  if (::close(fd) != 0) throw fail(errno);
}

}  // namespace vq::transfer
