#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// Creates the folder and its parents; the folder itself gets `mode`.
void ensure_dir(const stdfs::path& dir, unsigned mode = 0700);
std::optional<std::string> read_file(const stdfs::path& path, std::string* error = nullptr);
// Reads at most max_bytes + 1 bytes so callers can tell "too large".
std::optional<std::string> read_file_capped(const stdfs::path& path, std::size_t max_bytes,
                                            std::string* error = nullptr);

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
