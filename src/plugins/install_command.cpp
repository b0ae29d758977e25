/*
 * Runs an installation from platform name to JSON result: the name picks a route, the installed
 * versions are detected, one package is fetched for them, and the matching installer gets its
 * staging folder. Detection and installation go through run_blocking, while the fetch is awaited
 * directly. Failures leave as vq::Error, with wording that depends on the route.
 */
#include "plugins/install_command.hpp"

#include <variant>

#include <fmt/format.h>

#include "plugins/detection.hpp"
#include "plugins/install/package.hpp"
#include "plugins/install/remote.hpp"

namespace vq::plugins {

namespace {

constexpr std::string_view kStandardPrefix = "원격 플러그인 패키지 설치 실패: ";

struct Route {
  // Selects the clone installer and also the wording: clone failures go out without the standard
  // prefix.
  bool clone = false;
  std::string_view name;  // in failure texts
};

// For the first four platforms the name is a view of the caller's text, not a copy. plugin_install
// keeps that text in its by-value parameter, which must not be moved from while the route is in
// use.
std::optional<Route> route_of(std::string_view platform) {
  if (platform == "revit" || platform == "rhino" || platform == "autocad" || platform == "sketchup")
    return Route{false, platform};
  if (platform == "zwcad") return Route{true, "ZWCAD"};
  if (platform == "gstarcad") return Route{true, "GstarCAD"};
  return std::nullopt;
}

// The installer's own failure, apart from a failure of the task itself.
using InstallOutcome = std::variant<PluginInstallResult, std::string>;

}  // namespace

awaitable<json::value> plugin_install(std::shared_ptr<api::ApiClient> api, std::shared_ptr<auth::AuthService> auth,
                                      std::string platform) {
  const auto route = route_of(platform);
  if (!route) throw Error("unknown platform: " + platform);

  auto detect = [platform] { return list_installed_cad_versions(platform); };
  auto versions = co_await run_blocking(detect);
  if (versions.empty()) throw Error(fmt::format("{} 설치를 찾지 못했습니다", route->name));

  // After the try block either `fetched` is set or `fetch_failure` holds the text. Exceptions
  // other than vq::Error pass straight through.
  std::optional<FetchedPluginPackage> fetched;
  std::string fetch_failure;
  try {
    fetched = co_await fetch_plugin_package(api, auth, platform, versions);
  } catch (const Error& e) {
    fetch_failure = e.what();
  }
  if (!fetched) {
    if (route->clone) throw Error(fmt::format("{} 플러그인을 내려받지 못했습니다: {}", route->name, fetch_failure));
    throw Error(std::string(kStandardPrefix) + fetch_failure);
  }

  // The closure holds copies, so it does not refer to the coroutine's locals. A vq::Error from the
  // installer comes back as a string, which lets it be prefixed below, while an error raised by
  // run_blocking itself keeps its own text.
  auto install = [clone = route->clone, platform, versions, staging = fetched->staging,
                  plugin_version = fetched->package.plugin_version]() -> InstallOutcome {
    try {
      if (clone) return install_remote_clone_package(platform, versions, staging, plugin_version);
      return install_remote_plugin_package(platform, versions, staging, plugin_version);
    } catch (const Error& e) {
      return std::string(e.what());
    }
  };
  auto outcome = co_await run_blocking(install);
  if (auto* failure = std::get_if<std::string>(&outcome))
    throw Error(route->clone ? *failure : std::string(kStandardPrefix) + *failure);
  co_return plugin_install_result_json(std::get<PluginInstallResult>(outcome));
}

}  // namespace vq::plugins
