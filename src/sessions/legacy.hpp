#pragma once
// One-time import of sessions the web front end kept in its own storage.
// Each item becomes a named session once: its fingerprint (storage key and
// session id) is stored with it and a later import of the same item is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::sessions {

inline constexpr std::string_view kInvalidLegacySession = "INVALID_LEGACY_SESSION";
inline constexpr std::string_view kImportBatchTooLarge = "IMPORT_BATCH_TOO_LARGE";
inline constexpr std::size_t kMaxImportBatch = 20;

struct LegacySessionInput {
  std::string storage_key;
  std::string legacy_project_id;
  std::string session_id;
  std::string platform;
  std::string name;
  std::optional<std::string> document_name;
  json::value payload;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_opened_at;
};

struct LegacyImportResult {
  std::int64_t imported = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
};

struct LegacyIdentity {
  std::string kind;  // "path" or "legacy"
  std::string hash;
};

// Non-blank, at most 1024 scalars and no control character anywhere.
bool validate_legacy_text(std::string_view text);
std::string legacy_import_fingerprint(std::string_view storage_key, std::string_view session_id);
std::optional<std::string> legacy_document_name(const std::optional<std::string>& name, const json::value& payload);
// The cleaned name, or nothing when none is usable.
std::optional<std::string> legacy_display_name_if_usable(const std::optional<std::string>& name);
// The cleaned name, "Untitled" when none is usable.
std::string legacy_display_name(const std::optional<std::string>& name);
LegacyIdentity legacy_document_identity(std::string_view platform, std::string_view key,
                                        const std::optional<std::string>& name, const json::value& payload);
std::string pick_legacy_timestamp(const std::optional<std::string>& first, std::string_view second,
                                  std::string_view third);

// Handles the items one after the other, each under its own hold of the
// database lock, as sessions of `account` (its key); never fails as a whole.
LegacyImportResult import_legacy_sessions_blocking(StudioDb& db, const std::string& account,
                                                   const std::vector<LegacySessionInput>& batch);

}  // namespace vq::sessions
