/*
 * Keeps an account's render sessions and finds the session a history node belongs to. No function
 * here binds :account itself; each statement goes through AccountRows and names that parameter,
 * which holds the work to one account's rows. Deleting a session touches rows alone, and the
 * returned node ids let the caller remove the files afterwards.
 */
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
  // Trimming first keeps leading blanks from using up the 80 scalars. With 79 letters, a space and
  // more text, the space stays as the 80th scalar.
  auto cut = text::cut_scalars(text::trim(title ? std::string_view(*title) : kDefaultSessionTitle),
                               kMaxSessionTitleChars);
  return cut.empty() ? kDefaultSessionTitle : std::string(cut);
}

std::vector<RenderSession> list_render_sessions(AccountRows& rows, std::uint32_t limit) {
  auto st = rows.prepare(
      "SELECT id, title, created_at, updated_at FROM render_sessions WHERE account = :account ORDER BY updated_at "
      "DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<RenderSession> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
  return out;
}

void insert_render_session(AccountRows& rows, const RenderSession& s) {
  rows.prepare(
          "INSERT INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, ?2, ?3, ?4, :account)")
      .bind(1, s.id)
      .bind(2, s.title)
      .bind(3, s.created_at)
      .bind(4, s.updated_at)
      .exec();
}

void rename_render_session(AccountRows& rows, std::string_view id, std::string_view title, std::string_view now) {
  int changed =
      rows.prepare("UPDATE render_sessions SET title = ?2, updated_at = ?3 WHERE account = :account AND id = ?1")
          .bind(1, id)
          .bind(2, title)
          .bind(3, now)
          .exec();
  // A missing id and another account's session both end here. Saving an unchanged title does not,
  // since SQLite counts matched rows.
  if (changed == 0) throw Error(kSessionNotFound);
}

std::vector<std::string> delete_render_session_rows(AccountRows& rows, std::string_view id) {
  // One transaction: when a delete fails the session keeps its rows, so the
  // files those rows name are never orphaned and the session stays listed.
  Transaction tx(rows, false);
  std::vector<std::string> ids;
  {
    // The ids are read before the deletes, which take away the rows that tie them to the session.
    auto st = rows.prepare("SELECT id FROM render_history WHERE account = :account AND session_id = ?1");
    st.bind(1, id);
    while (st.step()) ids.push_back(st.text(0));
  }
  rows.prepare("DELETE FROM render_history WHERE account = :account AND session_id = ?1").bind(1, id).exec();
  rows.prepare("DELETE FROM render_sessions WHERE account = :account AND id = ?1").bind(1, id).exec();
  tx.commit();
  // Returned only after the commit, so no caller removes files for rows that a rollback keeps.
  return ids;
}

std::optional<std::string> find_render_item_session(AccountRows& rows, std::string_view item_id) {
  auto st = rows.prepare(
      "SELECT COALESCE(session_id, 'legacy') FROM render_history WHERE account = :account AND id = ?1");
  st.bind(1, item_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace vq::rendering
