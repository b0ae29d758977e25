/*
 * Turns project JSON into rows of the local project list and writes them with SQL for one account.
 * recent_project_row is the common gate: the full listing, the single record and the rename all
 * build their row through it, so ids, name lengths and thumbnails follow the same rules. A full
 * listing upserts its rows and then deletes the account's other rows, inside one transaction. The
 * statements mention :account without binding it here; the account comes with the AccountRows.
 */
#include "workshare/recent_cache.hpp"

#include <initializer_list>
#include <vector>

#include "api/send_mode.hpp"
#include "util/image.hpp"
#include "util/text.hpp"
#include "workshare/projects.hpp"

namespace vq::workshare {

namespace {

constexpr std::size_t kMaxCachedNameChars = 120;
constexpr std::size_t kMaxLinkThumbnailBytes = 2048;
constexpr std::size_t kMaxDataThumbnailBytes = 524'288;

constexpr const char* kUpsert =
    "INSERT INTO workshare_recent_projects (account, id, name, updated_at, thumbnail_url) VALUES (:account, ?1, ?2, ?3, ?4) "
    "ON CONFLICT(account, id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at, "
    "thumbnail_url = excluded.thumbnail_url";

// The first of `keys` that is present, whatever its value: an unusable value
// decides all the same, the next alias is not consulted.
const json::value* first_present(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto* v = json::find(o, key)) return v;
  return nullptr;
}

// Kept only as the start screen's web view may show it: exactly, by the
// picture rule, and within its length.
std::optional<std::string> cached_thumbnail(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto url = json::view(v->get_string());
  // The prefix picks the limit: a 3000-byte https link is dropped, while a source without that
  // prefix may reach 524288 bytes before the picture rule decides. Too long means no thumbnail,
  // since a cut source would no longer be the same picture.
  const std::size_t max = url.starts_with("https://") ? kMaxLinkThumbnailBytes : kMaxDataThumbnailBytes;
  if (url.size() > max || !image::is_picture_source(url)) return std::nullopt;
  return std::string(url);
}

// Leaves thumbnail_url out of the update, so a rename keeps the stored picture, which kUpsert
// would overwrite.
constexpr const char* kRename =
    "INSERT INTO workshare_recent_projects (account, id, name, updated_at) VALUES (:account, ?1, ?2, ?3) "
    "ON CONFLICT(account, id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at";

void write_row(AccountRows& rows, const RecentProjectRow& row) {
  rows.prepare(kUpsert).bind(1, row.id).bind(2, row.name).bind(3, row.updated_at).bind(4, row.thumbnail_url).exec();
}

}  // namespace

std::optional<RecentProjectRow> recent_project_row(const json::value& project, std::string_view write_time) {
  auto* o = project.if_object();
  if (!o) return std::nullopt;
  auto id = json::get_string(*o, "id");
  if (!id || !api::is_valid_project_id(*id)) return std::nullopt;
  RecentProjectRow row;
  row.id = std::string(*id);
  // The id is the fallback name: {"name": null, "title": "A"} keeps it, because the null under
  // "name" ends the search before "title".
  row.name = row.id;
  if (auto* name = first_present(*o, {"name", "title"}); name && name->is_string())
    if (auto trimmed = text::trim(json::view(name->get_string())); !trimmed.empty())
      row.name = std::string(text::cut_scalars(trimmed, kMaxCachedNameChars));
  row.updated_at = std::string(write_time);
  // The trim only tests for a blank; the time is stored as received and is not parsed.
  if (auto* at = first_present(*o, {"updatedAt", "updated_at", "lastOpenedAt"}); at && at->is_string())
    if (auto raw = json::view(at->get_string()); !text::trim(raw).empty()) row.updated_at = std::string(raw);
  row.thumbnail_url = cached_thumbnail(first_present(*o, {"thumbnailUrl", "thumbnail_url"}));
  return row;
}

void replace_recent_projects_cache(AccountRows& rows, const json::value& summaries, std::string_view write_time) {
  auto* list = project_list(summaries);
  // A value without a list leaves the cache alone, whereas an empty list goes on and clears the
  // account's rows.
  if (!list) return;
  Transaction tx(rows);
  std::vector<std::string> kept;
  for (const auto& item : *list) {
    auto row = recent_project_row(item, write_time);
    if (!row) continue;
    write_row(rows, *row);
    // Moves the id out of the row, so the row must be written first.
    kept.push_back(std::move(row->id));
  }
  // The rows of other accounts are theirs: only this account's list is replaced.
  std::string sql = "DELETE FROM workshare_recent_projects WHERE account = :account";
  // Two kept ids give "NOT IN (?2, ?3)", and the binding loop below must use the same i + 2. With
  // none kept the clause is left out and the account's rows all go.
  if (!kept.empty()) {
    sql += " AND id NOT IN (";
    for (std::size_t i = 0; i < kept.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
    sql += ")";
  }
  auto st = rows.prepare(sql);
  for (std::size_t i = 0; i < kept.size(); ++i) st.bind(static_cast<int>(i + 2), kept[i]);
  st.exec();
  tx.commit();
}

void upsert_recent_project(AccountRows& rows, const json::value& project, std::string_view write_time) {
  if (auto row = recent_project_row(project, write_time)) write_row(rows, *row);
}

void rename_recent_project(AccountRows& rows, std::string_view project_id, std::string_view name,
                           std::string_view write_time) {
  // The row rules of a record {id, name}: the id checked, the name cut.
  auto row = recent_project_row(json::object{{"id", project_id}, {"name", name}}, write_time);
  if (!row) return;
  // The record built above has no time, so updated_at is write_time; a blank name has become the
  // id.
  rows.prepare(kRename).bind(1, row->id).bind(2, row->name).bind(3, row->updated_at).exec();
}

void delete_recent_project(AccountRows& rows, std::string_view project_id) {
  rows.prepare("DELETE FROM workshare_recent_projects WHERE account = :account AND id = ?1").bind(1, project_id).exec();
}

}  // namespace vq::workshare
