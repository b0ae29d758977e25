#include "rendering/project_commands.hpp"

#include "api/client.hpp"
#include "app/db.hpp"
#include "rendering/recent_projects.hpp"
#include "rendering/project_thumbnails.hpp"
#include "runtime/decode_memory.hpp"

namespace vq::projects {

namespace {

// A project's remote thumbnail reaches the page as its address, whose
// picture the page asks of projects_thumbnail (it never draws the link); any
// other stored picture stays the source and the page gets its reference. So
// each picture has one way to the page.
awaitable<json::value> entries_for_page(std::vector<RecentProject> entries, pictures::PictureService& pictures,
                                        const Account& account) {
  json::array out;
  std::vector<json::value*> values;
  for (const auto& e : entries) out.push_back(e.to_json());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& thumbnail = out[i].as_object()["thumbnailUrl"];
    const bool remote = entries[i].mode == "workshare" && thumbnail.is_string() &&
                        json::view(thumbnail.get_string()).starts_with("https://");
    if (!remote) values.push_back(&thumbnail);
  }
  co_await pictures.to_refs(account, std::move(values));
  co_return out;
}

}  // namespace

void register_projects_commands(CommandTable& t) {
  t.async("projects_list_recent", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = c.account();
    auto limit = effective_recent_limit(c.opt_uint32("limit"));
    // Nobody known has no recent work.
    if (!account.known()) co_return json::array{};
    // Render entries' thumbnails are made here: decodes take their memory.
    auto job = [db, account, limit]() { return build_recent_projects_query(*db, account, limit); };
    auto entries = co_await decode_blocking(job);
    co_return co_await entries_for_page(std::move(entries), pictures, account.account());
  });

  t.async("projects_open", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = c.account();
    auto id = c.text("id");
    auto parsed = parse_recent_project_id(id);
    if (auto* e = std::get_if<RecentIdError>(&parsed))
      throw Error(std::string(*e == RecentIdError::bad_mode ? kInvalidRecentMode : kInvalidRecentId));
    if (!account.known()) throw Error(std::string(kRecentNotFound));
    auto job = [db, account, id]() { return load_recent_project(*db, account, id); };
    auto entry = co_await run_blocking(job);
    if (!entry) throw Error(std::string(kRecentNotFound));
    std::vector<RecentProject> one{std::move(*entry)};
    auto listed = co_await entries_for_page(std::move(one), pictures, account.account());
    co_return std::move(listed.as_array()[0]);
  });

  t.async("projects_thumbnail", [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto raw = c.text("url");
    auto& pictures = pictures::picture_service(c.app());
    co_return json::value(
        co_await fetch_project_thumbnail(pictures, c.account().account(), std::move(raw), api->base_url));
  });
}

}  // namespace vq::projects
