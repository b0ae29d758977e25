#pragma once
// Where the plug-in of each CAD host lives for the current user, when one
// host version counts as installed, the version markers, and the check of
// the Rhino plug-in file. A is the roaming and L the local application-data
// folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace vq::plugins {

namespace stdfs = std::filesystem;

// The Rhino plug-in's fixed identifier (folder name and registry key).
inline constexpr std::string_view kRhinoPluginId = "a1b2c3d4-e5f6-7890-abcd-a4c01aacc4b0";

// A\VELQOR\studio-plugins\<platform>-<version>.ver; throws "APPDATA not set".
stdfs::path plugin_version_marker_path(std::string_view platform, std::string_view version);
// Records the installed plug-in version (trimmed); never fails its caller:
// a blank version writes nothing, failures are logged.
void write_plugin_version_marker(std::string_view platform, std::string_view version,
                                 std::string_view plugin_version);
// The main plug-in file of rhino and sketchup; throws for other platforms.
stdfs::path plugin_entry_path(std::string_view platform, std::string_view version);
// A\Autodesk\ApplicationPlugins\Velqor.AutoCAD.bundle.
stdfs::path autocad_bundle_path(const stdfs::path& roaming_app_data);
// L\VELQOR\GSTAR or L\VELQOR\ZWCAD; throws for other platforms.
stdfs::path clone_plugin_dir(std::string_view platform);
// Never fails: every failure counts as not installed.
bool check_plugin_installed(std::string_view platform, std::string_view version);
// Throws vq::Error with the reason the file is no sound Rhino plug-in.
void validate_rhino_rhp(const stdfs::path& path);
// Offsets at which the UTF-8 form of an invisible identifier character
// (U+200B..U+200F, U+202A..U+202E, U+2060..U+206F, U+FEFF) begins.
std::size_t count_invisible_identifier_marks(std::string_view bytes);

// Whether the path's metadata can be read, following links, whatever the
// entry's kind: what "exists" means for the installers' checks.
bool exists_following_links(const stdfs::path& p);

// The roaming and local application-data folders; "APPDATA not set" and
// "LOCALAPPDATA not set" when none is known.
stdfs::path roaming_app_data();
stdfs::path local_app_data();

}  // namespace vq::plugins
