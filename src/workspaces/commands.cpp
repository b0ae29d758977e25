/*
 * Registers the commands that create, list, rename and delete local workspaces, and that list,
 * move, delete and read their nodes. Handlers check their arguments first, then work on the
 * database, and touch files only after the database call has ended. Both deletes share one routine
 * that commits the row removal before it removes files, so a failed transaction leaves the files
 * in place. Reads fetch a path from the node's row, then load that file under a size limit on a
 * blocking thread.
 */
#include "workspaces/commands.hpp"

#include <cmath>
#include <system_error>

#include "app/db.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/saved_file.hpp"
#include "workspaces/migrate.hpp"
#include "workspaces/store.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace vq::workspaces {

namespace {

constexpr const char* kBadCoordinate = "좌표 값이 올바르지 않습니다";
constexpr const char* kNoSidecar = "이 노드에는 원본 CAD 파일이 없습니다";
constexpr const char* kBundleReadFailed = "번들 읽기 실패: ";
constexpr const char* kSidecarReadFailed = "사이드카 읽기 실패: ";

// The error_code overload does not throw for a missing or locked file, so one bad file does not
// stop the removal of the others.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Stored paths are trusted only inside the workspace's own folder, so a row
// that names some other file can never make a delete remove it.
bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  std::error_code ec;
  // weakly_canonical resolves links and ".." and accepts a path whose last parts no longer exist.
  // For folder /w/a, the file /w/a/../b/f resolves to /w/b/f, whose parent is /w/b, so it is
  // refused; so is a link in /w/a that points elsewhere.
  auto f = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  auto d = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  // Only the direct parent counts, so a file in a subfolder is refused as well.
  return f.parent_path() == d;
}

// A node's file (a plug-in wrote it), no larger than `max_bytes`: one past
// it fails with `too_large` without being read past the bound.
std::string read_or_fail(const std::string& path, const char* prefix, std::uint64_t max_bytes,
                         const char* too_large) {
  auto read = fs::read_file_bounded(path, max_bytes);
  // Tested before the missing bytes, so an oversized file gets its own text without the prefix or
  // a system error.
  if (read.too_large) throw Error(too_large);
  if (!read.bytes) throw Error(prefix + read.error);
  return std::move(*read.bytes);
}

// Rows go first, in one transaction, and their files after: the paths the
// select names (bundle, optional sidecar, workspace id) are removed once the
// rows are gone, and only when they lie directly inside their workspace's
// folder. `remove_folder` also removes that folder when it is left empty.
awaitable<void> delete_rows_then_files(StudioDb& db, const std::string& id, const char* select_paths,
                                       const std::vector<const char*>& deletes, bool remove_folder) {
  // The folder rule needs the data folder; without one nothing is touched,
  // so no row goes while its files stay behind unreachable.
  const std::filesystem::path root = local_workshare_root();
  // The workspace id is copied along with the path because the row is already gone when the folder
  // check needs it.
  struct Doomed {
    std::string file;
    std::string workspace_id;
  };
  auto delete_rows = [&](Connection& conn) {
    Transaction tx(conn);
    std::vector<Doomed> doomed;
    auto st = conn.prepare(select_paths);
    st.bind(1, id);
    while (st.step()) {
      // The selects must return bundle, sidecar and workspace id in this order. A node with a
      // sidecar adds two entries, one without adds a single entry.
      auto ws = st.text(2);
      doomed.push_back({st.text(0), ws});
      if (auto s = st.opt_text(1)) doomed.push_back({*s, ws});
    }
    // Statements run in list order, and each gets the same id as ?1, so they must all be written
    // for that one parameter.
    for (auto* sql : deletes) conn.prepare(sql).bind(1, id).exec();
    tx.commit();
    return doomed;
  };
  // A throw in the transaction ends the coroutine here, before a file is removed.
  auto doomed = co_await db.run(delete_rows);
  auto remove_files = [&] {
    for (auto& d : doomed)
      if (inside(d.file, root / d.workspace_id)) remove_quietly(d.file);
    std::error_code ec;
    // filesystem::remove deletes a directory only when it is empty; a folder that still holds
    // something stays, and the error lands in `ec`. `id` must be a workspace id when
    // `remove_folder` is true, as it names the folder.
    if (remove_folder) std::filesystem::remove(root / id, ec);
  };
  co_await run_blocking(remove_files);
}

}  // namespace

void register_workspace_commands(CommandTable& t) {
  t.async("local_workspace_create", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto name = check_workspace_name(c.text("name"));
    LocalWorkspace ws{crypto::uuid_v4(), name, time::now_utc_text(), {}};
    // One clock reading serves both columns, so a new workspace starts with equal times.
    ws.updated_at = ws.created_at;
    co_await db->run([&](Connection& conn) {
      conn.prepare("INSERT INTO local_workspaces (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)")
          .bind(1, ws.id)
          .bind(2, ws.name)
          .bind(3, ws.created_at)
          .bind(4, ws.updated_at)
          .exec();
    });
    co_return ws.to_json();
  });

  t.async("local_workspaces_list", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto list = co_await db->run([](Connection& conn) { return load_local_workspaces(conn); });
    json::array out;
    for (auto& w : list) out.push_back(w.to_json());
    co_return out;
  });

  t.async("local_workspace_rename", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    auto raw_name = c.text("name");
    validate_local_id(id);
    auto name = check_workspace_name(raw_name);
    auto now = time::now_utc_text();
    co_await db->run([&](Connection& conn) {
      // An id that matches no row changes nothing, and the command still answers null.
      conn.prepare("UPDATE local_workspaces SET name = ?2, updated_at = ?3 WHERE id = ?1")
          .bind(1, id)
          .bind(2, name)
          .bind(3, now)
          .exec();
    });
    co_return nullptr;
  });

  t.async("local_workspace_delete", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    validate_local_id(id);
    // Nodes go before their workspace, inside the same transaction. The list is static, so the
    // reference handed to the coroutine stays valid while it is suspended.
    static const std::vector<const char*> deletes = {"DELETE FROM local_workspace_nodes WHERE workspace_id = ?1",
                                                     "DELETE FROM local_workspaces WHERE id = ?1"};
    co_await delete_rows_then_files(
        *db, id, "SELECT bundle_path, sidecar_path, workspace_id FROM local_workspace_nodes WHERE workspace_id = ?1",
        deletes, true);
    co_return nullptr;
  });

  t.async("local_workspace_nodes", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto ws = c.text("workspaceId");
    validate_local_id(ws);
    auto nodes = co_await db->run([&](Connection& conn) { return load_local_workspace_nodes(conn, ws); });
    json::array out;
    for (auto& n : nodes) out.push_back(n.to_json());
    co_return out;
  });

  t.async("local_node_update_position", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    double x = c.number("x");
    double y = c.number("y");
    validate_local_id(id);
    // NaN and infinity are valid doubles, so they need this test to be kept out of the stored
    // position.
    if (!std::isfinite(x) || !std::isfinite(y)) throw Error(kBadCoordinate);
    co_await db->run([&](Connection& conn) {
      // Moving a node does not change its workspace's updated_at.
      conn.prepare("UPDATE local_workspace_nodes SET pos_x = ?2, pos_y = ?3 WHERE id = ?1")
          .bind(1, id)
          .bind(2, x)
          .bind(3, y)
          .exec();
    });
    co_return nullptr;
  });

  t.async("local_node_delete", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    validate_local_id(id);
    static const std::vector<const char*> deletes = {"DELETE FROM local_workspace_nodes WHERE id = ?1"};
    // The same routine as for a workspace, with a select that finds at most the one node. The
    // false keeps the workspace's folder even when its last node goes, since the workspace itself
    // remains.
    co_await delete_rows_then_files(
        *db, id, "SELECT bundle_path, sidecar_path, workspace_id FROM local_workspace_nodes WHERE id = ?1", deletes,
        false);
    co_return nullptr;
  });

  t.async_text("local_node_bundle", Owner::machine, [](Call& c) -> awaitable<Bytes> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    validate_local_id(id);
    // Only the path leaves the database call; the file is read afterwards, so a large bundle is
    // not loaded inside it.
    auto path = co_await db->run([&](Connection& conn) {
      auto node = load_local_workspace_node(conn, id);
      if (!node) throw Error(kNodeNotFound);
      return node->bundle_path;
    });
    auto data = co_await run_blocking(
        [&path] { return read_or_fail(path, kBundleReadFailed, kMaxBundleBytes, kBundleTooLarge); });
    co_return std::make_shared<const std::string>(decode_bundle_text(std::move(data)));
  });

  t.async("local_node_sidecar_download", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto db = c.state<StudioDb>("db");
    auto id = c.text("id");
    auto file_name = c.text("fileName");
    validate_local_id(id);
    auto default_name = sanitize_file_name(file_name, "sidecar.dat");
    auto path = co_await db->run([&](Connection& conn) {
      auto node = load_local_workspace_node(conn, id);
      if (!node) throw Error(kNodeNotFound);
      // A node may have no native file; that gets its own message, distinct from an unknown node
      // and from a file that cannot be read.
      if (!node->sidecar_path) throw Error(kNoSidecar);
      return *node->sidecar_path;
    });
    auto bytes = co_await run_blocking(
        [&path] { return read_or_fail(path, kSidecarReadFailed, kMaxSidecarBytes, kSidecarTooLarge); });
    auto saved = co_await save_bytes_with_dialog(c.app(), default_name, std::move(bytes));
    // Null tells the caller that no file was saved, without making it an error.
    co_return saved ? saved->to_json() : json::value(nullptr);
  });

  // Migration is registered along with these commands, so the caller needs no extra call for it.
  register_local_workspace_migrate_command(t);
}

}  // namespace vq::workspaces
