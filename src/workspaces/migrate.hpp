#pragma once
// Copying a local workspace into a new cloud project: one project and model
// named after it, one committed version per node with its files as artifacts.
#include <chrono>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "app/db.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"
#include "workspaces/store.hpp"

namespace vq::workspaces {

inline constexpr const char* kMigrateLoginRequired = "클라우드에 올리려면 로그인이 필요합니다";
inline constexpr const char* kMigrateWorkspaceNotFound = "로컬 작업공간을 찾을 수 없습니다";
inline constexpr const char* kProjectWithoutId = "프로젝트 생성 응답에 id가 없습니다";
inline constexpr const char* kModelWithoutId = "모델 생성 응답에 id가 없습니다";
inline constexpr const char* kVersionWithoutId = "버전 생성 응답에 id가 없습니다";
inline constexpr const char* kMigrateBundleReadFailed = "번들 읽기 실패: ";
inline constexpr const char* kBundleUploadFailed = "번들 업로드 실패: ";
inline constexpr const char* kNativeUploadFailed = "원본(사이드카) 업로드 실패: ";
inline constexpr const char* kCommitFailed = "버전 발행 실패: ";

inline constexpr int kNativeUploadAttempts = 3;
// The wait before attempt n + 1 is n times this step.
inline constexpr std::chrono::milliseconds kNativeRetryStep{500};

struct WorkspaceForMigration {
  LocalWorkspace workspace;
  std::vector<LocalWorkspaceNode> nodes;  // oldest first
};

// Takes the database lock only for its own two reads.
awaitable<WorkspaceForMigration> load_workspace_for_migration(StudioDb& db, std::string workspace_id);

// The whole run; the result object, or throws vq::Error when it cannot start
// or the project or model cannot be made. Never changes the local workspace.
awaitable<json::value> migrate_local_workspace(auth::AuthService& auth, const api::ApiClient& api, StudioDb& db,
                                               std::string workspace_id);

// local_workspace_migrate.
void register_local_workspace_migrate_command(CommandTable& t);

}  // namespace vq::workspaces
