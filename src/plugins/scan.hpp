#pragma once
// The plug-in scan: per CAD platform the installed CAD versions, those with
// the plug-in installed, and those whose plug-in is older than the package
// the back end offers.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "auth/service.hpp"
#include "plugins/install/package.hpp"
#include "util/json.hpp"

namespace vq::plugins {

// The scan's order (sketchup before autocad).
inline constexpr std::array<std::string_view, 6> kScanOrder = {"revit", "rhino",   "sketchup",
                                                               "autocad", "zwcad", "gstarcad"};
// How long the scan waits for the token and the manifest together.
inline constexpr std::chrono::seconds kScanManifestLimit{4};

struct PluginScanEntry {
  std::string platform;
  std::vector<std::string> cad_versions;
  std::vector<std::string> plugin_installed_versions;
  std::vector<std::string> plugin_update_required_versions;
  json::value to_json() const;
};

// Blocking: one entry, updates left empty.
PluginScanEntry build_plugin_scan_entry(std::string_view platform);
// Blocking: the six entries in the scan's order.
std::vector<PluginScanEntry> collect_plugin_scan_entries();
// Blocking: the installed versions whose marker is older than the package
// serving them; empty without a manifest.
std::vector<std::string> select_update_required_versions(std::string_view platform,
                                                         const std::vector<std::string>& installed,
                                                         const std::optional<RemotePluginManifest>& manifest);
// Blocking: fills in the updates of every entry.
std::vector<PluginScanEntry> scan_plugin_state(std::vector<PluginScanEntry> entries,
                                               const std::optional<RemotePluginManifest>& manifest);

// The manifest when a token and a readable answer arrive within `limit`;
// nothing otherwise (the cause is dropped, the unfinished step cancelled).
awaitable<std::optional<RemotePluginManifest>> fetch_scan_manifest(std::shared_ptr<api::ApiClient> api,
                                                                   std::shared_ptr<auth::AuthService> auth,
                                                                   std::chrono::milliseconds limit);

// The whole scan as the command runs it.
awaitable<json::value> plugin_scan(std::shared_ptr<api::ApiClient> api, std::shared_ptr<auth::AuthService> auth,
                                   std::chrono::milliseconds manifest_limit = kScanManifestLimit);

}  // namespace vq::plugins
