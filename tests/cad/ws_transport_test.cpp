#include <gtest/gtest.h>

#include <regex>

#include "cad/ws_handshake.hpp"
#include "cad/ws_server.hpp"
#include "live_bridge.hpp"
#include "platform/descriptor_reserve.hpp"
#include "studio/setup.hpp"
#include "support/descriptors.hpp"
#include "support/held_connections.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::test {
namespace {

using namespace cad;

constexpr std::string_view kUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized";

// Authenticates a raw client after the upgrade; the bytes of the frames that
// came back so far.
std::string raw_upgrade(RawTcp& c, const std::string& token) {
  auto fields = standard_upgrade_fields();
  fields.push_back("x-velqor-session: " + token);
  c.write(upgrade_request(fields));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = c.s.read_some(asio::buffer(buf));
    got.append(buf, n);
  }
  return got;
}

TEST(CadWsTransport, HandshakeTable) {
  LiveCadFixture f;
  const auto token = f.bridge->session_token;
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string version;
    bool keep_upgrade;
    std::string expected;  // "101", the 401 bytes, or "" (closed without an answer)
    bool logged;
  };
  std::vector<Case> cases = {
      {"exact token", {"x-velqor-session: " + token}, "HTTP/1.1", true, "101", false},
      {"mixed-case field name", {"X-Velqor-Session: " + token}, "HTTP/1.1", true, "101", false},
      {"no header", {}, "HTTP/1.1", true, std::string(kUnauthorized), true},
      {"token in another case", {"x-velqor-session: " + upper}, "HTTP/1.1", true, std::string(kUnauthorized), true},
      {"trailing space", {"x-velqor-session: " + token + " "}, "HTTP/1.1", true, std::string(kUnauthorized), true},
      {"byte outside ASCII", {"x-velqor-session: " + token.substr(0, token.size() - 1) + "\xC3"}, "HTTP/1.1", true,
       std::string(kUnauthorized), true},
      {"first of two fields counts", {"x-velqor-session: wrong", "x-velqor-session: " + token}, "HTTP/1.1", true,
       std::string(kUnauthorized), true},
      {"missing Upgrade", {"x-velqor-session: " + token}, "HTTP/1.1", false, "", true},
      {"HTTP/1.0", {"x-velqor-session: " + token}, "HTTP/1.0", true, "", true},
  };
  for (auto& c : cases) {
    log::Capture cap;
    RawTcp raw(f.port(CadPlatform::revit));
    auto fields = standard_upgrade_fields();
    if (!c.keep_upgrade) fields.erase(fields.begin() + 1);
    for (auto& e : c.extra) fields.push_back(e);
    raw.write(upgrade_request(fields, c.version));
    if (c.expected == "101") {
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) got.append(buf, raw.s.read_some(asio::buffer(buf)));
      got.resize(got.find("\r\n\r\n") + 4);  // frames may follow at once
      EXPECT_EQ(got,
                "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
          << c.name;
    } else {
      EXPECT_EQ(raw.read_all(), c.expected) << c.name;
    }
    EXPECT_TRUE(f.eventually([&] { return cap.contains("[cad] revit ws handshake failed: ") == c.logged; }))
        << c.name << "\n" << cap.joined();
  }

  // A peer that gives up before its request is whole leaves no line.
  log::Capture cap;
  {
    RawTcp raw(f.port(CadPlatform::revit));
    raw.write("GET / HTTP/1.1\r\nHost: x\r\n");
    raw.s.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(raw.read_all(), "");
  }
}

// A peer that sends nothing is cut when the upgrade time runs out (kept
// short here; the table above has the ample one).
TEST(CadWsTransport, SilentPeerIsCutWhenTheUpgradeTimeRunsOut) {
  auto t = live_cad_timings();
  t.ws_handshake = 300ms;
  LiveCadFixture f(t);
  log::Capture cap;
  RawTcp silent(f.port(CadPlatform::revit));
  EXPECT_TRUE(silent.closed_within(60s));
  EXPECT_TRUE(cap.contains("[cad] revit ws handshake timed out"));
  EXPECT_FALSE(cap.contains("handshake failed"));
}

TEST(CadWsTransport, HandshakeDecisionRules) {
  using Kind = CadUpgradeDecision::Kind;
  const std::string std_fields =
      "Host: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string token;
    Kind kind;
  };
  std::vector<Case> cases = {
      {"tab inside the token", "GET /x?y HTTP/1.1\r\n" + std_fields + "x-velqor-session: abc\tdef\r\n\r\n", "abc\tdef",
       Kind::accept},
      {"shorter than the token", "GET / HTTP/1.1\r\n" + std_fields + "x-velqor-session: abc\r\n\r\n", "abcd",
       Kind::refuse},
      {"trailing blanks kept", "GET / HTTP/1.1\r\n" + std_fields + "x-velqor-session: abc \t\r\n\r\n", "abc",
       Kind::refuse},
      {"trailing blanks are part of the value", "GET / HTTP/1.1\r\n" + std_fields + "x-velqor-session:  abc \r\n\r\n",
       "abc ", Kind::accept},
      {"byte above ASCII", "GET / HTTP/1.1\r\n" + std_fields + "x-velqor-session: ab\x80\r\n\r\n", "ab\x80",
       Kind::refuse},
      {"similar field name", "GET / HTTP/1.1\r\n" + std_fields + "x-velqor-sessions: abc\r\n\r\n", "abc",
       Kind::refuse},
      {"not yet whole", "GET / HTTP/1.1\r\n" + std_fields, "abc", Kind::incomplete},
      {"no Host", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nx-velqor-session: abc\r\n\r\n",
       "abc", Kind::fail},
      {"POST", "POST / HTTP/1.1\r\n" + std_fields + "x-velqor-session: abc\r\n\r\n", "abc", Kind::fail},
      {"version 12", "GET / HTTP/1.1\r\n" + std::string("Host: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n") +
                         "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "abc", Kind::fail},
      {"key longer than a nonce", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==x\r\n\r\n",
       "abc", Kind::fail},
      {"no colon", "GET / HTTP/1.1\r\nno colon\r\n\r\n", "abc", Kind::fail},
      {"bad version", "GET / HTTP/1\r\n\r\n", "abc", Kind::fail},
      {"no target", "GET HTTP/1.1\r\n\r\n", "abc", Kind::fail},
      {"space in a field name", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "abc", Kind::fail},
  };
  for (auto& c : cases) {
    CadUpgradeParser parser;
    auto d = decide_cad_upgrade(parser, c.head, c.token);
    EXPECT_EQ(d.kind, c.kind) << c.name << ": " << d.description;
    if (d.kind == Kind::accept) {
      EXPECT_EQ(d.head_size, c.head.size()) << c.name;
    }
  }
  // A head over 16 KiB is refused before its end arrives.
  CadUpgradeParser parser;
  auto d = decide_cad_upgrade(parser, "GET / HTTP/1.1\r\nX: " + std::string(kCadWsMaxRequestHead, 'a'), "abc");
  EXPECT_EQ(d.kind, Kind::fail);
}

TEST(CadWsTransport, FramesReachTheSessionAndLimitsEndTheConnection) {
  // Megabyte frames keep the simulated plug-in's thread busy; on a loaded
  // machine four missed pongs at the live period came before its answer.
  auto t = live_cad_timings();
  t.heartbeat_period = 2s;
  LiveCadFixture f(t);
  const auto token = f.bridge->session_token;
  auto auth = serialize_cad_message(make_cad_message("auth", json::object{{"token", token}}));

  // A message in two fragments with a ping between them: one text, a pong.
  {
    RawTcp raw(f.port(CadPlatform::rhino));
    raw_upgrade(raw, token);
    raw.write(client_frame(0x01, auth.substr(0, 10)));
    raw.write(client_frame(0x89, "hi"));
    raw.write(client_frame(0x80, auth.substr(10)));
    auto got = raw.read_all(600ms);
    EXPECT_NE(got.find(std::string("\x8A\x02hi", 4)), std::string::npos);
    EXPECT_NE(got.find("auth:success"), std::string::npos);
  }
  // A refused "auth": the error text frame, then a Close frame without code,
  // then the connection ends even though this client never answers the Close.
  {
    RawTcp raw(f.port(CadPlatform::rhino));
    raw_upgrade(raw, token);
    raw.write(client_frame(0x81, serialize_cad_message(make_cad_message("auth", json::object{{"token", "wrong"}}))));
    auto got = raw.read_all(1500ms);
    auto error_at = got.find("auth:error");
    ASSERT_NE(error_at, std::string::npos) << got;
    EXPECT_EQ(got.substr(got.size() - 2), std::string("\x88\x00", 2));
  }
  // A frame sent in the same write as the upgrade request is not lost.
  {
    RawTcp raw(f.port(CadPlatform::rhino));
    auto fields = standard_upgrade_fields();
    fields.push_back("x-velqor-session: " + token);
    raw.write(upgrade_request(fields) + client_frame(0x81, auth));
    auto got = raw.read_all(600ms);
    EXPECT_NE(got.find("auth:success"), std::string::npos) << got;
  }
  // An upgrade that comes in pieces, its first frame right behind the last
  // piece, is served once it is whole.
  {
    RawTcp raw(f.port(CadPlatform::rhino));
    auto fields = standard_upgrade_fields();
    fields.push_back("x-velqor-session: " + token);
    auto request = upgrade_request(fields) + client_frame(0x81, auth);
    raw.write(request.substr(0, 10));
    std::this_thread::sleep_for(100ms);
    raw.write(request.substr(10, 30));
    std::this_thread::sleep_for(100ms);
    raw.write(request.substr(40));
    auto got = raw.read_all(600ms);
    EXPECT_NE(got.find("auth:success"), std::string::npos) << got;
  }
  // Binary bytes that are not UTF-8 reach the session with U+FFFD (unreadable
  // JSON: PARSE_ERROR); an empty text message too; the link stays.
  {
    auto p = f.ws(CadPlatform::rhino, SimCadOptions::manual_auth());
    ASSERT_TRUE(p->wait_message("auth:required"));
    p->send_text("");
    EXPECT_TRUE(p->wait_message("error", 1));
    EXPECT_FALSE(p->closed());
  }
  {
    RawTcp raw(f.port(CadPlatform::rhino));
    raw_upgrade(raw, token);
    raw.write(client_frame(0x82, "{\"type\":\"a\xFF\"}"));
    auto got = raw.read_all(400ms);
    EXPECT_NE(got.find("Unknown: a\xEF\xBF\xBD"), std::string::npos) << got;
  }
  // Closed without a word: an unmasked frame, invalid UTF-8 in a text
  // message, a frame over 50 MiB announced in its header.
  std::string big_header = std::string("\x81\xFF", 2);
  for (int i = 7; i >= 0; --i) big_header += static_cast<char>((52428801ULL >> (8 * i)) & 0xFF);
  big_header += std::string(4, '\0');
  for (auto bytes : {client_frame(0x81, auth, false), client_frame(0x81, "\xFF"), big_header}) {
    RawTcp raw(f.port(CadPlatform::rhino));
    raw_upgrade(raw, token);
    raw.write(bytes);
    EXPECT_TRUE(raw.closed_within(30s));
  }
  // After authentication a large text passes; one byte over 50 MiB ends it.
  auto p = f.ws(CadPlatform::rhino);
  ASSERT_TRUE(p->wait_authenticated());
  p->send_text(std::string(1000000, ' '));
  EXPECT_TRUE(p->wait_message("error", 1));
  EXPECT_FALSE(p->closed());
  p->send_text(std::string(52428801, ' '));
  EXPECT_TRUE(p->wait_closed(10s));
}

TEST(CadWsTransport, PluginRunsToolsAndIsDroppedAfterMissedPongs) {
  LiveCadFixture f;
  auto p = f.ws(CadPlatform::sketchup);
  ASSERT_TRUE(p->wait_authenticated());
  p->script_tool("get-capabilities", CadToolScript{}.with_result(json::object{{"success", true}, {"n", 7}}));

  auto st = f.app.invoke(command_table(), "cad_get_status");
  ASSERT_TRUE(st.ok) << st.error;
  auto& su = st.value.as_object().at("sketchup").as_object();
  EXPECT_TRUE(su.at("connected").as_bool());
  EXPECT_TRUE(su.at("listening").as_bool());
  EXPECT_EQ(su.at("port").to_number<int>(), f.base + 30);
  EXPECT_TRUE(su.at("pipeListening").as_bool());

  auto r = f.app.invoke(command_table(), "cad_execute_tool",
                        {{"platform", "sketchup"}, {"toolName", "get-capabilities"}, {"parameters", json::object{}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.as_object().at("n").to_number<int>(), 7);

  // Every frame carries the sending time, whatever the producer had set.
  std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (auto& m : p->all_messages()) EXPECT_TRUE(std::regex_match(std::string(m.at("timestamp").as_string()), stamp));

  // A result over the message limit ends the link; the call does not hang.
  auto big = f.ws(CadPlatform::zwcad);
  ASSERT_TRUE(big->wait_authenticated());
  big->script_tool("huge", CadToolScript::of(CadToolScript::Kind::oversized));
  auto failed = f.app.invoke(command_table(), "cad_execute_tool", {{"platform", "zwcad"}, {"toolName", "huge"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(big->wait_closed(5s));

  // Pings answered: still there after more rounds than the limit, each
  // pong in before the next round; ignored: dropped at the limit.
  auto id = *p->wait_authenticated();
  for (std::uint32_t round = 1; round <= kCadMissedPongLimit + 1; ++round) {
    f.heartbeat_round(CadPlatform::sketchup);
    ASSERT_TRUE(p->wait_message("ping", round)) << round;
    ASSERT_TRUE(f.eventually([&] { return f.missed_pongs(CadPlatform::sketchup, id) == 0u; })) << round;
  }
  EXPECT_FALSE(p->closed());
  p->set_answer_pings(false);
  for (std::uint32_t round = 1; round <= kCadMissedPongLimit; ++round) f.heartbeat_round(CadPlatform::sketchup);
  EXPECT_TRUE(p->wait_closed());
  EXPECT_TRUE(f.eventually([&] {
    auto s = f.app.invoke(command_table(), "cad_get_status");
    return !s.value.as_object().at("sketchup").as_object().at("connected").as_bool();
  }));
}

// The 32 permits of a port go to peers that showed the token: the 33rd such
// peer is closed without an answer, with the limit line, and is served once
// one of the 32 has gone.
TEST(CadWsTransport, ConnectionLimitCountsPeersWithTheToken) {
  LiveCadFixture f;
  std::vector<std::unique_ptr<SimCadPlugin>> plugins;
  for (std::size_t i = 0; i < kCadConnectionLimit; ++i) {
    plugins.push_back(f.ws(CadPlatform::zwcad));
    ASSERT_TRUE(plugins.back()->wait_authenticated()) << i;
  }
  log::Capture cap;
  {
    RawTcp extra(f.port(CadPlatform::zwcad));
    auto fields = standard_upgrade_fields();
    fields.push_back("x-velqor-session: " + f.bridge->session_token);
    extra.write(upgrade_request(fields));
    EXPECT_EQ(extra.read_all(1s), "");
  }
  EXPECT_TRUE(f.eventually([&] { return cap.contains("[cad] zwcad connection limit reached, dropping socket"); }));
  plugins.pop_back();
  EXPECT_TRUE(f.eventually([&] { return f.ws(CadPlatform::zwcad)->wait_authenticated(1s).has_value(); }));
}

// A full waiting pool: peers that sent half a request (read, and still waiting).
std::vector<std::unique_ptr<RawTcp>> fill_waiting_pool(std::uint16_t port) {
  std::vector<std::unique_ptr<RawTcp>> held;
  for (std::size_t i = 0; i < kCadWaitingLimit; ++i) {
    held.push_back(std::make_unique<RawTcp>(port));
    held.back()->write("GET / HT");
  }
  return held;
}

// Sockets that have not shown the token wait in a pool of 32: the 33rd pushes
// the oldest out, and only that one.
TEST(CadWsTransport, WaitingPoolPushesOutTheOldest) {
  auto t = live_cad_timings();
  t.ws_handshake = 30s;
  LiveCadFixture f(t);
  const auto port = f.port(CadPlatform::zwcad);
  log::Capture cap;
  auto held = fill_waiting_pool(port);
  std::this_thread::sleep_for(200ms);
  RawTcp newest(port);
  EXPECT_TRUE(held.front()->closed_within(30s));
  EXPECT_TRUE(cap.contains("[cad] zwcad too many sockets without a token; dropping the oldest"));
  EXPECT_FALSE(cap.contains("handshake failed"));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed_within(1ms)) << i;
  EXPECT_FALSE(newest.closed_within(100ms));
}

// Connections that have sent nothing are not handed to the port before their
// first-bytes wait: however many there are, they push no waiting peer out.
TEST(CadWsTransport, SilentConnectionsTakeNoPlaceInThePool) {
  auto t = live_cad_timings();
  t.ws_handshake = 30s;
  t.ws_first_bytes = 5s;
  LiveCadFixture f(t);
  const auto port = f.port(CadPlatform::zwcad);
  log::Capture cap;
  auto held = fill_waiting_pool(port);
  std::vector<std::unique_ptr<RawTcp>> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawTcp>(port));
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed_within(1ms)) << i;
  EXPECT_FALSE(cap.contains("dropping the oldest"));
  // One that speaks is taken at once and makes room as any newcomer does.
  silent.front()->write("G");
  EXPECT_TRUE(held.front()->closed_within(30s));
}

// Hundreds of peers that never send their upgrade, each opened again as soon
// as it is cut: a plug-in with the token still gets in, time after time, and
// a signed-in plug-in keeps working meanwhile.
TEST(CadWsTransport, SquattersCannotKeepAPluginOut) {
  auto t = live_cad_timings();
  t.ws_handshake = 30s;  // the squatters are cut only to make room
  LiveCadFixture f(t);
  auto working = f.ws(CadPlatform::rhino);
  auto working_id = working->wait_authenticated();
  ASSERT_TRUE(working_id);
  working->script_tool("get-capabilities", CadToolScript{}.with_result(json::object{{"success", true}}));
  log::Capture quiet;
  struct Stall {
    std::string name, first_bytes;
  };
  for (const auto& stall : {Stall{"silent", ""}, Stall{"half a request line", "GET / HT"}}) {
    HeldConnections squat(HeldTarget{f.port(CadPlatform::rhino), {}}, HeldOptions{200, stall.first_bytes, true});
    ASSERT_TRUE(squat.wait_opened(30s)) << stall.name;
    ASSERT_TRUE(squat.wait_cut(200, 30s)) << stall.name;  // the pool is full and turning over
    for (int i = 0; i < 5; ++i) {
      auto p = f.ws(CadPlatform::rhino);
      EXPECT_TRUE(p->wait_authenticated()) << stall.name << " #" << i;
    }
    auto r = f.app.invoke(command_table(), "cad_execute_tool",
                          {{"platform", "rhino"}, {"clientId", *working_id}, {"toolName", "get-capabilities"}});
    EXPECT_TRUE(r.ok) << stall.name << ": " << r.error;
  }
  EXPECT_FALSE(working->closed());
}

// Stalled peers never hold a permit; those in the pool are cut at the shipped
// upgrade deadline, while a signed-in plug-in on that port keeps working.
TEST(CadWsTransport, StalledUpgradesAreCutAtTheirDeadline) {
  auto t = live_cad_timings();
  t.ws_handshake = cad::CadTimings{}.ws_handshake;
  ASSERT_LE(t.ws_handshake, 3s);
  LiveCadFixture f(t);
  auto plugin = f.ws(CadPlatform::rhino);
  ASSERT_TRUE(plugin->wait_authenticated());
  plugin->script_tool("get-capabilities", CadToolScript{}.with_result(json::object{{"success", true}}));
  const auto port = f.port(CadPlatform::rhino);
  const std::string request = upgrade_request(standard_upgrade_fields());
  struct Stall {
    std::string name;
    std::string first;  // written at once
    bool drip;          // then the rest of the request, a byte at a time
  };
  const std::vector<Stall> stalls = {
      {"silent", "", false},
      {"half a request line", "GET / HT", false},
      {"headers without their end", request.substr(0, request.size() - 2), false},
      {"a byte at a time", "", true},
  };
  std::vector<std::pair<const Stall*, std::unique_ptr<RawTcp>>> peers;
  for (std::size_t i = 0; i < kCadWaitingLimit; ++i) {
    auto& s = stalls[i % stalls.size()];
    peers.emplace_back(&s, std::make_unique<RawTcp>(port));
    if (!s.first.empty()) peers.back().second->write(s.first);
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  auto r = f.app.invoke(command_table(), "cad_execute_tool", {{"platform", "rhino"}, {"toolName", "get-capabilities"}});
  EXPECT_TRUE(r.ok) << r.error;
  // With the pool full, a plug-in with the token still gets in.
  auto next = f.ws(CadPlatform::rhino);
  EXPECT_TRUE(next->wait_authenticated());

  std::size_t sent = 0;
  std::vector<bool> closed(peers.size(), false);
  auto all_closed = [&] { return std::all_of(closed.begin(), closed.end(), [](bool c) { return c; }); };
  // A silent peer is handed over only after its first-bytes wait.
  while (!all_closed() && std::chrono::steady_clock::now() - start < t.ws_first_bytes + t.ws_handshake + 2s) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (closed[i]) continue;
      auto& [stall, raw] = peers[i];
      if (stall->drip && sent < request.size()) {
        boost::system::error_code ec;
        asio::write(raw->s, asio::buffer(&request[sent], 1), ec);
      }
      closed[i] = raw->closed_within(1ms);
    }
    ++sent;
    std::this_thread::sleep_for(50ms);
  }
  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(closed[i]) << peers[i].first->name;
  EXPECT_FALSE(plugin->closed());
  EXPECT_FALSE(next->closed());
}

// Out of descriptors, the ports and sockets still accept: the process's
// reserve lets a plug-in in at once. With the reserve spent too, accepting
// backs off and the listeners stay; the connections that waited are served.
TEST(CadListeners, OutOfDescriptorsTheReserveLetsPluginsIn) {
  VQ_SKIP_IF_DESCRIPTORS_CANNOT_RUN_OUT();
  // The silent connection made while descriptors are out must reach accept at once.
  auto t = live_cad_timings();
  t.ws_first_bytes = 0s;
  LiveCadFixture f(t);
  const auto token = f.bridge->session_token;
  const auto pipe_path = sim_pipe_path(f.env.studio_dir(), CadPlatform::revit);
  auto fields = standard_upgrade_fields();
  fields.push_back("x-velqor-session: " + token);
  const auto upgrade = upgrade_request(fields);
  const auto auth = sim_pipe_frame(serialize_cad_message(make_cad_message("auth", json::object{{"token", token}})));
  struct Clients {
    asio::io_context io;
    asio::ip::tcp::socket tcp{io};
    asio::local::stream_protocol::socket pipe{io};
    Clients() {
      tcp.open(asio::ip::tcp::v4());
      pipe.open();
    }
  };
  // What came back within a few seconds, up to `needle`.
  auto read_until_seen = [](auto& sock, std::string_view needle) {
    std::string got;
    sock.non_blocking(true);
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      auto n = sock.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  };
  auto upgraded = [&](Clients& c) {
    asio::write(c.tcp, asio::buffer(upgrade));
    return read_until_seen(c.tcp, "\r\n\r\n").substr(0, 12);
  };
  auto authenticated = [&](Clients& c) {
    asio::write(c.pipe, asio::buffer(auth));
    return read_until_seen(c.pipe, "auth:success").find("auth:success") != std::string::npos;
  };
  Clients first, second;  // their sockets are made while descriptors are left
  log::Capture cap;
  {
    test::DescriptorsExhausted full;
    first.tcp.connect({asio::ip::address_v4::loopback(), f.port(CadPlatform::revit)});
    first.pipe.connect(pipe_path.string());
    EXPECT_EQ(upgraded(first), "HTTP/1.1 101");
    EXPECT_TRUE(authenticated(first));
    EXPECT_FALSE(cap.contains("accept error"));

    // The reserve spent, and the room it left taken as well.
    while (platform::DescriptorReserve::process().release_one()) {
    }
    test::DescriptorsExhausted fuller;
    second.tcp.connect({asio::ip::address_v4::loopback(), f.port(CadPlatform::revit)});
    second.pipe.connect(pipe_path.string());
    EXPECT_TRUE(f.eventually([&] {
      return cap.contains("[cad] revit accept error: ") && cap.contains("[cad] revit pipe accept error: ");
    }));
    std::this_thread::sleep_for(300ms);  // a few more failed rounds
  }
  // The connections that waited meanwhile are served.
  EXPECT_EQ(upgraded(second), "HTTP/1.1 101");
  EXPECT_TRUE(authenticated(second));
  // New plug-ins get in too, and the status still says both listen.
  EXPECT_TRUE(f.ws(CadPlatform::revit)->wait_authenticated());
  EXPECT_TRUE(f.pipe(CadPlatform::revit)->wait_authenticated());
  auto st = f.bridge_json().at("status").as_object().at("revit").as_object();
  EXPECT_TRUE(st.at("listening").as_bool());
  EXPECT_TRUE(st.at("pipeListening").as_bool());
}

}  // namespace
}  // namespace vq::test
