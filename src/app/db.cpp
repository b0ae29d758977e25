/*
 * Wraps SQLite statements and transactions, and opens the studio database with its schema brought
 * up to date. Statement errors are thrown as DbError, while opening and the schema steps return
 * the message as text, so the caller can report why there is no database. open_studio_db prepares
 * the folder and the file modes, opens the connection, runs the schema steps in a fixed order and
 * only then hands the connection to a StudioDb. Account tables are reached through AccountRows,
 * which insists that each statement names the account and binds the key itself.
 */
#include "app/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <vector>

#include "util/fs.hpp"

namespace vq {

// ---- statements -----------------------------------------------------------

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  // Only the first statement in the text is compiled. On failure SQLite leaves st_ null, so the
  // throw from this constructor, which skips the destructor, leaks nothing.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) fail();
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

// Reads the connection's latest error, so it must be called before another SQLite call on the same
// connection replaces it.
void Stmt::fail() const { throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)); }

Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may end before the
  // statement is stepped. The length is passed, so no terminating zero is needed.
  if (sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) fail();
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  if (sqlite3_bind_double(st_, i, v) != SQLITE_OK) fail();
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) fail();
  return *this;
}
bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

// Steps to the end and drops any rows. The count is that of the connection's latest insert, update
// or delete, so it has a meaning only for such statements; rows passed over by OR IGNORE are not
// in it.
int Stmt::exec() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

// sqlite3_reset alone would keep the old values, so they are cleared to NULL for the next use. The
// kept one is bound again: with a NULL account, a test such as account = ?900 would match no row.
void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  if (kept_) bind(kept_->first, kept_->second);
}

Stmt& Stmt::bind_kept(int i, std::string text) {
  // Bound before the text is moved into kept_, and a failed bind leaves nothing kept.
  bind(i, text);
  kept_.emplace(i, std::move(text));
  return *this;
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }
bool Stmt::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

// The type is checked before a value is read, because SQLite's readers convert silently: text that
// is no number would come back as 0. It must also come first because a conversion makes the
// column's reported type unreliable.
void Stmt::expect(int i, int type, const char* what) const {
  int t = sqlite3_column_type(st_, i);
  if (t != type) {
    // Indexed by SQLite's type codes, 1 for INTEGER to 5 for NULL; place 0 is unused.
    static constexpr std::array<const char*, 6> names{"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    const char* name = sqlite3_column_name(st_, i);
    throw DbError(SQLITE_MISMATCH, std::string("Invalid column type ") + (t >= 1 && t <= 5 ? names[t] : "?") +
                                       " at index: " + std::to_string(i) + ", name: " + (name ? name : "") +
                                       " (expected " + what + ")");
  }
}

std::string Stmt::text(int i) const {
  expect(i, SQLITE_TEXT, "TEXT");
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  // The length comes from SQLite rather than from a terminating zero, so text with a zero byte
  // inside is returned whole.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}
// Only NULL becomes nothing; a value of another type still throws, as in the other opt_ readers.
std::optional<std::string> Stmt::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}
std::int64_t Stmt::int64(int i) const {
  expect(i, SQLITE_INTEGER, "INTEGER");
  return sqlite3_column_int64(st_, i);
}
std::optional<std::int64_t> Stmt::opt_int64(int i) const {
  if (is_null(i)) return std::nullopt;
  return int64(i);
}
double Stmt::real(int i) const {
  // An integer is accepted and widened, since an expression or a column without REAL affinity may
  // hold 40 where 40.0 is meant. Text and NULL still throw.
  if (sqlite3_column_type(st_, i) == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(st_, i));
  expect(i, SQLITE_FLOAT, "REAL");
  return sqlite3_column_double(st_, i);
}
std::optional<double> Stmt::opt_real(int i) const {
  if (is_null(i)) return std::nullopt;
  return real(i);
}
std::string Stmt::blob(int i) const {
  expect(i, SQLITE_BLOB, "BLOB");
  auto p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  // SQLite gives a null pointer for a blob of length zero, which becomes an empty string.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. Unlike a Stmt,
  // this runs every statement in the text.
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

namespace {

// ":account" becomes this number: SQLite numbers a named parameter after the
// numbers seen before it in the text, so a name written before "?1" would
// share its number.
constexpr int kAccountParameter = 900;
constexpr std::string_view kAccountName = ":account";

}  // namespace

// Copies the SQL, turning each :account into ?900, and binds the key there, which leaves ?1, ?2
// and so on to the caller. A bare ? written after it would be numbered 901, so the caller's
// parameters should carry their numbers.
Stmt AccountRows::prepare(std::string_view sql) {
  std::string numbered;
  numbered.reserve(sql.size() + 8);
  bool named = false;
  for (std::size_t at = 0; at < sql.size();) {
    const auto found = sql.find(kAccountName, at);
    const std::size_t end = found == std::string_view::npos ? sql.size() : found + kAccountName.size();
    // Only the whole name counts: in ":account)" the next character ends it and it is replaced,
    // while ":account_id" is another parameter and is copied unchanged.
    const bool whole = found != std::string_view::npos &&
                       (end == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'));
    if (found == std::string_view::npos) {
      numbered.append(sql.substr(at));
      break;
    }
    numbered.append(sql.substr(at, found - at));
    if (whole) {
      numbered += "?" + std::to_string(kAccountParameter);
      named = true;
    } else {
      numbered.append(kAccountName);
    }
    // Goes on after the name, replaced or not, so each round moves forward and no text is copied
    // twice.
    at = end;
  }
  // A statement without the name would reach the rows of every account, so it is refused before it
  // is compiled.
  if (!named) throw Error("a statement of an account's rows names no :account: " + std::string(sql.substr(0, 80)));
  Stmt st = c_.prepare(numbered);
  st.bind_kept(kAccountParameter, key_);
  return st;
}

Transaction::Transaction(Connection& c, bool immediate) : c_(c) {
  // BEGIN IMMEDIATE takes the write lock now. A plain BEGIN takes it at the first write, where a
  // transaction that has already read can fail as busy halfway through.
  c_.exec(immediate ? "BEGIN IMMEDIATE;" : "BEGIN;");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      // Reached when the scope is left without a commit, often while an exception is on its way; a
      // second one leaving a destructor would end the process.
      c_.exec("ROLLBACK;");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  c_.exec("COMMIT;");
  // Set only after COMMIT succeeded: when it throws, the transaction may still be open and the
  // destructor rolls it back.
  done_ = true;
}

// With the v2 call, a statement still alive keeps the connection open until it is finalized,
// instead of making the close fail.
StudioDb::~StudioDb() { sqlite3_close_v2(db_); }

// ---- schema ---------------------------------------------------------------

namespace {

// The rows of these tables are each one account's (`account`: its key; empty
// for rows written before accounts were kept, until an account adopts them),
// so two accounts that both keep one id each have a row of it.
constexpr const char* kRecentProjectsTable =
    "CREATE TABLE IF NOT EXISTS workshare_recent_projects (id TEXT NOT NULL, name TEXT NOT NULL, updated_at TEXT NOT "
    "NULL, thumbnail_url TEXT, preview_thumbnail_url TEXT, preview_thumb_key TEXT, account TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (account, id))";
// These table texts are constants because they serve twice: kCreate makes the tables of a new
// database with them, and kKeyedByAccount makes a table again after renaming the old one.
constexpr const char* kRenderSessionsTable =
    "CREATE TABLE IF NOT EXISTS render_sessions (id TEXT NOT NULL, title TEXT NOT NULL, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, account TEXT NOT NULL DEFAULT '', PRIMARY KEY (account, id))";
constexpr const char* kPromptTemplatesTable =
    "CREATE TABLE IF NOT EXISTS prompt_templates (id TEXT NOT NULL, name TEXT NOT NULL, prompt TEXT NOT NULL, "
    "description TEXT NOT NULL DEFAULT '', tags TEXT NOT NULL DEFAULT '[]', thumbnail_url TEXT, created_at TEXT NOT "
    "NULL, updated_at TEXT NOT NULL, usage_count INTEGER NOT NULL DEFAULT 0, account TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (account, id))";
constexpr const char* kCommunityPromptsCacheTable =
    "CREATE TABLE IF NOT EXISTS community_prompts_cache (cache_key TEXT NOT NULL, payload TEXT NOT NULL, fetched_at "
    "TEXT NOT NULL, account TEXT NOT NULL DEFAULT '', PRIMARY KEY (account, cache_key))";

// IF NOT EXISTS leaves an existing table as it is, so a column added to a text here reaches older
// databases only through kMigrations. For the same reason an index listed here may name only
// columns its table has had from the start; the others are made after the migrations.
constexpr std::array<const char*, 19> kCreate = {
    kRenderSessionsTable,
    // A node's id is its files' name: one id, one node, whoever's it is.
    "CREATE TABLE IF NOT EXISTS render_history (id TEXT PRIMARY KEY, session_id TEXT, prompt TEXT NOT NULL, style "
    "TEXT, image_path TEXT NOT NULL, created_at TEXT NOT NULL, credits_used INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_render_history_created ON render_history (created_at DESC)",
    kPromptTemplatesTable,
    "CREATE TABLE IF NOT EXISTS recipe_registry (id TEXT PRIMARY KEY, recipe_kind TEXT NOT NULL, display_name_ko TEXT "
    "NOT NULL, display_name_en TEXT NOT NULL, category TEXT NOT NULL, payload_json TEXT NOT NULL, sources_json TEXT "
    "NOT NULL, validation_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_recipe_registry_kind_category ON recipe_registry (recipe_kind, category, "
    "updated_at DESC)",
    "CREATE TABLE IF NOT EXISTS recipe_cache_refs (content_hash TEXT PRIMARY KEY, recipe_id TEXT NOT NULL REFERENCES "
    "recipe_registry(id) ON DELETE CASCADE, source_url TEXT NOT NULL, file_name TEXT NOT NULL, relative_path TEXT NOT "
    "NULL, mime TEXT NOT NULL, byte_length INTEGER NOT NULL, license TEXT NOT NULL, created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_recipe_cache_refs_recipe ON recipe_cache_refs (recipe_id, created_at DESC)",
    "CREATE TABLE IF NOT EXISTS workshare_send_targets (platform TEXT NOT NULL, artifact_id TEXT NOT NULL, target_ids "
    "TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (platform, artifact_id))",
    kRecentProjectsTable,
    kCommunityPromptsCacheTable,
    "CREATE TABLE IF NOT EXISTS local_workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS local_workspace_nodes (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, title TEXT "
    "NOT NULL, platform TEXT, bundle_path TEXT NOT NULL, pos_x REAL NOT NULL DEFAULT 40, pos_y REAL NOT NULL DEFAULT "
    "40, created_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_local_workspace_nodes_ws ON local_workspace_nodes (workspace_id, created_at)",
    "CREATE TABLE IF NOT EXISTS workshare_notes (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, body TEXT NOT NULL "
    "DEFAULT '', pos_x REAL NOT NULL DEFAULT 40, pos_y REAL NOT NULL DEFAULT 40, width REAL NOT NULL DEFAULT 208, "
    "height REAL NOT NULL DEFAULT 132, image_data_url TEXT, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_workshare_notes_project ON workshare_notes (project_id, updated_at)",
    "CREATE TABLE IF NOT EXISTS workshare_groups (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL "
    "DEFAULT '그룹', color TEXT NOT NULL DEFAULT 'gray', member_ids TEXT NOT NULL DEFAULT '[]', comment TEXT NOT NULL "
    "DEFAULT '', author TEXT, updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_workshare_groups_project ON workshare_groups (project_id, updated_at)",
    // What an earlier version kept for no account is adopted once on a
    // machine: the one row says by which account, how many works (counted
    // once its files are moved too) and whether its page was told.
    "CREATE TABLE IF NOT EXISTS earlier_version_adoption (id INTEGER PRIMARY KEY CHECK (id = 1), adopted_by TEXT NOT "
    "NULL, works INTEGER NOT NULL DEFAULT 0, files_moved INTEGER NOT NULL DEFAULT 0, told INTEGER NOT NULL DEFAULT 0, "
    "adopted_at TEXT NOT NULL)",
};

// All of these run at every start, and bring_schema_up_to_date passes over the "duplicate column"
// failure of those already applied. Only ADD COLUMN statements fit that scheme, and SQLite demands
// a default other than NULL for a NOT NULL column added this way.
constexpr std::array<const char*, 18> kMigrations = {
    "ALTER TABLE render_history ADD COLUMN session_id TEXT",
    "ALTER TABLE render_history ADD COLUMN parent_id TEXT",
    "ALTER TABLE render_history ADD COLUMN origin TEXT",
    "ALTER TABLE render_history ADD COLUMN pos_x REAL",
    "ALTER TABLE render_history ADD COLUMN pos_y REAL",
    "ALTER TABLE local_workspace_nodes ADD COLUMN sidecar_path TEXT",
    "ALTER TABLE local_workspace_nodes ADD COLUMN sidecar_platform TEXT",
    "ALTER TABLE workshare_notes ADD COLUMN color TEXT NOT NULL DEFAULT 'teal'",
    "ALTER TABLE workshare_notes ADD COLUMN author TEXT",
    "ALTER TABLE workshare_groups ADD COLUMN comment TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE workshare_recent_projects ADD COLUMN preview_thumbnail_url TEXT",
    "ALTER TABLE workshare_recent_projects ADD COLUMN preview_thumb_key TEXT",
    "ALTER TABLE prompt_templates ADD COLUMN thumbnail_url TEXT",
    "ALTER TABLE prompt_templates ADD COLUMN description TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE workshare_notes ADD COLUMN width REAL NOT NULL DEFAULT 208",
    "ALTER TABLE workshare_notes ADD COLUMN height REAL NOT NULL DEFAULT 132",
    "ALTER TABLE workshare_notes ADD COLUMN image_data_url TEXT",
    "ALTER TABLE render_history ADD COLUMN account TEXT NOT NULL DEFAULT ''",
};

// Kept out of kCreate because an older render_history gets its session_id only from the first
// migration.
constexpr const char* kSessionIndex =
    "CREATE INDEX IF NOT EXISTS idx_render_history_session ON render_history (session_id, created_at DESC)";

// The recent list finds each session's newest item through this one probe,
// and a session's nodes are listed through it; the index of before accounts
// goes.
constexpr std::array<const char*, 3> kRenderAccountIndexes = {
    "DROP INDEX IF EXISTS idx_render_history_latest",
    "CREATE INDEX IF NOT EXISTS idx_render_history_account_latest ON render_history (account, COALESCE(session_id, "
    "'legacy'), created_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_render_sessions_account ON render_sessions (account, updated_at DESC)",
};

// Rows of before sessions: one session of no account holds them. Only rows
// without a session make it: a user who deleted it keeps it deleted.
constexpr const char* kBackfillLegacySession =
    "INSERT INTO render_sessions (id, title, created_at, updated_at) "
    "SELECT 'legacy', '이전 렌더 세션', MIN(created_at), MAX(created_at) FROM render_history "
    "WHERE account = '' AND session_id IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM render_sessions WHERE account = '' AND id = 'legacy') "
    "HAVING COUNT(*) > 0";
// Must run after the session is inserted, since that insert looks for the NULLs this removes. At
// the next start no such row is left, so a deleted 'legacy' session is not made again.
constexpr const char* kBackfillLegacyRows = "UPDATE render_history SET session_id = 'legacy' WHERE session_id IS NULL";

// A session is one account's (the conversation is the person's); the
// document, the drawing's identity, is the machine's. Each account has at
// most one draft per document.
constexpr std::array<const char*, 2> kSoftwareSessionTables = {
    "CREATE TABLE IF NOT EXISTS software_documents (id TEXT PRIMARY KEY, platform TEXT NOT NULL CHECK (platform IN "
    "('autocad', 'zwcad', 'gstarcad', 'rhino', 'revit', 'sketchup')), identity_kind TEXT NOT NULL CHECK "
    "(identity_kind IN ('path', 'native', 'runtime', 'legacy')), identity_hash TEXT NOT NULL, display_name TEXT NOT "
    "NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_opened_at TEXT NOT NULL, UNIQUE (platform, "
    "identity_kind, identity_hash))",
    "CREATE TABLE IF NOT EXISTS software_sessions (id TEXT PRIMARY KEY, document_id TEXT NOT NULL REFERENCES "
    "software_documents(id) ON DELETE CASCADE, kind TEXT NOT NULL CHECK (kind IN ('draft', 'named')), name TEXT NOT "
    "NULL, base_session_id TEXT REFERENCES software_sessions(id) ON DELETE SET NULL, schema_version INTEGER NOT NULL, "
    "payload_json TEXT NOT NULL, revision INTEGER NOT NULL CHECK (revision >= 1), import_fingerprint TEXT UNIQUE, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_opened_at TEXT NOT NULL, account TEXT NOT NULL DEFAULT "
    "'')",
};
// The sessions table of an earlier start gains the account (its rows are of
// none until adopted); its indexes of before accounts go.
constexpr const char* kSoftwareSessionAccount = "ALTER TABLE software_sessions ADD COLUMN account TEXT NOT NULL DEFAULT ''";
// The unique index covers drafts only: two accounts may each have a draft of one document, a
// second draft of the same account is refused, and named sessions are not limited. The old indexes
// are dropped by name, which does nothing on a new database.
constexpr std::array<const char*, 6> kSoftwareSessionIndexes = {
    "DROP INDEX IF EXISTS idx_software_sessions_one_draft",
    "DROP INDEX IF EXISTS idx_software_sessions_document",
    "DROP INDEX IF EXISTS idx_software_sessions_recent",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_software_sessions_account_draft ON software_sessions (account, "
    "document_id) WHERE kind = 'draft'",
    "CREATE INDEX IF NOT EXISTS idx_software_sessions_account_document ON software_sessions (account, document_id, "
    "kind, last_opened_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_software_sessions_account_recent ON software_sessions (account, kind, "
    "last_opened_at DESC)",
};

// A table of an earlier start, keyed by its id alone, is made again keyed by
// account and id; its rows are kept, of no account.
struct KeyedByAccount {
  // Looked up for an account column, so it must be the same table the rebuild statements work on.
  const char* table;
  // Rename, create, copy, drop, in that order: without the rename first, CREATE TABLE IF NOT
  // EXISTS would find the old table and do nothing.
  std::array<const char*, 4> rebuild;
};
// The copies leave out account, so each row gets its default, the empty key. They name columns
// that older tables receive from kMigrations, such as preview_thumb_key, and therefore have to run
// after it. A new column of one of these tables must be added to its copy too if it can exist
// before the rebuild, or its values are lost with the old table.
constexpr std::array<KeyedByAccount, 4> kKeyedByAccount = {{
    {"workshare_recent_projects",
     {"ALTER TABLE workshare_recent_projects RENAME TO workshare_recent_projects_before_accounts",
      kRecentProjectsTable,
      "INSERT INTO workshare_recent_projects (id, name, updated_at, thumbnail_url, preview_thumbnail_url, "
      "preview_thumb_key) SELECT id, name, updated_at, thumbnail_url, preview_thumbnail_url, preview_thumb_key FROM "
      "workshare_recent_projects_before_accounts",
      "DROP TABLE workshare_recent_projects_before_accounts"}},
    {"render_sessions",
     {"ALTER TABLE render_sessions RENAME TO render_sessions_before_accounts", kRenderSessionsTable,
      "INSERT INTO render_sessions (id, title, created_at, updated_at) SELECT id, title, created_at, updated_at FROM "
      "render_sessions_before_accounts",
      "DROP TABLE render_sessions_before_accounts"}},
    {"prompt_templates",
     {"ALTER TABLE prompt_templates RENAME TO prompt_templates_before_accounts", kPromptTemplatesTable,
      "INSERT INTO prompt_templates (id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, "
      "usage_count) SELECT id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, usage_count "
      "FROM prompt_templates_before_accounts",
      "DROP TABLE prompt_templates_before_accounts"}},
    {"community_prompts_cache",
     {"ALTER TABLE community_prompts_cache RENAME TO community_prompts_cache_before_accounts",
      kCommunityPromptsCacheTable,
      "INSERT INTO community_prompts_cache (cache_key, payload, fetched_at) SELECT cache_key, payload, fetched_at "
      "FROM community_prompts_cache_before_accounts",
      "DROP TABLE community_prompts_cache_before_accounts"}},
}};
// Needs the account column, which an older table has only after its rebuild; an index made before
// that would be dropped along with the old table.
constexpr const char* kRecentProjectsIndex =
    "CREATE INDEX IF NOT EXISTS idx_workshare_recent_projects_account ON workshare_recent_projects (account, "
    "updated_at DESC)";

// Returns a copy, because SQLite's own text is overwritten by later calls and gone once the
// connection is closed.
std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs one statement; the library's message on failure.
std::optional<std::string> run(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
  // Copied before the library's buffer is freed; sqlite3_free accepts the null pointer of a
  // failure that gave no text.
  std::string msg = err ? err : errmsg(db);
  sqlite3_free(err);
  return msg;
}

// Statements in one transaction; the first failure rolls it back.
std::optional<std::string> run_together(sqlite3* db, const auto& statements) {
  if (auto e = run(db, "BEGIN IMMEDIATE;")) {
    run(db, "ROLLBACK;");  // nothing to undo when BEGIN itself failed; tried all the same
    return e;
  }
  // SQLite's schema changes are transactional too, so a failure at the third statement also undoes
  // the rename and the create before it. The result of the rollback is ignored to keep the first
  // error as the one reported.
  for (const char* sql : statements) {
    if (auto e = run(db, sql)) {
      run(db, "ROLLBACK;");
      return e;
    }
  }
  // A COMMIT refused as busy leaves the transaction open, and the next BEGIN on this connection
  // would fail.
  if (auto e = run(db, "COMMIT;")) {
    run(db, "ROLLBACK;");
    return e;
  }
  return std::nullopt;
}

// Whether the table has an account column (nothing), or the failure.
std::variant<bool, std::string> has_account_column(sqlite3* db, const char* table) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = 'account'", -1, &st, nullptr) !=
      SQLITE_OK)
    return errmsg(db);
  sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return errmsg(db);
  return false;
}

// Does nothing for a table that already has the column, as on a new database or at any later
// start. The rebuild is one transaction, so an interrupted start leaves the old table whole and
// the next start tries again.
std::optional<std::string> key_by_account(sqlite3* db, const KeyedByAccount& t) {
  auto has = has_account_column(db, t.table);
  if (auto* e = std::get_if<std::string>(&has)) return *e;
  if (std::get<bool>(has)) return std::nullopt;
  return run_together(db, t.rebuild);
}

std::optional<std::string> software_sessions_by_account(sqlite3* db) {
  if (auto e = run_together(db, kSoftwareSessionTables)) return e;
  auto has = has_account_column(db, "software_sessions");
  if (auto* e = std::get_if<std::string>(&has)) return *e;
  std::vector<const char*> steps;
  // Added only when missing: within run_together a "duplicate column" failure would roll back the
  // index changes with it.
  if (!std::get<bool>(has)) steps.push_back(kSoftwareSessionAccount);
  steps.insert(steps.end(), kSoftwareSessionIndexes.begin(), kSoftwareSessionIndexes.end());
  return run_together(db, steps);
}

// The order matters: tables, then missing columns, then the rebuilds that copy those columns, then
// the indexes and backfills that use them. The first failure that is not passed over ends the
// work; steps already done stay, and the next start runs through them again.
std::optional<std::string> bring_schema_up_to_date(sqlite3* db) {
  // Foreign keys are off by default and set per connection, and the ON DELETE rules of the tables
  // depend on them. The setting is ignored inside a transaction, so it is made before any begins.
  // In WAL mode, NORMAL may lose the latest commits at a power cut but does not corrupt the file.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"})
    if (auto e = run(db, pragma)) return e;
  for (const char* sql : kCreate)
    if (auto e = run(db, sql)) return e;
  for (const char* sql : kMigrations)
    if (auto e = run(db, sql); e && e->find("duplicate column") == std::string::npos) return e;
  for (const auto& t : kKeyedByAccount)
    if (auto e = key_by_account(db, t)) return e;
  if (auto e = run(db, kRecentProjectsIndex)) return e;
  if (auto e = run(db, kSessionIndex)) return e;
  for (const char* sql : kRenderAccountIndexes)
    if (auto e = run(db, sql)) return e;
  if (auto e = run(db, kBackfillLegacySession)) return e;
  if (auto e = run(db, kBackfillLegacyRows)) return e;
  return software_sessions_by_account(db);
}

// The database is the user's alone, and so are the files SQLite keeps beside
// it: it makes its journal and shared-memory files with the database file's
// mode, and those of an earlier version are made owner-only here.
void make_owner_only(const std::filesystem::path& file) {
  // Both names are kept in variables because files[] holds only pointers into them.
  const std::string wal = file.string() + "-wal";
  const std::string shm = file.string() + "-shm";
  const std::pair<const char*, int> files[] = {
      {file.c_str(), O_CREAT}, {wal.c_str(), 0}, {shm.c_str(), 0}};
  for (const auto& [name, create] : files) {
    // The database file is created here if need be, so it is owner-only before SQLite writes to
    // it; the other two are opened only if they exist. The mode given to open counts only for a
    // file it creates, so fchmod sets it on existing ones. O_NOFOLLOW makes a symbolic link fail
    // rather than change the file it points to.
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | create, 0600);
    if (fd < 0) continue;  // not there yet, or SQLite says why when it opens
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

}  // namespace

// Returns the open database, or the text of what went wrong; an Error from making the folder
// becomes text as well. Without a given folder the default one is used.
std::variant<std::shared_ptr<StudioDb>, std::string> open_studio_db(std::optional<std::filesystem::path> dir) {
  if (!dir) dir = fs::studio_data_dir();
  if (!dir) return std::string("APPDATA not set");
  try {
    fs::ensure_dir(*dir, 0700);
  } catch (const Error& e) {
    return std::string(e.what());
  }
  auto file = *dir / "studio.db";
  // Before the open, not after: closing any descriptor of a file drops the POSIX locks the process
  // holds on it, including those of SQLite.
  make_owner_only(file);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so its users must take
  // turns, as they do through StudioDb.
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message and has to be closed; it
    // is null only when there was no memory for it.
    std::string msg = db ? errmsg(db) : sqlite3_errstr(rc);
    // The low byte is the primary code: 526, a path that is a folder, is 14 + 2 * 256, and gives
    // 14, SQLITE_CANTOPEN.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) msg += ": " + file.string();
    sqlite3_close_v2(db);
    return msg;
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5 seconds for another connection's lock before failing as busy. Set before the
  // schema work, which already needs the write lock.
  sqlite3_busy_timeout(db, 5000);
  if (auto e = bring_schema_up_to_date(db)) {
    sqlite3_close_v2(db);
    return *e;
  }
  // From here the StudioDb owns the connection and closes it; on the failures above it is closed
  // by hand.
  return std::make_shared<StudioDb>(db);
}

}  // namespace vq
