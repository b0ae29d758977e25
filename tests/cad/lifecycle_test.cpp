/*
 * Runs bridges over real loopback WebSocket ports and pipe sockets, from start to exit or abrupt
 * teardown. The tests check which ports a start settles on when some are taken, what bridge.json
 * says while running and after an exit, and that plug-ins are told before their connections close.
 * The last one stops the runtime without any exit, under open connections and unanswered calls.
 */
#include <gtest/gtest.h>

#include "studio/setup.hpp"
#include "cad/requests.hpp"
#include "cad/status_file.hpp"
#include "live_bridge.hpp"
#include "mcp/control/server.hpp"
#include "util/log.hpp"
#include "support/setup_options.hpp"

namespace vq::test {
namespace {

using namespace cad;
using tcp = asio::ip::tcp;

// Holds ports so the start has to look further.
struct PortBlocker {
  // Must be declared before the acceptors: members are destroyed in reverse order, and the
  // acceptors need their context until they are closed.
  asio::io_context io;
  std::vector<tcp::acceptor> held;
  // The range is half-open, so hold(base, base + 1) takes one port. Each acceptor binds and
  // listens at once and throws if the port is already taken. The ports stay busy until the blocker
  // is destroyed.
  void hold(unsigned from, unsigned to) {
    for (unsigned p = from; p < to; ++p) {
      tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(p)));
      held.push_back(std::move(a));
    }
  }
};

TEST(CadBridgeStart, PortBlocksAndFallbacks) {
  {
    LiveCadFixture f;
    auto j = f.bridge_json();
    for (auto p : kCadPlatforms) {
      // Each platform owns a block of ten ports: index 2 starts at base + 20.
      auto expected = f.base + 10 * cad_platform_index(p);
      EXPECT_EQ(j.at("ports").as_object().at(cad_platform_name(p)).to_number<unsigned>(), expected);
      auto& s = j.at("status").as_object().at(cad_platform_name(p)).as_object();
      EXPECT_EQ(s.at("endpoint").as_string(), "ws://127.0.0.1:" + std::to_string(expected));
      EXPECT_TRUE(s.at("listening").as_bool());
      EXPECT_TRUE(s.at("pipeListening").as_bool());
    }
  }
  // Revit's first port busy: the next is one past the skipped port; Rhino's
  // first nine busy: its last; AutoCAD's whole block busy: a system port.
  auto base = free_cad_port_base();
  // The blocker must hold its ports before the second fixture starts its bridge. It takes base for
  // Revit, base + 10 to base + 18 for Rhino, leaving only base + 19, and all ten from base + 20
  // for AutoCAD.
  PortBlocker b;
  b.hold(base, base + 1);
  b.hold(base + 10, base + 19);
  b.hold(base + 20, base + 30);
  // Capturing begins before the fixture is built, since the lines checked below are logged during
  // its start.
  log::Capture cap;
  LiveCadFixture f(live_cad_timings(), base, true);
  EXPECT_EQ(f.port(CadPlatform::revit), base + 2);
  EXPECT_EQ(f.port(CadPlatform::rhino), base + 19);
  auto dynamic = f.port(CadPlatform::autocad);
  EXPECT_TRUE(dynamic < base || dynamic >= base + 60) << dynamic;
  EXPECT_TRUE(cap.contains("[cad] autocad reserved range busy; dynamic port ws://127.0.0.1:" + std::to_string(dynamic)));
  EXPECT_TRUE(cap.contains("[cad] rhino listening on ws://127.0.0.1:" + std::to_string(base + 19)));
  EXPECT_EQ(f.bridge_json().at("ports").as_object().at("autocad").to_number<unsigned>(), dynamic);
  auto p = f.ws(CadPlatform::autocad);
  EXPECT_TRUE(p->wait_authenticated());
}

TEST(CadBridgeExit, PluginsToldThenClosedAndStatusMarked) {
  LiveCadFixture f;
  auto ws = f.ws(CadPlatform::revit);
  auto pipe = f.pipe(CadPlatform::sketchup);
  ASSERT_TRUE(ws->wait_authenticated());
  ASSERT_TRUE(pipe->wait_authenticated());
  // The port and the socket path are noted while the bridge is up, to probe them once it has
  // exited.
  auto ws_port = f.port(CadPlatform::revit);
  auto sock = sim_pipe_path(f.env.studio_dir(), CadPlatform::sketchup);

  f.app.run(exit_cad_bridge(f.bridge));
  for (auto* p : {ws.get(), pipe.get()}) {
    auto d = p->wait_message("disconnect");
    ASSERT_TRUE(d);
    EXPECT_EQ(json::write(d->at("payload")), R"({"reason":"Server shutting down"})");
    EXPECT_TRUE(p->wait_closed(2s));
  }
  auto j = f.bridge_json();
  EXPECT_EQ(j.at("shutdownIntent"), "user_exit");
  EXPECT_TRUE(j.contains("shutdownAt"));
  for (auto& [name, s] : j.at("status").as_object()) {
    EXPECT_FALSE(s.as_object().at("listening").as_bool()) << name;
    EXPECT_FALSE(s.as_object().at("pipeListening").as_bool()) << name;
    EXPECT_EQ(s.as_object().at("preferredTransport"), "tcp");
  }
  // The listeners are gone: no new WebSocket, no socket file.
  EXPECT_TRUE(f.eventually([&] {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), ws_port}, ec);
    return ec && !std::filesystem::exists(sock);
  }));
}

TEST(CadBridgeExit, WithoutPluginsTakesNoGrace) {
  auto t = live_cad_timings();
  // The grace is far longer than the 2 s allowed below, so an exit that waited it out with nobody
  // to tell would fail the test.
  t.exit_grace = 5s;
  LiveCadFixture f(t);
  auto started = std::chrono::steady_clock::now();
  f.app.run(exit_cad_bridge(f.bridge));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(f.bridge_json().at("shutdownIntent"), "user_exit");
}

// The start runs from the setup step; the exit path tells plug-ins, marks
// bridge.json and removes the control descriptor only when it is ours.
TEST(CadBridgeExit, SetupStartsTheBridgeAndExitTidiesUp) {
  struct Case {
    std::string name;
    bool ours;
  };
  for (const Case& c : {Case{"own descriptor", true}, Case{"another instance's descriptor", false}}) {
    TempEnv env;
    env.set("VELQOR_MCP_CONTROL", std::nullopt);
    AppFixture app;
    ASSERT_EQ(setup_app(app.app(), quiet_setup_options(live_cad_timings())), std::nullopt);
    auto bridge_file = env.studio_dir() / "bridge.json";
    auto control_file = env.studio_dir() / "mcp-control.json";
    auto until = std::chrono::steady_clock::now() + 5s;
    // Setup returns before the bridge and the control server are up, so the test waits for both
    // files and the token. The loop may also end by timeout, which the assertions after it catch.
    while ((!std::filesystem::exists(bridge_file) || !std::filesystem::exists(control_file) ||
            !mcp_control::control_token()) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(bridge_file)) << c.name;
    ASSERT_TRUE(mcp_control::control_token()) << c.name;
    // Only the token differs between the two cases; the endpoint written is the same. The file
    // must therefore be judged by its token: removed when it matches this process's, kept
    // otherwise.
    auto token = c.ours ? *mcp_control::control_token() : std::string("another-instance-token");
    write_text(control_file, json::write(json::object{{"token", token}, {"endpoint", "http://127.0.0.1:1"}}));

    auto p = SimCadPlugin::connect_ws(env.studio_dir(), CadPlatform::rhino);
    ASSERT_TRUE(p->wait_authenticated()) << c.name;
    handle_exit(app.app());
    EXPECT_TRUE(p->wait_message("disconnect")) << c.name;
    EXPECT_TRUE(p->wait_closed(2s)) << c.name;
    auto j = json::parse(read_text(bridge_file)).as_object();
    EXPECT_EQ(j.at("shutdownIntent"), "user_exit") << c.name;
    EXPECT_EQ(std::filesystem::exists(control_file), !c.ours) << c.name;
    // The plug-in goes first and its session gets a moment to finish before the app and the
    // temporary folder are destroyed.
    p.reset();
    std::this_thread::sleep_for(50ms);
  }
}

// A desktop whose exit did not run or ran out of time stops its runtime with
// plug-ins still connected over both transports and calls in flight: every
// connection's reader, writer and session are torn down unrun, holding their
// queues, the hub's permits and pending replies. The process must not fall
// over, and the plug-ins must see their connections end.
TEST(CadBridgeExit, RuntimeStopsWithPluginsStillConnected) {
  for (int round = 0; round < 3; ++round) {
    TempEnv env;
    log::Capture quiet;
    // Declared outside the inner scope so that the plug-ins outlive the runtime and can still
    // observe their connections closing.
    std::vector<std::unique_ptr<SimCadPlugin>> plugins;
    {
      auto rt = std::make_unique<Runtime>(4);
      auto app = std::make_shared<App>(rt->executor());
      CadBridgeOptions o;
      o.timings = live_cad_timings();
      o.port_base = free_cad_port_base();
      auto bridge = std::make_shared<CadBridge>(rt->executor(), "9.9.9", o);
      // Blocks until the start has finished, and rethrows its error if it failed; the plug-ins
      // below connect to what it opened.
      asio::co_spawn(rt->executor(), start_cad_bridge(app, bridge), asio::use_future).get();
      std::vector<std::string> ids;
      for (auto p : {CadPlatform::revit, CadPlatform::rhino})
        for (bool ws : {true, false}) {
          auto plugin = ws ? SimCadPlugin::connect_ws(env.studio_dir(), p) : SimCadPlugin::connect_pipe(env.studio_dir(), p);
          plugin->script_tool("silent", CadToolScript::of(CadToolScript::Kind::never));
          plugin->script_tool("slow", CadToolScript::of(CadToolScript::Kind::delay, 5s));
          auto id = plugin->wait_authenticated();
          ASSERT_TRUE(id);
          ids.push_back(*id);
          plugins.push_back(std::move(plugin));
        }
      // Ten calls go to each plug-in. Even numbers reach the WebSocket ones with "slow", odd ones
      // the pipes with "silent": i = 5 is Revit's pipe, i = 6 Rhino's WebSocket. The 60 s timeout,
      // which the command itself refuses, is accepted by this direct call.
      for (std::size_t i = 0; i < 40; ++i) {
        auto platform = i % 4 < 2 ? "revit" : "rhino";
        auto call = execute_cad_tool(bridge, platform, ids[i % 4], i % 2 ? "silent" : "slow", json::object{}, 60);
        asio::co_spawn(rt->executor(), std::move(call), asio::detached);
      }
      // Each plug-in must have received a call before the stop, or nothing would be in flight on
      // its connection. The 5 s delay keeps the "slow" answers pending meanwhile.
      for (auto& p : plugins) EXPECT_TRUE(p->wait_message("cad:execute-tool"));
      // Only the runtime's own tasks hold the bridge now.
      app.reset();
      bridge.reset();
      rt->stop();
      rt.reset();
    }
    for (auto& p : plugins) EXPECT_TRUE(p->wait_closed(5s)) << "round " << round;
  }
}

}  // namespace
}  // namespace vq::test
