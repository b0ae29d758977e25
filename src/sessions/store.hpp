#pragma once
// The revision-checked store of software sessions: per CAD document at most
// one draft and a bounded number of named sessions, each a JSON object with a
// revision that every save and delete must name.
//
// Store operations run on a blocking thread with the database lock already
// held (StudioDb::with_lock / run) and throw SessionError (a final text) or
// DbError (turned into a text by map_session_db_error). The sessions are the
// account's (the conversation is the person's): they are read and written
// through the account's rows. The documents, the drawings' identities, are
// the machine's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vq::sessions {

// Failure texts the user interface matches on.
inline constexpr std::string_view kInvalidScope = "INVALID_SCOPE";
inline constexpr std::string_view kPlatformMismatch = "INVALID_SCOPE: platform mismatch";
inline constexpr std::string_view kInvalidSessionId = "INVALID_SESSION: id";
inline constexpr std::string_view kInvalidSessionName = "INVALID_SESSION: name";
inline constexpr std::string_view kBaseSessionScope = "INVALID_SESSION: base session scope";
inline constexpr std::string_view kMissingSessionId = "INVALID_SESSION: missing id";
inline constexpr std::string_view kPayloadObjectRequired = "INVALID_PAYLOAD: object required";
inline constexpr std::string_view kPayloadSerialization = "INVALID_PAYLOAD: serialization";
inline constexpr std::string_view kPayloadSchemaVersion = "INVALID_PAYLOAD: schema version";
inline constexpr std::string_view kPayloadTooLarge = "PAYLOAD_TOO_LARGE";
inline constexpr std::string_view kInvalidRevision = "INVALID_REVISION";
inline constexpr std::string_view kSessionChanged = "CONFLICT: software session changed";
inline constexpr std::string_view kSessionGone = "CONFLICT: software session no longer exists";
inline constexpr std::string_view kConstraint = "CONFLICT: software session constraint";
inline constexpr std::string_view kSavedNotFound = "NOT_FOUND: saved software session";
inline constexpr std::string_view kSessionNotFound = "NOT_FOUND: software session";
inline constexpr std::string_view kLimitReached = "LIMIT_REACHED: named software sessions";
inline constexpr std::string_view kDbBusy = "DB_BUSY: local session database";
inline constexpr std::string_view kInvalidStoredPayload = "DB_ERROR: invalid local session payload";
inline constexpr std::string_view kDbErrorFiltered = "DB_ERROR: local software session";
inline constexpr std::string_view kWorkerStopped = "DB_ERROR: local session worker stopped";

inline constexpr std::size_t kMaxPayloadBytes = 4'194'304;
inline constexpr std::int64_t kMaxNamedSessions = 100;
inline constexpr std::size_t kMaxSessionNameChars = 120;
inline constexpr std::size_t kMaxDisplayNameChars = 512;

// A failure whose text is already one of the texts above.
class SessionError : public Error {
 public:
  explicit SessionError(std::string_view text) : Error(std::string(text)) {}
};

// ---- checks (no database) -------------------------------------------------

struct DocumentIdParts {
  std::string platform;
  std::string identity_kind;
  std::string identity_hash;
};

// The lower-case parts of "<platform>-<kind>-<64 hex>", or nothing.
std::optional<DocumentIdParts> parse_software_document_id(std::string_view id);
bool is_known_platform(std::string_view lower_platform);
// 1..128 characters of ASCII letters, digits, "-", ".", "_" and ":".
bool is_valid_session_id(std::string_view id);
// Trimmed, control characters removed; nothing when more than `limit` scalars remain.
std::optional<std::string> normalize_legacy_text(std::string_view text, std::size_t limit);
// Throws SessionError unless the value is an object of at most kMaxPayloadBytes
// compact bytes; returns that compact text.
std::string validate_session_payload(const json::value& payload);
// The payload's integer `schemaVersion` (1 when absent or not a 64-bit integer);
// throws SessionError outside 1..100.
std::int64_t payload_schema_version(const json::object& payload);

// ---- records --------------------------------------------------------------

struct SoftwareSessionRow {
  std::string id;
  std::string document_id;
  std::string platform;
  std::string kind;
  std::string name;
  std::optional<std::string> base_session_id;
  std::int64_t schema_version = 0;
  std::optional<std::string> payload_json;  // absent in summary rows
  std::int64_t revision = 0;
  std::string display_name;
  std::string created_at;
  std::string updated_at;
  std::string last_opened_at;
};

struct SoftwareSessionWrite {
  std::string document_id;
  std::string kind;  // "draft" or "named"
  std::string name;
  std::string payload_json;
  std::string timestamp;
  std::optional<std::string> session_id;
  std::optional<std::string> base_session_id;
  std::optional<std::string> import_fingerprint;
  std::int64_t schema_version = 1;
};

struct DocumentRecord {
  std::string id;
  std::string platform;
  std::string identity_kind;
  std::string identity_hash;
  std::string display_name;  // blank keeps a stored name ("Untitled" for a new row)
  std::string created_at;
  std::string updated_at;
  std::string last_opened_at;
};

// How a save treats the limit and the document's times.
struct SaveOptions {
  // A new named session is refused when the document already has 100; counted
  // inside the save's transaction so concurrent saves cannot pass the limit.
  bool enforce_named_limit = false;
  // The document's times only move forward (imports carry times from the past).
  bool keep_newer_document_times = false;
};

// SoftwareSession (with payload) and SoftwareSessionSummary as JSON.
json::value session_json(const SoftwareSessionRow& row);  // throws SessionError on a corrupt payload
json::value summary_json(const SoftwareSessionRow& row);

// ---- store operations (lock held by the caller) ---------------------------

void upsert_software_document(Connection& c, const DocumentRecord& doc, bool keep_newer_times = false);
std::vector<SoftwareSessionRow> load_document_sessions(AccountRows& rows, std::string_view document_id);
std::optional<SoftwareSessionRow> load_software_session(AccountRows& rows, std::string_view document_id,
                                                        std::string_view session_id);
std::vector<SoftwareSessionRow> load_recent_sessions(AccountRows& rows, std::int64_t limit);
// Opens its own IMMEDIATE transaction; nothing remains on failure.
SoftwareSessionRow save_software_session(AccountRows& rows, const SoftwareSessionWrite& w,
                                         std::optional<std::int64_t> expected_revision, const SaveOptions& opts = {});
// The same steps inside a transaction the caller has begun (and commits).
SoftwareSessionRow save_session_in_transaction(AccountRows& rows, const SoftwareSessionWrite& w,
                                               std::optional<std::int64_t> expected_revision,
                                               const SaveOptions& opts = {});
void touch_software_session(AccountRows& rows, std::string_view document_id, std::string_view session_id,
                            std::string_view timestamp);
void delete_named_session(AccountRows& rows, std::string_view document_id, std::string_view session_id,
                          std::int64_t expected_revision);
// Whether an item of the web front end's own storage was imported on this
// machine, by any account: each is imported once.
bool import_fingerprint_exists(Connection& c, std::string_view fingerprint);

// A drawing known only by its connection (a runtime identity) turned out to
// be `to_id` (its path or native identity, already recorded): its named
// sessions move there, every account's, and an account's draft too when the
// account has none there. The runtime row goes once it holds nothing.
// Inside the caller's transaction.
void take_over_runtime_document(Connection& c, std::string_view from_id, std::string_view to_id);
// Removes the runtime documents without sessions last opened before `before`
// (a stored timestamp text): rows of connections that never held work.
std::size_t sweep_unused_runtime_documents(Connection& c, std::string_view before);

// ---- failure texts --------------------------------------------------------

std::string map_session_db_error(const DbError& e);
// What reaches the user interface: codes it acts on pass, the rest is hidden.
std::string filter_session_command_error(std::string_view text);
// Runs f, turning SessionError and DbError into their texts.
template <typename F>
auto catch_session_failure(F&& f, std::string& error) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const SessionError& e) {
    error = e.what();
  } catch (const DbError& e) {
    error = map_session_db_error(e);
  }
  return std::nullopt;
}

}  // namespace vq::sessions
