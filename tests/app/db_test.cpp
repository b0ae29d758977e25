/*
 * Opens the studio database in temporary folders and checks what the open leaves there: schema and
 * connection settings, the upgrade of an earlier schema, the back-fill of history rows without a
 * session, and the error texts of opens that fail. Most cases open through must_open or open_error
 * and then read schema and rows inside with_lock with the small query helpers. Dropping the handle
 * and opening again stands for the next start of the studio, so the inner scopes and resets
 * matter. The last cases cover constraints, typed column reads and transactions run from
 * coroutines.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

#include "app/db.hpp"
#include "runtime/async.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// open_studio_db answers with either the database or an error text. A failure is recorded here but
// does not end the test, so callers assert the pointer before they use it. Without `dir` the
// default folder is opened.
std::shared_ptr<StudioDb> must_open(const std::optional<stdfs::path>& dir = std::nullopt) {
  auto r = open_studio_db(dir);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "open failed: " << *err;
    return nullptr;
  }
  return std::get<std::shared_ptr<StudioDb>>(r);
}

// The reverse of must_open: gives the error text, or "<opened>" when the open worked, so that an
// unexpected success shows up as a plain text mismatch. A database that did open is let go on
// return.
std::string open_error(const std::optional<stdfs::path>& dir = std::nullopt) {
  auto r = open_studio_db(dir);
  if (auto* err = std::get_if<std::string>(&r)) return *err;
  return "<opened>";
}

// First column of every row, as text.
Strings column0(Connection& c, const std::string& sql) {
  // The column must hold text or NULL: text() throws DbError on an integer, so counts go through
  // int_of instead.
  Strings out;
  auto st = c.prepare(sql);
  while (st.step()) out.push_back(st.is_null(0) ? "NULL" : st.text(0));
  return out;
}

Strings columns_of(Connection& c, const std::string& table) {
  Strings out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

std::int64_t int_of(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  // A query without a row is reported together with its SQL, since the line number alone would not
  // tell which caller failed.
  EXPECT_TRUE(st.step()) << sql;
  return st.int64(0);
}

// Every schema entry and every row, for "nothing changed" comparisons.
std::string dump(Connection& c) {
  std::string out;
  // Indexes SQLite makes by itself for keys have a NULL sql; without coalesce the whole
  // concatenation would be NULL and their names would be lost.
  for (auto& s : column0(c, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY name"))
    out += s + "\n";
  for (auto& t : column0(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    // Builds one SQL expression that joins all columns of a row, starting from an empty literal so
    // that each column is appended the same way. quote() keeps NULL, 1 and '1' apart and stops a
    // NULL from swallowing the row: a two-column row of t holding 'h1' and NULL comes out as "t:
    // |'h1'|NULL".
    std::string row = "''";
    for (auto& col : columns_of(c, t)) row += " || '|' || quote(\"" + col + "\")";
    for (auto& r : column0(c, "SELECT " + row + " FROM \"" + t + "\" ORDER BY rowid")) out += t + ": " + r + "\n";
  }
  return out;
}

// The column order of a newly made database. A table upgraded in place may hold the same columns
// in another order, so the upgrade test spells those lists out. The map sorts by table name, which
// matches the ORDER BY name it is compared with.
const std::map<std::string, Strings>& expected_columns() {
  static const std::map<std::string, Strings> m = {
      {"render_sessions", {"id", "title", "created_at", "updated_at", "account"}},
      {"render_history",
       {"id", "session_id", "prompt", "style", "image_path", "created_at", "credits_used", "parent_id", "origin",
        "pos_x", "pos_y", "account"}},
      {"prompt_templates",
       {"id", "name", "prompt", "description", "tags", "thumbnail_url", "created_at", "updated_at", "usage_count",
        "account"}},
      {"recipe_registry",
       {"id", "recipe_kind", "display_name_ko", "display_name_en", "category", "payload_json", "sources_json",
        "validation_json", "created_at", "updated_at"}},
      {"recipe_cache_refs",
       {"content_hash", "recipe_id", "source_url", "file_name", "relative_path", "mime", "byte_length", "license",
        "created_at"}},
      {"workshare_send_targets", {"platform", "artifact_id", "target_ids", "updated_at"}},
      {"workshare_recent_projects",
       {"id", "name", "updated_at", "thumbnail_url", "preview_thumbnail_url", "preview_thumb_key", "account"}},
      {"community_prompts_cache", {"cache_key", "payload", "fetched_at", "account"}},
      {"local_workspaces", {"id", "name", "created_at", "updated_at"}},
      {"local_workspace_nodes",
       {"id", "workspace_id", "title", "platform", "bundle_path", "pos_x", "pos_y", "created_at", "sidecar_path",
        "sidecar_platform"}},
      {"workshare_notes",
       {"id", "project_id", "body", "pos_x", "pos_y", "width", "height", "image_data_url", "updated_at", "color",
        "author"}},
      {"workshare_groups",
       {"id", "project_id", "name", "color", "member_ids", "comment", "author", "updated_at"}},
      {"software_documents",
       {"id", "platform", "identity_kind", "identity_hash", "display_name", "created_at", "updated_at",
        "last_opened_at"}},
      {"earlier_version_adoption", {"id", "adopted_by", "works", "files_moved", "told", "adopted_at"}},
      {"software_sessions",
       {"id", "document_id", "kind", "name", "base_session_id", "schema_version", "payload_json", "revision",
        "import_fingerprint", "created_at", "updated_at", "last_opened_at", "account"}},
  };
  return m;
}

TEST(Database, FreshSchemaHasEveryTableIndexAndColumn) {
  test::TempEnv env;
  // With no mask in force, the 0700 checked below can only come from the open itself and not from
  // the umask of whoever runs the tests.
  auto old_mask = ::umask(0);
  auto db = must_open();
  ::umask(old_mask);
  ASSERT_TRUE(db);
  // The folder (and its missing parents) was created, the folder itself 0700.
  struct stat st {};
  ASSERT_EQ(::stat(env.studio_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stdfs::exists(env.studio_dir() / "studio.db"));

  db->with_lock([](Connection& c) {
    Strings tables = column0(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    // The comparison is exact, so a new table in the schema has to be entered in expected_columns
    // too.
    Strings want;
    for (auto& [t, _] : expected_columns()) want.push_back(t);
    EXPECT_EQ(tables, want);
    for (auto& [t, cols] : expected_columns()) EXPECT_EQ(columns_of(c, t), cols) << t;

    // Entries without sql are the automatic indexes behind primary keys and UNIQUE constraints;
    // they are left out.
    EXPECT_EQ(column0(c, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              (Strings{"idx_local_workspace_nodes_ws", "idx_recipe_cache_refs_recipe",
                       "idx_recipe_registry_kind_category", "idx_render_history_account_latest",
                       "idx_render_history_created", "idx_render_history_session", "idx_render_sessions_account",
                       "idx_software_sessions_account_document", "idx_software_sessions_account_draft",
                       "idx_software_sessions_account_recent", "idx_workshare_groups_project", "idx_workshare_notes_project",
                       "idx_workshare_recent_projects_account"}));
    // Index keys and the partial draft index.
    auto index_cols = [&](const std::string& idx) {
      Strings out;
      // index_xinfo is used because it tells the sort direction. It also lists columns that are
      // stored but not part of the key, such as the rowid, and key = 1 drops those.
      auto s = c.prepare("SELECT name, desc FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
      s.bind(1, idx);
      while (s.step()) out.push_back(s.text(0) + (s.int64(1) ? " DESC" : ""));
      return out;
    };
    EXPECT_EQ(index_cols("idx_render_history_session"), (Strings{"session_id", "created_at DESC"}));
    EXPECT_EQ(index_cols("idx_workshare_recent_projects_account"), (Strings{"account", "updated_at DESC"}));
    EXPECT_EQ(index_cols("idx_render_sessions_account"), (Strings{"account", "updated_at DESC"}));
    // A row of these is one account's: the key is the account and the row's own.
    for (const char* table : {"workshare_recent_projects", "render_sessions", "prompt_templates"})
      EXPECT_EQ(column0(c, std::string("SELECT name FROM pragma_table_info('") + table + "') WHERE pk > 0 ORDER BY pk"),
                (Strings{"account", "id"}))
          << table;
    EXPECT_EQ(column0(c, "SELECT name FROM pragma_table_info('community_prompts_cache') WHERE pk > 0 ORDER BY pk"),
              (Strings{"account", "cache_key"}));
    // A node's id names its files: one row whoever's it is.
    EXPECT_EQ(column0(c, "SELECT name FROM pragma_table_info('render_history') WHERE pk > 0"), Strings{"id"});
    EXPECT_EQ(index_cols("idx_recipe_registry_kind_category"),
              (Strings{"recipe_kind", "category", "updated_at DESC"}));
    EXPECT_EQ(index_cols("idx_software_sessions_account_recent"), (Strings{"account", "kind", "last_opened_at DESC"}));
    EXPECT_EQ(index_cols("idx_software_sessions_account_draft"), (Strings{"account", "document_id"}));
    // The keys of this index do not mention the session's kind. That it is unique and partial is
    // what lets it limit drafts while named sessions stay unlimited, as ConstraintsRefuseBadRows
    // shows. The word unique is quoted because it is an SQL keyword.
    auto partial = c.prepare(
        "SELECT \"unique\", partial FROM pragma_index_list('software_sessions') WHERE name = "
        "'idx_software_sessions_account_draft'");
    ASSERT_TRUE(partial.step());
    EXPECT_EQ(partial.int64(0), 1);
    EXPECT_EQ(partial.int64(1), 1);

    EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), 0);
    // No rows anywhere.
    for (auto& [t, _] : expected_columns()) EXPECT_EQ(int_of(c, "SELECT count(*) FROM " + t), 0) << t;
    // The connection's settings.
    EXPECT_EQ(column0(c, "PRAGMA journal_mode"), Strings{"wal"});
    // SQLite keeps this setting per connection, so it must be made at each open; the cascades
    // between documents and sessions depend on it.
    EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(c, "PRAGMA synchronous"), 1);  // NORMAL
    // In milliseconds; BusyDatabaseFailsAfterTheTimeOut measures this wait.
    EXPECT_EQ(int_of(c, "PRAGMA busy_timeout"), 5000);
  });
}


TEST(Database, SecondOpenChangesNothing) {
  test::TempEnv env;
  std::string before;
  {
    // The handle lives only in this block, so the second open below starts from a closed database.
    auto db = must_open();
    ASSERT_TRUE(db);
    db->with_lock([&](Connection& c) {
      // Rows as an up-to-date database holds them: the session "legacy" exists.
      c.exec("INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('s1', 't', "
             "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'), ('legacy', '이전 렌더 세션', "
             "'2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z')");
      c.exec("INSERT INTO render_history (id, session_id, prompt, image_path, created_at) VALUES "
             "('h1', 's1', 'p', '/i.png', '2026-01-02T00:00:00.000Z')");
      // Taken after the inserts, so the comparison covers rows as well as schema.
      before = dump(c);
    });
  }
  auto db = must_open(env.studio_dir());  // the same folder, named explicitly
  ASSERT_TRUE(db);
  db->with_lock([&](Connection& c) {
    // The counter covers rows inserted, updated or deleted on this connection since it was opened,
    // so it would also catch an update that wrote back the same value. The dump beside it catches
    // changes to the schema.
    EXPECT_EQ(sqlite3_total_changes64(c.raw()), 0);  // the open wrote no row
    EXPECT_EQ(dump(c), before);
  });
}

// A database written by an earlier schema: fewer columns, rows without sessions.
void write_old_schema(const stdfs::path& file) {
  // The ASSERT macros need a function returning void, and a failure here leaves only this helper.
  // The file must not have been opened by the app before, because the CREATE TABLE statements
  // carry no IF NOT EXISTS.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  Connection c(raw);
  // The history rows go in out of date order: h2 first, then h1 with the earliest date and h3 with
  // the latest. The span of the "legacy" session can then not be right by insertion order alone.
  c.exec(
      "CREATE TABLE render_history (id TEXT PRIMARY KEY, prompt TEXT NOT NULL, style TEXT, image_path TEXT NOT NULL, "
      "created_at TEXT NOT NULL, credits_used INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO render_history (id, prompt, image_path, created_at) VALUES "
      "('h2', 'b', '/b.png', '2025-03-02T00:00:00.000Z'), ('h1', 'a', '/a.png', '2025-03-01T00:00:00.000Z'), "
      "('h3', 'c', '/c.png', '2025-04-01T10:00:00.000Z');"
      "CREATE TABLE workshare_notes (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, body TEXT NOT NULL DEFAULT '', "
      "pos_x REAL NOT NULL DEFAULT 40, pos_y REAL NOT NULL DEFAULT 40, updated_at TEXT NOT NULL);"
      "INSERT INTO workshare_notes (id, project_id, updated_at) VALUES ('n1', 'p1', 'u');"
      "CREATE TABLE local_workspace_nodes (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, title TEXT NOT NULL, "
      "platform TEXT, bundle_path TEXT NOT NULL, pos_x REAL NOT NULL DEFAULT 40, pos_y REAL NOT NULL DEFAULT 40, "
      "created_at TEXT NOT NULL);"
      "CREATE TABLE workshare_groups (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '그룹', "
      "color TEXT NOT NULL DEFAULT 'gray', member_ids TEXT NOT NULL DEFAULT '[]', author TEXT, updated_at TEXT NOT "
      "NULL);"
      "INSERT INTO workshare_groups (id, project_id, updated_at) VALUES ('g1', 'p1', 'u');"
      "CREATE TABLE prompt_templates (id TEXT PRIMARY KEY, name TEXT NOT NULL, prompt TEXT NOT NULL, tags TEXT NOT "
      "NULL DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, usage_count INTEGER NOT NULL DEFAULT "
      "0);"
      "INSERT INTO prompt_templates (id, name, prompt, created_at, updated_at) VALUES ('t1', 'n', 'p', 'c', 'u');"
      "CREATE TABLE workshare_recent_projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "thumbnail_url TEXT);"
      "CREATE INDEX idx_workshare_recent_projects_updated ON workshare_recent_projects (updated_at DESC);"
      "INSERT INTO workshare_recent_projects VALUES ('p1', '예전', 'u', 'https://x/t.png');"
      "CREATE TABLE render_sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at "
      "TEXT NOT NULL);"
      "INSERT INTO render_sessions VALUES ('s0', '예전 세션', 'c', 'u');"
      "CREATE TABLE community_prompts_cache (cache_key TEXT PRIMARY KEY, payload TEXT NOT NULL, fetched_at TEXT NOT "
      "NULL);"
      "INSERT INTO community_prompts_cache VALUES ('rendering|latest||24|ko', '{}', 'f');");
  // The handle is closed by hand here, as `c` leaves that to its user. sqlite3_close refuses while
  // a prepared statement is still alive, so none may outlive this point.
  sqlite3_close(raw);
}

TEST(Database, OldSchemaGainsColumnsAndLegacySession) {
  test::TempEnv env;
  stdfs::create_directories(env.studio_dir());
  // The old file has to be in place before the first open, which would otherwise make a new one.
  write_old_schema(env.studio_dir() / "studio.db");
  auto db = must_open();
  ASSERT_TRUE(db);
  db->with_lock([](Connection& c) {
    // Added columns come at the end of each table, in migration order.
    EXPECT_EQ(columns_of(c, "render_history"),
              (Strings{"id", "prompt", "style", "image_path", "created_at", "credits_used", "session_id", "parent_id",
                       "origin", "pos_x", "pos_y", "account"}));
    EXPECT_EQ(columns_of(c, "workshare_notes"),
              (Strings{"id", "project_id", "body", "pos_x", "pos_y", "updated_at", "color", "author", "width",
                       "height", "image_data_url"}));
    EXPECT_EQ(columns_of(c, "local_workspace_nodes").back(), "sidecar_platform");
    // "comment" ends up last here, while a newly made table has it before "author"; queries on
    // this table therefore cannot rely on column positions.
    EXPECT_EQ(columns_of(c, "workshare_groups"),
              (Strings{"id", "project_id", "name", "color", "member_ids", "author", "updated_at", "comment"}));
    // The tables keyed by their id alone are made again keyed by account; their
    // rows are kept, of no account (they show to no one).
    EXPECT_EQ(columns_of(c, "prompt_templates"), expected_columns().at("prompt_templates"));
    // A NULL in any part would turn the whole concatenation into NULL. "|t1|n||0" thus also proves
    // that the account and the description are empty strings and that the usage count kept its 0.
    EXPECT_EQ(column0(c, "SELECT account || '|' || id || '|' || name || '|' || description || '|' || usage_count FROM "
                         "prompt_templates"),
              Strings{"|t1|n||0"});
    EXPECT_EQ(columns_of(c, "community_prompts_cache"), expected_columns().at("community_prompts_cache"));
    // The cache key holds bars of its own: the first bar follows the empty account, then comes the
    // key "rendering|latest||24|ko", and the last bar stands before the payload.
    EXPECT_EQ(column0(c, "SELECT account || '|' || cache_key || '|' || payload FROM community_prompts_cache"),
              Strings{"|rendering|latest||24|ko|{}"});
    EXPECT_EQ(column0(c, "SELECT DISTINCT account FROM render_history"), Strings{""});
    EXPECT_EQ(columns_of(c, "workshare_recent_projects"),
              (Strings{"id", "name", "updated_at", "thumbnail_url", "preview_thumbnail_url", "preview_thumb_key",
                       "account"}));
    EXPECT_EQ(column0(c, "SELECT account || '|' || id || '|' || name || '|' || thumbnail_url FROM "
                         "workshare_recent_projects"),
              Strings{"|p1|예전|https://x/t.png"});
    // The old index on updated_at alone must be gone; only the one that starts with the account
    // remains.
    EXPECT_EQ(column0(c, "SELECT name FROM sqlite_master WHERE tbl_name = 'workshare_recent_projects' AND type = "
                         "'index' AND sql IS NOT NULL"),
              Strings{"idx_workshare_recent_projects_account"});
    // Two accounts can now hold the same project id beside the row of no account. With the old key
    // on id alone, both inserts would fail.
    c.exec("INSERT INTO workshare_recent_projects (account, id, name, updated_at) VALUES ('a', 'p1', 'A', 'u'), "
           "('b', 'p1', 'B', 'u')");
    // Leaves just the migrated row, as it was before the trial inserts.
    c.exec("DELETE FROM workshare_recent_projects WHERE account <> ''");

    // Existing rows get the defaults.
    auto note = c.prepare("SELECT color, width, height, author FROM workshare_notes WHERE id = 'n1'");
    // These columns did not exist when the row was written, so the values read are the defaults of
    // the added columns; author has none and stays NULL.
    ASSERT_TRUE(note.step());
    EXPECT_EQ(note.text(0), "teal");
    EXPECT_EQ(note.real(1), 208.0);
    EXPECT_EQ(note.real(2), 132.0);
    EXPECT_TRUE(note.is_null(3));
    EXPECT_EQ(column0(c, "SELECT comment FROM workshare_groups"), Strings{""});

    // Every history row moved into the session "legacy", which spans the history.
    EXPECT_EQ(column0(c, "SELECT session_id FROM render_history ORDER BY id"),
              (Strings{"legacy", "legacy", "legacy"}));
    auto s = c.prepare("SELECT id, title, created_at, updated_at, account FROM render_sessions ORDER BY id");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.text(4), "");
    EXPECT_EQ(s.text(0), "legacy");
    EXPECT_EQ(s.text(1), "이전 렌더 세션");
    // The session runs from the earliest history date, that of h1, to the latest, that of h3.
    EXPECT_EQ(s.text(2), "2025-03-01T00:00:00.000Z");
    EXPECT_EQ(s.text(3), "2025-04-01T10:00:00.000Z");
    ASSERT_TRUE(s.step());  // a session of a start before accounts, kept of none
    EXPECT_EQ(s.text(0) + "|" + s.text(1) + "|" + s.text(4), "s0|예전 세션|");
    EXPECT_FALSE(s.step());
    // The index needs the session_id column, which the old table lacked, so it can only be made
    // after that column is added.
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_render_history_session'"), 1);
  });
  // The next start finds nothing left to do.
  std::string before;
  db->with_lock([&](Connection& c) { before = dump(c); });
  // Lets go of the first connection, so that the open below is a true restart on the upgraded
  // file.
  db.reset();
  auto again = must_open();
  ASSERT_TRUE(again);
  again->with_lock([&](Connection& c) {
    // The upgrade must be repeatable without writing a row, not merely end in the same state.
    EXPECT_EQ(sqlite3_total_changes64(c.raw()), 0);
    EXPECT_EQ(dump(c), before);
  });
}

TEST(Database, LegacySessionBackFill) {
  test::TempEnv env;
  {
    auto db = must_open();
    ASSERT_TRUE(db);
    // Every row belongs to a session and no "legacy" session exists (the
    // user deleted it): none is made again.
    db->with_lock([](Connection& c) {
      // Both rows name s1, and their dates lie outside what s1 itself records ('a' to 'b'), so a
      // back-fill that touched s1 would show.
      c.exec("INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 'a', 'b');"
             "INSERT INTO render_history (id, session_id, prompt, image_path, created_at) VALUES "
             "('h1', 's1', 'p', '/i', '2026-02-01'), ('h2', 's1', 'p', '/i', '2026-01-01');");
    });
  }
  {
    auto db = must_open();
    ASSERT_TRUE(db);
    db->with_lock([](Connection& c) {
      EXPECT_EQ(column0(c, "SELECT id FROM render_sessions ORDER BY id"), Strings{"s1"});
      EXPECT_EQ(column0(c, "SELECT session_id FROM render_history ORDER BY id"), (Strings{"s1", "s1"}));
      // A row left without a session makes "legacy" at the next start, spanning such rows alone.
      c.exec("INSERT INTO render_history (id, prompt, image_path, created_at) VALUES ('h3', 'p', '/i', '2027-01-01')");
    });
  }
  auto db = must_open();
  ASSERT_TRUE(db);
  db->with_lock([](Connection& c) {
    EXPECT_EQ(column0(c, "SELECT session_id FROM render_history ORDER BY id"), (Strings{"s1", "s1", "legacy"}));
    // Only h3 had no session, so "legacy" begins and ends on 2027-01-01. Had all the rows counted,
    // it would begin with h2 on 2026-01-01. s1 keeps its own 'a' and 'b'.
    EXPECT_EQ(column0(c, "SELECT id || ' ' || title || ' ' || created_at || ' ' || updated_at FROM render_sessions "
                         "ORDER BY id"),
              (Strings{"legacy 이전 렌더 세션 2027-01-01 2027-01-01", "s1 t a b"}));
  });
}

TEST(Database, MigrationFailureStopsTheOpen) {
  test::TempEnv env;
  stdfs::create_directories(env.studio_dir());
  write_old_schema(env.studio_dir() / "studio.db");
  {
    // A view in place of a table: adding its column fails with a non-duplicate error.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((env.studio_dir() / "studio.db").c_str(), &raw), SQLITE_OK);
    Connection c(raw);
    // The view takes the name of a table the migrations alter. SQLite refuses to add a column to a
    // view, and that error is not the harmless one of a column that is already there.
    c.exec("DROP TABLE prompt_templates; CREATE VIEW prompt_templates AS SELECT 1 AS id");
    sqlite3_close(raw);
  }
  EXPECT_EQ(open_error(), "Cannot add a column to a view");
  // The migrations before it stay applied; the back-fill and later steps never ran.
  sqlite3* raw = nullptr;
  // Opened with the library directly, because open_studio_db would run the migrations again before
  // anything could be looked at.
  ASSERT_EQ(sqlite3_open((env.studio_dir() / "studio.db").c_str(), &raw), SQLITE_OK);
  Connection c(raw);
  // The list ends with pos_y and not with account, so the step that adds the account had not been
  // reached.
  EXPECT_EQ(columns_of(c, "render_history").back(), "pos_y");
  EXPECT_EQ(columns_of(c, "workshare_recent_projects").back(), "preview_thumb_key");
  EXPECT_EQ(columns_of(c, "workshare_notes").back(), "author");  // migration 15 comes after the failure
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM render_sessions WHERE id = 'legacy'"), 0);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master WHERE name = 'software_documents'"), 0);
  sqlite3_close(raw);
}

TEST(Database, OpenFailureTexts) {
  test::TempEnv env;
  // No folder can be named at all.
  env.set("APPDATA", std::nullopt);
  // All the variables that could name a folder must be gone, or the open would fall back to one of
  // them.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(open_error(), "APPDATA not set");
  EXPECT_FALSE(stdfs::exists(env.studio_dir()));

  // The folder cannot be created: the system's text.
  test::write_text(env.root() / "file", "x");
  // The parent in this path is a regular file, so no folder can be made below it. Only part of the
  // message is compared, since the text around it is not this test's concern.
  auto err = open_error(env.root() / "file" / "studio");
  EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;

  // The file cannot be opened: the library's text and the path.
  stdfs::create_directories(env.root() / "d" / "studio.db");
  EXPECT_EQ(open_error(env.root() / "d"), "unable to open database file: " + (env.root() / "d" / "studio.db").string());
}

TEST(Database, BusyDatabaseFailsAfterTheTimeOut) {
  test::TempEnv env;
  // Makes the database and closes it again at once, so the wait below is on a finished file and
  // not on a first creation.
  ASSERT_TRUE(must_open());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((env.studio_dir() / "studio.db").c_str(), &other), SQLITE_OK);
  Connection holder(other);
  // BEGIN IMMEDIATE takes the write lock straight away, without a write. It is held until the
  // ROLLBACK below, so waiting longer could not help the open.
  holder.exec("BEGIN IMMEDIATE");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(open_error(), "database is locked");
  // The limit lies somewhat under the 5000 ms of busy_timeout to leave room for how the waiting is
  // timed. An open that did not wait at all would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));  // it waited, then gave up
  holder.exec("ROLLBACK");
  sqlite3_close(other);
  ASSERT_TRUE(must_open());  // the failed open closed its connection
}

TEST(Database, ConstraintsRefuseBadRows) {
  test::TempEnv env;
  auto db = must_open();
  ASSERT_TRUE(db);
  db->with_lock([](Connection& c) {
    // The identity hash is always 'h', so two documents clash as soon as platform and kind agree,
    // whatever their ids.
    auto doc = [&](const char* id, const char* platform, const char* kind) {
      auto st = c.prepare("INSERT INTO software_documents VALUES (?1, ?2, ?3, 'h', 'd', 'c', 'u', 'o')");
      st.bind(1, id).bind(2, platform).bind(3, kind);
      st.exec();
    };
    // Every session made here belongs to d1, which must exist first because of the foreign key,
    // and has the empty account, which is the column's default.
    auto session = [&](const char* id, const char* kind, std::int64_t revision,
                       std::optional<std::string> base = std::nullopt) {
      auto st = c.prepare(
          "INSERT INTO software_sessions (id, document_id, kind, name, base_session_id, schema_version, payload_json, "
          "revision, created_at, updated_at, last_opened_at) VALUES (?1, 'd1', ?2, 'n', ?3, 1, '{}', ?4, 'c', 'u', "
          "'o')");
      st.bind(1, id).bind(2, kind).bind(3, base).bind(4, revision);
      st.exec();
    };
    // One refused insert with the extended code it must fail with; the code tells which kind of
    // constraint stopped it.
    struct Bad {
      const char* what;
      std::function<void()> insert;
      int code;
    };
    doc("d1", "autocad", "path");
    // The order counts: d4 repeats the identity of d1, and the first draft stays in the table for
    // the steps after the loop. The id s0 can be used twice because neither insert succeeds.
    const Bad bad[] = {
        {"platform outside the six", [&] { doc("d2", "AutoCAD", "path"); }, SQLITE_CONSTRAINT_CHECK},
        {"identity kind outside the four", [&] { doc("d3", "rhino", "file"); }, SQLITE_CONSTRAINT_CHECK},
        {"same identity twice", [&] { doc("d4", "autocad", "path"); }, SQLITE_CONSTRAINT_UNIQUE},
        {"revision 0", [&] { session("s0", "named", 0); }, SQLITE_CONSTRAINT_CHECK},
        {"unknown kind", [&] { session("s0", "autosave", 1); }, SQLITE_CONSTRAINT_CHECK},
        {"second draft", [&] {
           // This one is accepted; the next, for the same drawing and account, is the one refused.
           session("draft1", "draft", 1);
           session("draft2", "draft", 1);
         },
         SQLITE_CONSTRAINT_UNIQUE},
        {"unknown document", [&] {
           // The values follow the column order of a new table, ending with the empty account. All
           // of them are acceptable except the document, so nothing but the foreign key can refuse
           // the row.
           c.exec("INSERT INTO software_sessions VALUES ('x', 'nope', 'named', 'n', NULL, 1, '{}', 1, NULL, 'c', 'u', "
                  "'o', '')");
         },
         SQLITE_CONSTRAINT_FOREIGNKEY},
    };
    for (const auto& b : bad) {
      try {
        b.insert();
        ADD_FAILURE() << b.what << ": accepted";
      } catch (const DbError& e) {
        // The extended code carries the primary one in its low byte: SQLITE_CONSTRAINT_CHECK is
        // 275, and 275 & 255 is 19, SQLITE_CONSTRAINT.
        EXPECT_EQ(e.code(), b.code) << b.what << ": " << e.what();
        EXPECT_EQ(e.primary(), SQLITE_CONSTRAINT) << b.what;
      }
    }
    // One draft per drawing for each account: another account's stands beside it.
    c.exec("INSERT INTO software_sessions (id, document_id, kind, name, schema_version, payload_json, revision, "
           "created_at, updated_at, last_opened_at, account) VALUES ('draft-k2', 'd1', 'draft', 'n', 1, '{}', 1, 'c', "
           "'u', 'o', 'k2')");
    // Named sessions are not limited; deletes cascade and clear bases.
    session("n1", "named", 1, std::string("draft1"));
    // n2 is based on n1, so deleting n1 must clear that reference and leave n2 itself in place.
    session("n2", "named", 3, std::string("n1"));
    c.exec("DELETE FROM software_sessions WHERE id = 'n1'");
    EXPECT_EQ(column0(c, "SELECT coalesce(base_session_id, 'NULL') FROM software_sessions WHERE id = 'n2'"),
              Strings{"NULL"});
    // At this point draft1, draft-k2 and n2 are left, of two accounts; the cascade takes all three
    // with their document.
    c.exec("DELETE FROM software_documents WHERE id = 'd1'");
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM software_sessions"), 0);
  });
}

TEST(Database, TypedColumnReads) {
  test::TempEnv env;
  auto db = must_open();
  ASSERT_TRUE(db);
  db->with_lock([](Connection& c) {
    // Literals have a fixed storage class and no column affinity, so each read below meets exactly
    // the type written here.
    auto st = c.prepare("SELECT 'text', 7, 2.5, NULL, x'00ff'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "text");
    EXPECT_EQ(st.int64(1), 7);
    EXPECT_EQ(st.real(2), 2.5);
    EXPECT_EQ(st.real(1), 7.0);  // an integer widens to a double
    // The optional reads turn NULL into nullopt, but they are no looser about other types:
    // opt_text of an integer is among the errors below.
    EXPECT_EQ(st.opt_text(3), std::nullopt);
    EXPECT_EQ(st.opt_int64(3), std::nullopt);
    // The length is given because the first byte is zero; without it the string would be built
    // empty.
    EXPECT_EQ(st.blob(4), std::string("\0\xff", 2));
    struct Wrong {
      const char* what;
      std::function<void()> read;
    };
    // SQLite itself would convert most of these silently, an integer to text or a text to 0. The
    // wrapper has to refuse them, so that a wrong column number does not pass as a value.
    const Wrong wrong[] = {
        {"int64 of text", [&] { st.int64(0); }},  {"text of integer", [&] { st.text(1); }},
        {"int64 of real", [&] { st.int64(2); }},  {"real of text", [&] { st.real(0); }},
        {"text of null", [&] { st.text(3); }},    {"int64 of null", [&] { st.int64(3); }},
        {"text of blob", [&] { st.text(4); }},    {"opt_text of integer", [&] { st.opt_text(1); }},
    };
    for (const auto& w : wrong) {
      try {
        w.read();
        ADD_FAILURE() << w.what << ": no error";
      } catch (const DbError& e) {
        EXPECT_EQ(e.code(), SQLITE_MISMATCH) << w.what;
      }
    }
    // Library failures carry the extended code and the library's message.
    try {
      // A missing table is found while the statement is compiled, so prepare throws before any
      // step.
      c.prepare("SELECT * FROM no_such_table");
      ADD_FAILURE() << "prepared";
    } catch (const DbError& e) {
      EXPECT_EQ(std::string(e.what()), "no such table: no_such_table");
      EXPECT_EQ(e.primary(), SQLITE_ERROR);
    }
  });
}

TEST(Database, RunUsesTheBlockingPoolUnderTheMutex) {
  test::TempEnv env;
  test::AppFixture f;
  auto db = must_open();
  ASSERT_TRUE(db);
  // Many concurrent writers, each in its own transaction, none lost.
  constexpr int kWriters = 20;
  // The closure is a temporary that lives until f.run returns, so the coroutine may use its
  // captured references throughout.
  f.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // There is room for one message from each writer, so try_send finds space even if all of them
    // finish before the first receive.
    Channel<int> done(ex, kWriters);
    for (int i = 0; i < kWriters; ++i)
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            // The outer coroutine waits here for the commit, and only then reports through the
            // channel; a message received means the row is in.
            co_await db->run([i](Connection& c) {
              Transaction tx(c);
              auto st = c.prepare("INSERT INTO local_workspaces VALUES (?1, 'w', 'c', 'u')");
              // The ids run from w0 to w19; the failing transaction below uses w1 again on
              // purpose.
              st.bind(1, "w" + std::to_string(i)).exec();
              tx.commit();
            });
            done.try_send(boost::system::error_code{}, i);
          },
          asio::detached);
    // Receiving once per writer also keeps `done` alive until the last of them has sent.
    for (int i = 0; i < kWriters; ++i) co_await done.async_receive(use_awaitable);
  }());
  auto count = f.run(db->run([](Connection& c) { return int_of(c, "SELECT count(*) FROM local_workspaces"); }));
  EXPECT_EQ(count, kWriters);
  // A failing body rolls its transaction back and reaches the caller as DbError.
  auto text = f.run([&]() -> awaitable<std::string> {
    try {
      co_await db->run([](Connection& c) {
        Transaction tx(c);
        // This insert is valid by itself. The next one fails, the exception leaves before
        // commit(), and the Transaction's destructor undoes both.
        c.exec("INSERT INTO local_workspaces VALUES ('extra', 'w', 'c', 'u')");
        c.exec("INSERT INTO local_workspaces VALUES ('w1', 'w', 'c', 'u')");
        tx.commit();
      });
    } catch (const DbError& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no error");
  }());
  EXPECT_EQ(text, "UNIQUE constraint failed: local_workspaces.id");
  // Still 20: the row 'extra' went with its transaction. A count of 21 would mean that the first
  // insert had been kept.
  EXPECT_EQ(f.run(db->run([](Connection& c) { return int_of(c, "SELECT count(*) FROM local_workspaces"); })),
            kWriters);
}

}  // namespace
}  // namespace vq
