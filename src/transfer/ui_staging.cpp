/*
 * Lets the page stage bundle files step by step and read pictures as data URLs. One command hands
 * out a fresh path under the staging root, another writes text there, a third turns that raw file
 * into gzip chunks and deletes it, and a fourth deletes a staged file. No list of handed-out paths
 * is kept, so the steps that receive a path validate its name and place again before using it. The
 * handlers gather arguments and leave the file work to run_blocking. Reading a picture is separate
 * and not tied to the staging root.
 */
#include "transfer/ui_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/no_follow_file.hpp"
#include "runtime/runtime.hpp"
#include "transfer/bundle_split.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/staging.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPrefix = "software-xfer-";
constexpr std::string_view kRawSuffix = ".json";
constexpr std::string_view kGzSuffix = ".json.gz";
constexpr std::size_t kUuidChars = 36;

Error sys_error(int e) { return Error(std::strerror(e)); }

// The exact length leaves no room for extra text around the UUID: 14 + 36 + 5 = 55 characters for
// a raw name and 14 + 36 + 8 = 58 for a compressed one.
bool is_studio_staging_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  const bool gz = name.ends_with(kGzSuffix) && name.size() == kPrefix.size() + kUuidChars + kGzSuffix.size();
  const bool raw = name.ends_with(kRawSuffix) && name.size() == kPrefix.size() + kUuidChars + kRawSuffix.size();
  if (!gz && !raw) return false;
  // Only the hyphenated form has 36 characters.
  return crypto::uuid_hex_digits(name.substr(kPrefix.size(), kUuidChars)).has_value();
}

// The result passes is_studio_staging_name only if the UUID source gives the 36-character form,
// which matters for a source set by a test.
std::string new_staging_name(std::string_view suffix) {
  return std::string(kPrefix) + next_staging_uuid() + std::string(suffix);
}

// A new file that nobody else created first; a write that fails removes it.
void write_new_file(const stdfs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw sys_error(errno);
  // The error number arrives as an argument, read before close and unlink can overwrite errno. The
  // Error is returned rather than thrown, so the call sites show the throw.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return sys_error(e);
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a write error that was delayed until now. The descriptor is gone on Linux
  // even then, so this branch removes the file without closing again.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    throw sys_error(e);
  }
}

// A Linux path may hold arbitrary bytes, while the JSON reply needs valid UTF-8.
std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

}  // namespace

// The name must have the staging form before the location is resolved, so a "cad-stage-" directory
// of a running transfer is refused here. Callers about to create the file pass false for
// `must_exist`.
stdfs::path validate_studio_staging_name(const stdfs::path& root, const stdfs::path& path, bool must_exist) {
  const auto name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) throw Error("bundle file name is invalid");
  if (!is_studio_staging_name(name)) throw Error("bundle file name is not a Studio staging name");
  return resolve_staged_bundle_path(root, path, must_exist);
}

void write_bundle_file(const stdfs::path& root, const stdfs::path& path, std::string_view contents) {
  // The root may have been removed since the path was handed out, so it is made again before the
  // path is resolved against it.
  create_staging_root(root);
  auto resolved = validate_studio_staging_name(root, path, false);
  // Opened without following a link: one put at the name after the check
  // would otherwise carry the write out of the root.
  platform::NoFollowWriter out(resolved, 0600);
  out.write(contents);
  out.close();
}

std::vector<std::string> compress_bundle_file(const stdfs::path& root, const stdfs::path& path) {
  auto resolved = validate_studio_staging_name(root, path, true);
  // A ".json.gz" name also passes the validation above, but does not end in ".json"; this check
  // keeps a compressed chunk from being compressed again.
  if (!resolved.filename().string().ends_with(kRawSuffix))
    throw Error("bundle to compress must be a raw .json staging file");
  auto bytes = read_staged_file(resolved, "", kMaxBundleBytes);

  std::vector<std::string> chunks;
  if (bytes.size() >= kSplitBeforeCompressBytes) {
    chunks = split_mesh_bundle(bytes);
  } else {
    chunks.push_back(std::move(bytes));
  }
  // After a split the whole bundle still sits here beside its chunks; dropping it now roughly
  // halves what is held during compression.
  bytes = std::string();

  std::vector<std::string> written;
  // The paths to delete on failure, kept apart from `written`, whose texts may have had bytes
  // replaced and so need not name the files.
  std::vector<stdfs::path> files;
  try {
    for (auto& chunk : chunks) {
      auto gz = compress_staging_chunk(std::exchange(chunk, std::string()));
      const auto target = root / new_staging_name(kGzSuffix);
      auto checked = validate_studio_staging_name(root, target, false);
      write_new_file(checked, gz);
      // Recorded only after the write succeeded; write_new_file already removes a file it could
      // not finish.
      files.push_back(std::move(checked));
      written.push_back(path_text(target));
    }
  } catch (...) {
    // Nobody was told of the chunks written so far: they go with the
    // failure; the raw file stays for another try.
    for (const auto& f : files) ::unlink(f.c_str());
    throw;
  }
  ::unlink(resolved.c_str());
  // Reached once all chunks are on disk, with their paths in chunk order.
  return written;
}

void cleanup_bundle_path(const stdfs::path& root, const stdfs::path& path) {
  auto resolved = validate_studio_staging_name(root, path, true);
  // unlink does not remove directories, so a cleanup takes away one file at most.
  if (::unlink(resolved.c_str()) != 0) throw sys_error(errno);
}

std::string_view image_media_type(const stdfs::path& path) {
  // std::filesystem's rule: a leading dot alone or ".." is no extension.
  const auto ext = path.filename().extension().string();
  // The extension includes its dot: "a." gives "." and is refused by the size test, while "a.PNG"
  // gives ".PNG", which becomes "png" below.
  if (ext.size() > 1 && text::is_valid_utf8(ext)) {
    const auto lower = text::ascii_lower(std::string_view(ext).substr(1));
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "webp") return "image/webp";
  }
  throw Error("unsupported image type");
}

std::string read_image_data_url(const stdfs::path& path, std::string_view media_type) {
  // Links are followed, as the user picked the name; a FIFO does not hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw sys_error(errno);
  // Closes the descriptor on return and on each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw sys_error(errno);
  // Checked on the open file, so what is read is what was checked.
  if (!S_ISREG(st.st_mode)) throw Error("not a file");
  // Refuses a long file from its metadata, before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) throw Error("image too large");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // One byte more than allowed tells a full file from an oversized one: with a limit of 10,
  // reading 11 bytes means too large, while 10 still fits.
  std::string bytes(kMaxImageFileBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so the loop goes on until the end of the file or a full
  // buffer.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew after the check.
  if (got > kMaxImageFileBytes) throw Error("image too large");
  bytes.resize(got);
  // The page decodes it: a picture past the app's pixel bound is as much too
  // large as a long file, and one nobody can size is no picture.
  switch (image::check_picture(bytes)) {
    case image::PictureCheck::fits: break;
    case image::PictureCheck::unreadable: throw Error("unsupported image type");
    case image::PictureCheck::too_large: throw Error("image too large");
  }

  std::string out = "data:" + std::string(media_type) + ";base64,";
  // Base64 writes four characters for three bytes, so a 3,000,000-byte picture adds 4,000,000
  // characters to the prefix.
  base64::encode_append(out, bytes);
  return out;
}

void register_ui_staging_commands(CommandTable& t) {
  // Creates the root but not the file: the returned path stays unused until the write command is
  // called with it.
  t.async("cad_stage_bundle_path", Owner::machine, [](Call&) -> awaitable<json::value> {
    auto root = workshare_staging_root();
    auto path = root / new_staging_name(kRawSuffix);
    // The job is a named local, so it lives in the coroutine frame until the awaited work is done.
    auto make_root = [root] { create_staging_root(root); };
    co_await run_blocking(make_root);
    co_return path_text(path);
  });

  t.async("cad_write_bundle_file", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto path = c.text("path");
    auto contents = c.text("contents");
    auto root = workshare_staging_root();
    // Moves the contents into the job, which spares a second copy of a possibly large bundle.
    auto job = [root, path = std::move(path), contents = std::move(contents)] {
      write_bundle_file(root, path, contents);
    };
    co_await run_blocking(job);
    co_return nullptr;
  });

  t.async("cad_compress_bundle_file", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto path = c.text("path");
    auto root = workshare_staging_root();
    auto job = [root, path = std::move(path)] { return compress_bundle_file(root, path); };
    auto written = co_await run_blocking(job);
    json::array out;
    for (auto& p : written) out.emplace_back(std::move(p));
    co_return out;
  });

  t.async("cad_cleanup_bundle_path", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto path = c.text("path");
    auto root = workshare_staging_root();
    auto job = [root, path = std::move(path)] { cleanup_bundle_path(root, path); };
    co_await run_blocking(job);
    co_return nullptr;
  });

  t.async("workshare_read_image_file", Owner::neither, [](Call& c) -> awaitable<json::value> {
    stdfs::path path = c.text("path");
    // Judged from the name before the job starts, so an unsupported extension fails without
    // opening the file. The view points to a string literal and stays valid inside the job.
    auto type = image_media_type(path);
    auto job = [path, type] { return read_image_data_url(path, type); };
    co_return co_await run_blocking(job);
  });
}

LeftoverRule ui_staging_leftover_rule() {
  // Uses the same name test as the commands, so what they create is what this rule finds. The
  // transfer directories share the root but differ in prefix and kind, so neither rule matches the
  // other's entries.
  return {[] { return std::optional(workshare_staging_root()); }, is_studio_staging_name, LeftoverKind::file, nullptr};
}

}  // namespace vq::transfer
