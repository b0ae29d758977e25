/*
 * Stores drawing documents and their sessions in SQLite, and holds the checks and JSON forms that
 * go with them. Document rows belong to the machine, while sessions also carry an account:
 * statements prepared through AccountRows filter on :account, those prepared on a Connection do
 * not. Saving is guarded by a revision number that the caller must have read before, so a stale
 * copy cannot overwrite a newer one. A session can be read only while its document row exists,
 * because every row read joins the two tables. Failures are thrown as SessionError, and the last
 * two functions turn errors into texts for the caller.
 */
#include "sessions/store.hpp"

#include <array>
#include <cstdint>

#include "util/text.hpp"

namespace vq::sessions {

namespace {

constexpr std::array<std::string_view, 6> kPlatforms = {"autocad", "zwcad", "gstarcad", "rhino", "revit", "sketchup"};
// No platform or kind contains a dash; parse_software_document_id depends on this when it cuts an
// id at its first two dashes.
constexpr std::array<std::string_view, 4> kIdentityKinds = {"path", "native", "runtime", "legacy"};

// Compares exactly, so the text must already be in lower case to match the lists above.
bool one_of(std::string_view s, auto const& list) {
  for (auto item : list)
    if (item == s) return true;
  return false;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Columns shared by every session read; the payload column is spliced in by
// load_software_session only.
constexpr const char* kSummaryColumns =
    "s.id, s.document_id, d.platform, s.kind, s.name, s.base_session_id, s.schema_version, s.revision, "
    "d.display_name, s.created_at, s.updated_at, s.last_opened_at";
// Has to stay in step with read_row, which reads by position: the payload sits right after
// schema_version and pushes the later columns back by one.
constexpr const char* kFullColumns =
    "s.id, s.document_id, d.platform, s.kind, s.name, s.base_session_id, s.schema_version, s.payload_json, "
    "s.revision, d.display_name, s.created_at, s.updated_at, s.last_opened_at";
constexpr const char* kJoin = " FROM software_sessions AS s JOIN software_documents AS d ON d.id = s.document_id ";

// with_payload must match the column list of the statement. The revision is column 7 with
// kSummaryColumns and column 8 with kFullColumns, so a wrong flag shifts every field from there
// on.
SoftwareSessionRow read_row(const Stmt& st, bool with_payload) {
  SoftwareSessionRow r;
  int i = 0;
  r.id = st.text(i++);
  r.document_id = st.text(i++);
  r.platform = st.text(i++);
  r.kind = st.text(i++);
  r.name = st.text(i++);
  r.base_session_id = st.opt_text(i++);
  r.schema_version = st.int64(i++);
  if (with_payload) r.payload_json = st.text(i++);
  r.revision = st.int64(i++);
  r.display_name = st.text(i++);
  r.created_at = st.text(i++);
  r.updated_at = st.text(i++);
  r.last_opened_at = st.text(i++);
  return r;
}

// For statements built on kSummaryColumns only; payload_json stays unset in these rows.
std::vector<SoftwareSessionRow> read_rows(Stmt& st) {
  std::vector<SoftwareSessionRow> out;
  while (st.step()) out.push_back(read_row(st, false));
  return out;
}

// Expects a SELECT EXISTS statement, which yields one row in any case, so the result of step()
// needs no check. The values go to ?1 and ?2 in the order given, and the statements differ in
// whether the document or the session id comes first.
bool exists(AccountRows& rows, const char* sql, std::string_view a, std::string_view b) {
  auto st = rows.prepare(sql);
  st.bind(1, a).bind(2, b);
  st.step();
  return st.int64(0) != 0;
}

// Kept apart from append_tail_members so that session_json can put the payload between the two
// groups. A missing base session is written as an explicit null, not left out.
void append_summary_members(json::object& o, const SoftwareSessionRow& r) {
  o["id"] = r.id;
  o["projectId"] = r.document_id;
  o["platform"] = r.platform;
  o["kind"] = r.kind;
  o["name"] = r.name;
  o["baseSessionId"] = r.base_session_id ? json::value(*r.base_session_id) : json::value(nullptr);
  o["schemaVersion"] = r.schema_version;
}

void append_tail_members(json::object& o, const SoftwareSessionRow& r) {
  o["revision"] = r.revision;
  o["documentName"] = r.display_name;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["lastOpenedAt"] = r.last_opened_at;
}

}  // namespace

// ---- checks -----------------------------------------------------------------

bool is_known_platform(std::string_view lower_platform) { return one_of(lower_platform, kPlatforms); }

// Splits platform-kind-hash at the first two dashes, ignoring outer blanks and ASCII case: "
// AutoCAD-Path-" plus 64 hex digits gives "autocad", "path" and the digits in lower case. Anything
// else yields nothing, including a further dash, which ends up in the hash part and is no hex
// digit.
std::optional<DocumentIdParts> parse_software_document_id(std::string_view id) {
  auto rest = text::trim(id);
  std::array<std::string, 3> parts;
  for (std::size_t i = 0; i < 2; ++i) {
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) {
      parts[i] = text::ascii_lower(rest);
      rest = {};
      break;
    }
    parts[i] = text::ascii_lower(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  // With fewer than two dashes rest is empty here, so the hash part stays empty and the length
  // test below refuses the id.
  if (parts[2].empty()) parts[2] = text::ascii_lower(rest);
  if (!one_of(parts[0], kPlatforms) || !one_of(parts[1], kIdentityKinds) || parts[2].size() != 64 ||
      !is_lower_hex(parts[2]))
    return std::nullopt;
  return DocumentIdParts{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

// The length is in bytes, which equals characters for the ASCII set allowed here. Imported ids
// fit: "import-" and a SHA-256 in hex make 71.
bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The limit applies to the cleaned text, and a longer text is refused rather than cut. Blank input
// comes back as an empty string, not as nothing, so callers must test for both.
std::optional<std::string> normalize_legacy_text(std::string_view input, std::size_t limit) {
  auto cleaned = text::strip_controls(text::trim(input));
  if (text::scalar_count(cleaned) > limit) return std::nullopt;
  return cleaned;
}

// Returns the compact text that is stored, and measures the size limit on that text in bytes, so
// the spacing of the original input does not matter. The three ways to fail each have their own
// error.
std::string validate_session_payload(const json::value& payload) {
  if (!payload.is_object()) throw SessionError(kPayloadObjectRequired);
  std::string compact;
  try {
    compact = json::write(payload);
  } catch (const std::exception&) {
    throw SessionError(kPayloadSerialization);
  }
  if (compact.size() > kMaxPayloadBytes) throw SessionError(kPayloadTooLarge);
  return compact;
}

std::int64_t payload_schema_version(const json::object& payload) {
  // A missing version, or one that is no integer such as the string "2", counts as 1. An integer
  // outside 1 to 100 is an error instead: 0 and 101 both throw.
  std::int64_t version = 1;
  if (auto* v = json::find(payload, "schemaVersion")) {
    if (v->is_int64()) version = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      version = static_cast<std::int64_t>(v->get_uint64());
  }
  if (version < 1 || version > 100) throw SessionError(kPayloadSchemaVersion);
  return version;
}

// ---- records ----------------------------------------------------------------

json::value session_json(const SoftwareSessionRow& r) {
  // Needs a row that was read with its payload. A row from one of the list functions has none, and
  // the empty text used in its place does not parse, so it ends in kInvalidStoredPayload.
  auto payload = json::try_parse(r.payload_json.value_or(""));
  if (!payload) throw SessionError(kInvalidStoredPayload);
  json::object o;
  append_summary_members(o, r);
  o["payload"] = std::move(*payload);
  append_tail_members(o, r);
  return o;
}

json::value summary_json(const SoftwareSessionRow& r) {
  json::object o;
  append_summary_members(o, r);
  append_tail_members(o, r);
  return o;
}

// ---- store operations -------------------------------------------------------

void upsert_software_document(Connection& c, const DocumentRecord& doc, bool keep_newer_times) {
  // SQLite's TRIM (spaces only) decides whether a display name is given.
  std::string sql =
      "INSERT INTO software_documents (id, platform, identity_kind, identity_hash, display_name, created_at, "
      "updated_at, last_opened_at) VALUES (?1, ?2, ?3, ?4, CASE WHEN TRIM(?5) = '' THEN 'Untitled' ELSE ?5 END, ?6, "
      "?7, ?8) ON CONFLICT(id) DO UPDATE SET platform = excluded.platform, identity_kind = excluded.identity_kind, "
      "identity_hash = excluded.identity_hash, display_name = CASE WHEN TRIM(?5) = '' THEN "
      "software_documents.display_name ELSE ?5 END, ";
  // Two-argument MAX compares the times as text, which matches time order as long as they share
  // one format. With a stored time of 2024-05-02 and an incoming one of 2024-04-01, the stored one
  // stays. created_at is missing from the update on purpose of the statement's shape: an existing
  // document keeps its first value.
  sql += keep_newer_times ? "updated_at = MAX(software_documents.updated_at, ?7), "
                            "last_opened_at = MAX(software_documents.last_opened_at, ?8)"
                          : "updated_at = ?7, last_opened_at = ?8";
  auto st = c.prepare(sql);
  st.bind(1, doc.id)
      .bind(2, doc.platform)
      .bind(3, doc.identity_kind)
      .bind(4, doc.identity_hash)
      .bind(5, doc.display_name)
      .bind(6, doc.created_at)
      .bind(7, doc.updated_at)
      .bind(8, doc.last_opened_at);
  st.exec();
}

std::vector<SoftwareSessionRow> load_document_sessions(AccountRows& rows, std::string_view document_id) {
  // Drafts come before named sessions, then the most recently opened. The id breaks ties, so equal
  // times still give a fixed order.
  auto st = rows.prepare(std::string("SELECT ") + kSummaryColumns + kJoin +
                         "WHERE s.account = :account AND s.document_id = ?1 ORDER BY CASE s.kind WHEN 'draft' THEN 0 "
                         "ELSE 1 END, s.last_opened_at DESC, s.id ASC");
  st.bind(1, document_id);
  return read_rows(st);
}

// Document, session and account must all match; a session id that exists under another document
// yields nothing.
std::optional<SoftwareSessionRow> load_software_session(AccountRows& rows, std::string_view document_id,
                                                        std::string_view session_id) {
  auto st = rows.prepare(std::string("SELECT ") + kFullColumns + kJoin +
                         "WHERE s.account = :account AND s.document_id = ?1 AND s.id = ?2");
  st.bind(1, document_id).bind(2, session_id);
  if (!st.step()) return std::nullopt;
  return read_row(st, true);
}

// Covers all documents of the account but leaves drafts out. SQLite reads a negative LIMIT as no
// limit, so the caller has to pass a sensible number.
std::vector<SoftwareSessionRow> load_recent_sessions(AccountRows& rows, std::int64_t limit) {
  auto st = rows.prepare(std::string("SELECT ") + kSummaryColumns + kJoin +
                         "WHERE s.account = :account AND s.kind = 'named' ORDER BY s.last_opened_at DESC, s.id ASC "
                         "LIMIT ?1");
  st.bind(1, limit);
  return read_rows(st);
}

// For callers without a transaction of their own. Any SessionError leaves before the commit, so a
// refused save changes nothing.
SoftwareSessionRow save_software_session(AccountRows& rows, const SoftwareSessionWrite& w,
                                         std::optional<std::int64_t> expected, const SaveOptions& opts) {
  Transaction tx(rows);  // IMMEDIATE: the limit count and the insert see the same table
  auto row = save_session_in_transaction(rows, w, expected, opts);
  tx.commit();
  return row;
}

// Creates or updates one session and returns it as stored. The caller must hold an open
// transaction, because the checks, the write and the final read rely on the same state, and must
// commit it. The document row must exist by then. For expected, nothing or 0 means create, and any
// other value is the revision the caller last saw.
SoftwareSessionRow save_session_in_transaction(AccountRows& rows, const SoftwareSessionWrite& w,
                                               std::optional<std::int64_t> expected, const SaveOptions& opts) {
  if (opts.enforce_named_limit && w.kind == "named" && w.session_id) {
    bool known = exists(rows,
                        "SELECT EXISTS(SELECT 1 FROM software_sessions WHERE account = :account AND document_id = ?1 "
                        "AND id = ?2)",
                        w.document_id, *w.session_id);
    // Only a new named session counts against the limit, so existing ones can still be saved when
    // the document is full.
    if (!known) {
      auto st = rows.prepare(
          "SELECT COUNT(*) FROM software_sessions WHERE account = :account AND document_id = ?1 AND kind = 'named'");
      st.bind(1, w.document_id);
      st.step();
      if (st.int64(0) >= kMaxNamedSessions) throw SessionError(kLimitReached);
    }
  }

  // The base must be a named session of the same document and account; a draft cannot serve as
  // one.
  if (w.base_session_id &&
      !exists(rows,
              "SELECT EXISTS(SELECT 1 FROM software_sessions WHERE account = :account AND id = ?1 AND document_id = "
              "?2 AND kind = 'named')",
              *w.base_session_id, w.document_id))
    throw SessionError(kBaseSessionScope);

  std::optional<std::pair<std::string, std::int64_t>> stored;
  // A draft is looked up by document and account alone, without regard to w.session_id, since
  // there is one per pair. An update therefore keeps the stored id, which may differ from the one
  // passed in; saved_id records which applies.
  if (w.kind == "draft") {
    auto st = rows.prepare(
        "SELECT id, revision FROM software_sessions WHERE account = :account AND document_id = ?1 AND kind = "
        "'draft'");
    st.bind(1, w.document_id);
    if (st.step()) stored.emplace(st.text(0), st.int64(1));
  } else if (w.session_id) {
    auto st = rows.prepare(
        "SELECT id, revision FROM software_sessions WHERE account = :account AND id = ?1 AND document_id = ?2 AND "
        "kind = 'named'");
    st.bind(1, *w.session_id).bind(2, w.document_id);
    if (st.step()) stored.emplace(st.text(0), st.int64(1));
  }

  std::string saved_id;
  if (stored) {
    auto& [id, revision] = *stored;
    // An existing session needs the exact revision. If 3 is stored, expecting 3 succeeds and
    // leaves 4, while expecting 2, 0 or nothing throws, so a create never overwrites by accident.
    if (!expected || *expected != revision) throw SessionError(kSessionChanged);
    // COALESCE keeps the fingerprint when the write carries none. Without it, an ordinary save of
    // an imported session would erase the mark, and the same item could be imported again.
    auto st = rows.prepare(
        "UPDATE software_sessions SET name = ?3, base_session_id = ?4, schema_version = ?5, payload_json = ?6, "
        "revision = revision + 1, import_fingerprint = COALESCE(?7, import_fingerprint), updated_at = ?8, "
        "last_opened_at = ?8 WHERE account = :account AND id = ?1 AND document_id = ?2 AND revision = ?9");
    st.bind(1, id)
        .bind(2, w.document_id)
        .bind(3, w.name)
        .bind(4, w.base_session_id)
        .bind(5, w.schema_version)
        .bind(6, w.payload_json)
        .bind(7, w.import_fingerprint)
        .bind(8, w.timestamp)
        .bind(9, revision);
    st.exec();
    saved_id = id;
  } else {
    // The caller expected a revision, but no row is there any more. Creating it anew would bring
    // back a session that has been deleted.
    if (expected && *expected != 0) throw SessionError(kSessionGone);
    // Only an insert needs an id; an update of a draft has taken it from the stored row.
    if (!w.session_id || text::trim(*w.session_id).empty()) throw SessionError(kMissingSessionId);
    // The revision starts at 1, which leaves 0 free to mean that no session exists yet.
    auto st = rows.prepare(
        "INSERT INTO software_sessions (id, document_id, kind, name, base_session_id, schema_version, payload_json, "
        "revision, import_fingerprint, created_at, updated_at, last_opened_at, account) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, 1, ?8, ?9, ?9, ?9, :account)");
    st.bind(1, *w.session_id)
        .bind(2, w.document_id)
        .bind(3, w.kind)
        .bind(4, w.name)
        .bind(5, w.base_session_id)
        .bind(6, w.schema_version)
        .bind(7, w.payload_json)
        .bind(8, w.import_fingerprint)
        .bind(9, w.timestamp);
    st.exec();
    saved_id = *w.session_id;
  }

  // The drawing's times are the machine's: whoever saved last moved them.
  auto touch = rows.machine().prepare(
      opts.keep_newer_document_times
          ? "UPDATE software_documents SET updated_at = MAX(updated_at, ?2), last_opened_at = MAX(last_opened_at, ?2) "
            "WHERE id = ?1"
          : "UPDATE software_documents SET updated_at = ?2, last_opened_at = ?2 WHERE id = ?1");
  touch.bind(1, w.document_id).bind(2, w.timestamp);
  touch.exec();

  // Reads the row back instead of building it from the write, so the caller gets the new revision,
  // the kept creation time and the document's display name. The join finds nothing if the document
  // row is missing.
  auto row = load_software_session(rows, w.document_id, saved_id);
  if (!row) throw SessionError(kSavedNotFound);
  return std::move(*row);
}

// Changes neither revision nor updated_at: opening a session must not make the revision held by
// another editor stale.
void touch_software_session(AccountRows& rows, std::string_view document_id, std::string_view session_id,
                            std::string_view timestamp) {
  auto st = rows.prepare(
      "UPDATE software_sessions SET last_opened_at = ?3 WHERE account = :account AND id = ?1 AND document_id = ?2");
  st.bind(1, session_id).bind(2, document_id).bind(3, timestamp);
  if (st.exec() == 0) throw SessionError(kSessionNotFound);
}

void delete_named_session(AccountRows& rows, std::string_view document_id, std::string_view session_id,
                          std::int64_t expected_revision) {
  // The revision is part of the DELETE itself, so checking and deleting are a single step. Only
  // when no row was deleted does the second query find out why: a session that is still there
  // gives kSessionChanged, otherwise kSessionNotFound.
  auto del = rows.prepare(
      "DELETE FROM software_sessions WHERE account = :account AND id = ?1 AND document_id = ?2 AND kind = 'named' "
      "AND revision = ?3");
  del.bind(1, session_id).bind(2, document_id).bind(3, expected_revision);
  if (del.exec() > 0) return;
  if (exists(rows,
             "SELECT EXISTS(SELECT 1 FROM software_sessions WHERE account = :account AND id = ?1 AND document_id = "
             "?2)",
             session_id, document_id))
    throw SessionError(kSessionChanged);
  throw SessionError(kSessionNotFound);
}

// Has no account condition: an item imported under one account is found for every other account as
// well.
bool import_fingerprint_exists(Connection& c, std::string_view fingerprint) {
  auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM software_sessions WHERE import_fingerprint = ?1)");
  st.bind(1, fingerprint);
  st.step();
  return st.int64(0) != 0;
}

void take_over_runtime_document(Connection& c, std::string_view from_id, std::string_view to_id) {
  // One draft per document and account: the target's own draft stays and the
  // runtime one waits for the user's choice. Every account's sessions go
  // along: the drawing is the machine's.
  auto draft = c.prepare(
      "UPDATE software_sessions SET document_id = ?2 WHERE document_id = ?1 AND kind = 'draft' AND NOT EXISTS "
      "(SELECT 1 FROM software_sessions AS own WHERE own.document_id = ?2 AND own.kind = 'draft' AND own.account = "
      "software_sessions.account)");
  draft.bind(1, from_id).bind(2, to_id);
  draft.exec();
  auto named = c.prepare("UPDATE software_sessions SET document_id = ?2 WHERE document_id = ?1 AND kind = 'named'");
  named.bind(1, from_id).bind(2, to_id);
  named.exec();
  // A draft that stayed behind keeps the old document alive; deleting the row anyway would hide
  // that draft from every read.
  auto gone = c.prepare(
      "DELETE FROM software_documents WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM software_sessions WHERE "
      "document_id = ?1)");
  gone.bind(1, from_id);
  gone.exec();
}

// Removes only documents of kind "runtime" that no account has a session for, and returns how many
// went. The cutoff is compared as text and must have the format of the stored times; a document
// opened exactly at the cutoff stays.
std::size_t sweep_unused_runtime_documents(Connection& c, std::string_view before) {
  auto st = c.prepare(
      "DELETE FROM software_documents WHERE identity_kind = 'runtime' AND last_opened_at < ?1 AND NOT EXISTS "
      "(SELECT 1 FROM software_sessions WHERE document_id = software_documents.id)");
  st.bind(1, before);
  return static_cast<std::size_t>(st.exec());
}

// ---- failure texts ----------------------------------------------------------

std::string map_session_db_error(const DbError& e) {
  // Busy and locked share one text, as both mean that another user holds the database. The default
  // text starts with "DB_ERROR: ", which filter_session_command_error does not let through, so
  // SQLite's own message is replaced there.
  switch (e.primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return std::string(kDbBusy);
    case SQLITE_CONSTRAINT: return std::string(kConstraint);
    default: return std::string("DB_ERROR: ") + e.what();
  }
}

std::string filter_session_command_error(std::string_view t) {
  // Matches by prefix, so any detail after the code is kept. A new kind of failure needs its
  // prefix in this list, or callers see only the general text.
  for (std::string_view pass : {"CONFLICT", "DB_BUSY", "NOT_FOUND", "LIMIT_REACHED", "INVALID_SESSION"})
    if (t.starts_with(pass)) return std::string(t);
  return std::string(kDbErrorFiltered);
}

}  // namespace vq::sessions
