/*
 * Turns command arguments into HTTP requests for a project's version graph, comments, canvas
 * shapes and phase lanes. A handler reads its arguments from Call, builds the path, puts the body
 * fields through a pure builder where there are rules to check, then awaits send_workshare and
 * returns its answer unchanged. Builders throw at the first bad value, so a request with a
 * rejected body is not sent. Listing and creating construct a WorkshareCall directly, while
 * changes to an existing comment, shape or lane go through change(). Graph edits use
 * kProjectTimeout, the other groups kCollaborationTimeout.
 */
#include "workshare/collaboration.hpp"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "api/send_mode.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "workshare/frame.hpp"

namespace vq::workshare {

namespace {

// Apart from the title limit, which cuts silently, these limits are also spelled out as digits in
// the failure texts below, so a changed constant needs its message changed too.
constexpr std::size_t kMaxParents = 32;
constexpr std::size_t kMaxTitleChars = 180;
constexpr std::size_t kMaxCommentChars = 2000;
constexpr std::size_t kMaxShapeBodyChars = 500;
constexpr std::size_t kMaxLaneNameChars = 80;

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

using NamedNumber = std::pair<std::string_view, const std::optional<double>*>;

// Each given number must be finite; they are then written in this order.
void check_finite(std::initializer_list<NamedNumber> numbers, std::string_view failure) {
  // Each pair points at an optional: *value asks whether the number was given, **value is the
  // number itself. Absent numbers pass.
  for (auto [name, value] : numbers)
    if (*value && !std::isfinite(**value)) fail(failure);
}
// Absent numbers get no key at all rather than null. Run check_finite on the same list first,
// since JSON has no form for NaN or infinity.
void put_numbers(json::object& out, std::initializer_list<NamedNumber> numbers) {
  for (auto [name, value] : numbers)
    if (*value) out[name] = **value;
}

// Shared by the PATCH and DELETE commands that address one comment, shape or lane by its id, so
// that they all run under the same timeout.
WorkshareCall change(std::string method, std::string path, std::string operation) {
  return workshare_change(std::move(method), std::move(path), std::move(operation), kCollaborationTimeout);
}

// Either part may be absent; the lane commands hand the pair to for_account as it is.
ExpectedAccount expected_account(const Call& c) {
  return {c.opt_text("expectedAuthUserId"), c.opt_text("expectedAuthEmail")};
}

}  // namespace

// Absent and empty differ here: no parent list leaves the key out, while an empty list is sent as
// [] and counts as a change. In the same way a clear flag of false is still sent. Duplicate ids
// are passed on as given.
json::object build_parents_body(std::string_view version_id,
                                const std::optional<std::vector<std::string>>& parent_node_ids,
                                std::optional<bool> clear_parent_version_id) {
  json::object body;
  if (parent_node_ids) {
    if (parent_node_ids->size() > kMaxParents) fail("부모 노드는 32개 이하여야 합니다");
    json::array ids;
    for (const auto& id : *parent_node_ids) {
      api::validate_project_id(id);
      // A version cannot be its own parent; one such id rejects the whole list, not just that
      // entry.
      if (id == version_id) fail("자기 자신과는 연결할 수 없습니다");
      ids.emplace_back(id);
    }
    body["parentNodeIds"] = std::move(ids);
  }
  if (clear_parent_version_id) body["clearParentVersionId"] = *clear_parent_version_id;
  // Reached with an empty body only when both arguments were absent.
  if (body.empty()) fail("변경할 내용이 없습니다");
  return body;
}

// Counts Unicode scalars, not bytes, so a cut never splits a character: 200 Hangul syllables
// become the first 180, which is 540 bytes of UTF-8.
std::string clean_version_title(std::string_view title) {
  auto trimmed = text::trim(title);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size() && count < kMaxTitleChars;) {
    auto cp = text::next_scalar(trimmed, i);
    // next_scalar has already moved i past the character, so skipping it still makes progress, and
    // a dropped control character does not use up one of the 180 places.
    if (text::is_control(cp)) continue;
    text::append_utf8(kept, cp);
    ++count;
  }
  // Catches a blank title as well as one made of control characters alone.
  if (kept.empty()) fail("노드 이름을 입력하세요");
  return kept;
}

// Only NaN and the infinities are refused; negative or very large coordinates pass.
void validate_position(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) fail("invalid position");
}

void validate_anchor_position(const json::value& position) {
  auto* o = position.if_object();
  if (!o) fail("핀 좌표 형식이 올바르지 않습니다");
  for (std::string_view axis : {"x", "y", "z"}) {
    auto* v = json::find(*o, axis);
    // The order matters: a missing axis is caught before the pointer is used, and a non-number
    // before the conversion. Integers are accepted and checked as doubles.
    if (!v || !v->is_number() || !std::isfinite(v->to_number<double>())) fail("핀 좌표 형식이 올바르지 않습니다");
  }
}

// All checks run before the draft is started. Length is measured on the trimmed body, so 2000
// characters with spaces around them pass and a body of blanks alone fails as empty.
json::object build_comment_draft(const CommentDraftArgs& args) {
  auto body = text::trim(args.body);
  if (body.empty() || text::scalar_count(body) > kMaxCommentChars) fail("코멘트는 1~2000자여야 합니다");
  if (args.version_id) api::validate_project_id(*args.version_id);
  if (args.anchor_kind && *args.anchor_kind != "node" && *args.anchor_kind != "model3d")
    fail("지원하지 않는 코멘트 앵커 종류입니다");
  if (args.anchor_position) validate_anchor_position(*args.anchor_position);
  if (args.parent_comment_id) api::validate_project_id(*args.parent_comment_id);

  json::object draft;
  draft["body"] = body;
  if (args.version_id) draft["versionId"] = *args.version_id;
  if (args.anchor_kind) draft["anchorKind"] = *args.anchor_kind;
  if (args.anchor_position) draft["anchorPosition"] = *args.anchor_position;
  if (args.parent_comment_id) draft["parentCommentId"] = *args.parent_comment_id;
  return draft;
}

// Every field is optional here, because create and update share this check; the create handler is
// what makes kind, x and y mandatory. The result holds just the fields that were given.
json::object validate_canvas_shape(const CanvasShapeFields& f) {
  if (f.kind && *f.kind != "text" && *f.kind != "rect" && *f.kind != "arrow") fail("지원하지 않는 표기 도형입니다");
  // The entries point into f, so the list is valid only as long as f is. One list serves both the
  // check and the writing, which keeps the two from drifting apart.
  const std::initializer_list<NamedNumber> numbers = {{"x", &f.x},         {"y", &f.y},          {"x2", &f.x2},
                                                      {"y2", &f.y2},       {"width", &f.width},  {"height", &f.height}};
  check_finite(numbers, "도형 좌표가 올바르지 않습니다");
  // Unlike a comment, shape text is neither trimmed nor required: an empty string passes and is
  // sent.
  if (f.body && text::scalar_count(*f.body) > kMaxShapeBodyChars) fail("도형 텍스트는 500자 이하여야 합니다");

  json::object out;
  if (f.kind) out["kind"] = *f.kind;
  put_numbers(out, numbers);
  if (f.color) out["color"] = *f.color;
  if (f.body) out["body"] = *f.body;
  return out;
}

// Shared by lane create and update, so an absent name is accepted and left out, while a given name
// must have 1 to 80 characters after trimming.
json::object validate_phase_lane(const PhaseLaneFields& f) {
  const std::initializer_list<NamedNumber> numbers = {
      {"x", &f.x}, {"y", &f.y}, {"width", &f.width}, {"height", &f.height}};
  check_finite(numbers, "레인 좌표가 올바르지 않습니다");
  // Holds a view of the trimmed part of f.name, which is copied into out below; f must stay alive
  // until then.
  std::optional<std::string_view> name;
  if (f.name) {
    name = text::trim(*f.name);
    auto chars = text::scalar_count(*name);
    if (chars < 1 || chars > kMaxLaneNameChars) fail("단계 이름은 1~80자여야 합니다");
  }

  json::object out;
  if (name) out["name"] = *name;
  if (f.order) out["order"] = *f.order;
  if (f.color) out["color"] = *f.color;
  put_numbers(out, numbers);
  return out;
}

namespace {

// The initialiser is positional and must follow the member order of CanvasShapeFields; two swapped
// numbers would still compile. The kind comes from the caller because only create may set it.
CanvasShapeFields shape_fields(const Call& c, std::optional<std::string> kind) {
  return {std::move(kind),        c.opt_number("x"),      c.opt_number("y"),     c.opt_number("x2"),
          c.opt_number("y2"),     c.opt_number("width"),  c.opt_number("height"), c.opt_text("color"),
          c.opt_text("body")};
}

// Positional as well, in the member order of PhaseLaneFields, which differs from the shape order:
// name, order and color come before the numbers.
PhaseLaneFields lane_fields(const Call& c) {
  return {c.opt_text("name"),  c.opt_int64("order"),  c.opt_text("color"),
          c.opt_number("x"),   c.opt_number("y"),     c.opt_number("width"), c.opt_number("height")};
}

void register_graph_edits(CommandTable& t) {
  t.async("workshare_update_parents", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto project_id = c.text("projectId");
    auto version_id = c.text("versionId");
    WorkshareCall call("PATCH",
                       workshare_path("/send-mode/projects/{}/versions/{}/parents", {project_id, version_id}),
                       "엣지 저장", kProjectTimeout);
    // The version id from the path is passed in too, so the builder can refuse it as a parent.
    call.null_when_empty().body(
        build_parents_body(version_id, c.opt_texts("parentNodeIds"), c.opt_boolean("clearParentVersionId")));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_update_version", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto project_id = c.text("projectId");
    auto version_id = c.text("versionId");
    WorkshareCall call("PATCH", workshare_path("/send-mode/projects/{}/versions/{}", {project_id, version_id}),
                       "버전 수정", kProjectTimeout);
    auto title = c.opt_text("title");
    // A missing title and a blank one fail with different texts: the first means there is nothing
    // to change, the second is reported by clean_version_title.
    if (!title) fail("변경할 내용이 없습니다");
    call.null_when_empty().body(json::object{{"title", clean_version_title(*title)}});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_update_layout", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto project_id = c.text("projectId");
    auto version_id = c.text("versionId");
    WorkshareCall call("PATCH",
                       workshare_path("/send-mode/projects/{}/versions/{}/layout", {project_id, version_id}),
                       "배치 저장", kProjectTimeout);
    // Both coordinates are mandatory, as a layout change replaces the position as a pair.
    auto x = c.number("x");
    auto y = c.number("y");
    validate_position(x, y);
    call.null_when_empty().body(json::object{{"position", json::object{{"x", x}, {"y", y}}}});
    co_return co_await send_workshare(s, std::move(call));
  });
}

void register_comments(CommandTable& t) {
  t.async("workshare_comments", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("GET", workshare_path("/send-mode/projects/{}/comments", {c.text("projectId")}),
                       "코멘트 조회", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_comment_create", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/comments", {c.text("projectId")}),
                       "코멘트 작성", kCollaborationTimeout);
    // Filled by position in the member order of CommentDraftArgs; the four strings besides the
    // anchor position would swap without a compile error.
    call.body(build_comment_draft({c.text("body"), c.opt_text("versionId"), c.opt_text("anchorKind"),
                                   c.opt_any("anchorPosition"), c.opt_text("parentCommentId")}));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_comment_resolve", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = change("PATCH",
                       workshare_path("/send-mode/projects/{}/comments/{}/resolve",
                                      {c.text("projectId"), c.text("commentId")}),
                       "코멘트 해결 토글");
    // Sends the wanted state rather than a request to flip it, so repeating the call asks for the
    // same result.
    call.body(json::object{{"resolved", c.boolean("resolved")}});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_comment_delete", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = change(
        "DELETE",
        workshare_path("/send-mode/projects/{}/comments/{}", {c.text("projectId"), c.text("commentId")}),
        "코멘트 삭제");
    co_return co_await send_workshare(s, std::move(call));
  });
}

void register_shapes(CommandTable& t) {
  t.async("workshare_shapes", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("GET", workshare_path("/send-mode/projects/{}/canvas-shapes", {c.text("projectId")}),
                       "표기 도형 조회", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_shape_create", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/canvas-shapes", {c.text("projectId")}),
                       "표기 도형 작성", kCollaborationTimeout);
    // shape_fields reads x and y as optional; the two assignments after it read them as required,
    // so a created shape's body has kind, x and y.
    auto fields = shape_fields(c, c.text("kind"));
    fields.x = c.number("x");
    fields.y = c.number("y");
    call.body(validate_canvas_shape(fields));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_shape_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = change(
        "PATCH",
        workshare_path("/send-mode/projects/{}/canvas-shapes/{}", {c.text("projectId"), c.text("shapeId")}),
        "표기 도형 저장");
    // Passing no kind means an update never sends one, even if the caller supplied it.
    call.body(validate_canvas_shape(shape_fields(c, std::nullopt)));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_shape_delete", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = change(
        "DELETE",
        workshare_path("/send-mode/projects/{}/canvas-shapes/{}", {c.text("projectId"), c.text("shapeId")}),
        "표기 도형 삭제");
    co_return co_await send_workshare(s, std::move(call));
  });
}

// Lane changes carry the account the screen was opened under; listing does not.
void register_lanes(CommandTable& t) {
  t.async("workshare_phase_lanes", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("GET", workshare_path("/send-mode/projects/{}/phase-lanes", {c.text("projectId")}),
                       "단계 레인 조회", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_phase_lane_create", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/phase-lanes", {c.text("projectId")}),
                       "단계 레인 작성", kCollaborationTimeout);
    auto fields = lane_fields(c);
    // These overwrite the optional values with required ones, leaving just order and color
    // optional for a new lane.
    fields.name = c.text("name");
    fields.x = c.number("x");
    fields.y = c.number("y");
    fields.width = c.number("width");
    fields.height = c.number("height");
    call.body(validate_phase_lane(fields)).for_account(expected_account(c));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_phase_lane_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = change(
        "PATCH",
        workshare_path("/send-mode/projects/{}/phase-lanes/{}", {c.text("projectId"), c.text("laneId")}),
        "단계 레인 저장");
    call.body(validate_phase_lane(lane_fields(c))).for_account(expected_account(c));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_phase_lane_delete", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = change(
        "DELETE",
        workshare_path("/send-mode/projects/{}/phase-lanes/{}", {c.text("projectId"), c.text("laneId")}),
        "단계 레인 삭제");
    // There is no body to send here, but the expected account still goes along.
    call.for_account(expected_account(c));
    co_return co_await send_workshare(s, std::move(call));
  });
}

}  // namespace

void register_collaboration_commands(CommandTable& t) {
  register_graph_edits(t);
  register_comments(t);
  register_shapes(t);
  register_lanes(t);
}

}  // namespace vq::workshare
