#pragma once
// Local workspaces: records, id and name rules, folder and row readers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::workspaces {

struct LocalWorkspace {
  std::string id, name, created_at, updated_at;
  json::value to_json() const;
};

struct LocalWorkspaceNode {
  std::string id, workspace_id, title;
  std::optional<std::string> platform;
  std::string bundle_path;
  double pos_x = 40, pos_y = 40;
  std::string created_at;
  std::optional<std::string> sidecar_path, sidecar_platform;
  json::value to_json() const;
};

inline constexpr const char* kInvalidLocalId = "invalid local id";
inline constexpr const char* kBadWorkspaceName = "작업공간 이름은 1~160자여야 합니다";
inline constexpr const char* kNodeNotFound = "노드를 찾을 수 없습니다";

// Throws vq::Error("invalid local id") unless 1..64 of [A-Za-z0-9_-].
void validate_local_id(std::string_view id);
std::string check_workspace_name(std::string_view name);
// <studio data>/local-workshare/<workspace id>; builds the path only.
std::filesystem::path build_local_node_paths(std::string_view workspace_id);
// <studio data>/local-workshare, the parent of every workspace folder.
std::filesystem::path local_workshare_root();

// The ten node columns, in the order the row reader expects.
inline constexpr const char* kNodeColumns =
    "id, workspace_id, title, platform, bundle_path, pos_x, pos_y, created_at, sidecar_path, sidecar_platform";

LocalWorkspace read_four_text_columns(const Stmt& row);
LocalWorkspaceNode read_local_node_row(const Stmt& row);

// Callers hold the database lock (run inside StudioDb::run).
std::vector<LocalWorkspace> load_local_workspaces(Connection& c);
std::vector<LocalWorkspaceNode> load_local_workspace_nodes(Connection& c, std::string_view workspace_id);
std::optional<LocalWorkspaceNode> load_local_workspace_node(Connection& c, std::string_view node_id);

}  // namespace vq::workspaces
