#include "rendering/recent_projects.hpp"

#include <algorithm>

#include "rendering/images.hpp"
#include "util/ascii.hpp"
#include "util/image.hpp"

namespace vq::projects {

namespace {

// Each session's newest item is read off the index on (account,
// COALESCE(session_id, 'legacy'), created_at DESC, id DESC) alone: its time
// for every session, its id only for the sessions listed. Joining the item's
// row by its id costs a look-up in the id index and a table page per session,
// which with the account's key in every row made the list a third slower
// than before accounts. MATERIALIZED keeps the id probes after the LIMIT.
// "+session.id" and "+listed.key" drop the column's TEXT affinity from the
// comparison (both sides are texts, so nothing else changes); with it the
// comparison may use the index's expression, which has none.
constexpr const char* kListSql = R"(WITH newest AS MATERIALIZED (
                    SELECT
                        session.id AS session_id,
                        session.title AS title,
                        (SELECT candidate.created_at
                         FROM render_history AS candidate
                         WHERE candidate.account = session.account
                           AND COALESCE(candidate.session_id, 'legacy') = +session.id
                         ORDER BY candidate.created_at DESC, candidate.id DESC
                         LIMIT 1) AS created_at
                    FROM render_sessions AS session
                    WHERE session.account = :account
                 ), listed AS MATERIALIZED (
                    SELECT
                        'render' AS mode,
                        session_id AS key,
                        title AS name,
                        NULL AS thumbnail_url,
                        created_at AS last_opened_at
                    FROM newest
                    WHERE created_at IS NOT NULL
                    UNION ALL
                    SELECT
                        'workshare',
                        id,
                        name,
                        COALESCE(preview_thumbnail_url, thumbnail_url),
                        updated_at
                    FROM workshare_recent_projects
                    WHERE account = :account
                    ORDER BY last_opened_at DESC
                    LIMIT ?1
                 )
                 SELECT
                    CASE mode
                        WHEN 'render' THEN 'render:' || (
                            SELECT candidate.id
                            FROM render_history AS candidate
                            WHERE candidate.account = :account
                              AND COALESCE(candidate.session_id, 'legacy') = +listed.key
                            ORDER BY candidate.created_at DESC, candidate.id DESC
                            LIMIT 1)
                        ELSE 'workshare:' || key
                    END AS id,
                    name,
                    mode,
                    thumbnail_url,
                    last_opened_at,
                    NULL AS snippet
                 FROM listed
                 ORDER BY last_opened_at DESC)";

constexpr const char* kOpenRenderSql = R"(SELECT
                    'render:' || history.id AS id,
                    COALESCE(session.title, history.prompt) AS name,
                    'render' AS mode,
                    NULL AS thumbnail_url,
                    history.created_at AS last_opened_at,
                    NULL AS snippet
                 FROM render_history AS history
                 LEFT JOIN render_sessions AS session
                   ON session.account = history.account AND session.id = COALESCE(history.session_id, 'legacy')
                 WHERE history.id = ?1 AND history.account = :account)";

constexpr const char* kOpenWorkshareSql = R"(SELECT
                    'workshare:' || id AS id,
                    name,
                    'workshare' AS mode,
                    COALESCE(preview_thumbnail_url, thumbnail_url) AS thumbnail_url,
                    updated_at AS last_opened_at,
                    NULL AS snippet
                 FROM workshare_recent_projects
                 WHERE account = :account AND id = ?1)";

// A stored picture came from the back end or an older start: the page gets
// it only by the picture rule. Links are fetched through projects_thumbnail,
// which decodes under the same bound.
std::optional<std::string> fit_thumbnail(std::optional<std::string> url) {
  if (url && !image::is_picture_source(*url)) return std::nullopt;
  return url;
}

RecentProject read_row(const Stmt& st) {
  return {st.text(0), st.text(1), st.text(2), st.opt_text(3), st.text(4), st.opt_text(5)};
}

}  // namespace

json::object RecentProject::to_json() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["mode"] = mode;
  o["thumbnailUrl"] = thumbnail_url ? json::value(*thumbnail_url) : json::value(nullptr);
  o["lastOpenedAt"] = last_opened_at;
  o["snippet"] = snippet ? json::value(*snippet) : json::value(nullptr);
  return o;
}

std::variant<RecentId, RecentIdError> parse_recent_project_id(std::string_view id) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return RecentIdError::no_colon;
  auto mode = id.substr(0, colon);
  auto key = id.substr(colon + 1);
  if (mode != "render" && mode != "workshare") return RecentIdError::bad_mode;
  if (key.empty() || key.size() > 64 || !ascii::is_id_text(key))
    return RecentIdError::bad_key;
  return RecentId{std::string(mode), std::string(key)};
}

std::uint32_t effective_recent_limit(std::optional<std::uint32_t> given) {
  return given ? std::min(*given, kMaxRecentLimit) : kDefaultRecentLimit;
}

std::vector<RecentProject> select_recent_projects(AccountRows& rows, std::uint32_t limit) {
  auto st = rows.prepare(kListSql);
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<RecentProject> out;
  while (st.step()) out.push_back(read_row(st));
  return out;
}

std::vector<RecentProject> build_recent_projects_query(StudioDb& db, const AccountHandle& account, std::uint32_t limit) {
  auto entries = db.with_lock([&](Connection& conn) {
    AccountRows rows(conn, account.key());
    return select_recent_projects(rows, limit);
  });
  // File work on thumbnails stays outside the lock.
  for (auto& e : entries) {
    e.thumbnail_url = fit_thumbnail(std::move(e.thumbnail_url));
    if (e.mode != "render" || e.thumbnail_url) continue;
    auto parsed = parse_recent_project_id(e.id);
    auto* id = std::get_if<RecentId>(&parsed);
    if (!id || id->mode != "render") continue;
    try {
      e.thumbnail_url = rendering::build_render_thumbnail(id->key);
    } catch (const std::exception&) {
      // A missing or unreadable image leaves the card without a picture.
    }
  }
  return entries;
}

std::optional<RecentProject> load_recent_project(StudioDb& db, const AccountHandle& account, std::string_view id) {
  auto parsed = parse_recent_project_id(id);
  auto* rid = std::get_if<RecentId>(&parsed);
  if (!rid) return std::nullopt;
  auto entry = db.with_lock([&](Connection& conn) -> std::optional<RecentProject> {
    const bool render = rid->mode == "render";
    AccountRows rows(conn, account.key());
    auto st = rows.prepare(render ? kOpenRenderSql : kOpenWorkshareSql);
    st.bind(1, rid->key);
    if (!st.step()) return std::nullopt;
    return read_row(st);
  });
  if (entry) entry->thumbnail_url = fit_thumbnail(std::move(entry->thumbnail_url));
  return entry;
}

}  // namespace vq::projects
