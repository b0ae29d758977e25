/*
 * Moves nodes between local workspaces and a CAD program through its plug-in. Receiving has the
 * plug-in export the selection into files named after a new node id, stores the bundle, and
 * inserts the row last, so a failed export leaves no node. Sending loads the row, prefers the
 * native sidecar when it suits the target, and otherwise falls back to the mesh bundle between
 * different platforms. Both commands turn failed results and unsuccessful replies into thrown
 * errors, and do their file and database work off the handler through awaited calls.
 */
#include "workspaces/cad_transfer.hpp"

#include <sys/stat.h>

#include "app/db.hpp"
#include "cad/bridge.hpp"
#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "transfer/bundle.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/native_transfer.hpp"
#include "workspaces/store.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::workspaces {

namespace {

constexpr const char* kExportFailed = "내보내기에 실패했습니다 — CAD에서 객체를 선택했는지 확인하세요";
constexpr const char* kImportFailed = "CAD로 가져오기에 실패했습니다";
constexpr const char* kNoSidecar = "이 노드에는 네이티브 사이드카가 없습니다 — CAD에서 다시 내보내 주세요";
constexpr const char* kNoBundle = "번들 파일이 없습니다 — 디스크에서 삭제된 것 같습니다";
constexpr const char* kNoWorkspace = "작업공간을 찾을 수 없습니다";

// Returns the text unchanged once it parses, since the callers need the string itself for file
// names, tool calls and rows.
std::string checked_platform(const std::string& platform) {
  if (!cad::parse_cad_platform(platform)) throw Error("unknown platform: " + platform);
  return platform;
}

// Turns the validator's error into a throw; the value returned is the validator's result, not the
// raw argument.
std::optional<std::string> checked_client(const std::optional<std::string>& client) {
  auto r = cad::validate_optional_cad_identifier(client, cad::kInvalidClientId);
  if (!r) throw Error(r.error().text);
  return *r;
}

// A CAD call reports failure in its result; throwing here gives the handlers one error path for
// that and for bad replies.
json::value unwrap(cad::CadResult<json::value> r) {
  if (!r) throw Error(r.error().text);
  return std::move(*r);
}

// A plug-in reply counts only with `success` the boolean true.
void require_success(const json::value& reply, const char* fallback) {
  // The reply's own error text wins over the fallback: {"success": false, "error": "x"} throws
  // "x", while a reply that is no object, or has no error string, throws `fallback`.
  if (auto* o = reply.if_object()) {
    if (auto ok = json::get_bool(*o, "success"); ok && *ok) return;
    if (auto err = json::get_string(*o, "error")) throw Error(std::string(*err));
  }
  throw Error(fallback);
}

// stat follows symbolic links, so a link whose target is gone counts as missing. Any other stat
// failure, such as a parent folder that may not be searched, also gives false.
bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void register_workspace_cad_commands(CommandTable& t) {
  t.async("local_workspace_receive", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto bridge = c.state<cad::CadBridge>("cad");
    auto db = c.state<StudioDb>("db");
    auto platform = checked_platform(c.text("platform"));
    auto workspace_id = c.text("workspaceId");
    auto title_arg = c.opt_text("title");
    auto x = c.opt_number("x");
    auto y = c.opt_number("y");
    auto client = checked_client(c.opt_text("clientId"));
    // The id becomes a folder name below, so it is checked before any path is built from it.
    validate_local_id(workspace_id);

    // Trimming comes before the cut, so leading blanks do not use up the 120. A title of blanks
    // only ends up empty and gets the platform's default title.
    std::string title(text::cut_scalars(text::trim(title_arg.value_or("")), 120));
    if (title.empty()) title = platform + " 내보내기";
    auto folder = build_local_node_paths(workspace_id);
    // Both files carry this new id, so receiving the same selection twice gives two nodes with
    // separate files.
    auto node_id = crypto::uuid_v4();
    auto bundle_path = text::lossy_utf8((folder / (node_id + ".bundle.json")).string());
    auto native_path =
        text::lossy_utf8((folder / (node_id + "." + std::string(native_sidecar_file_name(platform)))).string());

    // Nothing is written for a workspace that does not exist.
    bool known = co_await db->run([&](Connection& conn) {
      auto st = conn.prepare("SELECT 1 FROM local_workspaces WHERE id = ?1");
      st.bind(1, workspace_id);
      return st.step();
    });
    if (!known) throw Error(kNoWorkspace);
    co_await run_blocking([&folder] {
      // The parent goes first because the workspace's folder lies inside it.
      fs::ensure_app_folder(folder.parent_path());
      fs::ensure_app_folder(folder);
    });

    json::object params{{"units", "mm"},
                        {"maxTriangles", 0},
                        {"bundleFilePath", bundle_path},
                        {"includeNativeSidecar", true},
                        {"nativeSidecarFilePath", native_path}};
    auto reply = unwrap(co_await cad::execute_cad_tool(bridge, platform, client, std::string("export-selected-mesh"),
                                                       std::move(params), 300));
    require_success(reply, kExportFailed);

    co_await run_blocking([&reply, &bundle_path] {
      auto bytes = read_cad_export_bundle(reply, bundle_path);
      // The content taken from the reply or the bundle path is written whole to the path the row
      // will name, readable and writable by the owner only.
      fs::atomic_write(bundle_path, bytes, 0600);
    });
    // Success does not prove that a native file was written, so the row names one only if it is on
    // disk now.
    bool has_native = co_await run_blocking([&native_path] { return exists_following_links(native_path); });

    LocalWorkspaceNode node;
    node.id = node_id;
    node.workspace_id = workspace_id;
    node.title = title;
    node.platform = platform;
    node.bundle_path = bundle_path;
    // Each coordinate falls back by itself: x = 10 without y places the node at (10, 40).
    node.pos_x = x.value_or(40.0);
    node.pos_y = y.value_or(40.0);
    node.created_at = time::now_utc_text();
    if (has_native) {
      node.sidecar_path = native_path;
      node.sidecar_platform = platform;
    }
    // The node and its workspace's time change together or not at all.
    co_await db->run([&](Connection& conn) {
      Transaction tx(conn);
      conn.prepare("INSERT INTO local_workspace_nodes (id, workspace_id, title, platform, bundle_path, pos_x, pos_y, "
                   "created_at, sidecar_path, sidecar_platform) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
          .bind(1, node.id)
          .bind(2, node.workspace_id)
          .bind(3, node.title)
          .bind(4, node.platform)
          .bind(5, node.bundle_path)
          .bind(6, node.pos_x)
          .bind(7, node.pos_y)
          .bind(8, node.created_at)
          .bind(9, node.sidecar_path)
          .bind(10, node.sidecar_platform)
          .exec();
      // Reuses the node's creation time, so both rows carry the same instant.
      conn.prepare("UPDATE local_workspaces SET updated_at = ?2 WHERE id = ?1")
          .bind(1, node.workspace_id)
          .bind(2, node.created_at)
          .exec();
      tx.commit();
    });
    co_return node.to_json();
  });

  t.async("local_workspace_send", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto bridge = c.state<cad::CadBridge>("cad");
    auto db = c.state<StudioDb>("db");
    auto target = checked_platform(c.text("platform"));
    auto node_id = c.text("nodeId");
    auto client = checked_client(c.opt_text("clientId"));
    validate_local_id(node_id);

    auto node = co_await db->run([&](Connection& conn) { return load_local_workspace_node(conn, node_id); });
    if (!node) throw Error(kNodeNotFound);
    std::string source = node->platform.value_or("");

    std::optional<std::string> native_path;
    // The native file is used only if a sidecar platform exists for this source and target, the
    // row records that same platform, and the file is still on disk. Failing one of these leaves
    // `native_path` empty.
    if (auto sidecar_platform = select_sidecar_platform(source, target);
        sidecar_platform && node->sidecar_platform == *sidecar_platform && node->sidecar_path) {
      auto& path = *node->sidecar_path;
      if (co_await run_blocking([&path] { return exists_following_links(path); })) native_path = path;
    }
    if (!native_path) {
      // Within one platform the mesh bundle does not stand in for a missing native file; the user
      // is told to export again. Between platforms the bundle is the fallback, and it must exist
      // before CAD is called.
      if (source == target) throw Error(kNoSidecar);
      auto& path = node->bundle_path;
      if (!co_await run_blocking([&path] { return exists_following_links(path); })) throw Error(kNoBundle);
    }

    json::value reply;
    if (native_path) {
      // The capabilities are asked for and checked before the import, so a refusal here comes
      // before CAD has been told to load the file.
      if (source == target && is_dwg_family(target)) {
        json::value no_params = json::object();
        auto probe = unwrap(
            co_await cad::execute_cad_tool(bridge, target, client, std::string("get-capabilities"), no_params, 60));
        require_native_transfer_integrity(source, target, probe);
      }
      json::value params = json::object{{"nativeSidecarFilePath", *native_path}};
      reply = unwrap(
          co_await cad::execute_cad_tool(bridge, target, client, std::string("import-native-sidecar"), params, 300));
      require_success(reply, kImportFailed);
      // This judges the import's own reply, so it can only run afterwards; a throw here reports
      // the problem but does not undo what CAD has already loaded.
      verify_native_import_count(source, target, reply);
    } else {
      json::value params = json::object{{"bundleFilePath", node->bundle_path}};
      reply = unwrap(
          co_await cad::execute_cad_tool(bridge, target, client, std::string("import-mesh-bundle"), params, 300));
      require_success(reply, kImportFailed);
    }
    co_return reply;
  });
}

}  // namespace vq::workspaces
