#pragma once
// GstarCAD and ZWCAD load the AutoCAD-family assembly from one deployed copy
// per .NET build under the local application-data folder, registered as a
// managed application under every version and profile key the host has
// created for this user.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.hpp"
#include "plugins/install/hosts.hpp"

namespace vq::plugins {

// "net48" or "net8.0-windows" for a host version key: ZWCAD always net48;
// GstarCAD net8.0-windows from the year 2025 on (2025, R25).
std::string clone_framework_for(std::string_view platform, std::string_view version_key);

// Deploys the package folder's framework builds and registers them for every
// version and profile key of the host; per-target failures are gathered in
// the result, a failure that stops every target is thrown.
PluginInstallResult register_clone_plugin(std::string_view platform, const stdfs::path& source,
                                          std::chrono::milliseconds limit = platform::kRegRunLimit);

}  // namespace vq::plugins
