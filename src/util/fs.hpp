#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vq::fs {

namespace stdfs = std::filesystem;

// Where an atomic write failed: the temporary file (create, write, fsync,
// close) or putting it in place (rename, fsync of the folder).
enum class WriteStage { temporary, replace };

class WriteError : public Error {
 public:
  WriteError(const std::string& text, WriteStage stage, int code) : Error(text), stage_(stage), code_(code) {}
  WriteStage stage() const { return stage_; }
  int code() const { return code_; }  // the errno value

 private:
  WriteStage stage_;
  int code_;
};

// A folder that could not be made or opened: the path and the system's text,
// and the errno value for callers that give the text alone.
class FolderError : public Error {
 public:
  FolderError(const std::string& text, int code) : Error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct WriteOptions {
  unsigned mode = 0600;     // set exactly, whatever the umask
  bool keep_mode = false;   // a replaced file's permission bits win over `mode`
  // Runs once the temporary file is on disk, just before the rename; false
  // leaves the target untouched and removes the temporary file.
  std::function<bool()> before_replace;
};

// The one way files are replaced: the whole content under a unique temporary
// name in the same folder, fsync of the file, rename into place, fsync of the
// folder, so readers see the old or the new content, never a mix, and a crash
// loses neither. Throws WriteError with the path and the system's text.
// False only when `before_replace` declined.
bool atomic_write(const stdfs::path& path, std::string_view bytes, const WriteOptions& options);
inline void atomic_write(const stdfs::path& path, std::string_view bytes, unsigned mode = 0600) {
  atomic_write(path, bytes, WriteOptions{mode, false, {}});
}
// Creates the folder and its parents; a folder made here gets `mode`
// exactly, one that exists keeps its own (a read-only folder stays so).
// Throws FolderError.
void ensure_dir(const stdfs::path& dir, unsigned mode = 0700);

// One of the app's own data folders (critic-captures, native-export,
// rendering-images, the staging root, ...), opened without following a link
// at the folder itself: a link there, or anything but a folder, is refused
// with the system's text, so what is listed or removed through it never
// lands in a folder the link names. Its parents may be links.
class AppFolder {
 public:
  // The open folder; with `create` a missing one is made (0700, parents as
  // needed), without it a missing one gives nothing. Throws FolderError
  // ("<dir>: <system text>").
  static std::optional<AppFolder> open(const stdfs::path& dir, bool create);
  AppFolder(AppFolder&& o) noexcept;
  AppFolder& operator=(AppFolder&& o) noexcept;
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;
  ~AppFolder();

  const stdfs::path& path() const { return path_; }
  // The open folder's descriptor, for work relative to it (openat and the like).
  int fd() const { return fd_; }

  struct Entry {
    std::string name;
    bool regular = false;  // a regular file (links are not followed)
    bool directory = false;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
  };
  // The folder's entries; one that cannot be looked up is left out.
  std::vector<Entry> entries() const;
  // Removes one entry of the folder as remove(3) does (a link itself, never
  // what it names; a folder only when empty): 0, or the errno value.
  int remove(std::string_view name) const noexcept;
  // Removes one entry with all it holds, never following a link (a link goes
  // as itself); a folder of ours made read-only is opened up first. 0, or
  // the errno value of the first failure (what could go has gone).
  int remove_tree(std::string_view name) const noexcept;
  // Gives a regular file of the folder a new name there, never replacing
  // what has that name (EEXIST), and makes it owner-only (0600): 0, or the
  // errno value.
  int rename_new(std::string_view from, std::string_view to) const noexcept;

 private:
  AppFolder(stdfs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  stdfs::path path_;
  int fd_ = -1;
};

// AppFolder::open(dir, true) for callers that then work by path.
void ensure_app_folder(const stdfs::path& dir);

// Removes the atomic writer's temporary files (is_staged_temp_name) that
// were last written before `before` from one app folder: a killed writer's
// leftovers, never a write under way. A missing folder or a link there is
// skipped. Returns how many went. Blocking.
std::size_t sweep_temporary_files(const stdfs::path& dir, std::chrono::system_clock::time_point before);
// The same test for one entry of an app folder.
bool is_stale_temporary(const AppFolder::Entry& e, std::chrono::system_clock::time_point before);
std::optional<std::string> read_file(const stdfs::path& path, std::string* error = nullptr);
// Reads at most max_bytes + 1 bytes so callers can tell "too large".
std::optional<std::string> read_file_capped(const stdfs::path& path, std::size_t max_bytes,
                                            std::string* error = nullptr);

// A file another process wrote, read no further than its bound: one larger
// by its size when opened is refused unread, one that grows while it is
// read stops at the byte that passes the bound. Blocking.
struct BoundedFile {
  std::optional<std::string> bytes;  // the whole file, within the bound
  bool too_large = false;            // set instead when it passed the bound
  std::string error;                 // the system's text when it could not be read
};
BoundedFile read_file_bounded(const stdfs::path& path, std::uint64_t max_bytes);

// Environment value when set (empty counts as set).
std::optional<std::string> env(const char* name);
// Environment value when set and not empty after trimming.
std::optional<std::string> env_nonempty(const char* name);

std::optional<stdfs::path> home_dir();
// %APPDATA% when set and not empty, else the XDG config folder.
std::optional<stdfs::path> app_data_dir();
// %LOCALAPPDATA% when set and not empty, else the XDG data folder.
std::optional<stdfs::path> local_app_data_dir();
// <app data>/@velqor/studio; names the folder only, creates nothing.
std::optional<stdfs::path> studio_data_dir();

}  // namespace vq::fs
