/*
 * Answers the user interface's calls about the sessions kept for a drawing: opening its scope,
 * saving, loading, listing, touching, deleting, and importing legacy ones. A handler reads and
 * checks its arguments first, so bad input is refused before any database work, then packs that
 * work into one job. run_store_task runs the job on the account's rows and hands back its JSON or
 * a filtered error. The legacy import instead goes straight to the blocking pool with the
 * account's key and answers with counts.
 */
#include "sessions/commands.hpp"

#include <algorithm>
#include <functional>

#include "sessions/legacy.hpp"
#include "app/record_reader.hpp"
#include "sessions/store.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq {

using namespace sessions;

namespace {

constexpr std::int64_t kDefaultRecentLimit = 30;

using Job = std::function<json::value(AccountRows&)>;

// All database work of one command: one blocking task on the rows of the
// command's account (nobody's sessions are kept or read: "로그인이
// 필요합니다"), store failures filtered so database details never reach the
// user interface. Jobs are named lvalues throughout (closure temporaries
// inside co_await are unsafe on GCC 12).
awaitable<json::value> run_store_task(StudioDb& db, const AccountHandle& account, const Job& job) {
  // A failure of the job travels as text beside an empty value, apart from a failure of the task
  // that carried it. A job that answers JSON null still has a value, so it counts as a success.
  struct Result {
    std::optional<json::value> value;
    std::string error;
  };
  // Comes before any blocking work is asked for, but after the handlers' own checks: bad input is
  // reported ahead of a missing login.
  account.require_known();
  auto guarded = [&job](AccountRows& rows) {
    Result out;
    out.value = catch_session_failure([&] { return job(rows); }, out.error);
    return out;
  };
  std::optional<Result> r;
  try {
    r.emplace(co_await account.rows(db, guarded));
  } catch (...) {
    throw Error(std::string(kWorkerStopped));
  }
  if (!r->value) throw Error(filter_session_command_error(r->error));
  co_return std::move(*r->value);
}

void check_document_id(std::string_view id) {
  if (!parse_software_document_id(id)) throw SessionError(kInvalidScope);
}

void check_session_id(std::string_view id) {
  if (!is_valid_session_id(id)) throw SessionError(kInvalidSessionId);
}

// `documentId` and `sessionId` of the commands that address one session.
struct SessionRef {
  std::string document_id;
  std::string session_id;
  static SessionRef read(const Call& c) { return {c.text("documentId"), c.text("sessionId")}; }
  // Separate from read(), so that delete_named can read its revision in between.
  void check() const {
    check_document_id(document_id);
    check_session_id(session_id);
  }
};

struct SaveRequest {
  SoftwareSessionWrite write;
  std::optional<std::int64_t> expected_revision;
};

// Reads `input` and checks it completely, in the order the user interface
// relies on, before anything touches the database.
SaveRequest validate_session_save_input(const Call& c, std::string_view kind) {
  const json::value input = c.any("input");
  RecordReader rec(c, "input", input, "struct SoftwareSessionSaveInput");
  // Every field is read before the first check, so an unreadable payload is reported ahead of a
  // malformed document id.
  auto document_id = rec.text("documentId");
  auto session_id = rec.opt_text("sessionId");
  auto raw_name = rec.text("name");
  auto base_session_id = rec.opt_text("baseSessionId");
  const json::value& payload = rec.any("payload");
  auto expected = rec.opt_int64("expectedRevision");

  check_document_id(document_id);
  auto name = normalize_legacy_text(raw_name, kMaxSessionNameChars);
  // A name that cannot be normalized and one that is empty afterwards are both refused, unlike the
  // display name in open_scope, which falls back to empty.
  if (!name || name->empty()) throw SessionError(kInvalidSessionName);
  auto payload_text = validate_session_payload(payload);
  auto schema_version = payload_schema_version(payload.get_object());
  if (session_id) check_session_id(*session_id);
  if (base_session_id) check_session_id(*base_session_id);
  // No expected revision passes, and so does 0.
  if (expected && *expected < 0) throw SessionError(kInvalidRevision);

  SaveRequest req;
  req.write.document_id = std::move(document_id);
  req.write.kind = std::string(kind);
  req.write.name = std::move(*name);
  req.write.payload_json = std::move(payload_text);
  req.write.timestamp = time::now_utc_text();
  // A caller that gives no session id gets a fresh one; a given id has passed its check above.
  req.write.session_id = session_id ? std::move(*session_id) : crypto::uuid_v4();
  req.write.base_session_id = std::move(base_session_id);
  req.write.schema_version = schema_version;
  req.expected_revision = expected;
  return req;
}

// Both save commands come here and differ in kind alone, which also decides whether the limit on
// named sessions is enforced. The job takes the checked request over by move and refers to nothing
// in this frame.
awaitable<json::value> save_command(Call& c, std::string_view kind) {
  auto db = c.state<StudioDb>("db");
  auto req = validate_session_save_input(c, kind);
  SaveOptions opts{.enforce_named_limit = kind == "named"};
  Job job = [req = std::move(req), opts](AccountRows& rows) {
    return session_json(save_software_session(rows, req.write, req.expected_revision, opts));
  };
  co_return co_await run_store_task(*db, c.account(), job);
}

awaitable<json::value> open_scope(Call& c) {
  auto db = c.state<StudioDb>("db");
  auto document_id = c.text("documentId");
  auto platform = c.text("platform");
  auto display_name = c.opt_text("displayName");
  // The runtime identity the drawing was known by until it was saved.
  auto from = c.opt_text("fromDocumentId");

  auto parts = parse_software_document_id(document_id);
  if (!parts) throw SessionError(kInvalidScope);
  // Case and surrounding blanks in the argument are forgiven: " ABC " matches a parsed platform of
  // "abc".
  if (text::ascii_lower(text::trim(platform)) != parts->platform) throw SessionError(kPlatformMismatch);
  if (from) {
    auto f = parse_software_document_id(*from);
    // A take-over goes one way, within one platform: runtime to path or runtime to native passes,
    // while path to path and runtime to runtime are refused.
    bool saved = parts->identity_kind == "path" || parts->identity_kind == "native";
    if (!f || f->identity_kind != "runtime" || f->platform != parts->platform || !saved)
      throw SessionError(kInvalidScope);
  }
  std::string name;
  if (display_name) name = normalize_legacy_text(*display_name, kMaxDisplayNameChars).value_or("");
  auto now = time::now_utc_text();

  // The copy of parts is the plain value, not the optional, so the job needs no test for it.
  Job job = [=, parts = *parts](AccountRows& rows) -> json::value {
    {
      // The drawing's identity is the machine's.
      Transaction tx(rows);
      upsert_software_document(rows.machine(), DocumentRecord{document_id, parts.platform, parts.identity_kind,
                                                              parts.identity_hash, name, now, now, now});
      // Follows the upsert, so the new identity is recorded before the runtime one is taken over;
      // one commit covers both.
      if (from) take_over_runtime_document(rows.machine(), *from, document_id);
      tx.commit();
    }
    auto sessions = load_document_sessions(rows, document_id);
    json::value draft = nullptr;
    json::array named;
    for (const auto& row : sessions) {
      if (row.kind == "draft") {
        // The first draft that loads wins. One whose full row is not found leaves draft null, so
        // the next draft in the list is tried.
        if (!draft.is_null()) continue;
        if (auto full = load_software_session(rows, document_id, row.id)) draft = session_json(*full);
      } else if (row.kind == "named") {
        named.push_back(summary_json(row));
      }
    }
    json::object scope;
    scope["documentId"] = document_id;
    scope["identityKind"] = parts.identity_kind;
    scope["restorable"] = parts.identity_kind == "path" || parts.identity_kind == "native";
    scope["draft"] = std::move(draft);
    scope["sessions"] = std::move(named);
    return scope;
  };
  co_return co_await run_store_task(*db, c.account(), job);
}

awaitable<json::value> load_named(Call& c) {
  auto db = c.state<StudioDb>("db");
  auto ref = SessionRef::read(c);
  ref.check();
  Job job = [ref](AccountRows& rows) -> json::value {
    auto row = load_software_session(rows, ref.document_id, ref.session_id);
    // The id of a draft is answered as not found too. The throw comes before the touch, so a
    // refused load leaves the opening time as it was.
    if (!row || row->kind != "named") throw SessionError(kSessionNotFound);
    touch_software_session(rows, ref.document_id, ref.session_id, time::now_utc_text());
    // Answers the time of the previous opening; the stored one is now.
    return session_json(*row);
  };
  co_return co_await run_store_task(*db, c.account(), job);
}

awaitable<json::value> recent(Call& c) {
  auto db = c.state<StudioDb>("db");
  std::int64_t limit = kDefaultRecentLimit;
  if (auto v = c.opt_any("limit")) {
    // A JSON integer may be stored signed or unsigned, so both forms are tested: 30 passes, while
    // -1, 5.5 and 4294967296 get the type error.
    bool fits = (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX) ||
                (v->is_uint64() && v->get_uint64() <= UINT32_MAX);
    if (!fits) throw Error(c.invalid_type_text("limit", *v, "u32"));
    limit = v->is_int64() ? v->get_int64() : static_cast<std::int64_t>(v->get_uint64());
  }
  // 0 passes the type check and becomes 1; a limit above kMaxNamedSessions is cut down to it, not
  // refused.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxNamedSessions);
  Job job = [limit](AccountRows& rows) -> json::value {
    json::array out;
    for (const auto& row : load_recent_sessions(rows, limit)) out.push_back(summary_json(row));
    return out;
  };
  co_return co_await run_store_task(*db, c.account(), job);
}

awaitable<json::value> touch_named(Call& c) {
  auto db = c.state<StudioDb>("db");
  auto ref = SessionRef::read(c);
  ref.check();
  Job job = [ref](AccountRows& rows) -> json::value {
    touch_software_session(rows, ref.document_id, ref.session_id, time::now_utc_text());
    return nullptr;
  };
  co_return co_await run_store_task(*db, c.account(), job);
}

awaitable<json::value> delete_named(Call& c) {
  auto db = c.state<StudioDb>("db");
  auto ref = SessionRef::read(c);
  auto expected = c.int64("expectedRevision");
  // Checked only after expectedRevision is read, so an unreadable revision is reported ahead of a
  // malformed id.
  ref.check();
  // Stricter than a save, which lets 0 through.
  if (expected < 1) throw SessionError(kInvalidRevision);
  Job job = [ref, expected](AccountRows& rows) -> json::value {
    delete_named_session(rows, ref.document_id, ref.session_id, expected);
    return nullptr;
  };
  co_return co_await run_store_task(*db, c.account(), job);
}

LegacySessionInput read_legacy_item(const Call& c, const json::value& v) {
  RecordReader rec(c, "batch", v, "struct LegacySoftwareSessionInput");
  LegacySessionInput item;
  item.storage_key = rec.text("storageKey");
  item.legacy_project_id = rec.text("legacyProjectId");
  item.session_id = rec.text("sessionId");
  item.platform = rec.text("platform");
  item.name = rec.text("name");
  item.document_name = rec.opt_text("documentName");
  item.payload = rec.any("payload");
  item.created_at = rec.text("createdAt");
  item.updated_at = rec.text("updatedAt");
  item.last_opened_at = rec.opt_text("lastOpenedAt");
  return item;
}

awaitable<json::value> import_legacy(Call& c) {
  auto db = c.state<StudioDb>("db");
  std::vector<LegacySessionInput> batch;
  // Reads the whole batch before importing: an item whose read throws ends the command with
  // nothing imported. A batch of exactly kMaxImportBatch items is still accepted.
  for (const auto& v : c.array("batch")) batch.push_back(read_legacy_item(c, v));
  if (batch.size() > kMaxImportBatch) throw SessionError(kImportBatchTooLarge);

  const auto& owner = c.account().key();
  LegacyImportResult r;
  // References are enough here: this frame stays suspended, with db and batch alive in it, until
  // the job has ended. It is named because run_blocking takes such a job as an lvalue.
  auto job = [&db, &owner, &batch] { return import_legacy_sessions_blocking(*db, owner, batch); };
  try {
    r = co_await run_blocking(job);
  } catch (...) {
    throw Error(std::string(kWorkerStopped));
  }
  json::object out;
  out["imported"] = r.imported;
  out["skipped"] = r.skipped;
  out["failed"] = r.failed;
  co_return out;
}

}  // namespace

void register_software_session_commands(CommandTable& t) {
  t.async("software_sessions_open_scope", open_scope);
  // save_command keeps the kind as a view and its body starts only when awaited, after this lambda
  // has returned; a string literal outlives both.
  t.async("software_sessions_save_draft", [](Call& c) { return save_command(c, "draft"); });
  t.async("software_sessions_save_named", [](Call& c) { return save_command(c, "named"); });
  t.async("software_sessions_load_named", load_named);
  t.async("software_sessions_recent", recent);
  t.async("software_sessions_touch_named", touch_named);
  t.async("software_sessions_delete_named", delete_named);
  t.async("software_sessions_import_legacy", import_legacy);
}

}  // namespace vq
