/*
 * Carries a draft version through its steps against the send-mode API: find or create the model,
 * create the version, upload artifacts, commit. A failed guarded upload or commit is kept as text,
 * the draft is deleted, and only then is the error thrown, so the caller sees the first failure
 * and not that of the deletion. The version id from the create step is what the later steps work
 * on.
 */
#include "transfer/publish_version.hpp"

#include <cmath>

namespace vq::transfer {

namespace {

// An answer that is not an object, or has no string id, throws the caller's text, so no later step
// runs with an empty id.
std::string id_of(const json::value& answer, std::string_view missing) {
  if (auto* o = answer.if_object())
    if (auto id = json::get_string(*o, "id")) return std::string(*id);
  throw Error(std::string(missing));
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double coordinate(std::optional<double> v) { return v ? std::round(*v) : kDefaultNodePosition; }

}  // namespace

json::object node_position(std::optional<double> x, std::optional<double> y) {
  return json::object{{"x", coordinate(x)}, {"y", coordinate(y)}};
}

awaitable<std::string> ensure_send_mode_model(const DraftTarget& t, std::optional<std::string> model_id,
                                              json::value body) {
  // With an id given no request is made and `body` is dropped unused.
  if (model_id) co_return *model_id;
  auto answer = co_await api::create_send_mode_model(t.api, t.token, t.project_id, std::move(body));
  co_return id_of(answer, "모델 생성 응답에 id가 없습니다");
}

awaitable<std::string> create_draft_version(const DraftTarget& t, json::value body) {
  auto answer = co_await api::create_send_mode_version(t.api, t.token, t.project_id, std::move(body));
  co_return id_of(answer, "버전 생성 응답에 id가 없습니다");
}

awaitable<void> upload_artifact(const DraftTarget& t, const std::string& version_id, ArtifactUpload u) {
  co_await api::upload_send_mode_artifact(t.api, t.token, t.project_id, version_id, std::move(u.source),
                                          std::move(u.kind), std::move(u.platform), std::move(u.file_name),
                                          std::move(u.content_type));
}

awaitable<void> withdraw_draft_version(const DraftTarget& t, const std::string& version_id) {
  // Callers are about to throw the failure that led here; an exception let out of this function
  // would take its place.
  try {
    co_await api::delete_send_mode_version(t.api, t.token, t.project_id, version_id);
  } catch (const std::exception&) {
  }
}

awaitable<void> upload_or_withdraw(const DraftTarget& t, const std::string& version_id, ArtifactUpload upload,
                                   std::string_view prefix) {
  // Nothing is sent yet: the coroutine starts when the other overload awaits it, inside the try
  // that withdraws the draft.
  auto sending = upload_artifact(t, version_id, std::move(upload));
  co_await upload_or_withdraw(t, version_id, std::move(sending), prefix);
}

awaitable<void> upload_or_withdraw(const DraftTarget& t, const std::string& version_id, awaitable<void> upload,
                                   std::string_view prefix) {
  // No co_await inside a handler: the text is kept, the draft withdrawn after.
  std::optional<std::string> failed;
  // Only an Error leads to the withdrawal; an exception of another type leaves this function
  // directly.
  try {
    co_await std::move(upload);
  } catch (const Error& e) {
    failed = e.what();
  }
  if (!failed) co_return;
  co_await withdraw_draft_version(t, version_id);
  throw Error(std::string(prefix) + *failed);
}

awaitable<json::value> commit_or_withdraw(const DraftTarget& t, const std::string& version_id) {
  std::optional<std::string> failed;
  json::value answer;
  try {
    answer = co_await api::commit_send_mode_version(t.api, t.token, t.project_id, version_id);
  } catch (const Error& e) {
    failed = e.what();
  }
  // The answer is returned only when the commit did not throw; otherwise it is still the null
  // value it began as.
  if (!failed) co_return answer;
  co_await withdraw_draft_version(t, version_id);
  throw Error("버전 발행 실패: " + *failed);
}

}  // namespace vq::transfer
