/*
 * Drives the commands that list, save and delete layer sessions against a fake backend and checks
 * both what goes out and what comes back. One test stays signed out and shows that bad arguments
 * are refused without any request; the other two sign in first, since their calls must reach the
 * backend. Saves start from one valid set of arguments with a few keys changed, and the payload
 * passes through the normalizer before it is sent. Results are plain text: compact JSON on
 * success, or a message after "ERR:".
 */
#include <gtest/gtest.h>

#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using test::FakeResponse;

constexpr const char* kSessions = "/send-mode/projects/p1/layer-sessions";
// The smallest payload, and its canonical text.
const json::value kPayload = json::parse(R"({"groups":[]})");
// Sent in place of kPayload: the normalizer adds the schema version and the default view. Most
// request bodies below are built around this text.
constexpr const char* kCanonical = R"({"schemaVersion":2,"groups":[],"view":{"x":40.0,"y":40.0,"zoom":1.0}})";

// A valid request to create a session, as it has no id. A change replaces a key or adds one;
// passing nullptr sends an explicit null, which is not the same as leaving the key out.
json::object save_args(std::initializer_list<std::pair<std::string, json::value>> changes = {}) {
  json::object a{{"projectId", "p1"}, {"platform", "autocad"}, {"name", "평면"}, {"payload", kPayload}};
  for (auto& [k, v] : changes) a[k] = v;
  return a;
}

using LayerSessions = test::WorkshareFixture;

// The fixture is not signed in here, so a call that gets through all argument checks ends with the
// message that a login is needed. That makes the last row the proof that its arguments were
// accepted, and the others proof that their refusal comes before the token is asked for.
TEST_F(LayerSessions, SaveRefusesBeforeAskingForTheToken) {
  struct Case {
    std::string name;
    json::object args;
    std::string want;
  };
  // Several rows carry a second fault to fix the order of the checks: ids, then platform, then
  // name, then payload. For example, the bad project id comes with the unknown platform x, and the
  // blank name with the payload 5, yet the earlier check is the one reported.
  const std::vector<Case> cases = {
      {"bad project id", save_args({{"projectId", "p 1"}, {"platform", "x"}}), "ERR:invalid project id"},
      {"empty id", save_args({{"id", ""}, {"platform", "x"}}), "ERR:invalid project id"},
      {"empty platform", save_args({{"platform", ""}}), "ERR:지원하지 않는 레이어 세션 플랫폼입니다"},
      {"unknown platform", save_args({{"platform", "archicad"}, {"name", " "}}),
       "ERR:지원하지 않는 레이어 세션 플랫폼입니다"},
      {"whitespace-only name", save_args({{"name", " \t\r\n"}, {"payload", 5}}), "ERR:레이어 세션 이름이 필요합니다"},
      {"invalid payload", save_args({{"payload", json::object{}}}), "ERR:레이어 세션에는 groups 배열이 필요합니다"},
      {"null payload reaches the check", save_args({{"payload", nullptr}}),
       "ERR:레이어 세션 payload 형식이 올바르지 않습니다"},
      {"null id creates", save_args({{"id", nullptr}, {"platform", " SketchUp "}}), "ERR:로그인이 필요합니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("workshare_layer_session_save", c.args), c.want) << c.name;
  auto missing = save_args();
  // Leaving the key out fails while the arguments are read, whereas a null payload above gets as
  // far as the normalizer and receives its message.
  missing.erase("payload");
  // Looks for the part that names the key, so the wording around it may change.
  EXPECT_NE(call("workshare_layer_session_save", missing).find("missing required key payload"), std::string::npos);
  EXPECT_EQ(call("workshare_layer_session_delete", {{"id", "s.1"}, {"projectId", "p 1"}}), "ERR:invalid project id");
  // The session id is well formed this time, so the refusal must come from the project id.
  EXPECT_EQ(call("workshare_layer_session_delete", {{"id", "s1"}, {"projectId", "p 1"}}), "ERR:invalid project id");
  EXPECT_EQ(call("workshare_layer_sessions_list", {{"projectId", ""}}), "ERR:invalid project id");
  // Covers every call of this test, the delete and list calls included: none of them reached the
  // backend.
  EXPECT_TRUE(backend.requests().empty());
}

// Compares the whole body as text, so the order of the keys and the absence of empty ones are
// checked along with the values.
TEST_F(LayerSessions, SaveSendsTheCleanedBody) {
  sign_in();
  backend.route("POST", kSessions, FakeResponse::json(201, json::object{{"id", "s-new"}}));
  // An update goes to the session's own path with PATCH and a create to the collection with POST;
  // the presence of a non-null id decides which.
  backend.route("PATCH", std::string(kSessions) + "/s-1", FakeResponse::json(200, json::object{{"id", "s-1"}}));
  // Above the limit of 80 for a session name.
  const std::string letters(100, 'n');
  const json::string long_name(letters.data(), letters.size());
  // The two leading spaces shrink to one, which uses up a place before it is trimmed, so 79
  // letters are sent.
  const json::string padded_name(("  " + letters).data(), letters.size() + 2);
  struct Case {
    std::string name;
    json::object args;
    std::string method;
    std::string path;
    std::string body;
  };
  // The rest argument carries its own leading comma and comes after the payload, which is where
  // documentName is written.
  auto body = [](std::string platform, std::string name, std::string rest = "") {
    return "{\"platform\":\"" + platform + "\",\"name\":\"" + name + "\",\"payload\":" + kCanonical + rest + "}";
  };
  // A blank document name is left out of the body instead of being sent empty or refused, unlike a
  // blank session name. The last row writes its body in full because its payload is not the
  // smallest one: x 1.4 becomes 1.0, zoom 2 is held to 1.8, and the missing posY becomes 24.0.
  const std::vector<Case> cases = {
      {"null id posts", save_args({{"id", nullptr}}), "POST", kSessions, body("autocad", "평면")},
      {"an id patches", save_args({{"id", "s-1"}}), "PATCH", std::string(kSessions) + "/s-1", body("autocad", "평면")},
      {"platform trimmed and lower-cased", save_args({{"platform", " SketchUp "}}), "POST", kSessions,
       body("sketchup", "평면")},
      {"a tab and two line breaks between words", save_args({{"name", "A\t\n\nB"}}), "POST", kSessions,
       body("autocad", "A B")},
      {"100 characters", save_args({{"name", long_name}}), "POST", kSessions, body("autocad", letters.substr(0, 80))},
      {"leading white space keeps 79", save_args({{"name", padded_name}}), "POST", kSessions,
       body("autocad", letters.substr(0, 79))},
      {"blank document name left out", save_args({{"documentName", " \t "}}), "POST", kSessions,
       body("autocad", "평면")},
      {"document name last", save_args({{"documentName", " 1층\n평면.dwg "}}), "POST", kSessions,
       body("autocad", "평면", R"(,"documentName":"1층 평면.dwg")")},
      {"canonical payload",
       save_args({{"payload", json::parse(R"({"view":{"zoom":2,"x":1.4},"groups":[{"name":"벽","color":"Teal",)"
                                          R"("layerNames":["A-WALL"],"posX":40}]})")}}),
       "POST", kSessions,
       R"({"platform":"autocad","name":"평면","payload":{"schemaVersion":2,"groups":[{"id":"group-1","name":"벽",)"
       R"("color":"teal","posX":40.0,"posY":24.0,"layerNames":["A-WALL"]}],"view":{"x":1.0,"y":40.0,"zoom":1.8}}})"},
  };
  for (const auto& c : cases) {
    // Without this the count below would include the requests of earlier rows.
    backend.clear_requests();
    auto got = call("workshare_layer_session_save", c.args);
    EXPECT_FALSE(got.starts_with("ERR:")) << c.name << ": " << got;
    auto sent = backend.requests();
    // Stops the test on a mismatch, because the lines below read the first element.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, c.method) << c.name;
    EXPECT_EQ(sent[0].path, c.path) << c.name;
    EXPECT_EQ(sent[0].body, c.body) << c.name;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1") << c.name;
  }
}

TEST_F(LayerSessions, AnswersPassThroughAndFailures) {
  sign_in();
  // The answer's shape is not checked: a list, a bare string and an object all come back as they
  // are, rewritten as compact JSON.
  for (const char* answer : {R"([{"id":"s1","x":[1,2.5]}])", R"("text")", R"({"sessions":[],"total":0})"}) {
    backend.route("GET", kSessions, FakeResponse::text(200, answer, "application/json"));
    EXPECT_EQ(call("workshare_layer_sessions_list", {{"projectId", "p1"}}), json::write(json::parse(answer)));
    backend.route("POST", kSessions, FakeResponse::text(201, answer, "application/json"));
    EXPECT_EQ(call("workshare_layer_session_save", save_args()), json::write(json::parse(answer)));
  }
  backend.route("GET", kSessions, FakeResponse::text(200, "<html>", "text/html"));
  // A 200 status does not make the answer usable. Only the start is compared, since the parser's
  // own text follows.
  EXPECT_TRUE(call("workshare_layer_sessions_list", {{"projectId", "p1"}}).starts_with("ERR:응답 파싱 실패: "));
  // For a failure status the message gives the code and leaves out the backend's text.
  backend.route("GET", kSessions, FakeResponse::text(500, "boom"));
  EXPECT_EQ(call("workshare_layer_sessions_list", {{"projectId", "p1"}}), "ERR:레이어 세션 조회 실패 (HTTP 500)");

  const std::string one = std::string(kSessions) + "/s1";
  const json::object del{{"id", "s1"}, {"projectId", "p1"}};
  backend.route("DELETE", one, FakeResponse::text(404, "session not found"));
  EXPECT_EQ(call("workshare_layer_session_delete", del), "ERR:레이어 세션 삭제 실패 (HTTP 404)");
  backend.route("DELETE", one, FakeResponse::empty(204));
  EXPECT_EQ(call("workshare_layer_session_delete", del), "null");
  // A delete has no result to report, so a JSON answer is accepted and dropped, and the caller
  // gets null just as for an empty 204.
  backend.route("DELETE", one, FakeResponse::json(200, json::object{{"ok", true}}));
  EXPECT_EQ(call("workshare_layer_session_delete", del), "null");
  // The body is still parsed when there is one, so text that is not JSON turns a 200 into an
  // error.
  backend.route("DELETE", one, FakeResponse::text(200, "done"));
  EXPECT_TRUE(call("workshare_layer_session_delete", del).starts_with("ERR:응답 파싱 실패: "));

  // The same empty body has two meanings: an update succeeds with null, while a create further
  // down fails because the caller needs the new record.
  backend.route("PATCH", one, FakeResponse::empty(200));
  EXPECT_EQ(call("workshare_layer_session_save", save_args({{"id", "s1"}})), "null") << "an empty update took effect";
  backend.route("PATCH", one, FakeResponse::text(403, "forbidden"));
  EXPECT_EQ(call("workshare_layer_session_save", save_args({{"id", "s1"}})), "ERR:레이어 세션 저장 실패 (HTTP 403)");
  backend.route("POST", kSessions, FakeResponse::empty(201));
  EXPECT_TRUE(call("workshare_layer_session_save", save_args()).starts_with("ERR:응답 파싱 실패: "))
      << "a create needs its record";
  // Create and update failures have different wording, so the two routes can be told apart by the
  // message.
  backend.route("POST", kSessions, FakeResponse::text(400, "bad"));
  EXPECT_EQ(call("workshare_layer_session_save", save_args()), "ERR:레이어 세션 작성 실패 (HTTP 400)");
}

}  // namespace
}  // namespace vq
