/*
 * Registers the coroutines that open a CAD program and scan for or install plug-ins; each reads
 * what it needs from the call before its co_await.
 */
#include "plugins/commands.hpp"

#include "plugins/install_command.hpp"
#include "plugins/launch.hpp"
#include "plugins/scan.hpp"

namespace vq::plugins {

void register_plugin_commands(CommandTable& t) {
  t.async("cad_open_platform", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto platform_arg = c.text("platform");
    auto version = c.opt_text("version");
    // The platform name is normalized before the launch, while the version is passed on as given.
    auto platform = normalize_cad_platform_name(platform_arg);
    // Holds its own copies of platform and version, so the work does not depend on the call while
    // the coroutine waits.
    auto launch = [platform, version] { return launch_cad_platform(platform, version); };
    auto result = co_await run_blocking(launch);
    co_return result.to_json();
  });

  t.async("plugin_scan", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto auth = c.state<auth::AuthService>("auth");
    co_return co_await plugin_scan(std::move(api), std::move(auth));
  });

  t.async("plugin_install", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto platform = c.text("platform");
    auto api = c.state<api::ApiClient>("api");
    auto auth = c.state<auth::AuthService>("auth");
    co_return co_await plugin_install(std::move(api), std::move(auth), std::move(platform));
  });
}

}  // namespace vq::plugins
