#include "rendering/commands.hpp"

#include <algorithm>
#include <cmath>

#include "app/db.hpp"
#include "rendering/history.hpp"
#include "rendering/sessions.hpp"
#include "rendering/store.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace vq::rendering {

namespace {

std::uint32_t held_limit(const std::optional<std::uint32_t>& given, std::uint32_t fallback, std::uint32_t max) {
  return given ? std::min(*given, max) : fallback;
}

// Deletes rows under the database lock, then the files of the deleted nodes
// once the lock is released, in one blocking task.
template <typename DeleteRows>
awaitable<void> delete_rows_then_files(StudioDb& db, DeleteRows& delete_rows) {
  auto dirs = resolve_render_item_dirs();  // before any row is touched
  auto job = [&] {
    std::vector<std::string> ids = db.with_lock(delete_rows);
    remove_render_item_files(ids, dirs.first, dirs.second);
  };
  co_await run_blocking(job);
}

void register_history_commands(CommandTable& t) {
  t.async("rendering_history", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto session = c.opt_text("sessionId").value_or(kLegacySession);
    auto given = c.opt_uint32("limit");
    validate_render_id(session);
    auto limit = held_limit(given, kDefaultHistoryLimit, kMaxHistoryLimit);
    auto items = co_await db->run([&](Connection& conn) { return list_render_history(conn, session, limit); });
    json::array out;
    for (const auto& item : items) out.push_back(item.to_json());
    co_return out;
  });

  t.async("rendering_rename", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    auto raw_prompt = c.text("prompt");
    validate_render_id(id);
    auto prompt = clean_render_prompt(raw_prompt);
    auto now = time::now_utc_text();
    co_await db->run([&](Connection& conn) { rename_render_item(conn, id, prompt, now); });
    co_return nullptr;
  });

  t.async("rendering_delete", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    validate_render_id(id);
    auto delete_rows = [&](Connection& conn) {
      delete_render_item_rows(conn, id);
      return std::vector<std::string>{id};
    };
    co_await delete_rows_then_files(*db, delete_rows);
    co_return nullptr;
  });

  t.async("rendering_update_position", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    double x = c.number("x");
    double y = c.number("y");
    validate_render_id(id);
    if (!std::isfinite(x) || !std::isfinite(y)) throw Error(kBadCoordinate);
    co_await db->run([&](Connection& conn) { update_render_position(conn, id, x, y); });
    co_return nullptr;
  });

  t.async("rendering_update_parent", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    auto parent_id = c.opt_text("parentId");
    validate_render_id(id);
    if (parent_id) validate_render_id(*parent_id);
    co_await db->run([&](Connection& conn) { link_render_parent(conn, id, parent_id); });
    co_return nullptr;
  });
}

void register_session_commands(CommandTable& t) {
  t.async("rendering_sessions", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto limit = held_limit(c.opt_uint32("limit"), kDefaultSessionLimit, kMaxSessionLimit);
    auto sessions = co_await db->run([&](Connection& conn) { return list_render_sessions(conn, limit); });
    json::array out;
    for (const auto& s : sessions) out.push_back(s.to_json());
    co_return out;
  });

  t.async("rendering_session_create", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    RenderSession s{crypto::uuid_v4(), default_render_session_title(c.opt_text("title")), time::now_utc_text(), {}};
    s.updated_at = s.created_at;
    co_await db->run([&](Connection& conn) { insert_render_session(conn, s); });
    co_return s.to_json();
  });

  t.async("rendering_session_rename", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    auto raw_title = c.text("title");
    validate_render_id(id);
    auto title = default_render_session_title(raw_title);
    auto now = time::now_utc_text();
    co_await db->run([&](Connection& conn) { rename_render_session(conn, id, title, now); });
    co_return nullptr;
  });

  t.async("rendering_session_delete", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    validate_render_id(id);
    auto delete_rows = [&](Connection& conn) { return delete_render_session_rows(conn, id); };
    co_await delete_rows_then_files(*db, delete_rows);
    co_return nullptr;
  });

  t.async("rendering_session_for_item", [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    validate_render_id(id);
    auto session = co_await db->run([&](Connection& conn) { return find_render_item_session(conn, id); });
    co_return session ? json::value(*session) : json::value(nullptr);
  });
}

}  // namespace

void register_rendering_commands(CommandTable& t) {
  register_history_commands(t);
  register_session_commands(t);
}

}  // namespace vq::rendering
