/*
 * Turns sessions exported from the web front end into named sessions in the local database, one
 * item at a time. prepare_item does the work that needs no database: it checks the texts,
 * serializes the payload, and derives the document id, fingerprint and timestamp. import_item then
 * runs under the database lock, skips items whose fingerprint is already stored, and otherwise
 * writes document and session in one transaction. An item that cannot be used is counted as failed
 * and the batch goes on.
 */
#include "sessions/legacy.hpp"

#include "cad/document_identity.hpp"
#include "sessions/store.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::sessions {

namespace {

constexpr std::size_t kMaxLegacyKeyScalars = 1024;

// The zero byte keeps the parts apart in the hash input: "ab" with "c" and "a" with "bc" give
// different strings. This relies on parts that hold no zero byte themselves, which
// validate_legacy_text ensures for the keys that prepare_item passes on.
std::string zero_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += '\0';
    out += p;
    first = false;
  }
  return out;
}

// drawingContext.<key> of the payload when it is a JSON string.
std::optional<std::string_view> drawing_context_text(const json::value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto* ctx = json::find(payload.get_object(), "drawingContext");
  if (!ctx || !ctx->is_object()) return std::nullopt;
  return json::get_string(ctx->get_object(), key);
}

std::string_view last_path_component(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Tests the shape only, not the digits or the calendar. The length test must come first, because
// t[4] and t[7] are read without a bounds check. "2024-05-01T10:00:00Z" has exactly 20 characters
// and passes; without the Z it has 19 and is refused.
bool looks_like_timestamp(std::string_view t) {
  return t.size() >= 20 && t.size() <= 40 && t[4] == '-' && t[7] == '-' && t.find('T') != std::string_view::npos &&
         !text::has_control(t);
}

enum class Outcome { imported, skipped, failed };

struct PreparedItem {
  DocumentRecord document;
  SoftwareSessionWrite write;
};

// The checks that need no database; nothing means the item fails.
std::optional<PreparedItem> prepare_item(const LegacySessionInput& item) {
  if (!validate_legacy_text(item.storage_key) || !validate_legacy_text(item.legacy_project_id) ||
      !validate_legacy_text(item.session_id))
    return std::nullopt;
  auto platform = text::ascii_lower(text::trim(item.platform));
  if (!is_known_platform(platform)) return std::nullopt;
  // A session name that is too long or blank fails the whole item, while an unusable document name
  // only leads to an empty display name further down.
  auto name = normalize_legacy_text(item.name, kMaxSessionNameChars);
  if (!name || name->empty()) return std::nullopt;

  PreparedItem p;
  try {
    p.write.payload_json = validate_session_payload(item.payload);
    // Must follow validate_session_payload, which throws for a payload that is no object;
    // get_object() relies on that.
    p.write.schema_version = payload_schema_version(item.payload.get_object());
  } catch (const SessionError&) {
    return std::nullopt;
  }

  auto fingerprint = legacy_import_fingerprint(item.storage_key, item.session_id);
  auto document_name = legacy_document_name(item.document_name, item.payload);
  auto identity = legacy_document_identity(platform, item.legacy_project_id, document_name, item.payload);
  auto time = pick_legacy_timestamp(item.last_opened_at, item.updated_at, item.created_at);
  // Same platform-kind-hash layout that parse_software_document_id takes apart, for example
  // "autocad-path-" followed by the hash.
  auto document_id = platform + "-" + identity.kind + "-" + identity.hash;

  // An empty display name keeps the name of a document that already exists.
  p.document = DocumentRecord{document_id, platform, identity.kind, identity.hash,
                              legacy_display_name_if_usable(document_name).value_or(""), time, time, time};
  p.write.document_id = document_id;
  p.write.kind = "named";
  p.write.name = std::move(*name);
  p.write.timestamp = time;
  // Copies the fingerprint before the next line moves it away. Deriving the id from it gives a
  // repeated import the same session id.
  p.write.session_id = "import-" + fingerprint;
  p.write.import_fingerprint = std::move(fingerprint);
  return p;
}

Outcome import_item(AccountRows& rows, const PreparedItem& p) {
  Connection& c = rows.machine();
  const auto& fingerprint = *p.write.import_fingerprint;
  std::string error;
  auto result = catch_session_failure(
      [&]() -> Outcome {
        if (import_fingerprint_exists(c, fingerprint)) return Outcome::skipped;
        // Document and session in one transaction: a failed save leaves no
        // half-imported document behind, and an older legacy time never
        // moves the document's times backwards.
        Transaction tx(rows);
        // The document row comes first, since the save ends by reading the session back through a
        // join with its document and throws when that finds nothing.
        upsert_software_document(c, p.document, /*keep_newer_times=*/true);
        // Expected revision 0 means create only: stored revisions start at 1, so an existing
        // session with this id is never overwritten.
        save_session_in_transaction(rows, p.write, 0, SaveOptions{.keep_newer_document_times = true});
        tx.commit();
        return Outcome::imported;
      },
      error);
  if (result) return *result;
  if (!error.starts_with("CONFLICT")) return Outcome::failed;
  // Someone stored the same item meanwhile: a duplicate, not a failure.
  auto again = catch_session_failure([&] { return import_fingerprint_exists(c, fingerprint); }, error);
  // An empty result means the second lookup failed too, so the item counts as failed rather than
  // as a duplicate.
  return again && *again ? Outcome::skipped : Outcome::failed;
}

}  // namespace

bool validate_legacy_text(std::string_view t) {
  return !text::trim(t).empty() && text::scalar_count(t) <= kMaxLegacyKeyScalars && !text::has_control(t);
}

std::string legacy_import_fingerprint(std::string_view storage_key, std::string_view session_id) {
  // The leading tag keeps these hashes apart from those of legacy_document_identity. Changing it
  // would make items imported earlier look new.
  return crypto::sha256_hex(zero_joined({"software-legacy-import:v1", storage_key, session_id}));
}

std::optional<std::string> legacy_document_name(const std::optional<std::string>& name, const json::value& payload) {
  // A given name wins even when it is blank; the payload is asked only when there is none at all.
  if (name) return name;
  if (auto from_payload = drawing_context_text(payload, "documentName")) return std::string(*from_payload);
  return std::nullopt;
}

std::optional<std::string> legacy_display_name_if_usable(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto cleaned = normalize_legacy_text(*name, kMaxDisplayNameChars);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  return cleaned;
}

std::string legacy_display_name(const std::optional<std::string>& name) {
  return legacy_display_name_if_usable(name).value_or("Untitled");
}

// Prefers the drawing's path, so that the item joins the document known by that path, and falls
// back to a hash of platform and key. The path counts only if the name, when there is one, matches
// its last component: "*Plan.dwg" matches "C:\work\plan.dwg" because leading asterisks and ASCII
// case are ignored, while "Other.dwg" leads to the "legacy" kind.
LegacyIdentity legacy_document_identity(std::string_view platform, std::string_view key,
                                        const std::optional<std::string>& name, const json::value& payload) {
  if (auto raw_path = drawing_context_text(payload, "documentPath")) {
    auto path = text::trim(*raw_path);
    bool name_matches = true;
    if (!path.empty() && name) {
      auto wanted = text::trim(*name);
      while (wanted.starts_with('*')) wanted.remove_prefix(1);
      name_matches = text::iequals_ascii(wanted, last_path_component(path));
    }
    if (!path.empty() && name_matches) {
      if (auto hash = cad::build_software_document_identity(platform, "path", path))
        return LegacyIdentity{"path", std::move(*hash)};
    }
  }
  return LegacyIdentity{"legacy", crypto::sha256_hex(zero_joined({"software-legacy:v1", platform, key}))};
}

std::string pick_legacy_timestamp(const std::optional<std::string>& first, std::string_view second,
                                  std::string_view third) {
  if (first) {
    auto t = text::trim(*first);
    if (looks_like_timestamp(t)) return std::string(t);
  }
  // The order of the arguments is the order of preference; prepare_item passes last opened,
  // updated, created. The current time is used only if none of them has the right shape.
  for (auto candidate : {second, third}) {
    auto t = text::trim(candidate);
    if (looks_like_timestamp(t)) return std::string(t);
  }
  return time::now_utc_text();
}

LegacyImportResult import_legacy_sessions_blocking(StudioDb& db, const std::string& account,
                                                   const std::vector<LegacySessionInput>& batch) {
  LegacyImportResult r;
  for (const auto& item : batch) {
    auto prepared = prepare_item(item);
    // Dereferences prepared, so it may run only when preparation succeeded; the conditional below
    // sees to that. Preparation stays outside the lock, which keeps hashing and serializing from
    // holding up other database users.
    auto import = [&](Connection& c) {
      AccountRows rows(c, account);
      return import_item(rows, *prepared);
    };
    auto outcome = prepared ? db.with_lock(import) : Outcome::failed;
    switch (outcome) {
      case Outcome::imported: ++r.imported; break;
      case Outcome::skipped: ++r.skipped; break;
      case Outcome::failed: ++r.failed; break;
    }
  }
  return r;
}

}  // namespace vq::sessions
