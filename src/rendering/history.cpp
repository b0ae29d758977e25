/*
 * Keeps the tree of render history nodes in SQL, where each row names at most one parent through
 * parent_id. Statements filter on the account, so another account's id behaves like a missing one.
 * Renaming and linking look up the node's session first and throw when there is none, while
 * deletion reports a missing node by returning false. Renaming and deletion write two statements
 * in one transaction; linking ends in a single update and relies on the caller's lock.
 */
#include "rendering/history.hpp"

#include <unordered_set>

#include "rendering/sessions.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::rendering {

std::string clean_render_prompt(std::string_view raw) {
  // Trimming comes before the cut, so leading blanks don't use up the 4000 scalars.
  auto trimmed = text::trim(raw);
  if (trimmed.empty()) throw Error(kBlankPrompt);
  return std::string(text::cut_scalars(trimmed, kMaxPromptChars));
}

std::vector<RenderHistoryItem> list_render_history(AccountRows& rows, std::string_view session_id,
                                                   std::uint32_t limit) {
  // Rows with a null session_id are listed under the session id 'legacy'.
  auto st = rows.prepare(std::string("SELECT ") + kHistoryColumns +
                         " FROM render_history WHERE account = :account AND COALESCE(session_id, 'legacy') = ?1 "
                         "ORDER BY created_at DESC LIMIT ?2");
  st.bind(1, session_id).bind(2, static_cast<std::int64_t>(limit));
  std::vector<RenderHistoryItem> out;
  while (st.step()) out.push_back(read_render_history_row(st));
  return out;
}

void rename_render_item(AccountRows& rows, std::string_view id, std::string_view prompt, std::string_view now) {
  Transaction tx(rows, false);
  auto session = find_render_item_session(rows, id);
  if (!session) throw Error(kHistoryNotFound);
  rows.prepare("UPDATE render_history SET prompt = ?2 WHERE account = :account AND id = ?1")
      .bind(1, id)
      .bind(2, prompt)
      .exec();
  rows.prepare("UPDATE render_sessions SET updated_at = ?2 WHERE account = :account AND id = ?1")
      .bind(1, *session)
      .bind(2, now)
      .exec();
  tx.commit();
}

bool delete_render_item_rows(AccountRows& rows, std::string_view id) {
  // One transaction: a failed delete must not leave the children detached
  // from a node that still exists.
  Transaction tx(rows, false);
  // Leaves before any write, so the uncommitted transaction has nothing to undo.
  if (!owns_render_item(rows, id)) return false;
  // Only direct children become roots; deeper descendants keep their own parent links.
  rows.prepare("UPDATE render_history SET parent_id = NULL WHERE account = :account AND parent_id = ?1")
      .bind(1, id)
      .exec();
  rows.prepare("DELETE FROM render_history WHERE account = :account AND id = ?1").bind(1, id).exec();
  tx.commit();
  return true;
}

// An id that matches no row changes nothing, and no lookup comes first to report it.
void update_render_position(AccountRows& rows, std::string_view id, double x, double y) {
  rows.prepare("UPDATE render_history SET pos_x = ?2, pos_y = ?3 WHERE account = :account AND id = ?1")
      .bind(1, id)
      .bind(2, x)
      .bind(3, y)
      .exec();
}

void link_render_parent(AccountRows& rows, std::string_view id, const std::optional<std::string>& parent_id) {
  // Reads first, writes once at the end; the caller's hold of the lock keeps
  // other commands' writes out from between them.
  auto session = find_render_item_session(rows, id);
  if (!session) throw Error(kNodeNotFound);
  if (parent_id) {
    if (*parent_id == id) throw Error(kSelfParent);
    auto parent_session = find_render_item_session(rows, *parent_id);
    if (!parent_session) throw Error(kParentNotFound);
    if (*parent_session != *session) throw Error(kOtherSession);
    // The walk stays among the account's nodes: its edges name no other.
    auto up = rows.prepare("SELECT parent_id FROM render_history WHERE account = :account AND id = ?1");
    std::unordered_set<std::string> visited;
    std::string current = *parent_id;
    // Climbs from the proposed parent towards its root. If B's parent is A, linking A under B
    // starts at B, steps to A, finds the id itself and throws.
    for (;;) {
      if (current == id) throw Error(kNewCycle);
      // A loop already stored above the parent that doesn't contain id would otherwise keep the
      // walk going forever.
      if (!visited.insert(current).second) throw Error(kStoredCycle);
      up.reset();
      up.bind(1, current);
      if (!up.step()) break;  // a parent that names no row ends the walk
      auto next = up.opt_text(0);
      if (!next) break;
      current = std::move(*next);
    }
  }
  // A nullopt parent skips all the checks above and stores NULL, making the node a root.
  rows.prepare("UPDATE render_history SET parent_id = ?2 WHERE account = :account AND id = ?1")
      .bind(1, id)
      .bind(2, parent_id)
      .exec();
}

bool owns_render_item(AccountRows& rows, std::string_view id) {
  auto st = rows.prepare("SELECT 1 FROM render_history WHERE account = :account AND id = ?1");
  st.bind(1, id);
  return st.step();
}

}  // namespace vq::rendering
