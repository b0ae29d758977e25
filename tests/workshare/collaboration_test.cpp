/*
 * These tests cover the checks made on shared-project edits: parent links, titles, positions,
 * comments, shapes and phase lanes. The first group calls the body builders directly and compares
 * either the JSON they produce or the failure text. The fixture group runs whole commands against
 * a fake backend, whose request log shows whether a refused command was stopped before anything
 * was sent. Many cases break two rules at once, because the text that comes back then reveals
 * which check runs first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "workshare/collaboration.hpp"
#include "workshare/workshare_fixture.hpp"
#include "support/error_text.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;
using namespace workshare;

using test::kInf;
// NaN compares false with every number, so a plain range check can let it through; it is tried
// beside the infinities for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::repeat;

// The built body as JSON text, or "ERR:" and the failure text.
std::string built(const std::function<json::object()>& build) {
  // build runs inside the lambda so that a failure it throws is turned into text here and does not
  // end the test.
  return test::value_or_error([&] { return json::write(build()); });
}

TEST(GraphEdits, ParentsTitleAndPosition) {
  using Ids = std::vector<std::string>;
  // ids(3) gives p0, p1, p2. None equals "v1", the node being edited, so the self-link check stays
  // out of the count cases.
  auto ids = [](std::size_t n) {
    Ids out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("p" + std::to_string(i));
    return out;
  };
  struct Case {
    std::string name;
    std::optional<Ids> parents;
    std::optional<bool> clear;
    // Left empty when it is enough that the build does not fail.
    std::string want;
  };
  // An unset list leaves the field out, while an empty list is a real edit and is sent as []. In
  // the 33-id case every id is malformed as well, so getting the count text proves that the count
  // is checked first. The two self-link cases with "a.b" show that ids are judged one at a time,
  // in order.
  const std::vector<Case> cases = {
      {"32 ids pass", ids(32), std::nullopt, ""},
      {"33 fail before any id is looked at", [] { auto v = Ids(33, "a.b"); return v; }(), std::nullopt,
       "ERR:부모 노드는 32개 이하여야 합니다"},
      {"self link", Ids{"v1", "p1"}, std::nullopt, "ERR:자기 자신과는 연결할 수 없습니다"},
      {"the first failing id decides", Ids{"a.b", "v1"}, std::nullopt, "ERR:invalid project id"},
      {"self before a bad id", Ids{"v1", "a.b"}, std::nullopt, "ERR:자기 자신과는 연결할 수 없습니다"},
      {"empty list alone", Ids{}, std::nullopt, R"({"parentNodeIds":[]})"},
      {"false alone", std::nullopt, false, R"({"clearParentVersionId":false})"},
      {"duplicates kept", Ids{"p1", "p1"}, true, R"({"parentNodeIds":["p1","p1"],"clearParentVersionId":true})"},
      {"nothing given", std::nullopt, std::nullopt, "ERR:변경할 내용이 없습니다"},
  };
  for (const auto& c : cases) {
    auto got = built([&] { return build_parents_body("v1", c.parents, c.clear); });
    if (c.want.empty()) EXPECT_FALSE(got.starts_with("ERR:")) << c.name << ": " << got;
    else EXPECT_EQ(got, c.want) << c.name;
  }

  auto title = [](std::string_view t) {
    return built([&] { return json::object{{"title", clean_version_title(t)}}; });
  };
  EXPECT_EQ(title(" \t\r\n "), "ERR:노드 이름을 입력하세요");
  EXPECT_EQ(title("\x01\x7f"), "ERR:노드 이름을 입력하세요") << "only control characters";
  // The inner tab is removed without a space in its place, while the ordinary inner space stays.
  EXPECT_EQ(title(" 1차\t검토 안 "), R"({"title":"1차검토 안"})");
  // A long title is cut to 180 characters, not refused as an overlong comment is.
  EXPECT_EQ(title(repeat("가", 200)), "{\"title\":\"" + repeat("가", 180) + "\"}");
  // The 181 pairs make 362 characters. Cutting before stripping would leave only 90 letters, so
  // the expected 180 fix the order: strip, then cut.
  EXPECT_EQ(title("\u3000" + repeat("\x02나", 181)), "{\"title\":\"" + repeat("나", 180) + "\"}")
      << "control characters do not count towards the limit";

  // One bad coordinate is enough, on either axis. The empty object is returned just to suit built
  // and would appear if the check let a value pass.
  for (auto [x, y] : {std::pair{kInf, 0.0}, std::pair{0.0, kNaN}, std::pair{0.0, -kInf}})
    EXPECT_EQ(built([&] { validate_position(x, y); return json::object{}; }), "ERR:invalid position");
}

// The braces fill the draft in this order: body, version id, anchor kind, anchor position, and one
// more id.
TEST(Comments, DraftChecksAndOrder) {
  auto draft = [](CommentDraftArgs a) { return built([&] { return build_comment_draft(a); }); };
  auto pos = [](std::string_view text) { return std::optional<json::value>(json::parse(text)); };
  EXPECT_EQ(draft({" \n "}), "ERR:코멘트는 1~2000자여야 합니다");
  // 2000 syllables are 6000 bytes in UTF-8, so the limit counts characters, not bytes.
  EXPECT_EQ(draft({repeat("가", 2000)}), "{\"body\":\"" + repeat("가", 2000) + "\"}");
  EXPECT_EQ(draft({repeat("가", 2001)}), "ERR:코멘트는 1~2000자여야 합니다");
  EXPECT_EQ(draft({" 좋은  안 \n"}), R"({"body":"좋은  안"})");
  EXPECT_EQ(draft({"x", std::nullopt}), R"({"body":"x"})") << "a null versionId is left out";
  // An empty id counts as given and fails the id check, unlike the unset one above.
  EXPECT_EQ(draft({"x", ""}), "ERR:invalid project id");
  // Kinds are matched with their case: "MODEL3D" is refused here, while "model3d" further down
  // gets as far as the position check.
  for (std::string kind : {"Node", "MODEL3D", "", "pin"})
    EXPECT_EQ(draft({"x", std::nullopt, kind}), "ERR:지원하지 않는 코멘트 앵커 종류입니다") << kind;
  // In turn: z missing, z as a string, an array, and null. The position must be an object with
  // three numbers.
  for (auto bad : {R"({"x":1,"y":2})", R"({"x":1,"y":2,"z":"3"})", "[1,2,3]", "null"})
    EXPECT_EQ(draft({"x", std::nullopt, std::nullopt, pos(bad)}), "ERR:핀 좌표 형식이 올바르지 않습니다") << bad;
  // Members beyond x, y and z, such as normal, are passed on unchanged.
  EXPECT_EQ(draft({"x", std::nullopt, "node", pos(R"({"x":1,"y":2,"z":3,"normal":[0,0,1]})")}),
            R"({"body":"x","anchorKind":"node","anchorPosition":{"x":1,"y":2,"z":3,"normal":[0,0,1]}})");
  EXPECT_EQ(draft({"x", std::nullopt, std::nullopt, std::nullopt, "c 1"}), "ERR:invalid project id");
  // The checks run in order: the body before the ids, the kind before the position.
  EXPECT_EQ(draft({"", "a.b", "Node"}), "ERR:코멘트는 1~2000자여야 합니다");
  // Kind, position and last id are all bad here. The next line mends just the kind, and the
  // failure moves on to the position, still ahead of the id.
  EXPECT_EQ(draft({"x", "v1", "Node", pos("[]"), "a.b"}), "ERR:지원하지 않는 코멘트 앵커 종류입니다");
  EXPECT_EQ(draft({"x", "v1", "model3d", pos("[]"), "a.b"}), "ERR:핀 좌표 형식이 올바르지 않습니다");
}

TEST(CanvasShapes, ChecksAndOrder) {
  auto shape = [](CanvasShapeFields f) { return built([&] { return validate_canvas_shape(f); }); };
  for (std::string kind : {"Rect", "circle", ""})
    EXPECT_EQ(shape({kind, 1.0, 2.0}), "ERR:지원하지 않는 표기 도형입니다") << kind;
  EXPECT_EQ(shape({"Rect", kInf}), "ERR:지원하지 않는 표기 도형입니다") << "the kind comes first";
  EXPECT_EQ(shape({"arrow", 0.0, 0.0, 3.0, -4.0}), R"({"kind":"arrow","x":0.0,"y":0.0,"x2":3.0,"y2":-4.0})");
  // Two faults in one shape: a NaN height and a body one character over the limit.
  CanvasShapeFields bad_height;
  bad_height.height = kNaN;
  bad_height.body = repeat("가", 501);
  EXPECT_EQ(shape(bad_height), "ERR:도형 좌표가 올바르지 않습니다") << "numbers before the body";
  CanvasShapeFields body;
  body.body = repeat("가", 500);
  EXPECT_EQ(shape(body), "{\"body\":\"" + repeat("가", 500) + "\"}");
  body.body = repeat("가", 501);
  EXPECT_EQ(shape(body), "ERR:도형 텍스트는 500자 이하여야 합니다");
  // Unlike names and comments, these fields are not tidied: an empty colour, outer blanks and a
  // negative width go out as given.
  CanvasShapeFields kept;
  kept.color = "";
  kept.body = "  메모  ";
  kept.width = -10;
  EXPECT_EQ(shape(kept), R"({"width":-10.0,"color":"","body":"  메모  "})");
  // No fields at all is not an error here, in contrast to build_parents_body.
  EXPECT_EQ(shape({}), "{}");
}

TEST(PhaseLanes, ChecksAndOrder) {
  auto lane = [](PhaseLaneFields f) { return built([&] { return validate_phase_lane(f); }); };
  EXPECT_EQ(lane({repeat("가", 80)}), "{\"name\":\"" + repeat("가", 80) + "\"}");
  EXPECT_EQ(lane({repeat("가", 81)}), "ERR:단계 이름은 1~80자여야 합니다");
  // Blanks are trimmed before counting: 82 characters come down to 80 and pass.
  EXPECT_EQ(lane({" " + repeat("a", 80) + "\n"}), "{\"name\":\"" + repeat("a", 80) + "\"}") << "82 with blanks";
  for (std::string name : {"", "   ", "\u3000"}) EXPECT_EQ(lane({name}), "ERR:단계 이름은 1~80자여야 합니다");
  // The values stand for name, order, colour, x, y and width, so the infinity is the width. The
  // empty name is wrong too but is reported later.
  EXPECT_EQ(lane({"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, -kInf}), "ERR:레인 좌표가 올바르지 않습니다")
      << "the numbers before the name";
  EXPECT_EQ(lane({std::nullopt, std::numeric_limits<std::int64_t>::min()}),
            R"({"order":-9223372036854775808})");
  // Only the name is trimmed; a blank colour, a negative order and a negative width are kept.
  EXPECT_EQ(lane({" 설계 ", -1, " ", 1.0, 2.5, -3.0, 4.0}),
            R"({"name":"설계","order":-1,"color":" ","x":1.0,"y":2.5,"width":-3.0,"height":4.0})");
  EXPECT_EQ(lane({}), "{}");
}

class Collaboration : public test::WorkshareFixture {};

// Non-finite numbers never come from JSON text, but the arguments may hold them.
TEST_F(Collaboration, NonFiniteNumbersGiveEachCommandsText) {
  sign_in();
  // Drops whatever signing in sent, so the final check sees requests from the commands alone.
  backend.clear_requests();
  struct Case {
    std::string command;
    json::object args;
    // The argument to overwrite, or to add where the base arguments lack it, as in the two
    // updates. Empty means the z inside anchorPosition.
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"workshare_update_layout", {{"projectId", "p1"}, {"versionId", "v1"}, {"x", 1}, {"y", 2}}, "y",
       "invalid position"},
      {"workshare_comment_create",
       {{"projectId", "p1"}, {"body", "b"}, {"anchorPosition", json::object{{"x", 1}, {"y", 2}, {"z", 3}}}}, "",
       "핀 좌표 형식이 올바르지 않습니다"},
      {"workshare_shape_create", {{"projectId", "p1"}, {"kind", "rect"}, {"x", 1}, {"y", 2}}, "x",
       "도형 좌표가 올바르지 않습니다"},
      {"workshare_shape_update", {{"projectId", "p1"}, {"shapeId", "s1"}}, "height", "도형 좌표가 올바르지 않습니다"},
      {"workshare_phase_lane_create",
       {{"projectId", "p1"}, {"name", "n"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, "width",
       "레인 좌표가 올바르지 않습니다"},
      {"workshare_phase_lane_update", {{"projectId", "p1"}, {"laneId", "l1"}}, "x", "레인 좌표가 올바르지 않습니다"},
  };
  for (const auto& c : cases)
    for (double bad : {kInf, -kInf, kNaN}) {
      // A fresh copy for each bad value, so one replacement does not carry over to the next call.
      auto args = c.args;
      if (c.key.empty()) args["anchorPosition"].as_object()["z"] = bad;
      else args[c.key] = bad;
      EXPECT_EQ(call(c.command, args), "ERR:" + c.want) << c.command;
    }
  // Six commands with three values each make 18 refusals, and none reached the backend.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Collaboration, EditsOfNothingAndShapeKindsAreRefusedBeforeSending) {
  sign_in();
  backend.clear_requests();
  // A null list is treated as not given, so nothing is left to change. An empty list would have
  // been sent.
  EXPECT_EQ(call("workshare_update_parents", {{"projectId", "p1"}, {"versionId", "v1"}, {"parentNodeIds", nullptr}}),
            "ERR:변경할 내용이 없습니다");
  EXPECT_EQ(call("workshare_update_version", {{"projectId", "p1"}, {"versionId", "v1"}}), "ERR:변경할 내용이 없습니다");
  // The empty title would fail as well; the id text shows that ids are checked first.
  EXPECT_EQ(call("workshare_update_version", {{"projectId", "p1"}, {"versionId", "v.1"}, {"title", ""}}),
            "ERR:invalid project id");
  EXPECT_EQ(call("workshare_shape_create", {{"projectId", "p1"}, {"kind", "circle"}, {"x", 1}, {"y", 2}}),
            "ERR:지원하지 않는 표기 도형입니다");
  EXPECT_TRUE(backend.requests().empty());

  backend.route("PATCH", "/send-mode/projects/p1/canvas-shapes/s1", FakeResponse::json(200, json::object{}));
  EXPECT_EQ(call("workshare_shape_update", {{"projectId", "p1"}, {"shapeId", "s1"}, {"color", nullptr}}), "{}");
  // Must hold before the first request is read below.
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, "{}") << "an update of nothing sends an empty object";
}

// Lane changes belong to the account the screen was opened under.
TEST_F(Collaboration, LaneChangesCheckTheAccount) {
  constexpr std::string_view kChanged = "ERR:인증 계정이 변경되어 이전 작업을 취소했습니다.";
  const json::object create = {{"projectId", "p1"}, {"name", "설계"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 5}};
  // Takes the arguments by value, so the shared base in changes stays without any account
  // condition.
  auto with = [](json::object args, std::optional<std::string> id, std::optional<std::string> email) {
    if (id) args["expectedAuthUserId"] = *id;
    if (email) args["expectedAuthEmail"] = *email;
    return args;
  };
  const std::vector<std::pair<std::string, json::object>> changes = {
      {"workshare_phase_lane_create", create},
      {"workshare_phase_lane_update", {{"projectId", "p1"}, {"laneId", "l1"}, {"order", 2}}},
      {"workshare_phase_lane_delete", {{"projectId", "p1"}, {"laneId", "l1"}}},
  };

  // Runs before sign_in on purpose: with nobody signed in, an expected account cannot match.
  for (const auto& [command, args] : changes)
    EXPECT_EQ(call(command, with(args, "u1", std::nullopt)), kChanged) << "signed out: " << command;

  sign_in();
  backend.route("POST", "/send-mode/projects/p1/phase-lanes", FakeResponse::json(201, json::object{{"id", "l1"}}));
  backend.route("PATCH", "/send-mode/projects/p1/phase-lanes/l1", FakeResponse::json(200, json::object{}));
  backend.route("DELETE", "/send-mode/projects/p1/phase-lanes/l1", FakeResponse::empty(204));
  backend.route("GET", "/send-mode/projects/p1/phase-lanes", FakeResponse::json(200, json::array{}));
  backend.clear_requests();

  for (const auto& [command, args] : changes) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, with(args, "u2", "kim@example.com")), kChanged) << "the id decides";
    EXPECT_EQ(call(command, with(args, std::nullopt, "lee@example.com")), kChanged);
    EXPECT_TRUE(backend.requests().empty());
    // Four ways to be let through: a matching id despite another e-mail, a matching e-mail in
    // other letter case, blank values that count as no condition, and no condition at all.
    for (auto expectation : {with(args, "u1", "lee@example.com"), with(args, std::nullopt, "KIM@Example.com"),
                             with(args, "  ", " "), args}) {
      EXPECT_FALSE(call(command, expectation).starts_with("ERR:")) << json::write(expectation);
    }
    // One request for each of the four accepted calls, so the account check itself sends nothing
    // extra.
    EXPECT_EQ(backend.requests().size(), 4u);
    backend.clear_requests();
  }
  // Both id and e-mail name another account, and the list still comes back.
  EXPECT_EQ(call("workshare_phase_lanes", with({{"projectId", "p1"}}, "u2", "lee@example.com")), "[]")
      << "the listing takes no account condition";
}

}  // namespace
}  // namespace vq
