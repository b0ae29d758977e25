#pragma once
// The render store: render sessions and the history graph of rendered and
// source images, rows in studio.db plus up to four files per node named
// after its id.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/account.hpp"
#include "app/db.hpp"
#include "app/leftovers.hpp"
#include "util/json.hpp"

namespace vq::rendering {

inline constexpr const char* kInvalidRenderId = "invalid render id";
inline constexpr const char* kAppDataNotSet = "APPDATA not set";
inline constexpr const char* kLegacySession = "legacy";
// Title of a session row created because a node named a session that had none.
inline constexpr const char* kImplicitSessionTitle = "Render Session";

// 1..64 bytes of [A-Za-z0-9_-]; never trims.
bool is_render_id(std::string_view id);
// Throws vq::Error("invalid render id") unless `is_render_id`.
void validate_render_id(std::string_view id);

// One node of the history graph.
struct RenderHistoryItem {
  std::string id;
  std::string session_id;
  std::string prompt;
  std::optional<std::string> style;
  std::string image_path;
  std::string created_at;
  std::int64_t credits_used = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> origin;
  std::optional<double> pos_x;
  std::optional<double> pos_y;

  // All eleven keys, always; a non-finite position is null.
  json::value to_json() const;
};

// The columns read_render_history_row expects, in its order.
inline constexpr const char* kHistoryColumns =
    "id, COALESCE(session_id, 'legacy'), prompt, style, image_path, created_at, credits_used, parent_id, origin, "
    "pos_x, pos_y";
// Fails with the database layer's column-type text when a value does not fit
// its column's kind.
RenderHistoryItem read_render_history_row(const Stmt& row);

// The studio data folder, or vq::Error("APPDATA not set"); creates nothing.
std::filesystem::path studio_dir_or_fail();
// <studio data>/rendering-images; creates nothing.
std::filesystem::path resolve_rendering_images_dir();
// (<studio data>/rendering-images, <studio data>/render-thumbs); creates nothing.
std::pair<std::filesystem::path, std::filesystem::path> resolve_render_item_dirs();

// For each id in order: <id>.png, <id>.source.png, <id>.view.json in the
// images folder, then <id>.jpg in the thumbs folder. Absent files are
// skipped; the first other failure throws the system's text and leaves every
// file not yet reached. Blocking; call without the database lock.
void remove_render_item_files(const std::vector<std::string>& ids, const std::filesystem::path& images_dir,
                              const std::filesystem::path& thumbs_dir);

// What a killed process leaves in rendering's folders: in the images and
// thumbs folders the files of an item whose row never came (the files go
// first, the row last; an item with its row is in use), and the atomic
// writer's temporary files there and in critic-captures and the picture cache.
// The in-use check takes the database lock.
LeftoverRules render_leftover_rules(std::shared_ptr<StudioDb> db);

// Stores a new node of the account in one transaction: the account's
// session row when missing ("Render Session"), the node, and the session's
// updated_at. A duplicate id fails with the constraint text and leaves both
// tables as they were. Blocking; takes the database lock itself.
void insert_render_history_row(StudioDb& db, const AccountHandle& account, const RenderHistoryItem& item);

}  // namespace vq::rendering
