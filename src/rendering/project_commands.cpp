#include "rendering/project_commands.hpp"

#include "api/client.hpp"
#include "app/db.hpp"
#include "rendering/recent_projects.hpp"
#include "rendering/project_thumbnails.hpp"

namespace vq::projects {

namespace {

// A project's remote thumbnail reaches the page as its address, whose
// picture the page asks of projects_thumbnail (it never draws the link); any
// other stored picture becomes a reference for picture_page. So each picture
// has one way to the page.
json::value entry_for_page(const RecentProject& entry, pictures::PictureService& pictures) {
  json::value out = entry.to_json();
  auto& thumbnail = out.as_object()["thumbnailUrl"];
  const bool remote = entry.mode == "workshare" && thumbnail.is_string() &&
                      json::view(thumbnail.get_string()).starts_with("https://");
  if (!remote) pictures::picture_to_ref(pictures, thumbnail);
  return out;
}

}  // namespace

void register_projects_commands(CommandTable& t) {
  t.async("projects_list_recent", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto limit = effective_recent_limit(c.opt_uint32("limit"));
    auto job = [db, limit]() { return build_recent_projects_query(*db, limit); };
    auto entries = co_await run_blocking(job);
    auto& pictures = pictures::picture_service(c.app());
    json::array out;
    for (const auto& e : entries) out.push_back(entry_for_page(e, pictures));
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
    co_return entry_for_page(*entry, pictures::picture_service(c.app()));
  });

  t.async("projects_thumbnail", [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto raw = c.text("url");
    auto& pictures = pictures::picture_service(c.app());
    co_return json::value(co_await fetch_project_thumbnail(pictures, std::move(raw), api->base_url));
  });
}

}  // namespace vq::projects
