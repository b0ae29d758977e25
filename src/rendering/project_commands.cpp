#include "rendering/project_commands.hpp"

#include "api/client.hpp"
#include "app/db.hpp"
#include "rendering/recent_projects.hpp"
#include "rendering/project_thumbnails.hpp"

namespace vq::projects {

void register_projects_commands(CommandTable& t) {
  t.async("projects_list_recent", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto limit = effective_recent_limit(c.opt_uint32("limit"));
    auto job = [db, limit]() { return build_recent_projects_query(*db, limit); };
    auto entries = co_await run_blocking(job);
    json::array out;
    for (const auto& e : entries) out.push_back(e.to_json());
    co_return out;
  });

  t.async("projects_open", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    auto parsed = parse_recent_project_id(id);
    if (auto* e = std::get_if<RecentIdError>(&parsed))
      throw Error(std::string(*e == RecentIdError::bad_mode ? kInvalidRecentMode : kInvalidRecentId));
    auto job = [db, id]() { return load_recent_project(*db, id); };
    auto entry = co_await run_blocking(job);
    if (!entry) throw Error(std::string(kRecentNotFound));
    co_return entry->to_json();
  });

  t.async("projects_thumbnail", [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto raw = c.text("url");
    ThumbnailResolver resolve = resolve_thumbnail_host;
    ThumbnailDownloader download = download_pinned_image;
    co_return json::value(co_await fetch_project_thumbnail(std::move(raw), api->base_url, resolve, download));
  });
}

}  // namespace vq::projects
