#pragma once
// A project's version graph as the back end serves it, read for one purpose:
// which version stands for the project in the recent-projects list (the
// newest one with mesh content), under which thumbnail key its picture is
// stored, and writing that key and picture into the project's cache row.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/account.hpp"
#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::workshare {

enum class NodeKind { received, merge };

struct WorkshareGraphNode {
  std::string id;
  std::string created_at;
  std::vector<std::string> parents;
  std::vector<std::string> mesh_bundle_ids;
  NodeKind kind = NodeKind::received;
};

inline constexpr std::string_view kAppDataNotSet = "APPDATA not set";

std::uint32_t fnv1a_32(std::string_view bytes);
std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t basis = 0xcbf29ce484222325ULL);

std::vector<std::string> dedupe_keep_first(std::vector<std::string> items);
// The ids of the artifacts of kind "mesh_bundle" with a text id, in order.
std::vector<std::string> mesh_bundle_artifact_ids(const json::value& artifacts);
// One node per version with a text id, all models in one list, in order.
std::vector<WorkshareGraphNode> collect_graph_nodes(const json::value& document);
// Newest first: greater createdAt, then greater id (byte order); stable.
void sort_graph_nodes(std::vector<WorkshareGraphNode>& nodes);

// Version id to node; when two share an id, the later one in the list wins.
class GraphLookup {
 public:
  explicit GraphLookup(const std::vector<WorkshareGraphNode>& nodes);
  const WorkshareGraphNode* find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const WorkshareGraphNode*> by_id_;
};

// The content of a merge node: the mesh bundles of its received ancestors,
// parents in order, depth first, each merge node entered once (the visited
// set is shared along the walk), duplicates dropped. An explicit stack, so a
// long chain of merges cannot exhaust the thread's stack.
std::vector<std::string> resolve_merge_parents(const WorkshareGraphNode& node, const GraphLookup& lookup);
// Received node: its mesh bundles; merge node: resolve_merge_parents.
std::vector<std::string> node_content(const WorkshareGraphNode& node, const GraphLookup& lookup);

// {first 44 characters of id}-rv3-{FNV-1a 32 of the content joined by "+"}.
std::string thumbnail_version_key(std::string_view node_id, const std::vector<std::string>& content);
// The file stem of a thumbnail key: two 64-bit FNV-1a hashes in hex.
std::string derive_thumb_key(std::string_view key);
// What may go into preview_thumbnail_url: trimmed https:// or asset:// up to
// 2,048 bytes, data:image/ up to 524,288 bytes; else nothing.
std::optional<std::string> normalize_preview_url(std::string_view url);
// <studio data>/workshare-thumbs; throws kAppDataNotSet when unknown.
std::filesystem::path workshare_thumbs_dir();
// The file of a key's thumbnail as `account` stored it,
// "<account>-<derived key>.txt": each account finds only its own.
std::filesystem::path thumb_file(const std::filesystem::path& dir, const AccountHandle& account, std::string_view key);
// A stored thumbnail: the file's text when it is valid UTF-8 and begins with
// "data:image/"; nothing otherwise (missing, unreadable, anything else).
std::optional<std::string> read_stored_thumbnail(const std::filesystem::path& file);

// The preview version of the document, with its thumbnail key.
struct GraphPreview {
  std::string version_id;
  std::string key;
};
std::optional<GraphPreview> choose_graph_preview(const json::value& document);

// Writes the preview key and the (normalised) picture into the owner's row
// of the project while the owner is still the session signed in (asked
// while the write holds the database: a late document writes nothing); no
// row is no error. Runs on a blocking thread; throws the database's text.
void sync_recent_project_preview(StudioDb& db, const AccountHandle& owner, std::string_view project_id,
                                 const std::optional<std::string>& key, const std::optional<std::string>& url);

// The background job of workshare_graph: chooses the preview, reads the
// owner's stored picture of it and writes both into the owner's row of the
// project. Runs on a blocking thread; a failure is only logged.
void build_workshare_graph(const json::value& document, StudioDb& db, const AccountHandle& owner,
                           const std::string& project_id);

}  // namespace vq::workshare
