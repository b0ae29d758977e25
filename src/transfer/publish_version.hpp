#pragma once
// The send-mode steps every CAD publish shares (a received selection, a
// dropped file): the model when none is named, the draft version, artifact
// uploads that withdraw the draft when they fail, and the commit.
#include <optional>
#include <string>
#include <string_view>

#include "api/send_mode.hpp"

namespace vq::transfer {

inline constexpr double kDefaultNodePosition = 40.0;

// {x, y}: each rounded half away from zero, 40 when absent; always doubles
// (written 40.0).
json::object node_position(std::optional<double> x, std::optional<double> y);

// The draft being published in one project.
struct DraftTarget {
  const api::ApiClient& api;
  std::string token;
  std::string project_id;
};

// The given model id, or the id of a model created with `body`; throws the
// request's text or "모델 생성 응답에 id가 없습니다".
awaitable<std::string> ensure_send_mode_model(const DraftTarget& t, std::optional<std::string> model_id,
                                              json::value body);
// The id of the draft version created with `body`; throws the request's
// text or "버전 생성 응답에 id가 없습니다".
awaitable<std::string> create_draft_version(const DraftTarget& t, json::value body);

struct ArtifactUpload {
  api::ArtifactSource source;
  std::string kind;  // "mesh_bundle", "native_sidecar"
  std::string platform;
  std::string file_name;
  std::string content_type;
};
awaitable<void> upload_artifact(const DraftTarget& t, const std::string& version_id, ArtifactUpload upload);
// Deletes the draft, ignoring the outcome.
awaitable<void> withdraw_draft_version(const DraftTarget& t, const std::string& version_id);
// An upload whose failure withdraws the draft and throws `prefix` + its text.
awaitable<void> upload_or_withdraw(const DraftTarget& t, const std::string& version_id, ArtifactUpload upload,
                                   std::string_view prefix);
// The same for an upload that does more than send one artifact (a file
// opened and measured first).
awaitable<void> upload_or_withdraw(const DraftTarget& t, const std::string& version_id, awaitable<void> upload,
                                   std::string_view prefix);
// The commit answer; a failure withdraws the draft and throws
// "버전 발행 실패: " + its text.
awaitable<json::value> commit_or_withdraw(const DraftTarget& t, const std::string& version_id);

}  // namespace vq::transfer
