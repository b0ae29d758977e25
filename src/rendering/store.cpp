/*
 * Stores history nodes as rows and manages the files named after them. The node id ties the two
 * together: removal builds file names from an id, and the leftover rules take the id back out of a
 * file name and ask render_history whether its row exists. Inserting a node also creates or
 * touches its session row, all in one transaction.
 */
#include "rendering/store.hpp"

#include <cerrno>
#include <set>
#include <system_error>

#include "rendering/critic_captures.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/staged_file.hpp"

namespace vq::rendering {

namespace {

json::value opt_text_json(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// JSON has no NaN or infinity, so a non-finite position goes out as null, just like an absent one.
json::value position_json(const std::optional<double>& v) {
  return v ? json::number_or_null(*v) : json::value(nullptr);
}

}  // namespace

std::filesystem::path studio_dir_or_fail() {
  auto dir = fs::studio_data_dir();
  if (!dir) throw Error(kAppDataNotSet);
  return *dir;
}

// The length is in bytes. The allowed characters include neither a dot nor a slash, so an id
// joined to a suffix stays a plain file name and its first dot starts the suffix.
bool is_render_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return ascii::is_id_text(id);
}

void validate_render_id(std::string_view id) {
  if (!is_render_id(id)) throw Error(kInvalidRenderId);
}

json::value RenderHistoryItem::to_json() const {
  json::object o;
  o["id"] = id;
  o["sessionId"] = session_id;
  o["prompt"] = prompt;
  o["style"] = opt_text_json(style);
  o["imagePath"] = image_path;
  o["createdAt"] = created_at;
  o["creditsUsed"] = credits_used;
  o["parentId"] = opt_text_json(parent_id);
  o["origin"] = opt_text_json(origin);
  o["posX"] = position_json(pos_x);
  o["posY"] = position_json(pos_y);
  return o;
}

// Columns are read by position, so this order must change together with kHistoryColumns. Column 1
// is coalesced there, which is why session_id can be read as a plain text.
RenderHistoryItem read_render_history_row(const Stmt& row) {
  RenderHistoryItem item;
  item.id = row.text(0);
  item.session_id = row.text(1);
  item.prompt = row.text(2);
  item.style = row.opt_text(3);
  item.image_path = row.text(4);
  item.created_at = row.text(5);
  item.credits_used = row.int64(6);
  item.parent_id = row.opt_text(7);
  item.origin = row.opt_text(8);
  item.pos_x = row.opt_real(9);
  item.pos_y = row.opt_real(10);
  return item;
}

std::filesystem::path resolve_rendering_images_dir() { return studio_dir_or_fail() / "rendering-images"; }

std::pair<std::filesystem::path, std::filesystem::path> resolve_render_item_dirs() {
  auto dir = studio_dir_or_fail();
  return {dir / "rendering-images", dir / "render-thumbs"};
}

void remove_render_item_files(const std::vector<std::string>& ids, const std::filesystem::path& images_dir,
                              const std::filesystem::path& thumbs_dir) {
  // With no ids the folders are not even opened, so their state cannot fail an empty call.
  if (ids.empty()) return;
  // A folder that is not there holds nothing; one that is a link is refused.
  const auto images = fs::AppFolder::open(images_dir, false);
  // Both folders are opened before the first removal, so a throw from either open leaves every
  // file in place.
  const auto thumbs = fs::AppFolder::open(thumbs_dir, false);
  for (const auto& id : ids) {
    // The pairs point at the opened folders instead of copying them; an empty optional means the
    // folder is absent and its names are skipped.
    const std::pair<const std::optional<fs::AppFolder>*, std::string> files[] = {
        {&images, id + ".png"}, {&images, id + ".source.png"}, {&images, id + ".view.json"}, {&thumbs, id + ".jpg"}};
    for (const auto& [folder, name] : files) {
      if (!*folder) continue;
      const int e = (*folder)->remove(name);
      // A file already gone counts as removed, so a call repeated after a partial failure passes
      // over what the first one deleted.
      if (e != 0 && e != ENOENT) throw Error(std::error_code(e, std::generic_category()).message());
    }
  }
}

namespace {

// The item a file of the images or thumbs folder belongs to, by its name.
std::optional<std::string> item_of(std::string_view name, const std::vector<std::string_view>& suffixes) {
  // The first matching suffix decides. "a1.source.png" tried against ".source.png" gives "a1";
  // against ".png" first it would leave "a1.source", which is refused for its dot, and the search
  // would stop there.
  for (std::string_view suffix : suffixes) {
    if (!name.ends_with(suffix)) continue;
    auto id = name.substr(0, name.size() - suffix.size());
    return is_render_id(id) ? std::optional<std::string>(id) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The rules hold their own share of the database, so it lives as long as they do.
LeftoverRules render_leftover_rules(std::shared_ptr<StudioDb> db) {
  using Folder = std::function<std::optional<std::filesystem::path>()>;
  // The folder is resolved when the rule asks for it, so an unset data folder throws then and not
  // while the rules are built.
  const Folder images = [] { return std::optional(resolve_render_item_dirs().first); };
  const Folder thumbs = [] { return std::optional(resolve_render_item_dirs().second); };
  // A file whose item has its row belongs to the history.
  auto item_rule = [db](Folder folder, std::vector<std::string_view> suffixes) {
    // The captured suffixes are views of string literals, which outlive every rule.
    auto matches = [suffixes](std::string_view name) { return item_of(name, suffixes).has_value(); };
    auto in_use = [db, suffixes](const LeftoverRule::Entry& e, const std::vector<LeftoverRule::Entry>&,
                                 std::chrono::system_clock::time_point) {
      // Needs a name that matches accepted with the same suffixes; the id is dereferenced below
      // without a check.
      const auto id = item_of(e.name, suffixes);
      return db->with_lock([&](Connection& c) {
        // Prepared on the connection and not through AccountRows: a row of any account keeps the
        // file.
        auto st = c.prepare("SELECT 1 FROM render_history WHERE id = ?1");
        st.bind(1, *id);
        return st.step();
      });
    };
    return LeftoverRule{std::move(folder), std::move(matches), LeftoverKind::file, std::move(in_use)};
  };
  return {
      temporary_files_rule(images),
      temporary_files_rule(thumbs),
      // ".source.png" before ".png": the longer ending names the item.
      item_rule(images, {".source.png", ".png", ".view.json"}),
      item_rule(thumbs, {".jpg"}),
      temporary_files_rule([] { return std::optional(resolve_critic_captures_dir()); }),
      temporary_files_rule([] { return std::optional(studio_dir_or_fail() / "pictures"); }),
  };
}

void insert_render_history_row(StudioDb& db, const AccountHandle& account, const RenderHistoryItem& item) {
  db.with_lock([&](Connection& c) {
    AccountRows rows(c, account.key());
    Transaction tx(rows, false);
    // An existing session keeps its title and created_at. A new one gets the node's time for both
    // of its times, through ?3 used twice.
    rows.prepare(
            "INSERT OR IGNORE INTO render_sessions (id, title, created_at, updated_at, account) VALUES (?1, ?2, ?3, "
            "?3, :account)")
        .bind(1, item.session_id)
        .bind(2, kImplicitSessionTitle)
        .bind(3, item.created_at)
        .exec();
    // A plain INSERT, so a duplicate id throws before the commit and the session row added above
    // goes with it.
    rows.prepare(
            "INSERT INTO render_history (id, session_id, prompt, style, image_path, created_at, credits_used, "
            "parent_id, origin, pos_x, pos_y, account) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            ":account)")
        .bind(1, item.id)
        .bind(2, item.session_id)
        .bind(3, item.prompt)
        .bind(4, item.style)
        .bind(5, item.image_path)
        .bind(6, item.created_at)
        .bind(7, item.credits_used)
        .bind(8, item.parent_id)
        .bind(9, item.origin)
        .bind(10, item.pos_x)
        .bind(11, item.pos_y)
        .exec();
    // Needed for a session that was already there, which the ignored insert left untouched; it
    // moves the session up in list_render_sessions, which sorts by updated_at.
    rows.prepare("UPDATE render_sessions SET updated_at = ?2 WHERE account = :account AND id = ?1")
        .bind(1, item.session_id)
        .bind(2, item.created_at)
        .exec();
    tx.commit();
  });
}

}  // namespace vq::rendering
