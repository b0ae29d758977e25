/*
 * Runs the local CAD control API as a real HTTP server and compares its statuses and bodies with
 * literal answers. The fixture's start() loads the script gate, hands scripted services to the
 * server and keeps the endpoint and token that send() then uses, so environment values and
 * settings files have to be in place before it. A request meets body extraction first, then the
 * token, then the sign-in, argument and tool checks, and many cases break one stage to pin that
 * order. The scripted services run on the runtime while the test thread waits for replies, so the
 * switches flipped or polled during a run are atomic. Other tests follow the descriptor file
 * through failed writes, deletion and exit, and press the server with scarce file descriptors,
 * large bodies and held calls.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "api/http.hpp"
#include "mcp/control/routes.hpp"
#include "mcp/control/server.hpp"
#include "platform/descriptor_reserve.hpp"
#include "support/control_api_host.hpp"
#include "support/descriptors.hpp"
#include "support/fake_backend.hpp"
#include "support/held_connections.hpp"
#include "support/memory_probe.hpp"
#include "support/repeat_text.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace vq::mcp_control {
namespace {

using namespace std::chrono_literals;

using Reply = test::ControlReply;

// A control API on its own runtime with scripted CAD and sign-in services.
class ControlApi : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the test environment outlives the runtime whose server
  // uses its studio folder.
  test::TempEnv env;
  Runtime rt{4};
  std::shared_ptr<McpScriptGate> gate;
  std::shared_ptr<McpLiveClients> live = std::make_shared<McpLiveClients>();
  std::atomic<bool> signed_in{true};
  // Counts calls as they enter the scripted bridge, before any hold, so a test can wait until a
  // given number are inside it.
  std::atomic<int> tool_calls{0};
  std::string next_tool_error;  // when set, the bridge fails with it
  // One set_value() on this promise wakes every held tool call, because each waits on its own copy
  // of the shared future. It can be set only once, so a test can release its held calls a single
  // time.
  std::promise<void> release_tools;
  std::shared_future<void> tools_released = release_tools.get_future().share();
  bool hold_tools = false;
  json::value last_tool_call;
  test::ControlEndpoint control;
  std::string endpoint, token;

  // The gate is read from the settings here, so a test that needs other script permissions writes
  // mcp-settings.json before calling this.
  void start(std::function<void(ControlServices&)> adjust = {}) {
    gate = McpScriptGate::load();
    ControlServices s;
    s.list_clients = []() -> awaitable<json::value> {
      co_return json::object{{"revit", json::object{{"connected", true}}}};
    };
    s.access_token = [this]() -> awaitable<std::optional<std::string>> {
      if (signed_in) co_return std::string("user-access-token");
      co_return std::nullopt;
    };
    s.request_data = [](std::string platform, std::optional<std::string> client,
                        std::string scope) -> awaitable<CadResult> {
      // A CadResult holding a string is a failure, one holding a JSON value a success. The text
      // names revit whatever platform was asked, so the rhino case in CadRoutes also shows that
      // the message reaches the caller unchanged.
      if (client && *client == "broken") co_return std::string("revit data request timed out");
      // Echoes the arguments, so the HTTP answer shows what the route made of the body: a scope
      // sent as " selection " comes back as "selection", and a missing client as null.
      co_return json::value(json::object{{"platform", platform}, {"scope", scope},
                                         {"clientId", client ? json::value(*client) : json::value(nullptr)}});
    };
    s.execute_tool = [this](std::string platform, std::optional<std::string> client, std::string tool,
                            json::object params, std::chrono::seconds timeout) -> awaitable<CadResult> {
      ++tool_calls;
      last_tool_call = json::object{{"platform", platform}, {"tool", tool}, {"parameters", params},
                                    {"clientId", client ? json::value(*client) : json::value(nullptr)},
                                    {"timeout", timeout.count()}};
      // The wait goes through run_blocking because f.wait() called directly would block a thread
      // of the runtime that must go on answering other requests, such as /health in the limiter
      // test.
      if (hold_tools) {
        auto f = tools_released;
        auto wait = [f] { f.wait(); };
        co_await run_blocking(wait);
      }
      if (!next_tool_error.empty()) co_return next_tool_error;
      co_return json::value(json::object{{"success", true}, {"result", tool}});
    };
    if (adjust) adjust(s);
    control = test::start_control_api(env, rt.executor(), std::move(s), gate, live);
    endpoint = control.endpoint;
    token = control.token;
  }

  // The default "<token>" is a marker that stands for the real bearer token. nullopt sends no
  // Authorization header, and a string such as "Bearer wrong" is sent as the header value, which
  // is how tests reach the 401 answers.
  Reply send(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
             std::optional<std::string> auth = std::string("<token>"), api::Headers headers = {},
             std::string content_type = "application/json") {
    return control.send(method, path, std::move(body), std::move(auth), std::move(headers), std::move(content_type));
  }
};

TEST_F(ControlApi, DescriptorHealthAndSwitches) {
  // Surrounding blanks and letter case do not count: " ON " has to show up as mutationsEnabled
  // true in the /health body below.
  env.set("VELQOR_MCP_ALLOW_MUTATIONS", " ON ");
  start();
  auto path = env.studio_dir() / "mcp-control.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The descriptor holds the bearer token, so only its owner may read or write it, and only the
  // owner may enter its folder. The mask drops the file type bits that st_mode carries beside the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(env.studio_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto d = json::parse(test::read_text(path)).as_object();
  // A JSON object here keeps its members in the order they were parsed, so comparing the key list
  // pins the written order as well as the names.
  std::vector<std::string> keys;
  for (auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "endpoint", "token", "desktopPid", "startedAtMs"}));
  EXPECT_EQ(d.at("schemaVersion"), 1);
  EXPECT_EQ(endpoint.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(d.at("desktopPid").as_int64(), ::getpid());
  ASSERT_TRUE(control_token());

  auto h = send("GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.content_type, "application/json");
  // Compared as text, so member order and spacing are part of what callers can rely on.
  EXPECT_EQ(h.body,
            "{\"ok\":true,\"desktopVersion\":\"0.1.39\",\"loggedIn\":true,\"mutationsEnabled\":true,"
            "\"scriptsEnabled\":true,\"scriptsEnabledByPlatform\":{\"revit\":true,\"rhino\":true,\"autocad\":true,"
            "\"sketchup\":true,\"zwcad\":true,\"gstarcad\":true},\"cad\":{\"revit\":{\"connected\":true}}}");
  signed_in = false;
  // Leaves a single platform switched on. The overall scriptsEnabled must still be true, since one
  // permitted platform is enough for it.
  for (std::size_t i = 0; i < 6; ++i) gate->set(i, i == 2);
  auto j = send("GET", "/health").json();
  EXPECT_EQ(j.at("loggedIn"), false);
  EXPECT_EQ(j.at("scriptsEnabled"), true);

  EXPECT_EQ(send("GET", "/nothing").status, 404);
  // A known path asked with the wrong method gives 405, while an unknown path gives 404.
  EXPECT_EQ(send("POST", "/health", "{}").status, 405);
  EXPECT_EQ(send("GET", "/cad/execute-tool").status, 405);
}

// Out of descriptors, a ready connection fails to be accepted. While the
// process holds its descriptor reserve, one of those is given up and the
// connection is served at once; with the reserve gone, the server waits
// between tries instead of spinning, and serves it once there is room.
TEST_F(ControlApi, AcceptErrorsUseTheReserveThenBackOff) {
  VQ_SKIP_IF_DESCRIPTORS_CANNOT_RUN_OUT();
  start();
  auto port = static_cast<unsigned short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\n\r\n";
  // The status line of the answer, or nothing after 5 s.
  auto status_line = [](asio::ip::tcp::socket& client) {
    // poll() returns 1 only when the socket has something to report; a timeout gives 0 and an
    // error -1, and both become "no answer" so that the comparison fails instead of the test
    // hanging.
    pollfd ready{client.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return std::string("no answer");
    asio::streambuf answer;
    boost::system::error_code ec;
    // The error code overload keeps a dropped connection from throwing: the caller then compares
    // an empty or short line and the expectation reports it.
    asio::read_until(client, answer, "\r\n", ec);
    std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    // "HTTP/1.1 200" is exactly 12 characters, so the reason phrase after it plays no part.
    return head.substr(0, 12);
  };
  for (bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "with the reserve" : "without it");
    auto& held = platform::DescriptorReserve::process();
    // The first pass needs a full reserve. The second empties it by releasing until release_one()
    // has none left to give.
    if (reserve) held.refill();
    else
      while (held.release_one()) {
      }
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    // Opened before the descriptors run out, because creating a socket takes one; connect() below
    // then needs no new descriptor.
    client.open(asio::ip::tcp::v4());
    // A new capture for each pass, so errors logged in one are not counted in the other.
    log::Capture cap;
    auto errors = [&] {
      auto lines = cap.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[mcp-control] accept error: ") != std::string::npos;
      });
    };
    {
      // The braces around this object matter: leaving them, also through continue, gives the
      // descriptors back, and the write after the block counts on that.
      test::DescriptorsExhausted full;
      // Connecting succeeds although the server cannot accept: the kernel completes the handshake
      // and queues the connection on the listening socket.
      client.connect({asio::ip::address_v4::loopback(), port});
      if (reserve) {
        asio::write(client, asio::buffer(req));
        EXPECT_EQ(status_line(client), "HTTP/1.1 200");
        EXPECT_EQ(errors(), 0);
        continue;
      }
      // The wait for the first error only ends a hang.
      for (int i = 0; i < 6000 && errors() == 0; ++i) std::this_thread::sleep_for(10ms);
      const auto first = std::chrono::steady_clock::now();
      ASSERT_GT(errors(), 0);
      std::this_thread::sleep_for(400ms);
      // Tries at least 20 ms apart (20, 40, 80, 160 ...): no more errors than
      // the time since the first allows, where a spinning loop logs thousands.
      // A slow machine logs fewer, never more.
      const auto since = std::chrono::steady_clock::now() - first;
      // One for the first error plus one for each full 20 ms since. After 400 ms the bound is 21
      // or more, while waits of 20, 40, 80 and 160 ms put retries at about 20, 60, 140 and 300 ms,
      // some five errors in all.
      EXPECT_LE(errors(), 1 + since / 20ms);
    }
    // Still the same connection, queued since the connect above; with descriptors free again it
    // must be accepted and answered without the client trying anew.
    asio::write(client, asio::buffer(req));
    EXPECT_EQ(status_line(client), "HTTP/1.1 200");
  }
}

// A descriptor the start cannot write (a folder stands where it goes, as a
// full disk refuses it) does not end the API: the write is tried again, each
// failure is told to the services, and callers find the API once it is in.
TEST_F(ControlApi, DescriptorThatCannotBeWrittenAtStartIsRetried) {
  auto path = env.studio_dir() / "mcp-control.json";
  // Creates a folder at the very path of the descriptor file, so putting a file there fails until
  // the folder is removed.
  std::filesystem::create_directories(path);
  std::atomic<int> failures{0};
  // Only what this test needs: the two services whose results /health reports, and the hook that
  // hears about failed writes.
  ControlServices s;
  s.access_token = []() -> awaitable<std::optional<std::string>> { co_return std::string("user-access-token"); };
  s.list_clients = []() -> awaitable<json::value> { co_return json::object{}; };
  s.descriptor_failed = [&](const std::string&) { ++failures; };
  // Clears the switch, so that a value from outside cannot turn the server off.
  env.set("VELQOR_MCP_CONTROL", std::nullopt);
  log::Capture logs;
  spawn_control_api_server(rt.executor(), "0.1.39", std::move(s), McpScriptGate::load(), live);
  // Waiting for three failures shows that the write is repeated; a single one could be the first
  // try alone.
  for (int i = 0; i < 6000 && failures.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(failures.load(), 3);
  EXPECT_TRUE(logs.contains("[mcp-control] descriptor write failed, retrying: "));
  EXPECT_FALSE(logs.contains("[mcp-control] server error: "));

  std::filesystem::remove_all(path);
  // Polls for a regular file rather than for mere existence, since a folder at this path would
  // also exist. The limit of 60 s leaves time for the wait between two tries.
  for (int i = 0; i < 600 && !std::filesystem::is_regular_file(path); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  auto d = json::parse(test::read_text(path));
  // Endpoint and token come from the file itself, as an outside caller finds them, so the request
  // proves that the late descriptor describes the running server.
  test::ControlEndpoint found{rt.executor(), std::string(d.at("endpoint").as_string()),
                              std::string(d.at("token").as_string())};
  EXPECT_EQ(found.send("GET", "/health").status, 200);
  // The line follows the rename that made the file appear; on a busy machine
  // the answer above can come first.
  for (int i = 0; i < 6000 && !logs.contains("[mcp-control] descriptor written"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("[mcp-control] descriptor written"));
}

// A thousand idle connections from another process, on a process with little
// room for descriptors: the control API holds at most its waiting pool of
// them (the oldest make room for the newest), so /health answers, a plug-in
// reaches its CAD port and a tool runs.
TEST(ControlApiUnderLoad, IdleConnectionsLeaveRoomForHealthAndPlugins) {
  test::TempEnv env;
  test::BridgeControlHost host(env, test::BridgeControlHost::PluginLink::WebSocket);
  const auto& control = host.control();
  auto port = static_cast<std::uint16_t>(std::stoi(control.endpoint.substr(control.endpoint.rfind(':') + 1)));
  log::Capture logs;
  // Far fewer than the thousand connections opened below, so the server could not hold them all
  // even if it tried.
  test::DescriptorRoom room(300);
  const long idle_count = 1000;
  test::HeldConnections idle(test::HeldTarget{port, {}}, test::HeldOptions{static_cast<std::size_t>(idle_count), "", false});
  ASSERT_TRUE(idle.wait_opened(60s)) << idle.opened();
  // Everything beyond the pool must be cut: with a limit of 100, for example, at least 900 of the
  // 1000.
  EXPECT_TRUE(idle.wait_cut(idle_count - static_cast<long>(kControlWaitingLimit), 30s)) << idle.cut();
  EXPECT_TRUE(logs.contains("[mcp-control] too many connections waiting for a request; dropping the oldest"));

  EXPECT_EQ(control.send("GET", "/health").status, 200);
  auto plugin = host.authed_plugin(cad::CadPlatform::autocad);
  ASSERT_TRUE(plugin);
  // The plug-in's answer is scripted before the request goes out, so the tool call finds it ready.
  plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(json::object{{"success", true}}));
  auto run = control.send("POST", "/cad/execute-tool", "{\"platform\":\"autocad\",\"toolName\":\"get-capabilities\"}");
  EXPECT_EQ(run.status, 200) << run.body;
  // The idle ones still held are the newest, at most the pool's worth.
  EXPECT_LE(idle.open_now(), static_cast<long>(kControlWaitingLimit));
}

TEST_F(ControlApi, SwitchedOffAndMutationValues) {
  for (auto off : {" Off ", "OFF"}) {
    // Each value gets an environment of its own, so the check for a missing descriptor looks into
    // a folder that belongs to this pass.
    test::TempEnv local;
    local.set("VELQOR_MCP_CONTROL", off);
    log::Capture cap;
    // Empty services are enough, because a switched-off server never calls them. The log is read
    // right after the call with no waiting, so the decision has to be made before this call
    // returns.
    spawn_control_api_server(rt.executor(), "0.1.39", {}, McpScriptGate::load(), live);
    EXPECT_TRUE(cap.contains("[mcp-control] disabled via VELQOR_MCP_CONTROL=off"));
    EXPECT_FALSE(std::filesystem::exists(local.studio_dir() / "mcp-control.json"));
  }
  // Only "on" turns mutations on; with every script flag off /health shows it.
  test::write_text(env.studio_dir() / "mcp-settings.json", "{\"allowScripts\":false}");
  env.set("VELQOR_MCP_ALLOW_MUTATIONS", "true");
  start();
  auto j = send("GET", "/health").json();
  EXPECT_EQ(j.at("mutationsEnabled"), false);
  EXPECT_EQ(j.at("scriptsEnabled"), false);
}

TEST_F(ControlApi, AuthorizationAndClientHeader) {
  start();
  struct Case {
    std::optional<std::string> auth;
    long status;
  };
  // (A blank after the token is not part of the header value on the wire.)
  std::vector<Case> cases = {{std::nullopt, 401},
                             {"bearer <t>", 401},
                             {"Bearer  <t>", 401},
                             {"Bearer <t>x", 401},
                             {"<t>", 401},
                             {"Bearer 00000000-0000-4000-8000-000000000000", 401},
                             {"Bearer <t>", 200}};
  for (auto& c : cases) {
    std::optional<std::string> a = c.auth;
    if (a) {
      auto pos = a->find("<t>");
      if (pos != std::string::npos) a->replace(pos, 3, token);
    }
    auto r = send("GET", "/health", std::nullopt, a);
    EXPECT_EQ(r.status, c.status) << c.auth.value_or("<none>");
    if (c.status == 401) { EXPECT_EQ(r.body, "{\"error\":\"invalid_token\"}"); }
  }

  auto client = [&](std::string value, std::optional<std::string> auth = std::string("<token>")) {
    return send("GET", "/health", std::nullopt, auth, {{"X-Velqor-Mcp-Client", std::move(value)}});
  };
  // Names are lowercased and lose blanks and underscores, so this one becomes "claudecodebeta".
  // "!!!" leaves nothing to record, the name with non-ASCII bytes is not recorded at all, 40
  // letters are cut to 32, and a request with a wrong token leaves no trace.
  client("  Claude_Code Beta  ");
  client("!!!");
  client("caf\xC3\xA9");
  client(std::string(40, 'Z'));
  client("intruder", std::string("Bearer nope"));
  auto seen = live->to_json();
  std::vector<std::string> names;
  for (auto& kv : seen) names.emplace_back(kv.key());
  // Sorted so that the comparison does not depend on the order in which the clients are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"claudecodebeta", std::string(32, 'z')}));

  // Refused by the sign-in check, still recorded.
  signed_in = false;
  // The recording has to sit between the token check and the sign-in check for this to hold. The
  // lowercase header name counts as the same header, and the hyphen in the value is kept, unlike
  // the underscore above.
  auto r = send("GET", "/cad/status", std::nullopt, std::string("<token>"), {{"x-velqor-mcp-client", "Claude-Code"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"login_required\"}");
  EXPECT_TRUE(live->last_seen("claude-code"));
}

TEST_F(ControlApi, BodyExtractionComesBeforeTheToken) {
  start();
  struct Case {
    std::string body, content_type;
    long status;
    std::string text_prefix;
  };
  // All are sent with a wrong token, so any answer other than 401 proves that the body was judged
  // first. The second is one byte over the limit. The last two get 422 instead of 415, which shows
  // that a charset parameter and a "+json" subtype are accepted as JSON.
  std::vector<Case> cases = {
      {"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {std::string(kBodyLimit + 1, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"{\"platform\":", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{\"toolName\":\"x\"}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"{\"platform\":1,\"toolName\":\"x\"}", "application/json; charset=utf-8", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"{\"platform\":\"revit\",\"platform\":\"rhino\",\"toolName\":\"x\"}", "application/vnd.x+json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (auto& c : cases) {
    auto r = send("POST", "/cad/execute-tool", c.body, std::string("Bearer wrong"), {}, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    // rfind with position 0 tests for a prefix; the parser's own detail may follow it and is left
    // open.
    EXPECT_EQ(r.body.rfind(c.text_prefix, 0), 0u) << r.body;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  // None of the refused bodies may have reached the bridge.
  EXPECT_EQ(tool_calls.load(), 0);
}

// A member counts twice only where the body's record names it: at the top.
TEST_F(ControlApi, RepeatedMembersOfTheRecordOnly) {
  start();
  const std::string dup = "Failed to deserialize the JSON body into the target type: duplicate field ";
  struct Case {
    std::string path, body;
    long status;
    std::string answer;
  };
  // The first three repeat names inside `parameters` or repeat a name the record does not know,
  // and run. In the fourth and fifth, `parameters` comes first with harmless repeats of its own,
  // so the check must step over it and still name the repeated record member behind it.
  std::vector<Case> cases = {
      {"/cad/execute-tool",
       R"({"platform":"rhino","toolName":"get-capabilities","parameters":{"platform":1,"platform":2}})", 200,
       R"({"success":true,"result":"get-capabilities"})"},
      {"/cad/execute-tool",
       R"({"platform":"rhino","toolName":"get-capabilities","parameters":{"list":[{"toolName":1,"toolName":2}]}})",
       200, R"({"success":true,"result":"get-capabilities"})"},
      {"/cad/execute-tool", R"({"platform":"rhino","toolName":"get-capabilities","extra":1,"extra":2})", 200,
       R"({"success":true,"result":"get-capabilities"})"},
      {"/cad/execute-tool",
       R"({"parameters":{"a":1,"a":2},"platform":"rhino","toolName":"get-capabilities","toolName":"x"})", 422,
       dup + "`toolName`"},
      {"/cad/execute-tool",
       R"({"parameters":{"b":{"c":1,"c":2}},"platform":"rhino","platform":"revit","toolName":"get-capabilities"})",
       422, dup + "`platform`"},
      {"/cad/request-data", R"({"platform":"rhino","scope":"all","scope":"selection"})", 422, dup + "`scope`"},
  };
  for (auto& c : cases) {
    auto r = send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // One call for each case answered 200; a body refused with 422 never reaches the tool.
  EXPECT_EQ(tool_calls.load(), 3);
}

// The body is checked before the token, so the check keeps only what it
// needs. A 2 MiB body whose 1 MiB key holds 170,000 repeats of "a":0 (beside
// the record, inside `parameters`, or holding objects with repeats of their
// own) is answered, with the token and without, while this process (client
// and server) grows by less than 4 times the body: reading it alone costs
// about 3 (the client's copy, the server's buffer and body). 256 MiB of
// address space to spare turn a check that asks for more into a failed
// request instead of the machine's memory.
TEST_F(ControlApi, RepeatsUnderALongKeyCostLittleBeforeTheToken) {
  start();
  // Each "a":0 with its comma takes 6 bytes, so 170,000 of them make 1,020,000 bytes; with the 1
  // MiB key the body comes to about 2 MiB.
  const std::string repeats = test::member_of_repeats(std::size_t{1} << 20, 170000);
  // Each "b" member takes 18 bytes, 900,000 in all, and repeats both itself and the "a" inside it.
  // The closing "c":0 follows the last comma, which keeps the object valid JSON.
  const std::string nested = "\"" + std::string(std::size_t{1} << 20, 'k') + "\":{" +
                             test::repeat("\"b\":{\"a\":0,\"a\":0},", 50000) + "\"c\":0}";
  const std::string record = "\"platform\":\"rhino\",\"toolName\":\"get-capabilities\",";
  const std::string missing = "Failed to deserialize the JSON body into the target type: missing field `platform`";
  const std::string ran = R"({"success":true,"result":"get-capabilities"})";
  const std::string refused = R"({"error":"invalid_token"})";
  struct Case {
    std::string name, path, body;
    bool token;
    long status;
    std::string answer;
  };
  // Most bodies go out both without and with the token, so a refusal and a full run are measured
  // on the same input. Without the required `platform` the answer is 422 either way, because the
  // record is checked before the token.
  const std::vector<Case> cases = {
      {"no record member", "/cad/execute-tool", "{" + repeats + "}", false, 422, missing},
      {"no record member", "/cad/execute-tool", "{" + repeats + "}", true, 422, missing},
      {"beside the record", "/cad/execute-tool", "{" + record + repeats + "}", false, 401, refused},
      {"beside the record", "/cad/execute-tool", "{" + record + repeats + "}", true, 200, ran},
      {"nested beside the record", "/cad/execute-tool", "{" + record + nested + "}", false, 401, refused},
      {"nested beside the record", "/cad/execute-tool", "{" + record + nested + "}", true, 200, ran},
      {"inside the parameters", "/cad/execute-tool", "{" + record + "\"parameters\":{" + repeats + "}}", false, 401,
       refused},
      {"inside the parameters", "/cad/execute-tool", "{" + record + "\"parameters\":{" + repeats + "}}", true, 200,
       ran},
      {"beside a relay record", "/vworld/cadastral", "{\"address\":\"seoul city\"," + repeats + "}", false, 401,
       refused},
  };
  // Set up after the bodies are built, so their memory does not use up the room left for the
  // requests.
  test::AddressSpaceRoom room(std::size_t{256} << 20);
  // The client's first request sets up what later ones reuse.
  send("POST", "/cad/execute-tool", cases.front().body, std::string("Bearer wrong"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.token ? " (token)" : " (no token)"));
    // A body over the limit would be refused with 413 before its members are looked at, and the
    // measurement would say nothing about the check.
    ASSERT_LE(c.body.size(), kBodyLimit);
    // The peak is reset for each case; otherwise the highest figure of an earlier case would count
    // as growth in this one.
    ASSERT_TRUE(test::reset_peak_rss());
    const std::size_t before = test::current_rss_bytes();
    auto r = send("POST", c.path, c.body, c.token ? std::optional<std::string>("<token>") : "Bearer wrong");
    const std::size_t growth = test::peak_rss_bytes() - before;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    if (test::kResidentFiguresHold) {
      // Before the token only the record is read. With it, the tool's
      // parameters are read whole: the parser holds every repeat until the
      // object is made, some 4.5x the body when no memory freed earlier is
      // reused (another thread's allocator arena, on a busy machine).
      const std::size_t bound = c.token && c.status == 200 ? 5 : 4;
      EXPECT_LT(growth, bound * c.body.size()) << "grew by " << growth / 1024 << " KiB";
    }
  }
  // The tool got the parameters as the body gave them (a repeat's last value).
  EXPECT_EQ(json::write(last_tool_call.at("parameters")),
            "{\"" + std::string(std::size_t{1} << 20, 'k') + "\":{\"a\":0}}");
}

TEST_F(ControlApi, LimiterRefusesTheNinthAndReturnsPermits) {
  // Set before the server starts, so even the first tool call is held.
  hold_tools = true;
  start();
  // send() returns only with the reply, so each held request needs a thread of its own.
  std::vector<std::future<Reply>> slow;
  for (std::size_t i = 0; i < kLimiterPermits; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      return send("POST", "/cad/execute-tool", "{\"platform\":\"revit\",\"toolName\":\"get-capabilities\"}");
    }));
  // A call is counted once it is inside the bridge, so when the count reaches the limit every
  // permit is in use and the next request must be refused.
  for (int i = 0; i < 6000 && tool_calls.load() < static_cast<int>(kLimiterPermits); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tool_calls.load(), static_cast<int>(kLimiterPermits));
  // Goes to another route than the held calls, which shows that the CAD routes share one set of
  // permits. /health is answered meanwhile, so it takes none.
  auto ninth = send("POST", "/cad/request-data", "{\"platform\":\"revit\"}");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, "{\"error\":\"too_many_requests\"}");
  EXPECT_EQ(send("GET", "/health").status, 200);
  release_tools.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  // Every permit came back, also from refused requests.
  signed_in = false;
  // Two more than there are permits: if a refused request kept its permit, the later ones would
  // get 429 instead of 401.
  for (std::size_t i = 0; i < kLimiterPermits + 2; ++i) EXPECT_EQ(send("GET", "/cad/status").status, 401);
  signed_in = true;
  EXPECT_EQ(send("GET", "/cad/status").status, 200);
}

TEST_F(ControlApi, CadRoutes) {
  env.set("VELQOR_MCP_ALLOW_MUTATIONS", std::nullopt);
  // Mutations are off, and scripts are off for rhino and revit but stay on for autocad, which is
  // not named. That is why the tool "made-up" is refused on rhino and runs on autocad below.
  test::write_text(env.studio_dir() / "mcp-settings.json", "{\"allowScripts\":{\"rhino\":false,\"revit\":false}}");
  start();
  EXPECT_EQ(send("GET", "/cad/status").body, "{\"revit\":{\"connected\":true}}");
  struct Case {
    std::string path, body;
    long status;
    std::string answer;
  };
  // Platforms must match exactly, without trimming or case folding, while scope, client id and
  // tool name are trimmed. A null or missing scope means currentView. "Selection" is a well-formed
  // but unknown scope and "current view" a malformed one, hence two messages. The gate comes
  // before the client id check in execute-tool: "made-up" with a blank client id gets 403, not
  // 400.
  std::vector<Case> cases = {
      {"/cad/request-data", "{\"platform\":\"AutoCAD\"}", 400, "{\"error\":\"unknown platform: AutoCAD\"}"},
      {"/cad/request-data", "{\"platform\":\" autocad\"}", 400, "{\"error\":\"unknown platform:  autocad\"}"},
      {"/cad/request-data", "{\"platform\":\"rhino\",\"scope\":null}", 200,
       "{\"platform\":\"rhino\",\"scope\":\"currentView\",\"clientId\":null}"},
      {"/cad/request-data", "{\"platform\":\"rhino\",\"scope\":\" selection \",\"clientId\":\" c-1 \"}", 200,
       "{\"platform\":\"rhino\",\"scope\":\"selection\",\"clientId\":\"c-1\"}"},
      {"/cad/request-data", "{\"platform\":\"rhino\",\"scope\":\"Selection\"}", 400,
       "{\"error\":\"request scope must be currentView, selection, or all\"}"},
      {"/cad/request-data", "{\"platform\":\"rhino\",\"scope\":\"current view\"}", 400,
       "{\"error\":\"invalid request scope\"}"},
      {"/cad/request-data", "{\"platform\":\"rhino\",\"clientId\":\"  \"}", 400, "{\"error\":\"invalid client id\"}"},
      {"/cad/request-data", "{\"platform\":\"rhino\",\"clientId\":\"broken\"}", 502,
       "{\"error\":\"revit data request timed out\"}"},
      {"/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\" get-capabilities \",\"parameters\":null}", 200,
       "{\"success\":true,\"result\":\"get-capabilities\"}"},
      {"/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"a b\"}", 400, "{\"error\":\"invalid tool name\"}"},
      {"/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"Execute-Script\"}", 403,
       "{\"error\":\"script_execution_not_exposed\"}"},
      {"/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"made-up\",\"clientId\":\" \"}", 403,
       "{\"error\":\"mutation_requires_local_opt_in\"}"},
      {"/cad/execute-tool", "{\"platform\":\"autocad\",\"toolName\":\"made-up\"}", 200,
       "{\"success\":true,\"result\":\"made-up\"}"},
      {"/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"get-capabilities\",\"parameters\":[1]}", 400,
       "{\"error\":\"tool parameters must be a JSON object\"}"},
  };
  for (auto& c : cases) {
    auto r = send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  send("POST", "/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"get-capabilities\",\"parameters\":{\"a\":1}}");
  // The body names no timeout, so the 120 seconds seen by the bridge are the route's default.
  EXPECT_EQ(json::write(last_tool_call),
            "{\"platform\":\"rhino\",\"tool\":\"get-capabilities\",\"parameters\":{\"a\":1},\"clientId\":null,"
            "\"timeout\":120}");

  // With this prefix it is not known whether the tool took effect, so the answer is 409 with
  // retryable false, which keeps a caller from running it twice. Other failures, like the next
  // one, give 502 with a general code.
  next_tool_error = "OUTCOME_UNKNOWN: plug-in went silent";
  auto unknown = send("POST", "/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"get-capabilities\"}");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body,
            "{\"code\":\"OUTCOME_UNKNOWN\",\"retryable\":false,\"error\":\"OUTCOME_UNKNOWN: plug-in went silent\"}");
  next_tool_error = "no rhino plug-in connected";
  auto failed = send("POST", "/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"get-capabilities\"}");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"code\":\"CAD_BRIDGE_ERROR\",\"error\":\"no rhino plug-in connected\"}");
}

TEST(ToolGate, ClassifiesByCatalog) {
  struct Case {
    std::string platform, tool;
    bool mutations, scripts;
    // Empty when the tool may run; otherwise the error code expected in the 403 body.
    std::optional<std::string> refused;
  };
  const std::string mut = "mutation_requires_local_opt_in", script = "script_execution_not_exposed";
  // Tool names match without regard to case. A tool missing from the catalog, or any tool of an
  // unknown platform, counts as a mutation. Permission for scripts also covers mutations, as
  // "delete-objects" shows, but not the other way round: "execute-script" stays refused with
  // mutations alone.
  std::vector<Case> cases = {
      {"sketchup", "get-capabilities", false, false, std::nullopt},
      {"sketchup", "GET-CAPABILITIES", false, false, std::nullopt},
      {"sketchup", "query-buckets", false, false, std::nullopt},
      {"sketchup", "QUERY-buckets", false, false, std::nullopt},
      {"sketchup", "select", false, false, mut},
      {"sketchup", "select", true, false, std::nullopt},
      {"rhino", "delete-objects", false, false, mut},
      {"rhino", "delete-objects", false, true, std::nullopt},
      {"revit", "not-in-catalog", false, false, mut},
      {"unknown", "query-buckets", false, false, mut},
      {"autocad", "execute-script", true, false, script},
      {"autocad", "Execute-Script", false, true, std::nullopt},
  };
  for (auto& c : cases) {
    auto a = check_tool_capability_gate(c.platform, c.tool, c.mutations, c.scripts);
    SCOPED_TRACE(c.platform + "/" + c.tool);
    if (!c.refused) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 403u);
      EXPECT_EQ(a->body, "{\"error\":\"" + *c.refused + "\"}");
    }
  }
  // Only the exact prefix in capitals with its colon marks an unknown outcome; without the colon
  // or in lower case the text is an ordinary bridge failure.
  EXPECT_EQ(map_cad_bridge_error("OUTCOME_UNKNOWN:").status, 409u);
  EXPECT_EQ(map_cad_bridge_error("OUTCOME_UNKNOWN").status, 502u);
  EXPECT_EQ(map_cad_bridge_error("outcome_unknown: x").status, 502u);
}

TEST_F(ControlApi, ExitRemovalKeepsAnotherInstancesDescriptor) {
  start();
  auto path = env.studio_dir() / "mcp-control.json";
  auto own = *control_token();
  struct Case {
    std::string content;
    bool removed;
  };
  // The file stays only when it holds a token string that differs from this process's own. Content
  // that cannot be parsed, is no object or has a token that is no string belongs to nobody and is
  // removed. A token of bytes that are not valid UTF-8 still counts as someone else's.
  for (auto& c : std::vector<Case>{{"{\"token\":\"" + own + "\"}", true},
                                   {"{\"token\":\"someone-else\"}", false},
                                   {"[1]", true},
                                   {"{\"token\":5}", true},
                                   {"garbage", true},
                                   {"{\"token\":\"\xff\"}", false}}) {
    // Written anew for each case, as the one before may have removed the file.
    test::write_text(path, c.content);
    remove_control_descriptor_on_exit();
    // Looked at directly after the removal, because the running server puts a missing descriptor
    // back after a while.
    EXPECT_EQ(!std::filesystem::exists(path), c.removed) << c.content;
  }
}

TEST(DescriptorUpkeep, EndpointLiveness) {
  test::FakeBackend listening;
  unsigned short dead;
  {
    // Borrows a port from a server that is gone by the end of the block, which gives a valid port
    // number with nobody listening on it.
    test::FakeBackend gone;
    dead = gone.port();
  }
  EXPECT_TRUE(descriptor_endpoint_alive(listening.base_url()));
  // The name localhost and a trailing slash are accepted as well as the numeric form. Further
  // down, a missing port, a host other than loopback and text that is no URL count as not alive,
  // even where the port itself has a listener.
  EXPECT_TRUE(descriptor_endpoint_alive("http://localhost:" + std::to_string(listening.port()) + "/"));
  EXPECT_FALSE(descriptor_endpoint_alive("http://127.0.0.1:" + std::to_string(dead)));
  EXPECT_FALSE(descriptor_endpoint_alive("http://127.0.0.1"));
  EXPECT_FALSE(descriptor_endpoint_alive("http://10.1.2.3:" + std::to_string(listening.port())));
  EXPECT_FALSE(descriptor_endpoint_alive("not a url"));
}

TEST_F(ControlApi, DeletedDescriptorComesBack) {
  start();
  auto path = env.studio_dir() / "mcp-control.json";
  auto before = json::parse(test::read_text(path));
  std::filesystem::remove(path);
  // The server notices the loss by itself, without a request, so the test only waits, for 20 s at
  // most.
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto after = json::parse(test::read_text(path));
  // Endpoint and token must be the old ones, since callers that read the earlier file go on using
  // them.
  EXPECT_EQ(after.at("endpoint"), before.at("endpoint"));
  EXPECT_EQ(after.at("token"), before.at("token"));
  // The start time may be the old one or a later one, but it must not go back. to_number converts
  // whichever integer kind the parser chose.
  EXPECT_GE(after.at("startedAtMs").to_number<std::uint64_t>(), before.at("startedAtMs").to_number<std::uint64_t>());
}

}  // namespace
}  // namespace vq::mcp_control
