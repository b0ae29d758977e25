#pragma once
// Installs an unpacked plug-in package from its staging folder: AutoCAD,
// Revit, Rhino and SketchUp per host version, GstarCAD and ZWCAD through the
// clone registration. Each owns the staging folder and removes it, then
// writes the version markers of what this call installed. Installs of one
// platform run one at a time.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/install/hosts.hpp"
#include "util/json.hpp"

namespace vq::plugins {

inline constexpr std::string_view kIncompleteAutocadPackage = "원격 AutoCAD 플러그인 패키지가 불완전합니다";
inline constexpr std::string_view kIncompleteSketchupPackage = "원격 SketchUp 플러그인 패키지가 불완전합니다";

// The lock that serialises installs of the platform; both installers hold it
// for their whole run.
std::unique_lock<std::mutex> lock_plugin_installs(std::string_view platform);

// autocad, revit, rhino or sketchup. Throws vq::Error with the text of a
// failure that stopped every version (AutoCAD only, or another platform).
PluginInstallResult install_remote_plugin_package(std::string_view platform, const std::vector<std::string>& versions,
                                                  const stdfs::path& staging, std::string_view plugin_version);

// gstarcad or zwcad; the versions serve only the markers. Throws vq::Error
// as the registration does.
PluginInstallResult install_remote_clone_package(std::string_view platform, const std::vector<std::string>& versions,
                                                 const stdfs::path& staging, std::string_view plugin_version);

// {platform, installedTargets, errors}.
json::value plugin_install_result_json(const PluginInstallResult& r);

}  // namespace vq::plugins
