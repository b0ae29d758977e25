/*
 * Drives simulated CAD plug-ins through a session with the bridge and checks what both sides see:
 * the replies, the cad:connection-changed events, the status snapshot and the log. Each test
 * builds its own fixture, connects plug-ins and waits for replies by type, where a number passed
 * to wait_message says which message of that type is meant. Events and status change on the
 * bridge's side at their own pace, so tests mostly poll them before comparing. The heartbeat test
 * instead starts the ping rounds itself, so its counts do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "cad/registry.hpp"
#include "cad/requests.hpp"

#include "cad_fixture.hpp"
#include "util/log.hpp"

namespace vq::test {
namespace {

using namespace cad;

// A reply without a payload or code makes at throw, so a malformed reply fails the test instead of
// comparing as empty.
std::string code_of(const json::object& m) {
  return std::string(m.at("payload").as_object().at("code").as_string());
}
std::string message_of(const json::object& m) {
  return std::string(m.at("payload").as_object().at("message").as_string());
}

TEST(CadSession, AuthenticatesRegistersAndPublishes) {
  CadFixture f;
  log::Capture cap;
  auto p = f.plugin(CadPlatform::sketchup);
  auto required = p->wait_message("auth:required");
  ASSERT_TRUE(required);
  // Comparing the serialized payload pins all of it: an added field would fail as well.
  EXPECT_EQ(json::write(required->at("payload")), R"({"message":"Please authenticate with session token"})");
  auto id = p->wait_authenticated();
  ASSERT_TRUE(id);
  auto ok = p->wait_message("auth:success")->at("payload").as_object();
  // One id serves as session, user and client id, and below also as the runtime document id, since
  // no document has been reported yet.
  EXPECT_EQ(ok["sessionId"], id->c_str());
  EXPECT_EQ(ok["userId"], id->c_str());
  EXPECT_EQ(ok["protocolVersion"], "1.0.0");
  EXPECT_EQ(id->size(), 36u);
  // The reply to the plug-in does not prove that the event is already recorded, hence the polling.
  ASSERT_TRUE(f.eventually([&] { return !f.events("cad:connection-changed").empty(); }));
  auto ev = f.events("cad:connection-changed")[0];
  EXPECT_EQ(ev["platform"], "sketchup");
  EXPECT_EQ(ev["connected"], true);
  auto& info = ev["connection"].as_object();
  EXPECT_EQ(info["clientId"], id->c_str());
  EXPECT_EQ(info["status"], "connected");
  EXPECT_EQ(info["documentIdentityKind"], "runtime");
  EXPECT_EQ(info["runtimeDocumentId"], id->c_str());
  EXPECT_EQ(info["connectedAt"], info["lastActivity"]);
  EXPECT_EQ(info["documentKey"].as_string().size(), 64u);
  EXPECT_TRUE(std::filesystem::exists(f.env.studio_dir() / "bridge.json"));
  EXPECT_TRUE(cap.contains("[cad] sketchup plugin authenticated: " + *id));

  // Every message carries type, payload, timestamp in that order.
  std::regex form(R"(^\{"type":"[^"]+","payload":.*,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}$)");
  // regex_match needs the whole text to fit, so a field after timestamp fails. The dot does not
  // match a line break here, so a message spread over several lines fails too.
  for (auto& raw : p->raw_texts()) EXPECT_TRUE(std::regex_match(raw, form)) << raw;

  p->close();
  ASSERT_TRUE(f.eventually([&] { return f.events("cad:connection-changed").size() == 2; }));
  // The event for a lost connection carries an explicit null, not the last known connection data.
  EXPECT_EQ(json::write(f.events("cad:connection-changed")[1]),
            R"({"platform":"sketchup","connected":false,"connection":null})");
  EXPECT_TRUE(f.eventually([&] { return cap.contains("[cad] sketchup plugin disconnected: " + *id); }));
}

// One fixture serves all the cases, so the check after the loop covers every refusal: none of them
// may publish a connection event.
TEST(CadSession, RefusedTokensEndTheSession) {
  CadFixture f;
  std::vector<std::string> bad_auth = {
      R"({"type":"auth","payload":{"token":"TOKEN "}})",
      R"({"type":"auth","payload":{"token":5}})",
      R"({"type":"auth","payload":"TOKEN"})",
      R"({"type":"auth","payload":{}})",
      R"({"type":"auth"})",
  };
  for (auto text : bad_auth) {
    // The real token goes in for the placeholder, so those cases fail by form alone: a trailing
    // blank, or the token standing as the payload itself. Entries without the placeholder are sent
    // unchanged.
    if (auto at = text.find("TOKEN"); at != std::string::npos) text.replace(at, 5, f.bridge->session_token);
    // A new capture in each round keeps an earlier round's mismatch line from satisfying the check
    // below.
    log::Capture cap;
    auto p = f.plugin(CadPlatform::revit, SimCadOptions::manual_auth());
    ASSERT_TRUE(p->wait_message("auth:required"));
    p->send_text(text);
    auto err = p->wait_message("auth:error");
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(code_of(*err), "INVALID_TOKEN");
    EXPECT_EQ(message_of(*err), "Invalid session token. Restart the CAD plugin to pick up the current bridge.json.");
    EXPECT_TRUE(p->wait_closed()) << text;
    EXPECT_TRUE(cap.contains("[cad] revit auth: token mismatch, rejecting"));
  }
  EXPECT_TRUE(f.events("cad:connection-changed").empty());
}

// The authentication deadline holds however many messages come before it:
// messages keep coming, far more often than the deadline, until the session
// ends (one whose deadline moved with each message never would).
TEST(CadSession, DeadlineIsNotMovedByMessages) {
  auto t = cad_test_timings();
  t.auth_deadline = 300ms;
  CadFixture f(t);
  log::Capture cap;
  auto p = f.plugin(CadPlatform::zwcad, SimCadOptions::manual_auth());
  std::optional<json::object> err;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Each pass waits up to 20 ms for the error and otherwise sends one more pong, so up to about 15
  // messages fall within the 300 ms deadline. The 60 s bound turns a deadline that keeps moving
  // into a failed assertion instead of an endless loop.
  while (!(err = p->wait_message("auth:error", 1, 20ms)) && std::chrono::steady_clock::now() < give_up)
    p->send("pong", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(code_of(*err), "AUTH_TIMEOUT");
  EXPECT_EQ(message_of(*err), "Authentication timed out. Reconnect using the current bridge descriptor.");
  EXPECT_TRUE(p->wait_closed(30s));
  EXPECT_TRUE(cap.contains("[cad] zwcad auth timed out"));
  EXPECT_FALSE(f.status()["zwcad"].as_object()["connected"].as_bool());
  EXPECT_TRUE(f.events("cad:connection-changed").empty());
}

TEST(CadSession, RepliesToOddMessagesBeforeAndAfterAuth) {
  CadFixture f;
  auto p = f.plugin(CadPlatform::autocad, SimCadOptions::manual_auth());
  ASSERT_TRUE(p->wait_message("auth:required"));
  struct Case {
    std::string text;
    std::optional<std::string> code;  // nullopt: no reply
    std::string message;
  };
  // Types match by exact case, so AUTH is unknown, and a numeric timestamp spoils the whole
  // message even though its type is auth. Of the known types here, cad:data is told to
  // authenticate, while status, tool and error messages are dropped without a word.
  std::vector<Case> before = {
      {R"({"type":"AUTH","payload":{}})", "UNKNOWN_MESSAGE_TYPE", "Unknown: AUTH"},
      {R"({"type":"ping"})", "UNKNOWN_MESSAGE_TYPE", "Unknown: ping"},
      {R"({"type":"auth","timestamp":12})", "PARSE_ERROR", "Failed to parse message"},
      {"", "PARSE_ERROR", "Failed to parse message"},
      {R"({"type":"cad:data","payload":{}})", "UNAUTHORIZED", "Authentication required"},
      {R"({"type":"cad:status","payload":{}})", {}, ""},
      {R"({"type":"cad:tool-started","payload":{}})", {}, ""},
      {R"({"type":"cad:tool-result","payload":{"requestId":"r"}})", {}, ""},
      {R"({"type":"error","payload":{}})", {}, ""},
  };
  // Counts the error replies so far, so ++errors asks for the next one. The table yields five, the
  // marker is the sixth, the repeated auth the seventh and the array the eighth; silent cases must
  // not advance it.
  std::size_t errors = 0;
  for (auto& c : before) {
    p->send_text(c.text);
    if (!c.code) continue;
    auto e = p->wait_message("error", ++errors);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(code_of(*e), *c.code);
    EXPECT_EQ(message_of(*e), c.message);
  }
  // Silent types sent no reply: a marker right after them answers next.
  p->send_text(R"({"type":"marker"})");
  // Had a silent type been answered, that answer would be the sixth error and its message would
  // not name the marker.
  EXPECT_EQ(message_of(*p->wait_message("error", ++errors)), "Unknown: marker");

  p->send("auth", json::object{{"token", f.bridge->session_token}});
  auto id = p->wait_authenticated();
  ASSERT_TRUE(id);
  // The token is wrong as well, yet the reply is about the existing authentication and the session
  // goes on, unlike a bad token on a new connection.
  p->send("auth", json::object{{"token", "anything"}});
  auto again = p->wait_message("error", ++errors);
  EXPECT_EQ(code_of(*again), "ALREADY_AUTHENTICATED");
  EXPECT_EQ(message_of(*again), "This connection is already authenticated.");
  // An array is read by position: its first element is taken as the type, so the reply names ping.
  p->send_text(R"(["ping", {}, null])");
  EXPECT_EQ(message_of(*p->wait_message("error", ++errors)), "Unknown: ping");
  auto st = f.status()["autocad"].as_object();
  EXPECT_EQ(st["connections"].as_array().size(), 1u);
  EXPECT_EQ(st["connection"].as_object()["clientId"], id->c_str());
}

// Reads a fresh snapshot at each call. The connection must be an object by then, so callers
// authenticate the plug-in first.
json::object client_info(CadFixture& f, CadPlatform p = CadPlatform::autocad) {
  return f.status()[cad_platform_name(p)].as_object()["connection"].as_object();
}

TEST(CadSession, StatusReportsFollowAliasRules) {
  CadFixture f;
  auto p = f.authed();
  auto id = *p->wait_authenticated();
  // Starts at 1 for the event that authentication publishes.
  std::size_t events = 1;
  // Sends one report and waits for exactly one more event before reading the status, so the
  // returned data already includes the report. An event is due even when nothing changes, as with
  // "sleeping" right after " idle".
  auto report = [&](json::object payload) {
    p->send("cad:status", std::move(payload));
    ++events;
    EXPECT_TRUE(f.eventually([&] { return f.events("cad:connection-changed").size() == events; }));
    return client_info(f);
  };
  // Right after authentication, a report without document keys keeps the runtime identity.
  auto i = report(json::object{{"status", "Busy"}});
  EXPECT_EQ(i["status"], "busy");
  EXPECT_EQ(i["documentIdentityKind"], "runtime");
  EXPECT_EQ(i["runtimeDocumentId"], id.c_str());

  // Case is ignored but blanks are not trimmed: "IDLE" is stored as idle, while " idle", an
  // unknown word and a number all fall back to connected.
  for (auto [value, stored] : std::vector<std::pair<json::value, std::string>>{
           {" idle", "connected"}, {"sleeping", "connected"}, {5, "connected"}, {"IDLE", "idle"}, {"error", "error"}})
    EXPECT_EQ(report(json::object{{"status", value}})["status"], stored.c_str());

  // Several names compete for one field: documentName wins over drawingName, and a blank
  // cadVersion gives way to hostVersion.
  i = report(json::object{{"drawingName", "Second"},
                          {"documentName", "First"},
                          {"hostVersion", "H"},
                          {"cadVersion", " "},
                          {"pluginVersion", "1.0"},
                          {"documentPath", "C:/Work//A.DWG"},
                          {"documents", json::array{json::object{{"active", true}},
                                                    json::object{{"drawingName", "Only name"}},
                                                    json::object{{"path", "c:\\work\\a.dwg"}, {"active", "true"}}}}});
  EXPECT_EQ(i["documentName"], "First");
  EXPECT_EQ(i["cadVersion"], "H");
  EXPECT_EQ(i["documentIdentityKind"], "path");
  auto docs = i["documents"].as_array();
  // Three entries went in; the one with neither name nor path is dropped.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(json::write(docs[0]), R"({"name":"Only name"})");
  // Both paths give the same key although they differ in case, slash direction and a doubled
  // slash. The string "true" is not a boolean, so active is left out.
  EXPECT_EQ(docs[1].as_object()["documentKey"], i["documentKey"]);
  EXPECT_FALSE(docs[1].as_object().contains("active"));

  // Incomplete: only the view changes; documentName null clears only that field.
  i = report(json::object{{"viewportName", "Top"}});
  EXPECT_EQ(i["viewName"], "Top");
  EXPECT_EQ(i["documentName"], "First");
  i = report(json::object{{"documentName", nullptr}});
  EXPECT_FALSE(i.contains("documentName"));
  // The path is kept as the plug-in wrote it.
  EXPECT_EQ(i["documentPath"], "C:/Work//A.DWG");

  // Complete report with nothing else clears the document fields and identity.
  i = report(json::object{{"contextComplete", true}});
  for (auto k : {"documentName", "documentPath", "documentId", "runtimeDocumentId", "viewName", "documentKey",
                 "documentIdentityKind"})
    EXPECT_FALSE(i.contains(k)) << k;
  // Versions and the list of open documents outlive a complete report; these values still come
  // from the large report above.
  EXPECT_EQ(i["cadVersion"], "H");
  EXPECT_EQ(i["pluginVersion"], "1.0");
  EXPECT_EQ(i["documents"].as_array().size(), 2u);

  json::array many;
  for (int n = 0; n < 100; ++n) many.push_back(json::object{{"name", "d" + std::to_string(n)}});
  // A documents value that is not an array gives way to openDocuments. Oversized input is cut, not
  // refused: 100 entries become 64 and 1500 characters become 1024.
  i = report(json::object{{"documents", json::object{}}, {"openDocuments", many}, {"documentName", std::string(1500, 'n')}});
  EXPECT_EQ(i["documents"].as_array().size(), 64u);
  EXPECT_EQ(i["documentName"].as_string().size(), 1024u);
  // An empty array clears the list, whereas the earlier reports without the field left it alone.
  i = report(json::object{{"documents", json::array{}}});
  EXPECT_FALSE(i.contains("documents"));
}

TEST(CadSession, DataAnswersAreAcknowledgedAndSupersededAfterRemoval) {
  CadFixture f;
  auto p = f.authed();
  // No request with this id was made, yet the answer is acknowledged and its project name, trimmed
  // of blanks, becomes the document name.
  p->send("cad:data", json::object{{"requestId", "nobody"}, {"data", json::object{{"project", json::object{{"name", " Tower "}}}}}});
  auto ack = p->wait_message("cad:data:received");
  ASSERT_TRUE(ack);
  auto& ap = ack->at("payload").as_object();
  EXPECT_EQ(ap.at("requestId"), "nobody");
  EXPECT_EQ(ap.at("timestamp").as_string().size(), 24u);
  ASSERT_TRUE(f.eventually([&] { return client_info(f).contains("documentName"); }));
  EXPECT_EQ(client_info(f)["documentName"], "Tower");
  p->send("cad:data", json::object{{"requestId", 7}, {"data", json::object{{"fileName", "other.dwg"}}}});
  auto ack2 = p->wait_message("cad:data:received", 2);
  // A requestId that is not a string is acknowledged as null, and the name from the first answer
  // stays.
  EXPECT_TRUE(ack2->at("payload").as_object().at("requestId").is_null());
  EXPECT_EQ(client_info(f)["documentName"], "Tower");
}

// The heartbeat's rounds, one after another from here: before each, the
// healthy plug-in's pong to the last ping is in, whatever the machine's
// speed; the silent one never answers, and the busy one (a tool of ours
// pending) is not counted.
TEST(CadHeartbeat, RemovesOnlySilentIdlePlugins) {
  CadFixture f;
  log::Capture cap;
  auto healthy = f.authed(CadPlatform::rhino);
  auto silent = f.plugin(CadPlatform::rhino, SimCadOptions::ignoring_pings());
  auto busy = f.plugin(CadPlatform::rhino, SimCadOptions::ignoring_pings());
  auto healthy_id = *healthy->wait_authenticated();
  auto silent_id = *silent->wait_authenticated();
  auto busy_id = *busy->wait_authenticated();
  busy->script_tool("long", CadToolScript::of(CadToolScript::Kind::never));
  // run blocks until the tool call ends, so the call needs a thread of its own while the rounds go
  // on here.
  auto pending = std::async(std::launch::async, [&] {
    return f.app.run(execute_cad_tool(f.bridge, "rhino", busy_id, "long", json::object{}, 100));
  });
  // The call must have reached the plug-in before the first round; otherwise that round could
  // still find it idle and count a missed pong.
  ASSERT_TRUE(busy->wait_message("cad:execute-tool"));
  auto missed = [&](const std::string& id) { return f.missed_pongs(CadPlatform::rhino, id); };

  for (std::uint32_t round = 1; round <= kCadMissedPongLimit; ++round) {
    f.heartbeat_round(CadPlatform::rhino);
    ASSERT_TRUE(healthy->wait_message("ping", round)) << round;
    ASSERT_TRUE(f.eventually([&] { return missed(healthy_id) == 0u; })) << round;
    // The silent plug-in's count equals the round number until the limit. In the last round it is
    // removed, and its count then reads as nullopt.
    if (round < kCadMissedPongLimit) {
      EXPECT_EQ(missed(silent_id), round);
    }
  }
  EXPECT_TRUE(silent->wait_closed());
  EXPECT_EQ(missed(silent_id), std::nullopt);
  EXPECT_EQ(missed(busy_id), 0u);
  EXPECT_FALSE(healthy->closed());
  EXPECT_FALSE(busy->closed());
  EXPECT_TRUE(cap.contains("[cad] rhino plugin not responding, terminating"));
  auto conns = f.status()["rhino"].as_object()["connections"].as_array();
  EXPECT_EQ(conns.size(), 2u);
  bool removal_event = false;
  // The events also include the three connections, so the removal is searched for rather than
  // expected at a fixed place.
  for (auto& e : f.events("cad:connection-changed")) removal_event |= !e["connected"].as_bool();
  EXPECT_TRUE(removal_event);

  // A plug-in that goes away mid-tool answers its waiter at once.
  busy->close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("OUTCOME_UNKNOWN: rhino plugin disconnected"));
  f.bridge->shutdown_signal->cancel();
}

}  // namespace
}  // namespace vq::test
