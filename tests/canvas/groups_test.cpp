/*
 * Exercises the text normalizers for canvas groups directly, then the group save, list and delete
 * commands through the fixture's call(), whose string result is either the JSON answer or a
 * message starting with "ERR:". A test installs canned answers with backend.route(), makes a call,
 * and compares the result and sometimes the recorded requests. Calls that should reach the backend
 * need sign_in() first. Refusal tests stay signed out on purpose: there the login error shows that
 * the arguments passed validation, because it is reported only after the argument checks.
 */
#include <gtest/gtest.h>

#include "canvas/groups.hpp"
#include "workshare/workshare_fixture.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

using test::repeat;

// Builds distinct, well-formed member ids: ids(3) gives ["n0","n1","n2"] and ids(0) an empty
// array.
json::array ids(std::size_t n, std::string_view prefix = "n") {
  json::array out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::string(prefix) + std::to_string(i));
  return out;
}

// A complete server record. Its name, colour and members are fixed here, so a test can send other
// values and tell whether the result came from the server or from the arguments.
json::object group_record(std::string id, std::string name = "A동") {
  return json::object{{"id", std::move(id)},         {"projectId", "p1"}, {"name", std::move(name)},
                      {"color", "teal"},              {"memberIds", json::array{"n1"}},
                      {"comment", "검토"},            {"author", "김철수"},
                      {"updatedAt", "2026-01-05T09:00:00.000Z"}};
}

struct CanvasGroups : test::WorkshareFixture {
  std::size_t local_rows(std::string_view id) {
    std::size_t n = 0;
    // The lambda owns a copy of the id but writes n by reference, so it has to finish before
    // local_rows returns; n is read right after app.run.
    auto count = [&n, id = std::string(id)](Connection& conn) {
      auto st = conn.prepare("SELECT COUNT(*) FROM workshare_groups WHERE id = ?1");
      st.bind(1, id);
      if (st.step()) n = static_cast<std::size_t>(st.int64(0));
    };
    app.run(db->run(count));
    return n;
  }
  // The id is pasted into the SQL text, so pass plain ids without quotes.
  void add_local(std::string_view id) {
    sql("INSERT INTO workshare_groups (id, project_id, updated_at) VALUES ('" + std::string(id) +
        "', 'p1', '2026-01-01T00:00:00.000Z')");
  }
};

TEST(GroupText, CommentAndName) {
  using canvas::normalize_group_comment;
  using canvas::normalize_group_name;
  // CRLF and a lone CR each become a single LF, and the outer spaces go.
  EXPECT_EQ(normalize_group_comment("  x\r\ny\rz  "), "x\ny\nz");
  // The literal is split after \x7f because a hex escape would otherwise take the following c as
  // another digit. The closing \r\r\n becomes line breaks, which the trim then removes.
  EXPECT_EQ(normalize_group_comment("a\tb\x01\x7f" "c\u0085d\r\r\n"), "a\tbcd") << "TAB stays, C0, DEL and C1 go";
  EXPECT_EQ(normalize_group_comment(""), "");
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, yet 20000 of
  // them survive.
  EXPECT_EQ(normalize_group_comment(repeat("가", 20001)), repeat("가", 20000));
  EXPECT_EQ(normalize_group_comment(repeat("\x02", 30) + repeat("가", 20000)), repeat("가", 20000))
      << "dropped controls do not count";
  // The input has 20002 characters. The cut at 20000 leaves 19999 letters and one space, and the
  // trim after it removes that space.
  EXPECT_EQ(normalize_group_comment(repeat("가", 19999) + "  나"), repeat("가", 19999))
      << "trimmed after the cut";
  // The ideographic space U+3000 counts as blank too, and a name with nothing left falls back to
  // the default.
  EXPECT_EQ(normalize_group_name("\u3000 \t"), "그룹");
  EXPECT_EQ(normalize_group_name(" 가 "), "가");
  // Names work in the other order than comments: trim first, then cut at 80. Of these 81
  // characters the b is lost, and the space before it stays as the 80th.
  EXPECT_EQ(normalize_group_name(repeat("a", 79) + " b"), repeat("a", 79) + " ") << "the cut is not trimmed";
}

// Several cases carry two faults to pin the order of the checks: ids before colour, colour before
// members, and the member count before the form of each member.
TEST_F(CanvasGroups, SaveRefusesBeforeAskingForTheToken) {
  struct Case {
    std::string name;
    json::object args;
    std::string want;
  };
  auto base = [] {
    return json::object{{"projectId", "p1"}, {"name", "A"}, {"memberIds", json::array{}}};
  };
  // Each case starts from a fresh valid base, so changes never leak between cases. A nullptr
  // stores a JSON null under the key; it does not remove the key.
  auto with = [&](std::initializer_list<std::pair<std::string, json::value>> changes) {
    auto a = base();
    for (auto& [k, v] : changes) a[k] = v;
    return a;
  };
  // This list is both too long and malformed at two places. The expected answer is the count
  // error, so the length is tested before any element.
  auto many_bad = ids(101);
  many_bad[3] = "a b";
  many_bad[50] = "";
  // Null and empty differ: a null id or colour counts as not given, while an empty string is a
  // value and is refused. A blank name is accepted because it gets the default.
  const std::vector<Case> cases = {
      {"bad project id", with({{"projectId", "p.1"}, {"color", "Gray"}}), "ERR:invalid project id"},
      {"project id of 65 bytes", with({{"projectId", json::string(65, 'a')}}), "ERR:invalid project id"},
      {"empty id is present", with({{"id", ""}, {"color", "Gray"}}), "ERR:invalid project id"},
      {"null id is absent", with({{"id", nullptr}}), "ERR:로그인이 필요합니다"},
      {"capital colour", with({{"color", "Gray"}, {"memberIds", json::array{"a b"}}}),
       "ERR:지원하지 않는 그룹 색상입니다"},
      {"colour with a space", with({{"color", " gray"}}), "ERR:지원하지 않는 그룹 색상입니다"},
      {"empty colour", with({{"color", ""}}), "ERR:지원하지 않는 그룹 색상입니다"},
      {"null colour is gray", with({{"color", nullptr}}), "ERR:로그인이 필요합니다"},
      {"101 members, some malformed", with({{"memberIds", many_bad}}), "ERR:그룹 멤버는 100개 이하여야 합니다"},
      {"100 members", with({{"memberIds", ids(100)}}), "ERR:로그인이 필요합니다"},
      {"member with a space", with({{"memberIds", json::array{"n1", "n 2"}}}), "ERR:invalid project id"},
      {"member with a trailing space", with({{"memberIds", json::array{"n1 "}}}), "ERR:invalid project id"},
      {"empty member", with({{"memberIds", json::array{""}}}), "ERR:invalid project id"},
      {"blank name is no failure", with({{"name", " "}}), "ERR:로그인이 필요합니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("workshare_group_save", c.args), c.want) << c.name;
  EXPECT_TRUE(backend.requests().empty());

  // An empty member list is valid, but the key itself must be present. Only part of the message is
  // compared.
  auto missing = base();
  missing.erase("memberIds");
  EXPECT_NE(call("workshare_group_save", missing).find("missing required key memberIds"), std::string::npos);
}

TEST_F(CanvasGroups, SaveSendsTheCleanedBody) {
  sign_in();
  // Without an id the save is a POST to the collection; with one it is a PATCH to that group's
  // path. Neither id nor projectId is repeated in the body.
  backend.route("POST", "/send-mode/projects/p1/canvas-groups", FakeResponse::json(201, group_record("g-new")));
  backend.route("PATCH", "/send-mode/projects/p1/canvas-groups/g-1", FakeResponse::json(200, group_record("g-1")));
  struct Case {
    std::string name;
    json::object args;
    std::string method;
    std::string path;
    std::string body;
  };
  // 79 letters, a space and one more letter: the cut at 80 drops the last letter, and the space
  // before it is sent to the server.
  auto name81 = repeat("가", 79) + " " + "나";
  // Bodies are compared as exact text, so key order counts. A missing comment is sent as an empty
  // string, and the duplicate member n1 is sent twice, not merged.
  const std::vector<Case> cases = {
      {"blank name, null colour, no members, no comment",
       {{"projectId", "p1"}, {"name", " \t\u3000"}, {"color", nullptr}, {"memberIds", json::array{}}},
       "POST", "/send-mode/projects/p1/canvas-groups", R"({"name":"그룹","color":"gray","memberIds":[],"comment":""})"},
      {"81 characters whose 80th is a space",
       {{"projectId", "p1"}, {"name", name81}, {"memberIds", json::array{"n1", "n1"}}, {"color", "violet"}},
       "POST", "/send-mode/projects/p1/canvas-groups",
       "{\"name\":\"" + repeat("가", 79) + " \",\"color\":\"violet\",\"memberIds\":[\"n1\",\"n1\"],\"comment\":\"\"}"},
      {"an update with a comment",
       {{"id", "g-1"}, {"projectId", "p1"}, {"name", " A동 "}, {"color", "pink"},
        {"memberIds", json::array{"n-2", "n_1"}}, {"comment", "  x\r\ny\rz  "}},
       "PATCH", "/send-mode/projects/p1/canvas-groups/g-1",
       R"({"name":"A동","color":"pink","memberIds":["n-2","n_1"],"comment":"x\ny\nz"})"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that sent[0] is the request of this case.
    backend.clear_requests();
    auto got = call("workshare_group_save", c.args);
    EXPECT_FALSE(got.starts_with("ERR:")) << c.name << ": " << got;
    auto sent = backend.requests();
    // This must be an ASSERT, since the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, c.method) << c.name;
    EXPECT_EQ(sent[0].path, c.path) << c.name;
    EXPECT_EQ(sent[0].body, c.body) << c.name;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1") << c.name;
  }
  // The caller gets the server's record, not an echo of its arguments: the name sent is x and no
  // colour is given, yet the result has the name and teal from group_record.
  EXPECT_EQ(call("workshare_group_save", {{"id", "g-1"}, {"projectId", "p1"}, {"name", "x"}, {"memberIds", json::array{}}}),
            R"({"id":"g-1","projectId":"p1","name":"A동","color":"teal","memberIds":["n1"],"comment":"검토",)"
            R"("author":"김철수","updatedAt":"2026-01-05T09:00:00.000Z"})");
}

TEST_F(CanvasGroups, ListAnswersAreReadWholeOrRefused) {
  sign_in();
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // "" only checks success
  };
  const std::string bad = "ERR:공유 그룹 응답 형식이 올바르지 않습니다";
  // Written compactly with the keys in output order, so that an unchanged group can be compared as
  // text.
  const std::string full = R"({"id":"g1","projectId":"p1","name":"A","color":"blue","memberIds":["n1"],)"
                           R"("comment":"c","author":"김","updatedAt":"2026-01-05T09:00:00.000Z"})";
  // Only id and projectId are required, as strings, and one bad element refuses the whole list
  // even after a good one. Other fields are repaired: the members ["a",1,null,"b",{}] keep just a
  // and b, and the comment 5 becomes empty. An empty name stays empty here; the default is for a
  // missing one.
  const std::vector<Case> cases = {
      {"empty groups", R"({"groups":[]})", "[]"},
      {"a whole group passes unchanged", R"({"total":1,"groups":[)" + full + "]}", "[" + full + "]"},
      {"a bare array", "[" + full + "]", bad},
      {"no groups key", R"({"items":[]})", bad},
      {"groups not an array", R"({"groups":{}})", bad},
      {"an element without projectId", R"({"groups":[)" + full + R"(,{"id":"g2"}]})", bad},
      {"an element with a number id", R"({"groups":[{"id":2,"projectId":"p1"}]})", bad},
      {"an element that is no object", R"({"groups":[null]})", bad},
      {"mixed members, empty name, colour kept untested",
       R"({"groups":[{"id":"g1","projectId":"p1","name":"","color":"Magenta","memberIds":["a",1,null,"b",{}],)"
       R"("comment":5,"author":null,"updatedAt":"t"}]})",
       R"([{"id":"g1","projectId":"p1","name":"","color":"Magenta","memberIds":["a","b"],"comment":"",)"
       R"("author":null,"updatedAt":"t"}])"},
      {"missing fields get their defaults", R"({"groups":[{"id":"g1","projectId":"p1","memberIds":"n1"}]})", ""},
  };
  for (const auto& c : cases) {
    backend.route("GET", "/send-mode/projects/p1/canvas-groups", FakeResponse::text(200, c.answer, "application/json"));
    auto got = call("workshare_groups_list", {{"projectId", "p1"}});
    // The last case has no fixed text to compare, because its missing updatedAt is filled with the
    // current time.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got.starts_with("ERR:")) << got;
    auto g = json::parse(got).as_array().at(0).as_object();
    EXPECT_EQ(g.at("name"), "그룹");
    EXPECT_EQ(g.at("color"), "gray");
    // The answer held the string "n1" instead of an array; it is replaced by an empty list, not
    // wrapped into one element.
    EXPECT_EQ(g.at("memberIds"), json::array{});
    EXPECT_EQ(g.at("comment"), "");
    EXPECT_TRUE(g.at("author").is_null());
    // The current time, UTC, milliseconds: "2026-01-05T09:00:00.000Z".
    auto t = std::string(g.at("updatedAt").as_string());
    EXPECT_EQ(t.size(), 24u) << t;
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], '.');
    EXPECT_EQ(t.back(), 'Z');
    // Comparing the vectors also checks the order, so defaulted fields must sit in their usual
    // places.
    std::vector<std::string> keys;
    for (auto& [k, v] : g) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "name", "color", "memberIds", "comment", "author",
                                              "updatedAt"}));
  }
}

TEST_F(CanvasGroups, FailuresOfTheCalls) {
  sign_in();
  const std::string list = "/send-mode/projects/p1/canvas-groups";
  const json::object list_args{{"projectId", "p1"}};
  const json::object save_args{{"projectId", "p1"}, {"name", "A"}, {"memberIds", json::array{}}};

  // The status is judged before the body, so this text, which is not JSON, gives an HTTP error and
  // not a parse error.
  backend.route("GET", list, FakeResponse::text(500, "server exploded"));
  EXPECT_EQ(call("workshare_groups_list", list_args), "ERR:공유 그룹 조회 실패 (HTTP 500)") << "no body detail";
  backend.route("GET", list, FakeResponse::text(200, "<html>", "text/html"));
  EXPECT_TRUE(call("workshare_groups_list", list_args).starts_with("ERR:응답 파싱 실패: "));
  auto cut = FakeResponse::json(200, json::object{{"groups", json::array{group_record("g1")}}});
  cut.abort_after = 8;
  backend.route("GET", list, cut);
  EXPECT_TRUE(call("workshare_groups_list", list_args).starts_with("ERR:응답 파싱 실패: "))
      << "a 2xx whose body is cut short is a parse failure, not a send failure";

  backend.route("POST", list, FakeResponse::empty(201));
  EXPECT_TRUE(call("workshare_group_save", save_args).starts_with("ERR:응답 파싱 실패: "))
      << "a create needs its record";
  // Valid JSON without a projectId is a format error, the same rule as for list elements.
  backend.route("POST", list, FakeResponse::json(201, json::object{{"id", "g1"}}));
  EXPECT_EQ(call("workshare_group_save", save_args), "ERR:공유 그룹 응답 형식이 올바르지 않습니다");
  backend.route("POST", list, FakeResponse::text(409, "duplicate name"));
  EXPECT_EQ(call("workshare_group_save", save_args), "ERR:공유 그룹 작성 실패 (HTTP 409)");
  // No PATCH route is installed for g-9, and the backend answers 404. The message also differs
  // from that of a failed create.
  auto update = save_args;
  update["id"] = "g-9";
  EXPECT_EQ(call("workshare_group_save", update), "ERR:공유 그룹 저장 실패 (HTTP 404)");

  // Here no answer arrives at all, which is reported as a connection failure, unlike the body cut
  // short above.
  FakeResponse dropped;
  dropped.drop = true;
  backend.route("GET", list, dropped);
  EXPECT_TRUE(call("workshare_groups_list", list_args).starts_with("ERR:백엔드 연결 실패: "));
}

// The projectId chooses the target: absent or null deletes the local row, while any string, even
// an empty one, takes the server path and is validated.
TEST_F(CanvasGroups, DeleteLocallyOrOnTheServer) {
  add_local("g1");
  add_local("g2");
  // Signed out: the local row goes, nothing is sent, a missing row is no failure.
  EXPECT_EQ(call("workshare_group_delete", {{"id", "g1"}}), "null");
  EXPECT_EQ(call("workshare_group_delete", {{"id", "g1"}, {"projectId", nullptr}}), "null");
  EXPECT_EQ(local_rows("g1"), 0u);
  EXPECT_EQ(local_rows("g2"), 1u);
  // A malformed id is refused even for a local delete. The count of g2 further down would also
  // reveal a row removed by one of these refused calls.
  EXPECT_EQ(call("workshare_group_delete", {{"id", "g2'--"}}), "ERR:invalid project id");
  EXPECT_EQ(call("workshare_group_delete", {{"id", "g2"}, {"projectId", ""}}), "ERR:invalid project id");
  EXPECT_EQ(call("workshare_group_delete", {{"id", ""}, {"projectId", "p.1"}}), "ERR:invalid project id");
  // Valid ids with a projectId need a login; the call does not fall back to deleting the local g2.
  EXPECT_EQ(call("workshare_group_delete", {{"id", "g2"}, {"projectId", "p1"}}), "ERR:로그인이 필요합니다");
  EXPECT_TRUE(backend.requests().empty());

  sign_in();
  backend.clear_requests();
  const std::string path = "/send-mode/projects/p1/canvas-groups/g2";
  const json::object args{{"id", "g2"}, {"projectId", "p1"}};
  backend.route("DELETE", path, FakeResponse::empty(204));
  EXPECT_EQ(call("workshare_group_delete", args), "null");
  EXPECT_EQ(backend.count("DELETE", path), 1u);
  EXPECT_EQ(local_rows("g2"), 1u) << "a server delete leaves the local table alone";
  backend.route("DELETE", path, FakeResponse::text(200, " \n", "application/json"));
  EXPECT_EQ(call("workshare_group_delete", args), "null") << "a blank 2xx body is no failure";
  // The content of a JSON answer is ignored, but it has to parse: the bare ok below is an error
  // despite its 200.
  backend.route("DELETE", path, FakeResponse::json(200, json::object{{"deleted", true}}));
  EXPECT_EQ(call("workshare_group_delete", args), "null");
  backend.route("DELETE", path, FakeResponse::text(200, "ok"));
  EXPECT_TRUE(call("workshare_group_delete", args).starts_with("ERR:응답 파싱 실패: "));
  // Unlike a missing local row, a group missing on the server is a failure.
  backend.route("DELETE", path, FakeResponse::text(404, "group not found"));
  EXPECT_EQ(call("workshare_group_delete", args), "ERR:공유 그룹 삭제 실패 (HTTP 404)");
}

}  // namespace
}  // namespace vq
