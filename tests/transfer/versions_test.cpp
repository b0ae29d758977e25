/*
 * Checks the commands that create a merge version, restore a version and delete one, against a
 * fake backend. Input is checked first, then a token is obtained, and then one request goes out
 * whose answer becomes JSON or an error text. The tests follow that order: title clean-up on its
 * own, the exact body sent, the refusals that need no sign-in, and finally the handling of
 * answers. Tests that expect a request call sign_in first and clear the recorded requests before
 * each case.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "support/repeat_text.hpp"
#include "transfer/versions.hpp"

namespace vq {
namespace {

using test::FakeResponse;

using test::repeat;

json::array ids(std::initializer_list<const char*> list) {
  json::array out;
  for (auto id : list) out.emplace_back(json::string(id));
  return out;
}
// Makes v0, v1 and so on; numbered(8) gives the largest list of parents that is accepted.
json::array numbered(std::size_t n) {
  json::array out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(json::string("v" + std::to_string(i)));
  return out;
}

// Failures come back as text with a prefix, so one string comparison covers both outcomes.
class VersionCommands : public test::AuthFixture {
 protected:
  // The answer as JSON text, or "ERR:" and the failure text.
  std::string call(std::string_view command, json::object args) {
    auto r = invoke(command, std::move(args));
    return r.ok ? json::write(r.value) : "ERR:" + r.error;
  }
};

TEST(VersionTitle, Normalize) {
  // No title stays no title, which is different from the empty string that a blank title becomes.
  EXPECT_EQ(transfer::normalize_version_title(std::nullopt), std::nullopt);
  // U+3000, the ideographic space, is trimmed like ASCII blanks, and so is the no-break space in
  // the next check.
  EXPECT_EQ(transfer::normalize_version_title(" \t\u3000"), "");
  EXPECT_EQ(transfer::normalize_version_title("\u00a0 설계안 B \n"), "설계안 B");
  // The limit counts characters and not bytes: each of these takes 3 bytes in UTF-8, so the result
  // is 360 bytes long.
  EXPECT_EQ(transfer::normalize_version_title(repeat("가", 121)), repeat("가", 120));
}

TEST_F(VersionCommands, MergeBodyIsSentByteForByte) {
  constexpr const char* kPath = "/send-mode/projects/p1/versions";
  backend.route("POST", kPath, FakeResponse::json(201, json::object{{"id", "v-new"}}));
  // Trimming leaves 119 + 1 + 10 = 130 characters, and the cut at 120 falls just after the inner
  // space. The expected title ends in that space, because trimming comes before the cut and is not
  // repeated.
  const std::string long_title = "  " + repeat("가", 119) + " " + repeat("나", 10) + "  ";
  const std::string merge = R"({"nodeKind":"merge","parentNodeIds":)";
  struct Case {
    json::object args;
    std::string body;
  };
  // Coordinates are rounded with halves going away from zero: 12.5 gives 13, -12.5 gives -13 and
  // -0.5 gives -1, while 0.49 gives 0 and 2.4 gives 2. A missing or null one becomes 40. The
  // platform must match exactly, so "AutoCAD" and " autocad" fall back to rhino. A blank or null
  // title becomes Merge. Parents keep their order and their duplicates.
  const std::vector<Case> cases = {
      {{{"parentIds", ids({"a", "b"})}},
       R"({"modelId":"m1","title":"Merge","sourcePlatform":"rhino","metadata":)" + merge +
           R"(["a","b"],"position":{"x":40.0,"y":40.0}}})"},
      {{{"parentIds", numbered(8)}, {"title", " 병합 안 "}, {"sourcePlatform", "autocad"}, {"x", 12.5}, {"y", -12.5}},
       R"({"modelId":"m1","title":"병합 안","sourcePlatform":"autocad","metadata":)" + merge +
           R"(["v0","v1","v2","v3","v4","v5","v6","v7"],"position":{"x":13.0,"y":-13.0}}})"},
      {{{"parentIds", ids({"a", "a"})}, {"title", ""}, {"sourcePlatform", "AutoCAD"}, {"y", 0.49}},
       R"({"modelId":"m1","title":"Merge","sourcePlatform":"rhino","metadata":)" + merge +
           R"(["a","a"],"position":{"x":40.0,"y":0.0}}})"},
      {{{"parentIds", ids({"b", "a"})}, {"title", "   "}, {"sourcePlatform", " autocad"}, {"x", -0.5}, {"y", nullptr}},
       R"({"modelId":"m1","title":"Merge","sourcePlatform":"rhino","metadata":)" + merge +
           R"(["b","a"],"position":{"x":-1.0,"y":40.0}}})"},
      {{{"parentIds", ids({"a", "b"})}, {"title", nullptr}, {"sourcePlatform", "archicad"}, {"x", 2.4}},
       R"({"modelId":"m1","title":"Merge","sourcePlatform":"rhino","metadata":)" + merge +
           R"(["a","b"],"position":{"x":2.0,"y":40.0}}})"},
      {{{"parentIds", ids({"a", "b"})}, {"title", long_title}, {"sourcePlatform", "gstarcad"}},
       R"({"modelId":"m1","title":")" + repeat("가", 119) +
           R"( ","sourcePlatform":"gstarcad","metadata":)" + merge + R"(["a","b"],"position":{"x":40.0,"y":40.0}}})"},
  };
  sign_in();
  for (const auto& c : cases) {
    backend.clear_requests();
    json::object args{{"projectId", "p1"}, {"modelId", "m1"}};
    // Lays the case's own arguments over the fixed ids.
    for (const auto& [k, v] : c.args) args[k] = v;
    EXPECT_EQ(call("workshare_merge_create", args), R"({"id":"v-new"})");
    auto sent = backend.requests("POST", kPath);
    // Stops before sent[0] is read if nothing arrived, and also catches a request sent twice.
    ASSERT_EQ(sent.size(), 1u);
    // Compares text and not parsed JSON, so the order of the keys and the form 40.0 are part of
    // what is checked.
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
  }
}

TEST_F(VersionCommands, ChecksComeFirstEvenSignedOut) {
  struct Case {
    std::string command;
    json::object args;
    std::string want;
  };
  // The defaults are valid, so a row spells out just the part it wants refused.
  auto merge = [](json::array parents, std::string model = "m1", std::string project = "p1") {
    return json::object{{"projectId", project}, {"modelId", model}, {"parentIds", std::move(parents)}};
  };
  // The letter a alone is accepted as an id, so 65 of them can be refused for length and nothing
  // else.
  const std::string bad64 = repeat("a", 65);
  // The rows with two faults fix the order of the checks. The model id comes before the number of
  // parents, as "m 1" with one parent shows. The number comes before the parent ids: "a.b" alone
  // is reported as too few, and nine parents ending in "i j" as too many.
  const std::vector<Case> cases = {
      {"workshare_merge_create", merge(ids({"a"})), "머지에는 부모 노드가 2개 이상 필요합니다"},
      {"workshare_merge_create", merge(ids({"a.b"})), "머지에는 부모 노드가 2개 이상 필요합니다"},
      {"workshare_merge_create", merge(ids({})), "머지에는 부모 노드가 2개 이상 필요합니다"},
      {"workshare_merge_create", merge(ids({"a", "b", "c", "d", "e", "f", "g", "h", "i j"})),
       "머지 부모는 최대 8개까지 가능합니다"},
      {"workshare_merge_create", merge(ids({"a", "b", "c/d"})), "invalid project id"},
      {"workshare_merge_create", merge(ids({"a", bad64.c_str()})), "invalid project id"},
      {"workshare_merge_create", merge(ids({"a"}), "m 1"), "invalid project id"},
      {"workshare_merge_create", merge(ids({"a", "b"}), "m1", ""), "invalid project id"},
      {"workshare_version_restore", {{"projectId", "p1"}, {"versionId", " v1"}}, "invalid project id"},
      {"workshare_version_restore", {{"projectId", bad64}, {"versionId", "v1"}}, "invalid project id"},
      {"workshare_version_delete", {{"projectId", "p1"}, {"versionId", "v.1"}}, "invalid project id"},
      {"workshare_version_delete", {{"projectId", ""}, {"versionId", "v1"}}, "invalid project id"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "ERR:" + c.want) << json::write(c.args);
  // No refusal above reached the network.
  EXPECT_TRUE(backend.requests().empty());
  // Valid input asks for the token: signed out, that is the sign-in text.
  const std::string signed_out = token_or_error();
  // Makes sure this is a failure text; otherwise the three comparisons below would not show that a
  // signed-out call is refused.
  ASSERT_EQ(signed_out.rfind("ERR:", 0), 0u);
  EXPECT_EQ(call("workshare_merge_create", merge(ids({"a", "b"}))), signed_out);
  EXPECT_EQ(call("workshare_version_restore", {{"projectId", "p1"}, {"versionId", "v1"}}), signed_out);
  EXPECT_EQ(call("workshare_version_delete", {{"projectId", "p1"}, {"versionId", "v1"}}), signed_out);
}

TEST_F(VersionCommands, AnswersAndFailures) {
  constexpr const char* kRestore = "/send-mode/projects/p1/versions/v1/restore";
  constexpr const char* kVersion = "/send-mode/projects/p1/versions/v1";
  constexpr const char* kCreate = "/send-mode/projects/p1/versions";
  const json::object restore{{"projectId", "p1"}, {"versionId", "v1"}};
  const json::object merge{{"projectId", "p1"}, {"modelId", "m1"}, {"parentIds", ids({"a", "b"})}};
  struct Case {
    std::string command, method, path;
    FakeResponse answer;
    std::string want;
  };
  // An empty body is a valid answer to restore and delete, with 200 as with 204, and becomes null.
  // Creating a merge needs the new version, so there an empty 200 is a parse failure. Of the
  // three, just the merge adds the server's text to its error, trimmed and without the control
  // character; the other two report the status alone.
  const std::vector<Case> cases = {
      {"workshare_version_restore", "POST", kRestore, FakeResponse::json(200, json::object{{"id", "v2"}}),
       R"({"id":"v2"})"},
      {"workshare_version_restore", "POST", kRestore, FakeResponse::text(404, "no such version"),
       "ERR:버전 복원 실패 (HTTP 404)"},
      {"workshare_version_restore", "POST", kRestore, FakeResponse::empty(200), "null"},
      {"workshare_version_restore", "POST", kRestore, FakeResponse::empty(204), "null"},
      {"workshare_version_restore", "POST", kRestore, FakeResponse::text(200, "<html>"), "ERR:응답 파싱 실패: "},
      {"workshare_version_delete", "DELETE", kVersion, FakeResponse::json(200, json::object{{"deleted", true}}),
       R"({"deleted":true})"},
      {"workshare_version_delete", "DELETE", kVersion, FakeResponse::text(404, "gone"),
       "ERR:버전 삭제 실패 (HTTP 404)"},
      {"workshare_version_delete", "DELETE", kVersion, FakeResponse::empty(200), "null"},
      {"workshare_version_delete", "DELETE", kVersion, FakeResponse::empty(204), "null"},
      {"workshare_merge_create", "POST", kCreate, FakeResponse::text(409, "  이미\x01 병합됨 \n"),
       "ERR:버전 생성 실패 (HTTP 409) - 이미 병합됨"},
      {"workshare_merge_create", "POST", kCreate, FakeResponse::text(409, ""), "ERR:버전 생성 실패 (HTTP 409)"},
      {"workshare_merge_create", "POST", kCreate, FakeResponse::empty(200), "ERR:응답 파싱 실패: "},
  };
  sign_in();
  for (const auto& c : cases) {
    backend.clear_requests();
    backend.route(c.method, c.path, c.answer);
    // Restore and delete take the same two ids, so they share one set of arguments.
    auto got = call(c.command, c.command == "workshare_merge_create" ? merge : restore);
    // A parse failure carries the reader's cause after the fixed text.
    if (c.want == "ERR:응답 파싱 실패: ")
      EXPECT_TRUE(got.rfind(c.want, 0) == 0 && got.size() > c.want.size()) << c.command << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.command << " " << c.answer.status;
    auto sent = backend.requests(c.method, c.path);
    // Holds for the 404 and 409 rows too: a failed request is not sent again.
    ASSERT_EQ(sent.size(), 1u) << c.command;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
    if (c.command == "workshare_version_restore") {
      // The version is named in the path alone, so the POST carries no body.
      EXPECT_EQ(sent[0].body, "");
    }
  }
}

}  // namespace
}  // namespace vq
