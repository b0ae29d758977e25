#pragma once
// The CAD programs installed below the Program Files folders, and the version
// order of the plug-in subsystem. Everything here touches the file system or
// the environment synchronously: callers run it on the blocking pool. Nothing
// is cached and nothing fails: what cannot be read only shortens a result.
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace vq::plugins {

namespace stdfs = std::filesystem;

// One detected installation; the folder is as listed below its root, not resolved.
struct CadInstallation {
  std::string version;
  std::string folder;
  bool operator==(const CadInstallation&) const = default;
};

struct LaunchCandidate {
  std::string version;
  stdfs::path executable;  // resolved
};

// Numeric, piece by piece ("1.10" after "1.9"), a shorter list first, then
// the texts' byte order; equal only for identical texts.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// A version token: digits with single dots between them.
bool is_version_token(std::string_view token);

// Entries of `folder` whose name is `prefix` followed by a version token:
// (version, full path), sorted by version.
std::vector<std::pair<std::string, std::string>> scan_version_folders(const stdfs::path& folder,
                                                                      std::string_view prefix);

// Where installations are looked for, in search order, without repeats.
std::vector<stdfs::path> cad_search_roots();
bool is_within_program_files(const stdfs::path& path);

// Ascending by version text (byte order).
std::vector<CadInstallation> detect_installed_cads(std::string_view platform);
// Distinct versions of installations whose folder still exists, ascending in byte order.
std::vector<std::string> list_installed_cad_versions(std::string_view platform);
// The platform's executable in a resolved installation folder, resolved.
std::optional<stdfs::path> find_cad_executable(std::string_view platform, const stdfs::path& folder);
// Startable (version, executable) pairs in the installations' order; with a
// requested version only installations of exactly that version.
std::vector<LaunchCandidate> list_launch_candidates(std::string_view platform,
                                                    const std::vector<CadInstallation>& installations,
                                                    const std::optional<std::string>& requested_version);

// The Windows folder: SystemRoot, WINDIR, windir, else the host's default.
std::optional<std::string> windows_folder();
// Gives the command the system folder variables the CAD programs expect.
void resolve_system_folders(platform::ChildCommand& command);

}  // namespace vq::plugins
