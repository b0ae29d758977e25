#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::fs {

namespace stdfs = std::filesystem;

// Writes the whole file under a unique temporary name in the same folder,
// fsyncs it and renames it into place, so readers see the old or the new
// content, never a mix. Throws vq::Error with the system's text.
void atomic_write(const stdfs::path& path, std::string_view bytes, unsigned mode = 0600);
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
