/*
 * Builds the plug-in scan in two blocking passes with a network step between them. The first pass
 * lists CAD versions and those with the plug-in; the manifest is then fetched under a time limit,
 * and the second pass compares version markers with the packages it offers. A manifest that is
 * late, refused or unreadable does not fail the scan: the update lists just stay empty.
 */
#include "plugins/scan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/shell_commands.hpp"
#include "plugins/detection.hpp"
#include "plugins/install/locations.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

json::array texts(const std::vector<std::string>& v) {
  json::array out;
  for (auto& s : v) out.emplace_back(s);
  return out;
}

// Whether the marker of one installed version is older than the package.
bool marker_is_older(std::string_view platform, const std::string& version, const std::string& package_version) {
  // Doubt counts as older: a marker that is missing, unreadable, not UTF-8 or blank makes the
  // version due for an update.
  std::optional<std::string> marker;
  try {
    marker = fs::read_file(plugin_version_marker_path(platform, version));
  } catch (const Error&) {
    return true;
  }
  if (!marker || !text::is_valid_utf8(*marker)) return true;
  auto installed = text::trim(*marker);
  if (installed.empty()) return true;
  // Equal versions are not an update, and neither is a marker newer than the package: with package
  // 1.4.0, a marker of 1.3.0 is older, 1.4.0 and 1.5.0 are not.
  return compare_versions(package_version, installed) > 0;
}

// Turns a missing token and any vq::Error from the request or from reading the answer into an
// empty result, so the race in fetch_scan_manifest sees a finished step rather than an exception.
awaitable<std::optional<RemotePluginManifest>> manifest_step(std::shared_ptr<api::ApiClient> api,
                                                             std::shared_ptr<auth::AuthService> auth) {
  auto token = co_await auth->access_token();
  if (!token.ok()) co_return std::nullopt;
  try {
    auto answer = co_await fetch_plugin_manifest(*api, token.value(), std::string(kPluginOs), kAppVersion);
    co_return read_plugin_manifest(answer);
  } catch (const Error&) {
    co_return std::nullopt;
  }
}

}  // namespace

json::value PluginScanEntry::to_json() const {
  return json::object{{"platform", platform},
                      {"cadVersions", texts(cad_versions)},
                      {"pluginInstalledVersions", texts(plugin_installed_versions)},
                      {"pluginUpdateRequiredVersions", texts(plugin_update_required_versions)}};
}

PluginScanEntry build_plugin_scan_entry(std::string_view platform) {
  PluginScanEntry e;
  e.platform = std::string(platform);
  e.cad_versions = list_installed_cad_versions(platform);
  // The plug-in list is a subset of the CAD versions and keeps their order.
  for (auto& v : e.cad_versions)
    if (check_plugin_installed(platform, v)) e.plugin_installed_versions.push_back(v);
  return e;
}

std::vector<PluginScanEntry> collect_plugin_scan_entries() {
  std::vector<PluginScanEntry> out;
  for (auto platform : kScanOrder) out.push_back(build_plugin_scan_entry(platform));
  return out;
}

std::vector<std::string> select_update_required_versions(std::string_view platform,
                                                         const std::vector<std::string>& installed,
                                                         const std::optional<RemotePluginManifest>& manifest) {
  std::vector<std::string> out;
  // Without a manifest nothing can be compared, so no version is reported, not even one whose
  // marker is missing.
  if (!manifest) return out;
  for (auto& v : installed) {
    // Checked again because the plug-in may have been removed while the manifest was being
    // fetched.
    if (!check_plugin_installed(platform, v)) continue;
    // Matched for this version alone, so versions of one platform can be compared with different
    // packages. A version no package serves is not reported.
    auto package = match_plugin_package(manifest->items, platform, {v});
    if (!package) continue;
    if (marker_is_older(platform, v, package->plugin_version)) out.push_back(v);
  }
  return out;
}

std::vector<PluginScanEntry> scan_plugin_state(std::vector<PluginScanEntry> entries,
                                               const std::optional<RemotePluginManifest>& manifest) {
  // Overwrites the update list and leaves the other fields as collected.
  for (auto& e : entries)
    e.plugin_update_required_versions =
        select_update_required_versions(e.platform, e.plugin_installed_versions, manifest);
  return entries;
}

awaitable<std::optional<RemotePluginManifest>> fetch_scan_manifest(std::shared_ptr<api::ApiClient> api,
                                                                   std::shared_ptr<auth::AuthService> auth,
                                                                   std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The timer is set before the race starts, so the limit covers the token and the request
  // together.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The timer winning cancels the step: its HTTP transfer stops and a token
  // refresh under way unwinds, releasing the sign-in service's lock.
  auto raced = co_await (manifest_step(std::move(api), std::move(auth)) || timer.async_wait(use_awaitable));
  // Index 0 means the step finished first; its value may still be empty when the token or the
  // answer failed. Index 1 is the timer.
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

awaitable<json::value> plugin_scan(std::shared_ptr<api::ApiClient> api, std::shared_ptr<auth::AuthService> auth,
                                   std::chrono::milliseconds manifest_limit) {
  auto collect = [] { return collect_plugin_scan_entries(); };
  auto entries = co_await run_blocking(collect);
  std::optional<RemotePluginManifest> manifest;
  // With no plug-in installed there is nothing to compare, so the scan skips the sign-in and the
  // request and does not wait for them.
  const bool any_installed = std::any_of(entries.begin(), entries.end(),
                                         [](auto& e) { return !e.plugin_installed_versions.empty(); });
  if (any_installed) manifest = co_await fetch_scan_manifest(std::move(api), std::move(auth), manifest_limit);
  // The entries are moved out of the closure when it runs, which needs `mutable` and makes it good
  // for one call.
  auto fill = [entries = std::move(entries), manifest = std::move(manifest)]() mutable {
    return scan_plugin_state(std::move(entries), manifest);
  };
  // Goes through run_blocking again because the comparison reads the marker files from disk.
  auto filled = co_await run_blocking(fill);
  json::array out;
  for (auto& e : filled) out.push_back(e.to_json());
  co_return out;
}

}  // namespace vq::plugins
