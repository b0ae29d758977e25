/*
 * Picks the version that represents a project and records its thumbnail in the recent-projects
 * row. build_workshare_graph drives it: the document becomes a flat list of nodes, the list is
 * sorted, a lookup is built over it, and the first node with mesh content gives the key. That key
 * names the stored picture file, and the key and picture then go into the database under its lock.
 * The lookup borrows from the node list, so the list must be in its final order before the lookup
 * is made and must outlive it.
 */
#include "workshare/graph.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::workshare {

namespace {

// Counted in characters, unlike the two preview limits below, which count bytes.
constexpr std::size_t kKeyIdChars = 44;
constexpr std::size_t kMaxLinkPreviewBytes = 2048;
constexpr std::size_t kMaxDataPreviewBytes = 524'288;
constexpr std::string_view kDataImage = "data:image/";

std::string text_or_empty(const json::object& o, std::string_view key) {
  auto s = json::get_string(o, key);
  return s ? std::string(*s) : std::string();
}

}  // namespace

// Each byte is mixed in before the multiplication, which wraps modulo 2^32. The loop reads
// unsigned char so that bytes of 0x80 and above are not sign-extended. Thumbnail keys contain this
// hash, so a different result would no longer match pictures stored under the old keys.
std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

// The basis is a parameter so that derive_thumb_key can draw two different hashes from the same
// text.
std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::vector<std::string> dedupe_keep_first(std::vector<std::string> items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(items.size());
  // The set takes its own copy before the string is moved into the result.
  for (auto& s : items)
    if (seen.insert(s).second) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> mesh_bundle_artifact_ids(const json::value& artifacts) {
  std::vector<std::string> out;
  auto* list = artifacts.if_array();
  if (!list) return out;
  for (const auto& a : *list) {
    auto* o = a.if_object();
    if (!o || json::get_string(*o, "kind") != std::optional<std::string_view>("mesh_bundle")) continue;
    if (auto id = json::get_string(*o, "id")) out.emplace_back(*id);
  }
  return out;
}

// Tolerates malformed documents: a model or version of the wrong shape is skipped, and the rest
// are still read.
std::vector<WorkshareGraphNode> collect_graph_nodes(const json::value& document) {
  std::vector<WorkshareGraphNode> nodes;
  auto* root = document.if_object();
  if (!root) return nodes;
  auto* models = json::find(*root, "models");
  if (!models || !models->is_array()) return nodes;
  for (const auto& model : models->get_array()) {
    auto* m = model.if_object();
    auto* versions = m ? json::find(*m, "versions") : nullptr;
    if (!versions || !versions->is_array()) continue;
    for (const auto& version : versions->get_array()) {
      auto* v = version.if_object();
      if (!v) continue;
      auto id = json::get_string(*v, "id");
      if (!id) continue;
      WorkshareGraphNode node;
      node.id = std::string(*id);
      node.created_at = text_or_empty(*v, "createdAt");
      // Stays null when the metadata is absent or no object; the node then counts as received and
      // has only parentVersionId as a parent.
      const json::object* meta = nullptr;
      if (auto* mv = json::find(*v, "metadata")) meta = mv->if_object();
      if (meta && json::get_string(*meta, "nodeKind") == std::optional<std::string_view>("merge"))
        node.kind = NodeKind::merge;
      // This parent goes ahead of those in parentNodeIds. The order matters, since it decides the
      // order of a merge's content and so its key: parentVersionId "a" with parentNodeIds ["b",
      // "a"] gives a, b.
      if (auto first = json::get_string(*v, "parentVersionId"); first && !first->empty())
        node.parents.emplace_back(*first);
      if (meta)
        if (auto* more = json::find(*meta, "parentNodeIds"); more && more->is_array())
          for (const auto& p : more->get_array())
            if (p.is_string() && !p.get_string().empty()) node.parents.emplace_back(json::view(p.get_string()));
      node.parents = dedupe_keep_first(std::move(node.parents));
      // Stands in for missing artifacts: a null value is no array, so the id list comes out empty.
      static const json::value kNone;
      auto* artifacts = json::find(*v, "artifacts");
      node.mesh_bundle_ids = dedupe_keep_first(mesh_bundle_artifact_ids(artifacts ? *artifacts : kNone));
      nodes.push_back(std::move(node));
    }
  }
  return nodes;
}

// createdAt is compared as text, which matches time order when the timestamps share one
// fixed-width format. A missing one was read as empty and sorts last.
void sort_graph_nodes(std::vector<WorkshareGraphNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const WorkshareGraphNode& a, const WorkshareGraphNode& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
}

// Both the keys and the pointers refer into `nodes`; sorting, growing or destroying that vector
// afterwards would invalidate them.
GraphLookup::GraphLookup(const std::vector<WorkshareGraphNode>& nodes) {
  for (const auto& n : nodes) by_id_[n.id] = &n;
}

const WorkshareGraphNode* GraphLookup::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<std::string> resolve_merge_parents(const WorkshareGraphNode& node, const GraphLookup& lookup) {
  // The frames of the depth-first walk: a merge node and its next parent.
  struct Frame {
    const WorkshareGraphNode* node;
    std::size_t next = 0;
  };
  // The starting node counts as visited, so a cycle leading back to it ends there.
  std::unordered_set<std::string_view> visited{node.id};
  std::vector<Frame> stack{{&node}};
  std::vector<std::string> out;
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.node->parents.size()) {
      stack.pop_back();
      continue;
    }
    // `next` moves on before any push, because growing the stack may relocate the frame `top`
    // refers to. A parent id with no node in the document is passed over.
    const auto* parent = lookup.find(top.node->parents[top.next++]);
    if (!parent) continue;
    // Received nodes are not marked visited, so one reached by two paths adds its bundles twice
    // until the final pass. With parents R1 (a, b) and a merge of R2 (b, c), the walk collects a,
    // b, b, c and returns a, b, c.
    if (parent->kind == NodeKind::received) {
      out.insert(out.end(), parent->mesh_bundle_ids.begin(), parent->mesh_bundle_ids.end());
    } else if (visited.insert(parent->id).second) {
      stack.push_back({parent});  // `top` is not used past this point
    }
  }
  // Dropping repeats once over the whole walk keeps the same first
  // occurrences as dropping them at every level.
  return dedupe_keep_first(std::move(out));
}

std::vector<std::string> node_content(const WorkshareGraphNode& node, const GraphLookup& lookup) {
  return node.kind == NodeKind::received ? node.mesh_bundle_ids : resolve_merge_parents(node, lookup);
}

// The hash covers the content in order: ["a", "b"] is hashed as "a+b", and ["b", "a"] gives
// another key. A version whose content changes therefore looks for a new picture.
std::string thumbnail_version_key(std::string_view node_id, const std::vector<std::string>& content) {
  std::string joined;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i) joined += '+';
    joined += content[i];
  }
  return fmt::format("{}-rv3-{:08x}", text::cut_scalars(node_id, kKeyIdChars), fnv1a_32(joined));
}

// Zero padding keeps each half at 16 digits, 32 in all, and hex digits are valid in a file name
// whatever the key contains.
std::string derive_thumb_key(std::string_view key) {
  return fmt::format("{:016x}{:016x}", fnv1a_64(key), fnv1a_64(key, 0x6c62272e07bb0142ULL));
}

// A value over its limit is refused, not shortened, since a cut link or image would no longer be
// the same one: a link of 2,048 bytes passes, one of 2,049 does not.
std::optional<std::string> normalize_preview_url(std::string_view url) {
  auto t = text::trim(url);
  if (t.size() < 8) return std::nullopt;
  if (t.starts_with("https://") || t.starts_with("asset://")) {
    if (t.size() <= kMaxLinkPreviewBytes) return std::string(t);
  } else if (t.starts_with(kDataImage)) {
    if (t.size() <= kMaxDataPreviewBytes) return std::string(t);
  }
  return std::nullopt;
}

std::filesystem::path workshare_thumbs_dir() {
  auto dir = fs::studio_data_dir();
  if (!dir) throw Error(std::string(kAppDataNotSet));
  return *dir / "workshare-thumbs";
}

std::filesystem::path thumb_file(const std::filesystem::path& dir, const AccountHandle& account, std::string_view key) {
  return dir / account.file_name(derive_thumb_key(key) + ".txt", '-');
}

// No size limit applies here; normalize_preview_url applies it when the picture is written to the
// row.
std::optional<std::string> read_stored_thumbnail(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text || !text::is_valid_utf8(*text) || !text->starts_with(kDataImage)) return std::nullopt;
  return text;
}

std::optional<GraphPreview> choose_graph_preview(const json::value& document) {
  auto nodes = collect_graph_nodes(document);
  sort_graph_nodes(nodes);
  // Must follow the sort, which moves nodes to other places in the vector.
  GraphLookup lookup(nodes);
  for (const auto& node : nodes) {
    auto content = node_content(node, lookup);
    // A newer version without content is passed over, so an older one may be chosen.
    if (!content.empty() && !node.id.empty()) return GraphPreview{node.id, thumbnail_version_key(node.id, content)};
  }
  return std::nullopt;
}

void sync_recent_project_preview(StudioDb& db, const AccountHandle& owner, std::string_view project_id,
                                 const std::optional<std::string>& key, const std::optional<std::string>& url) {
  // Normalised before the lock is taken, so the database is not held for it.
  std::optional<std::string> preview = url ? normalize_preview_url(*url) : std::nullopt;
  db.with_lock([&](Connection& conn) {
    if (!owner.known() || !owner.current()) return;
    AccountRows rows(conn, owner.key());
    rows.prepare(
            "UPDATE workshare_recent_projects SET preview_thumb_key = ?2, preview_thumbnail_url = ?3 "
            "WHERE account = :account AND id = ?1")
        .bind(1, project_id)
        .bind(2, key)
        .bind(3, preview)
        .exec();
  });
}

void build_workshare_graph(const json::value& document, StudioDb& db, const AccountHandle& owner,
                           const std::string& project_id) {
  if (!owner.known()) return;
  try {
    auto preview = choose_graph_preview(document);
    std::optional<std::string> key;
    std::optional<std::string> picture;
    if (preview) {
      key = preview->key;
      try {
        // Only Error is absorbed here. Another kind of exception reaches the outer handler, and
        // the row is then left unwritten.
        picture = read_stored_thumbnail(thumb_file(workshare_thumbs_dir(), owner, *key));
      } catch (const Error&) {
        // No studio data folder: no picture, the key is still written.
      }
    }
    // Runs even when no version qualified, with both values absent, so the row does not keep the
    // preview of an earlier document.
    sync_recent_project_preview(db, owner, project_id, key, picture);
  } catch (...) {
    log::f("[workshare] recent preview sync failed: {}", current_exception_text());
  }
}

}  // namespace vq::workshare
