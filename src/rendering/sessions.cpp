#include "rendering/sessions.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::rendering {

json::value RenderSession::to_json() const {
  json::object o;
  o["id"] = id;
  o["title"] = title;
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  return o;
}

std::string default_render_session_title(const std::optional<std::string>& title) {
  auto cut = text::cut_scalars(text::trim(title ? std::string_view(*title) : kDefaultSessionTitle),
                               kMaxSessionTitleChars);
  return cut.empty() ? kDefaultSessionTitle : std::string(cut);
}

std::vector<RenderSession> list_render_sessions(Connection& c, std::string_view account, std::uint32_t limit) {
  auto st = c.prepare(
      "SELECT id, title, created_at, updated_at FROM render_sessions WHERE account = ?2 ORDER BY updated_at DESC "
      "LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit)).bind(2, account);
  std::vector<RenderSession> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  return out;
}

void insert_render_session(Connection& c, std::string_view account, const RenderSession& s) {
  c.prepare("INSERT INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, s.id)
      .bind(2, s.title)
      .bind(3, s.created_at)
      .bind(4, s.updated_at)
      .bind(5, account)
      .exec();
}

void rename_render_session(Connection& c, std::string_view account, std::string_view id, std::string_view title,
                           std::string_view now) {
  int changed = c.prepare("UPDATE render_sessions SET title = ?2, updated_at = ?3 WHERE account = ?4 AND id = ?1")
                    .bind(1, id)
                    .bind(2, title)
                    .bind(3, now)
                    .bind(4, account)
                    .exec();
  if (changed == 0) throw Error(kSessionNotFound);
}

std::vector<std::string> delete_render_session_rows(Connection& c, std::string_view account, std::string_view id) {
  // One transaction: when a delete fails the session keeps its rows, so the
  // files those rows name are never orphaned and the session stays listed.
  Transaction tx(c, false);
  std::vector<std::string> ids;
  {
    auto st = c.prepare("SELECT id FROM render_history WHERE account = ?2 AND session_id = ?1");
    st.bind(1, id).bind(2, account);
    while (st.step()) ids.push_back(st.text(0));
  }
  c.prepare("DELETE FROM render_history WHERE account = ?2 AND session_id = ?1").bind(1, id).bind(2, account).exec();
  c.prepare("DELETE FROM render_sessions WHERE account = ?2 AND id = ?1").bind(1, id).bind(2, account).exec();
  tx.commit();
  return ids;
}

std::optional<std::string> find_render_item_session(Connection& c, std::string_view account,
                                                    std::string_view item_id) {
  auto st = c.prepare("SELECT COALESCE(session_id, 'legacy') FROM render_history WHERE id = ?1 AND account = ?2");
  st.bind(1, item_id).bind(2, account);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace vq::rendering
