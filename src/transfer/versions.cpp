/*
 * Handles the commands that restore, delete and merge versions of a project. Each handler reads
 * its arguments from the call and awaits one request, whose reply becomes the command's result.
 * Delete and merge check their ids here, then fetch a token and pass it to the send-mode API,
 * while restore describes its request as a workshare change and hands it to the shared sender. The
 * merge body is built by a plain function that does no I/O, so its rules hold apart from any
 * request.
 */
#include "transfer/versions.hpp"

#include <cmath>

#include "api/send_mode.hpp"
#include "cad/platform.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "workshare/frame.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kTooFewParents = "머지에는 부모 노드가 2개 이상 필요합니다";
constexpr const char* kTooManyParents = "머지 부모는 최대 8개까지 가능합니다";
constexpr std::size_t kMinParents = 2;
constexpr std::size_t kMaxParents = 8;
constexpr const char* kDefaultMergeTitle = "Merge";
constexpr const char* kDefaultPlatform = "rhino";
constexpr double kDefaultPosition = 40.0;

// Halves round away from zero: 12.5 becomes 13 and -12.5 becomes -13. Each axis falls back on its
// own, so x = 7.2 without y gives (7, 40).
double merge_coordinate(std::optional<double> v) { return v ? std::round(*v) : kDefaultPosition; }

}  // namespace

std::optional<std::string> normalize_version_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  // Trimming comes first so that leading white space does not use up the 120 scalars. The cut can
  // still leave a trailing space, when the 120th scalar is one.
  return std::string(text::cut_scalars(text::trim(*title), kMaxVersionTitleScalars));
}

json::value build_merge_body(const MergeArgs& a) {
  api::validate_project_id(a.model_id);
  // Both bounds are inclusive: 2 and 8 parents pass, 1 and 9 throw before any parent id is looked
  // at.
  if (a.parent_ids.size() < kMinParents) throw Error(kTooFewParents);
  if (a.parent_ids.size() > kMaxParents) throw Error(kTooManyParents);
  json::array parents;
  for (const auto& id : a.parent_ids) {
    api::validate_project_id(id);
    parents.emplace_back(json::string(id));
  }
  auto title = normalize_version_title(a.title);
  // A title of only white space trims to empty and gets the default too, so the body never carries
  // an empty title.
  if (!title || title->empty()) title = kDefaultMergeTitle;
  std::string platform = kDefaultPlatform;
  // A name the parser does not recognise is no error: the default stays. A recognised one is sent
  // as the platform's own name, not in the caller's spelling.
  if (a.source_platform)
    if (auto p = cad::parse_cad_platform(*a.source_platform)) platform = cad::cad_platform_name(*p);
  json::object metadata{{"nodeKind", "merge"},
                        {"parentNodeIds", std::move(parents)},
                        {"position", json::object{{"x", merge_coordinate(a.x)}, {"y", merge_coordinate(a.y)}}}};
  return json::object{{"modelId", a.model_id},
                      {"title", *title},
                      {"sourcePlatform", platform},
                      {"metadata", std::move(metadata)}};
}

void register_version_commands(CommandTable& t) {
  // A restore answered with 204 or an empty body took effect: null, not a
  // parse failure.
  t.async("workshare_version_restore", [](Call& c) -> awaitable<json::value> {
    workshare::Services s(c);
    auto project_id = c.text("projectId");
    auto version_id = c.text("versionId");
    auto call = workshare::workshare_change(
        "POST", workshare::workshare_path("/send-mode/projects/{}/versions/{}/restore", {project_id, version_id}),
        "버전 복원", workshare::kProjectTimeout);
    co_return co_await workshare::send_workshare(s, std::move(call));
  });

  t.async("workshare_version_delete", [](Call& c) -> awaitable<json::value> {
    workshare::Services s(c);
    auto project_id = c.text("projectId");
    auto version_id = c.text("versionId");
    // Checked before the token is asked for, so a malformed id fails without that step.
    api::validate_project_id(project_id);
    api::validate_project_id(version_id);
    auto token = co_await workshare::workshare_token(s);
    co_return co_await api::delete_send_mode_version(*s.api, std::move(token), std::move(project_id),
                                                     std::move(version_id));
  });

  t.async("workshare_merge_create", [](Call& c) -> awaitable<json::value> {
    workshare::Services s(c);
    auto project_id = c.text("projectId");
    MergeArgs a;
    a.model_id = c.text("modelId");
    a.title = c.opt_text("title");
    a.parent_ids = c.texts("parentIds");
    a.source_platform = c.opt_text("sourcePlatform");
    a.x = c.opt_number("x");
    a.y = c.opt_number("y");
    // build_merge_body sees only the model and parent ids, so the project id needs its own check
    // here.
    api::validate_project_id(project_id);
    auto body = build_merge_body(a);
    auto token = co_await workshare::workshare_token(s);
    co_return co_await api::create_send_mode_version(*s.api, std::move(token), std::move(project_id),
                                                     std::move(body));
  });
}

}  // namespace vq::transfer
