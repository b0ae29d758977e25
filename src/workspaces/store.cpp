/*
 * Turns rows of the local workspace tables into records and records into JSON, checks ids and
 * names, and builds the folder path of a workspace. Each loader prepares a statement, steps
 * through it and hands the row to a reader that takes its columns by position, so a SELECT list
 * and its reader must change together. A failed check or a row with broken text is thrown as
 * Error, while a node id that matches no row gives an empty optional.
 */
#include "workspaces/store.hpp"

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::workspaces {

namespace {
json::value opt(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }
}  // namespace

json::value LocalWorkspace::to_json() const {
  return json::object{{"id", id}, {"name", name}, {"createdAt", created_at}, {"updatedAt", updated_at}};
}

json::value LocalWorkspaceNode::to_json() const {
  return json::object{{"id", id},
                      {"workspaceId", workspace_id},
                      {"title", title},
                      {"platform", opt(platform)},
                      {"bundlePath", bundle_path},
                      // A stored infinity (a store another hand wrote) has no JSON number.
                      {"posX", json::number_or_null(pos_x)},
                      {"posY", json::number_or_null(pos_y)},
                      {"createdAt", created_at},
                      {"sidecarPath", opt(sidecar_path)},
                      {"sidecarPlatform", opt(sidecar_platform)}};
}

void validate_local_id(std::string_view id) {
  if (id.empty() || id.size() > 64) throw Error(kInvalidLocalId);
  if (!ascii::is_id_text(id)) throw Error(kInvalidLocalId);
}

// The limit applies to the trimmed name, so outer blanks do not use up any of the 160, and a name
// of blanks counts 0 and is refused. The trimmed text is what comes back.
std::string check_workspace_name(std::string_view name) {
  auto trimmed = text::trim(name);
  auto n = text::scalar_count(trimmed);
  if (n < 1 || n > 160) throw Error(kBadWorkspaceName);
  return std::string(trimmed);
}

std::filesystem::path local_workshare_root() {
  auto dir = fs::studio_data_dir();
  if (!dir) throw Error("APPDATA not set");
  return *dir / "local-workshare";
}

std::filesystem::path build_local_node_paths(std::string_view workspace_id) {
  return local_workshare_root() / std::string(workspace_id);
}

// The braces fill the members in declaration order, so the SELECT must stay id, name, created_at,
// updated_at. All four are strings, so a swapped pair would still compile.
LocalWorkspace read_four_text_columns(const Stmt& row) {
  return {row.text(0), row.text(1), row.text(2), row.text(3)};
}

LocalWorkspaceNode read_local_node_row(const Stmt& row) {
  LocalWorkspaceNode n;
  n.id = row.text(0);
  n.workspace_id = row.text(1);
  n.title = row.text(2);
  n.platform = row.opt_text(3);
  n.bundle_path = row.text(4);
  n.pos_x = row.real(5);
  n.pos_y = row.real(6);
  n.created_at = row.text(7);
  n.sidecar_path = row.opt_text(8);
  n.sidecar_platform = row.opt_text(9);
  // One bad row throws out of load_local_workspace_nodes, so the whole list fails rather than
  // coming back with a node missing.
  for (auto* s : {&n.id, &n.workspace_id, &n.title, &n.bundle_path, &n.created_at})
    if (!text::is_valid_utf8(*s)) throw Error("invalid UTF-8 in a local workspace row");
  return n;
}

std::vector<LocalWorkspace> load_local_workspaces(Connection& c) {
  auto st = c.prepare("SELECT id, name, created_at, updated_at FROM local_workspaces ORDER BY updated_at DESC");
  std::vector<LocalWorkspace> out;
  while (st.step()) out.push_back(read_four_text_columns(st));
  return out;
}

std::vector<LocalWorkspaceNode> load_local_workspace_nodes(Connection& c, std::string_view workspace_id) {
  auto st = c.prepare(std::string("SELECT ") + kNodeColumns +
                      " FROM local_workspace_nodes WHERE workspace_id = ?1 ORDER BY created_at ASC");
  st.bind(1, workspace_id);
  std::vector<LocalWorkspaceNode> out;
  while (st.step()) out.push_back(read_local_node_row(st));
  return out;
}

std::optional<LocalWorkspaceNode> load_local_workspace_node(Connection& c, std::string_view node_id) {
  auto st = c.prepare(std::string("SELECT ") + kNodeColumns + " FROM local_workspace_nodes WHERE id = ?1");
  st.bind(1, node_id);
  if (!st.step()) return std::nullopt;
  return read_local_node_row(st);
}

}  // namespace vq::workspaces
