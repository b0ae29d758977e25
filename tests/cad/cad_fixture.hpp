#pragma once
// A bridge with short timings in a private data folder, and helpers to
// connect simulated plug-ins to it in memory.
#include <gtest/gtest.h>

#include "cad/bridge.hpp"
#include "cad/registry.hpp"
#include "support/app_fixture.hpp"
#include "support/cad_memory_link.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"

namespace vq::test {

inline cad::CadTimings short_cad_timings() {
  cad::CadTimings t;
  t.auth_deadline = 300ms;
  t.heartbeat_period = 80ms;
  t.data_timeout = 300ms;
  t.tool_second = 100ms;
  t.cancel_grace = 250ms;
  t.started_grace = 500ms;
  t.ws_handshake = 300ms;
  t.ws_send = 500ms;
  t.close_flush = 200ms;
  t.pipe_idle = 400ms;
  t.pipe_write = 500ms;
  t.exit_grace = 50ms;
  return t;
}

struct CadFixture {
  TempEnv env;
  AppFixture app;
  cad::CadBridgePtr bridge;

  explicit CadFixture(cad::CadTimings t = short_cad_timings(), std::uint16_t port_base = cad::kDefaultCadPortBase) {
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

  std::vector<json::object> events(const std::string& name) {
    std::vector<json::object> out;
    for (auto& e : app.events())
      if (e.event == name) out.push_back(e.payload.as_object());
    return out;
  }
  // Polls until pred holds (at most `timeout`).
  template <typename P>
  bool eventually(P pred, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
};

}  // namespace vq::test
