#include <gtest/gtest.h>

#include <regex>

#include "app/setup.hpp"
#include "cad/ws_handshake.hpp"
#include "live_bridge.hpp"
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
    EXPECT_TRUE(f.eventually([&] { return cap.contains("[cad] revit ws handshake failed: ") == c.logged; }, 1s))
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
  // A peer that sends nothing is cut when the upgrade time runs out.
  RawTcp silent(f.port(CadPlatform::revit));
  EXPECT_TRUE(silent.closed_within(4s));
  EXPECT_TRUE(cap.contains("[cad] revit ws handshake timed out"));
  EXPECT_FALSE(cap.contains("handshake failed"));
}

TEST(CadWsTransport, HandshakeDecisionRules) {
  auto req = [](std::vector<std::pair<std::string, std::string>> fields) {
    CadUpgradeRequest r;
    r.method = "GET";
    r.version_major = r.version_minor = 1;
    r.fields = std::move(fields);
    return r;
  };
  EXPECT_TRUE(accept_cad_ws_handshake(req({{"x-velqor-session", "abc\tdef"}}), "abc\tdef"));
  EXPECT_FALSE(accept_cad_ws_handshake(req({{"x-velqor-session", "abc"}}), "abcd"));
  EXPECT_FALSE(accept_cad_ws_handshake(req({{"x-velqor-session", std::string("ab\x7F", 3)}}), std::string("ab\x7F", 3)));
  EXPECT_FALSE(accept_cad_ws_handshake(req({{"x-velqor-sessions", "abc"}}), "abc"));
  auto parsed = parse_cad_upgrade_request("GET /x?y HTTP/1.1\r\nA:  v1 \r\nB:\r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->field("a"), "v1 ");
  EXPECT_EQ(*parsed->field("B"), "");
  for (auto bad : {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET / HTTP/1\r\n\r\n", "GET HTTP/1.1\r\n\r\n",
                   "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n"})
    EXPECT_FALSE(parse_cad_upgrade_request(bad)) << bad;
}

TEST(CadWsTransport, FramesReachTheSessionAndLimitsEndTheConnection) {
  LiveCadFixture f;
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
    EXPECT_TRUE(raw.closed_within(2s));
  }
  // After authentication a large text passes; one byte over 50 MiB ends it.
  auto p = f.ws(CadPlatform::rhino);
  ASSERT_TRUE(p->wait_authenticated());
  p->send_text(std::string(1000000, ' '));
  EXPECT_TRUE(p->wait_message("error", 1, 5s));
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

  // Pings answered: still there after several periods; ignored: dropped.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p->closed());
  EXPECT_GE(p->messages("ping").size(), 3u);
  p->set_answer_pings(false);
  EXPECT_TRUE(p->wait_closed(3s));
  EXPECT_TRUE(f.eventually([&] {
    auto s = f.app.invoke(command_table(), "cad_get_status");
    return !s.value.as_object().at("sketchup").as_object().at("connected").as_bool();
  }));
}

TEST(CadWsTransport, ConnectionLimitDropsThe33rdSocket) {
  auto t = live_cad_timings();
  t.ws_handshake = 3s;
  LiveCadFixture f(t);
  std::vector<std::unique_ptr<RawTcp>> held;
  for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<RawTcp>(f.port(CadPlatform::zwcad)));
  std::this_thread::sleep_for(100ms);
  log::Capture cap;
  RawTcp extra(f.port(CadPlatform::zwcad));
  EXPECT_TRUE(extra.closed_within(1s));
  EXPECT_TRUE(f.eventually([&] { return cap.contains("[cad] zwcad connection limit reached, dropping socket"); }));
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  auto p = f.ws(CadPlatform::zwcad);
  EXPECT_TRUE(p->wait_authenticated());
}

}  // namespace
}  // namespace vq::test
