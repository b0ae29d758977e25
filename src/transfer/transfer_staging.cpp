/*
 * Puts transfer payloads on disk for another program to read: each file goes into a new private
 * directory, is flushed, reopened read-only, hashed again and kept open. The two stage functions
 * create the directory, hand it to a StagingDirGuard, pass the payload through write_staging_file
 * and move each returned descriptor into the guard. Sealing comes after the last file, because a
 * sealed directory takes no new entries. Once the guard exists, a throw unwinds through it and the
 * directory goes too. The test hooks are process-wide state behind one mutex.
 */
#include "transfer/transfer_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "transfer/targets.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/gzip.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kDirCollision = "CAD staging directory UUID collision";
constexpr const char* kNotRealDir = "CAD staging path must be a real directory";
constexpr const char* kDirEscaped = "CAD staging directory escaped its root";
constexpr const char* kBadName = "CAD staging file name is invalid";
constexpr const char* kNotRegular = "CAD staging path must be a regular file";
constexpr const char* kChanged = "CAD staging file changed before it could be locked";
constexpr const char* kFileEscaped = "CAD staging file escaped its transfer directory";
constexpr const char* kChunkTooLarge = "CAD 전송 번들이 64MB 압축 파일 한도를 초과합니다";
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kReadBlock = 65'536;

std::mutex g_hooks_mutex;
std::function<std::string()> g_uuid_source;
std::function<void(const stdfs::path&)> g_reopen_hook;

// Copies the hook under the lock and calls it after unlocking, so a hook that itself uses the
// setters or next_staging_uuid does not deadlock on the non-recursive mutex.
void run_reopen_hook(const stdfs::path& path) {
  std::function<void(const stdfs::path&)> hook;
  {
    std::lock_guard lock(g_hooks_mutex);
    hook = g_reopen_hook;
  }
  if (hook) hook(path);
}

Error sys(const char* prefix, int e) { return Error(std::string(prefix) + std::strerror(e)); }

// Components compared one by one, as the paths are canonical.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  // The four-iterator form also compares lengths: /a/b against /a/b/c is unequal and nothing is
  // read past the shorter path.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The path the open descriptor names, as the kernel reports it.
stdfs::path open_file_path(int fd, std::error_code& ec) {
  // The link follows the open file, so a directory renamed or swapped since the open shows here,
  // where the path string used to open it would not tell.
  return stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

bool is_plain_name(std::string_view name) {
  // The limit counts bytes, not characters: at three bytes each, 42 Hangul syllables (126 bytes)
  // fit and 43 do not.
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (!text::is_valid_utf8(name) || text::has_control(name)) return false;
  if (name == "." || name == "..") return false;
  // Refused on every host as Windows reads them: separators and a drive prefix.
  for (char c : name)
    if (c == '/' || c == '\\') return false;
  // "C:x" is refused as a drive prefix, while "ab:c" passes because its second character is not a
  // colon.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

// The file created by write_staging_file until it is handed over.
struct CreatedFile {
  stdfs::path path;
  FileHold hold;
  // Stays false until the last check has passed, so an exception before that makes the destructor
  // delete the file.
  bool keep = false;
  ~CreatedFile() {
    if (keep) return;
    hold.close();
    ::unlink(path.c_str());
  }
};

// Asks the descriptor rather than the path, so the answer concerns the opened file even if its
// name now points elsewhere.
void require_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw sys("CAD staging file metadata failed: ", errno);
  if (!S_ISREG(st.st_mode)) throw Error(kNotRegular);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys("CAD staging file write failed: ", errno);
    // A write may take fewer bytes than offered: if 65,536 of 100,000 are taken, the next round
    // offers the remaining 34,464.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hashes from the current offset to the end in fixed blocks, so memory use does not grow with the
// file. The offset is left at the end, and the caller must rewind.
std::string digest_of(int fd) {
  crypto::Sha256 sha;
  std::string block(kReadBlock, '\0');
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw sys("CAD staging file verification failed: ", errno);
    if (n == 0) break;
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return sha.finish();
}

}  // namespace

FileHold& FileHold::operator=(FileHold&& o) noexcept {
  // Without this check, assigning a hold to itself would close the very descriptor it should keep.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileHold::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close do nothing; the system may already have given the
  // same number to another file.
  fd_ = -1;
}

// A test source runs with the lock held, so it must not call this function or the setters.
std::string next_staging_uuid() {
  std::lock_guard lock(g_hooks_mutex);
  return g_uuid_source ? g_uuid_source() : crypto::uuid_v4();
}

stdfs::path workshare_staging_root() {
  auto base = fs::app_data_dir();
  if (!base) throw Error("APPDATA not set");
  return *base / "@velqor" / "workshare" / "send-mode-bundles";
}

void create_staging_root(const stdfs::path& root) {
  try {
    fs::ensure_app_folder(root);
  } catch (const fs::FolderError& e) {
    throw Error(std::error_code(e.code(), std::generic_category()).message());
  }
}

namespace {

// Shared by directory creation and the leftover rule, which would miss abandoned directories if
// the two spellings differed.
constexpr std::string_view kStageDirPrefix = "cad-stage-";

}  // namespace

stdfs::path create_staging_dir(const stdfs::path& root) {
  create_staging_root(root);
  std::error_code ec;
  // Resolved before the new directory is made, so the parent comparison at the end is between two
  // canonical paths.
  auto canonical_root = stdfs::canonical(root, ec);
  if (ec) throw Error("CAD staging root is unavailable: " + ec.message());

  stdfs::path dir;
  // mkdir fails on a name that exists in whatever form, so an existing entry is not adopted. Up to
  // four UUIDs are tried on EEXIST; another error ends the loop at once.
  for (int attempt = 1;; ++attempt) {
    dir = canonical_root / (std::string(kStageDirPrefix) + next_staging_uuid());
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    int e = errno;
    if (e != EEXIST) throw sys("CAD staging directory creation failed: ", e);
    if (attempt == 4) throw Error(kDirCollision);
  }
  struct stat st{};
  // lstat does not follow a link, so a symbolic link found at the name counts as "not a directory"
  // even when it leads to one.
  if (::lstat(dir.c_str(), &st) != 0) throw sys("CAD staging directory is unavailable: ", errno);
  if (!S_ISDIR(st.st_mode)) {
    remove_quietly(dir);
    throw Error(kNotRealDir);
  }
  auto resolved = stdfs::canonical(dir, ec);
  if (ec) throw Error("CAD staging directory cannot be resolved: " + ec.message());
  if (!resolved.has_parent_path() || !same_path(resolved.parent_path(), canonical_root)) {
    remove_quietly(dir);
    throw Error(kDirEscaped);
  }
  return resolved;
}

// Needs a canonical `dir`: the final check compares it with the path the kernel reports, so a
// directory named through a link would be refused.
StagedFile write_staging_file(const stdfs::path& dir, std::string_view name, std::string_view bytes) {
  if (!is_plain_name(name)) throw Error(kBadName);
  const stdfs::path path = dir / std::string(name);
  // Taken from the caller's memory before writing, so the later comparison is against what was
  // meant to be stored, not what reached the disk.
  const std::string expected = crypto::sha256_raw(bytes);

  // Mode 0600 and O_EXCL: nobody else opens it while it is written.
  int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (wfd < 0) throw sys("CAD staging file creation failed: ", errno);
  CreatedFile created{path, FileHold(wfd)};

  write_all(wfd, bytes);
  // Makes delayed write errors surface here, while the attempt can still fail and remove the file.
  if (::fsync(wfd) != 0) throw sys("CAD staging file flush failed: ", errno);
  require_regular(wfd);
  // The writing descriptor is closed before the reopen, so the one held afterwards can only read.
  created.hold.close();

  run_reopen_hook(path);
  int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) throw sys("CAD staging file lock failed: ", errno);
  created.hold = FileHold(rfd);
  require_regular(rfd);
  if (digest_of(rfd) != expected) throw Error(kChanged);
  // Hashing left the offset at the end; the returned hold is promised to stand at the start.
  if (::lseek(rfd, 0, SEEK_SET) != 0) throw sys("CAD staging file rewind failed: ", errno);

  std::error_code ec;
  auto resolved = open_file_path(rfd, ec);
  if (ec) throw Error("CAD staging file cannot be resolved: " + ec.message());
  if (!resolved.has_parent_path() || !same_path(resolved.parent_path(), dir)) throw Error(kFileEscaped);
  // Held: readable, but not writable by anyone without changing it back.
  if (::fchmod(rfd, 0400) != 0) throw sys("CAD staging file lock failed: ", errno);

  created.keep = true;
  return StagedFile{std::move(resolved), std::move(created.hold)};
}

std::string compress_staging_chunk(std::string chunk) {
  std::string gz;
  try {
    gzip::Writer writer;
    writer.write(chunk);
    // Frees the raw text before the compressor finishes, which lowers the peak memory for a large
    // chunk.
    chunk = std::string();
    gz = writer.finish();
  } catch (const gzip::CompressError& e) {
    throw Error(std::string(e.finishing() ? "CAD 전송 번들 압축 완료 실패: " : "CAD 전송 번들 압축 실패: ") + e.what());
  }
  // The limit applies to the compressed size: exactly 67,108,864 bytes pass, one more throws.
  if (gz.size() > kMaxStagedChunkBytes) throw Error(kChunkTooLarge);
  return gz;
}

// exchange leaves the source with an empty path, which a plain move does not promise. Otherwise
// the source's destructor could remove the directory that now belongs here.
StagingDirGuard::StagingDirGuard(StagingDirGuard&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), holds_(std::exchange(o.holds_, {})) {}

StagingDirGuard& StagingDirGuard::operator=(StagingDirGuard&& o) noexcept {
  if (this != &o) {
    release();
    dir_ = std::exchange(o.dir_, {});
    holds_ = std::exchange(o.holds_, {});
  }
  return *this;
}

void StagingDirGuard::seal() {
  if (!dir_.empty()) ::chmod(dir_.c_str(), 0500);
}

void StagingDirGuard::release() noexcept {
  auto holds = std::exchange(holds_, {});
  for (auto& h : holds) h.close();
  if (dir_.empty()) return;
  // Removing entries needs write permission on the directory, which seal took away, so the mode is
  // restored before the removal. The files' own 0400 does not matter for that.
  auto dir = std::exchange(dir_, {});
  ::chmod(dir.c_str(), 0700);
  remove_quietly(dir);
}

StagedTransfer stage_transfer_chunks(const stdfs::path& root, std::vector<std::string> chunks) {
  // Runs before the directory is created, so a refused set of chunks leaves nothing on disk.
  check_chunk_limits(chunks);
  StagedTransfer out{StagingDirGuard(create_staging_dir(root)), {}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Each raw chunk is moved out of the vector and freed once compressed, so memory shrinks as
    // the loop advances.
    auto gz = compress_staging_chunk(std::exchange(chunks[i], std::string()));
    // Two digits keep name order equal to chunk order: index 7 gives "chunk-07.json.gz", ahead of
    // "chunk-10.json.gz".
    auto staged = write_staging_file(out.guard.dir(), fmt::format("chunk-{:02}.json.gz", i), gz);
    out.guard.hold(std::move(staged.hold));
    out.paths.push_back(staged.path.string());
  }
  out.guard.seal();
  return out;
}

StagedTransfer stage_transfer_file(const stdfs::path& root, std::string_view name, std::string_view bytes) {
  StagedTransfer out{StagingDirGuard(create_staging_dir(root)), {}};
  auto staged = write_staging_file(out.guard.dir(), name, bytes);
  out.guard.hold(std::move(staged.hold));
  out.paths.push_back(staged.path.string());
  out.guard.seal();
  return out;
}

void set_staging_uuid_source_for_tests(std::function<std::string()> source) {
  std::lock_guard lock(g_hooks_mutex);
  g_uuid_source = std::move(source);
}

void set_staging_reopen_hook_for_tests(std::function<void(const stdfs::path&)> hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_reopen_hook = std::move(hook);
}

LeftoverRule transfer_dir_leftover_rule() {
  auto matches = [](std::string_view name) {
    if (!name.starts_with(kStageDirPrefix)) return false;
    const auto id = name.substr(kStageDirPrefix.size());
    // A matching name is 46 characters long: the 10 of the prefix and the 36 of a hyphenated UUID.
    return id.size() == 36 && crypto::uuid_hex_digits(id).has_value();
  };
  // The root is looked up when the rule asks for it, so a missing app data folder throws then and
  // not while the rule is built.
  return {[] { return std::optional(workshare_staging_root()); }, matches, LeftoverKind::folder, nullptr};
}

}  // namespace vq::transfer
