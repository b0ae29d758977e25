/*
 * Registers the commands for the project list, single projects, the version graph and version
 * thumbnails. A project command checks its arguments, calls the server, updates the
 * recent-projects cache through run_cache_step where its row is affected, and turns picture
 * sources into references before answering the page. That order matters: the cache has to take its
 * copy while the answer still holds the sources. File, picture and preview work goes to blocking
 * threads. Cache jobs own their data, and each write time is taken after the server has answered.
 */
#include "workshare/commands.hpp"

#include "api/send_mode.hpp"
#include "util/time.hpp"
#include "runtime/runtime.hpp"
#include "workshare/ensure.hpp"
#include "workshare/frame.hpp"
#include "workshare/graph.hpp"
#include "workshare/projects.hpp"
#include "workshare/recent_cache.hpp"
#include "workshare/thumbs.hpp"

namespace vq::workshare {

namespace {

// Cache step labels.
constexpr std::string_view kListCacheFailed = "recent cache failed";
constexpr std::string_view kCreateSyncFailed = "recent cache create sync failed";
// Used by both rename paths, whether the row is written from the answer or from the name sent.
constexpr std::string_view kRenameSyncFailed = "recent cache rename sync failed";
constexpr std::string_view kDeleteCacheFailed = "recent cache delete failed";
constexpr std::string_view kLeaveCacheFailed = "recent cache leave failed";
constexpr std::string_view kWorkspaceSyncFailed = "recent cache workspace sync failed";

// The cache step of a command that writes one project's row from its answer.
awaitable<void> upsert_step(const Services& s, StudioDb& db, std::string_view label, json::value project) {
  CacheJob job = [project = std::move(project), write_time = time::now_utc_text()](AccountRows& rows) {
    upsert_recent_project(rows, project, write_time);
  };
  co_await run_cache_step(db, label, s.account, std::move(job));
}

// Owns the id and moves it into the job, so the job does not depend on the caller's string.
awaitable<void> delete_step(const Services& s, StudioDb& db, std::string_view label, std::string project_id) {
  CacheJob job = [project_id = std::move(project_id)](AccountRows& rows) { delete_recent_project(rows, project_id); };
  co_await run_cache_step(db, label, s.account, std::move(job));
}

// Delete and leave: the project leaves the user's list, and its row the cache
// (whatever the answer says). The texts are constants.
awaitable<json::value> drop_project(Call& c, std::string_view pattern, std::string_view operation, bool detail,
                                    std::string_view label) {
  Services s(c);
  auto db = c.state<StudioDb>("db");
  auto project_id = c.text("projectId");
  WorkshareCall call("DELETE", workshare_path(pattern, {project_id}), std::string(operation), kProjectTimeout);
  // Set for leaving, not for deleting.
  if (detail) call.with_detail();
  call.null_when_empty();
  auto answer = co_await send_workshare(s, std::move(call));
  // Runs only once send_workshare has returned; if that throws, the cached row stays.
  co_await delete_step(s, *db, label, project_id);
  co_return answer;
}

}  // namespace

void register_workshare_commands(CommandTable& t) {
  t.async("workshare_projects", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto db = c.state<StudioDb>("db");
    // The local variable shares its name with the namespace. That works because a name before ::
    // is looked up without regard to variables, so pictures::Checked below still means the
    // namespace.
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto token = co_await workshare_token(s);
    auto answer = co_await api::list_send_mode_projects(*s.api, std::move(token));
    // Done before the summaries are read, so the library reaches neither the cache nor the page.
    remove_modeling_library(answer);
    // The pictures are looked at off the runtime threads, each checked once:
    // what is no picture source is null for the cache and the page alike.
    auto prepare = [&answer] {
      drop_unfit_project_sources(answer);
      return json::value(read_project_summaries(answer));
    };
    // prepare changes answer by reference. This is sound because answer lives in the coroutine,
    // which stays suspended here until the blocking work is done.
    auto summaries = co_await run_blocking(prepare);
    // The cache keeps the pictures' sources; the page gets references.
    CacheJob job = [summaries = std::move(summaries), write_time = time::now_utc_text()](AccountRows& rows) {
      replace_recent_projects_cache(rows, summaries, write_time);
    };
    co_await run_cache_step(*db, kListCacheFailed, s.account, std::move(job));
    // Checked::yes tells the service that these sources have already been looked at in prepare.
    co_await pictures.to_refs(account, listed_project_pictures(answer), nullptr, pictures::Checked::yes);
    co_return answer;
  });

  t.async("workshare_project_create", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto db = c.state<StudioDb>("db");
    // Validated before the token is fetched, so a bad name fails without any request.
    auto name = validate_project_name(c.text("name"));
    json::value body = json::object{{"name", name}, {"visibility", "private"}};
    auto token = co_await workshare_token(s);
    auto answer = co_await api::create_send_mode_project(*s.api, std::move(token), std::move(body));
    // Passes a copy of answer, which to_refs then works on.
    co_await upsert_step(s, *db, kCreateSyncFailed, answer);
    co_await pictures.to_refs(account, project_pictures(answer));
    co_return answer;
  });

  t.async("workshare_project_rename", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto db = c.state<StudioDb>("db");
    auto project_id = c.text("projectId");
    auto name = c.text("name");
    WorkshareCall call("PATCH", workshare_path("/send-mode/projects/{}", {project_id}), "프로젝트 수정",
                       kProjectTimeout);
    // The validated name is used twice: as the request body and, when the answer is empty, as the
    // name written to the cached row.
    auto trimmed = validate_project_name(name);
    call.body(json::object{{"name", trimmed}}).null_when_empty();
    auto answer = co_await send_workshare(s, std::move(call));
    // null_when_empty makes an empty response arrive as null, which has no project record to store
    // or pictures to convert.
    if (!answer.is_null()) {
      co_await upsert_step(s, *db, kRenameSyncFailed, answer);
      co_await pictures.to_refs(account, project_pictures(answer));
      co_return answer;
    }
    // An empty answer: the rename took effect, and the row shows the name sent.
    CacheJob job = [project_id, trimmed = std::move(trimmed), write_time = time::now_utc_text()](AccountRows& rows) {
      rename_recent_project(rows, project_id, trimmed, write_time);
    };
    co_await run_cache_step(*db, kRenameSyncFailed, s.account, std::move(job));
    co_return answer;
  });

  t.async("workshare_project_delete", [](Call& c) -> awaitable<json::value> {
    co_return co_await drop_project(c, "/send-mode/projects/{}", "프로젝트 삭제", false, kDeleteCacheFailed);
  });

  t.async("workshare_project_leave", [](Call& c) -> awaitable<json::value> {
    co_return co_await drop_project(c, "/send-mode/projects/{}/members/me", "작업공간 나가기", true,
                                    kLeaveCacheFailed);
  });

  t.async("workshare_trash_empty", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // The path is fixed, so no workshare_path is needed, and there is no cache step.
    WorkshareCall call("POST", "/send-mode/trash/empty", "휴지통 비우기", kProjectTimeout);
    call.null_when_empty();
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_storage_quota", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto project_id = c.text("projectId");
    // The id is checked by hand because it goes straight to the api function, and before the token
    // is fetched. It must precede the move of project_id below.
    api::validate_project_id(project_id);
    auto token = co_await workshare_token(s);
    co_return co_await api::fetch_project_storage_quota(*s.api, std::move(token), std::move(project_id));
  });

  t.async("workshare_workspace_ensure", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto db = c.state<StudioDb>("db");
    auto token = co_await workshare_token(s);
    auto project = co_await ensure_named_project(*s.api, std::move(token), kWorkspaceName, kWorkspaceDescription);
    // The row is written whether the workspace was found or has just been created.
    co_await upsert_step(s, *db, kWorkspaceSyncFailed, project);
    co_await pictures.to_refs(account, project_pictures(project));
    co_return project;
  });

  // The library stays out of the recent-projects cache.
  t.async("modeling_library_ensure", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto token = co_await workshare_token(s);
    auto project = co_await ensure_named_project(*s.api, std::move(token), kModelingLibraryName, kLibraryDescription);
    co_await pictures.to_refs(account, project_pictures(project));
    co_return project;
  });

  t.async("workshare_graph", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto db = c.state<StudioDb>("db");
    auto project_id = c.text("projectId");
    WorkshareCall call("GET", workshare_path("/send-mode/projects/{}/graph", {project_id}), "그래프 조회",
                       kProjectTimeout);
    auto document = co_await send_workshare(s, std::move(call));
    // The preview job runs on its own; the answer does not wait for it.
    asio::post(blocking_pool(), [document, db = std::move(db), owner = s.account, project_id = std::move(project_id)] {
      build_workshare_graph(document, *db, owner, project_id);
    });
    co_return document;
  });

  // A version's picture is the account's: kept under its key, found by it.
  t.async("workshare_thumb_put", [](Call& c) -> awaitable<json::value> {
    const auto& account = c.account();
    auto db = c.state<StudioDb>("db");
    auto key = c.text("versionId");
    auto data_url = c.text("dataUrl");
    api::validate_project_id(key);
    check_thumbnail_data_url(data_url);
    auto dir = workshare_thumbs_dir();
    // Storing needs a known account, as the picture is kept per account; workshare_thumb_get
    // answers null in that case instead.
    account.require_known();
    auto job = [dir, owner = account, data_url = std::move(data_url), key, db] {
      set_recent_preview_thumbnail(dir, owner, data_url, key, *db);
    };
    // The command answers only after the picture has been stored, unlike the preview job of
    // workshare_graph.
    co_await run_blocking(job);
    co_return nullptr;
  });

  t.async("workshare_thumb_get", [](Call& c) -> awaitable<json::value> {
    const auto& account = c.account();
    auto key = c.text("versionId");
    api::validate_project_id(key);
    auto dir = workshare_thumbs_dir();
    // An unknown account has no pictures of its own, so this is a plain miss, not a failure. It
    // comes after the id check, so a bad id still fails.
    if (!account.known()) co_return nullptr;
    auto job = [file = thumb_file(dir, account, key)] { return read_stored_thumbnail(file); };
    auto stored = co_await run_blocking(job);
    // Nothing stored gives null, the same answer as for an unknown account.
    co_return stored ? json::value(*stored) : json::value(nullptr);
  });
}

}  // namespace vq::workshare
