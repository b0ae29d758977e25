#pragma once
// A bridge with test timings in a private data folder, and helpers to
// connect simulated plug-ins to it in memory.
#include <gtest/gtest.h>

#include "cad/bridge.hpp"
#include "cad/registry.hpp"
#include "support/app_fixture.hpp"
#include "support/cad_memory_link.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"

namespace vq::test {

// Timings for tests: every wait a bridge makes is ample for a loaded machine
// (a plug-in's answers, pongs and handshakes come in time however slow the
// machine is); a test that needs one of them to run out sets it short itself
// and waits for that outcome.
inline cad::CadTimings cad_test_timings() {
  cad::CadTimings t;
  t.auth_deadline = 30s;
  t.heartbeat_period = 30s;
  t.data_timeout = 30s;
  t.tool_second = 1s;
  t.cancel_grace = 30s;
  t.started_grace = 30s;
  t.ws_handshake = 30s;
  t.ws_send = 30s;
  t.close_flush = 2s;
  t.pipe_idle = 150s;
  t.pipe_write = 30s;
  t.exit_grace = 50ms;
  return t;
}

struct CadFixture {
  TempEnv env;
  AppFixture app;
  cad::CadBridgePtr bridge;

  explicit CadFixture(cad::CadTimings t = cad_test_timings(), std::uint16_t port_base = cad::kDefaultCadPortBase) {
    cad::CadBridgeOptions o;
    o.timings = t;
    o.port_base = port_base;
    bridge = std::make_shared<cad::CadBridge>(app.runtime().executor(), "9.9.9", o);
    app.app()->manage(bridge);
  }

  // Plug-ins are gone by now (they live in the test's scope): let their
  // sessions finish before the runtime stops.
  ~CadFixture() {
    bridge->shutdown_signal->cancel();
    EXPECT_TRUE(wait_cad_memory_links_idle(5s));
    std::this_thread::sleep_for(20ms);
  }

  std::unique_ptr<SimCadPlugin> plugin(cad::CadPlatform p = cad::CadPlatform::autocad, SimCadOptions o = {}) {
    return SimCadPlugin::connect_memory(app.app(), bridge, p, std::move(o));
  }
  // A plug-in that has authenticated.
  std::unique_ptr<SimCadPlugin> authed(cad::CadPlatform p = cad::CadPlatform::autocad) {
    auto pl = plugin(p);
    EXPECT_TRUE(pl->wait_authenticated());
    return pl;
  }

  json::object status() { return app.run(cad::list_cad_clients(bridge)); }

  // One heartbeat round on the platform's hub, driven by the test instead of
  // the period's timer.
  void heartbeat_round(cad::CadPlatform p) { app.run(cad::cad_heartbeat_round(app.app(), bridge, bridge->hub(p))); }
  // The plug-in's count of missed pongs; nothing once it is removed.
  std::optional<std::uint32_t> missed_pongs(cad::CadPlatform p, const std::string& id) {
    auto hub = bridge->hub(p);
    return app.run([&]() -> awaitable<std::optional<std::uint32_t>> {
      auto g = co_await hub->lock.lock();
      auto it = hub->clients.find(id);
      co_return it == hub->clients.end() ? std::nullopt : std::optional<std::uint32_t>(it->second.missed_pongs);
    }());
  }

  std::vector<json::object> events(const std::string& name) {
    std::vector<json::object> out;
    for (auto& e : app.events())
      if (e.event == name) out.push_back(e.payload.as_object());
    return out;
  }
  // Polls until pred holds; the default time only ends a hang.
  template <typename P>
  bool eventually(P pred, std::chrono::milliseconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
};

}  // namespace vq::test
