/*
 * Checks what CAD plug-ins reply after importing a bundle in chunks, and deletes the objects that
 * must not stay. Finished replies can be merged into one, or PerChunkImport takes the outcomes one
 * by one through record, gathers the created ids and, after a failure, has compensate delete them
 * and word the error. Replacing an earlier transfer takes a third path, which deletes the old
 * objects once the new ids are proven. Both deletions go through cleanup_cad_objects_exact, which
 * accepts only a report that matches the request id for id. Ids are compared in the form
 * normalize_target_id gives, which exists for the DWG family alone.
 */
#include "transfer/chunk_import.hpp"

#include <fmt/format.h>

#include <limits>

#include "cad/requests.hpp"
#include "transfer/native_transfer.hpp"
#include "transfer/targets.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kBatchSize = "원자적 배치는 2~64개 번들 파일이 필요합니다";
constexpr const char* kNotDwgFamily = "청크 보상은 AutoCAD 계열에서만 지원됩니다";
constexpr const char* kNoImportedCount = "성공 청크가 importedCount를 반환하지 않았습니다";
constexpr const char* kNoTargetIds = "성공 청크가 targetIds를 반환하지 않았습니다";
constexpr const char* kCountMismatch = "성공 청크의 importedCount와 정규화된 고유 targetIds 수가 일치하지 않습니다";
constexpr const char* kUnknownError = "unknown error";

constexpr const char* kUntracked = "새 전송 객체를 정확히 추적하지 못해 이전 객체를 삭제하지 않았습니다: ";
constexpr const char* kOverlap = "새 객체 ID가 이전 객체 ID와 겹쳐 잘못 삭제될 수 있으므로 교체를 중단했습니다";
constexpr const char* kPreviousNotDeleted = "이전 전송 객체의 정확한 삭제를 검증하지 못했습니다: ";

constexpr const char* kCleanupNeedsDocument = "청크 보상에는 절대 targetDocumentPath의 AutoCAD 계열 문서가 필요합니다";
constexpr const char* kCleanupUnknown = "CAD cleanup result is unknown: ";
constexpr const char* kCleanupFailed = "CAD cleanup failed";
constexpr const char* kCleanupInvalidRequestId = "cleanup request contained an invalid target id";
constexpr const char* kCleanupDuplicateRequestIds = "cleanup request contained duplicate target ids";
constexpr const char* kCleanupNoDeletedIds = "CAD cleanup did not report deleted object ids";
constexpr const char* kCleanupNoCount = "CAD cleanup did not report a deletion count";
constexpr const char* kCleanupInvalidDeletedId = "CAD cleanup reported an invalid deleted id";
constexpr const char* kCleanupNotExact = "CAD cleanup did not delete the exact requested object set";
constexpr const char* kCleanupNotFound = "CAD cleanup reported objects that were not deleted";

constexpr const char* kCompensated = "; 앞선 성공 청크의 객체 {}개는 정확한 ID로 정리 검증을 완료했습니다";
constexpr const char* kCompensationUnverified = "; 앞선 성공 청크 객체 {}개의 정리도 검증하지 못했습니다: ";
constexpr const char* kCommitUnconfirmed = "; 실패 청크 자체의 커밋 여부는 현재 CAD 플러그인 프로토콜로 확인할 수 없습니다";
constexpr const char* kIdsUnreturned = "; 해당 성공 청크가 반환하지 않은 객체 ID는 자동으로 정리할 수 없습니다";

// The value at /result/<key> of a reply.
const json::value* result_member(const json::value& reply, std::string_view key) {
  auto* o = reply.if_object();
  if (!o) return nullptr;
  auto* result = json::find(*o, "result");
  if (!result || !result->is_object()) return nullptr;
  return json::find(result->get_object(), key);
}

// A parsed integer may be held as signed or unsigned, so both kinds are read. A null pointer, a
// negative number or a fraction such as 3.0 gives nullopt.
std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

// Compares against the room left above a, because a + b itself would wrap around before it could
// be tested.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// "success" is the boolean true; otherwise the reply's `error` text, if any.
bool succeeded(const json::value& reply, std::optional<std::string>* error) {
  // Writes *error only on failure and only when the reply has a string there, so callers pass an
  // empty optional and fall back to a default text.
  auto* o = reply.if_object();
  if (o) {
    if (auto ok = json::get_bool(*o, "success"); ok && *ok) return true;
    if (auto e = json::get_string(*o, "error")) *error = std::string(*e);
  }
  return false;
}

std::string chunk_failed_text(std::size_t k, std::size_t n, const std::optional<std::string>& error) {
  return fmt::format("분할 번들 {}/{} 가져오기 실패: {}", k, n, error.value_or(kUnknownError));
}

}  // namespace

json::object build_atomic_bundle_batch(const std::vector<std::string>& staged_paths) {
  // The text of kBatchSize spells out the limits, so a change of kMaxImportChunks needs a matching
  // change there.
  if (staged_paths.size() < 2 || staged_paths.size() > kMaxImportChunks) throw Error(kBatchSize);
  json::array paths;
  for (const auto& p : staged_paths) paths.emplace_back(json::string(p));
  return json::object{{"bundleFilePaths", std::move(paths)}};
}

// Trimming and lower-casing make " 2AF " and "2af" the same object. Another platform, a non-string
// or a blank string gives nullopt, which callers treat as an id that cannot be tracked.
std::optional<std::string> normalize_target_id(std::string_view platform, const json::value& id) {
  if (!is_dwg_family(platform) || !id.is_string()) return std::nullopt;
  auto trimmed = text::trim(json::view(id.get_string()));
  if (trimmed.empty()) return std::nullopt;
  return text::ascii_lower(trimmed);
}

// A targetIds member wins even when it is null or no array; ids is consulted only when targetIds
// is absent.
const json::value* result_id_array(const json::value& reply) {
  if (auto* v = result_member(reply, "targetIds")) return v;
  return result_member(reply, "ids");
}

// Keeps the first occurrence of each normalized id, in reply order. Unusable and duplicate entries
// vanish here without an error; verify_chunk_target_ids notices them by comparing the counts.
json::array read_result_target_ids(std::string_view platform, const json::value& reply) {
  json::array out;
  if (!is_dwg_family(platform)) return out;
  auto* ids = result_id_array(reply);
  if (!ids || !ids->is_array()) return out;
  TargetIdSet seen;
  for (const auto& id : ids->get_array()) {
    auto n = normalize_target_id(platform, id);
    if (n && seen.insert(*n).second) out.emplace_back(json::string(*n));
  }
  return out;
}

// Expects tracked_count to be the size of what read_result_target_ids returned for the same reply.
// The raw array must have that size too, which rules out dropped entries: ["A1", "a1"] with
// importedCount 2 tracks one id, so 2 != 1 throws.
void verify_chunk_target_ids(std::string_view platform, const json::value& reply, std::size_t tracked_count) {
  if (!is_dwg_family(platform)) throw Error(kNotDwgFamily);
  auto imported = non_negative_integer(result_member(reply, "importedCount"));
  if (!imported) throw Error(kNoImportedCount);
  auto* ids = result_id_array(reply);
  if (!ids || !ids->is_array()) throw Error(kNoTargetIds);
  if (*imported != tracked_count || ids->get_array().size() != tracked_count) throw Error(kCountMismatch);
}

// Throws at the first unsuccessful reply, numbered from 1. Id lists are joined in chunk order as
// reported, neither normalized nor freed of duplicates, and a missing importedCount adds nothing
// to the sum.
json::value merge_chunk_import_replies(const std::vector<json::value>& replies) {
  std::uint64_t imported = 0;
  json::array ids;
  json::array realizations;
  json::object diagnostics;
  for (std::size_t k = 0; k < replies.size(); ++k) {
    const auto& reply = replies[k];
    std::optional<std::string> error;
    if (!succeeded(reply, &error)) throw Error(chunk_failed_text(k + 1, replies.size(), error));
    if (auto n = non_negative_integer(result_member(reply, "importedCount"))) imported = saturating_add(imported, *n);
    if (auto* list = result_id_array(reply); list && list->is_array())
      for (const auto& id : list->get_array()) ids.push_back(id);
    if (auto* list = result_member(reply, "semanticRealizations"); list && list->is_array())
      for (const auto& r : list->get_array()) realizations.push_back(r);
    if (auto* diag = result_member(reply, "diagnostics"); diag && diag->is_object()) {
      for (const auto& kv : diag->get_object()) {
        // Only integers can be summed, so other diagnostics are left out of the merged reply.
        auto v = signed_integer(kv.value());
        if (!v) continue;
        auto* so_far = diagnostics.if_contains(kv.key());
        // get_int64 cannot fail here, because the sums stored below are always signed. Counters
        // add up per key: 5 from one chunk and -2 from the next leave 3.
        std::int64_t base = so_far ? so_far->get_int64() : 0;
        diagnostics[kv.key()] = saturating_add(*v, base);
      }
    }
  }
  json::object result{{"importedCount", imported},
                      {"targetIds", std::move(ids)},
                      {"chunkCount", static_cast<std::uint64_t>(replies.size())},
                      {"diagnostics", std::move(diagnostics)}};
  if (!realizations.empty()) result["semanticRealizations"] = std::move(realizations);
  return json::object{{"success", true}, {"result", std::move(result)}};
}

std::optional<TrackedReply> refuse_untracked_replace(std::string_view strategy, std::string_view platform,
                                                     const json::value& reply) {
  // nullopt means the strategy asks for no check. Otherwise the result carries either the tracked
  // ids or the error text, never both.
  if (strategy != "replace-previous") return std::nullopt;
  auto tracked = read_result_target_ids(platform, reply);
  try {
    verify_chunk_target_ids(platform, reply, tracked.size());
  } catch (const Error& e) {
    return TrackedReply{std::nullopt, kUntracked + std::string(e.what())};
  }
  return TrackedReply{std::move(tracked), std::nullopt};
}

std::optional<json::array> reply_target_ids(const std::optional<json::array>& tracked, const json::value& reply) {
  // Verified ids come first; without them the reply's own array is returned unnormalized, and
  // nullopt tells that the reply had no array at all.
  if (tracked) return tracked;
  if (auto* ids = result_id_array(reply); ids && ids->is_array()) return ids->get_array();
  return std::nullopt;
}

TargetIdSet collect_target_id_set(std::string_view platform, const json::array& ids) {
  TargetIdSet out;
  for (const auto& id : ids)
    if (auto n = normalize_target_id(platform, id)) out.insert(std::move(*n));
  return out;
}

// Expects set to hold normalized ids, as collect_target_id_set builds it. Ids that do not
// normalize are skipped.
bool any_target_id_in(std::string_view platform, const json::array& ids, const TargetIdSet& set) {
  if (set.empty()) return false;
  for (const auto& id : ids)
    if (auto n = normalize_target_id(platform, id); n && set.contains(*n)) return true;
  return false;
}

awaitable<void> cleanup_cad_objects_exact(cad::CadBridgePtr bridge, std::string platform,
                                          std::optional<std::string> client_id, json::array ids,
                                          std::optional<std::string> document_name,
                                          std::optional<std::string> document_path) {
  // With nothing to delete, the platform and document are not even checked, so callers need no
  // document for an empty list.
  if (ids.empty()) co_return;
  // The absolute path is demanded before anything is sent; a document name alone does not identify
  // the drawing well enough for a deletion.
  if (!is_dwg_family(platform) || !document_path || !is_absolute_document_path(*document_path))
    throw Error(kCleanupNeedsDocument);

  json::object params{{"ids", ids}};
  if (document_name) params["targetDocumentName"] = *document_name;
  params["targetDocumentPath"] = *document_path;
  json::value request = std::move(params);
  auto outcome = co_await cad::execute_cad_tool(bridge, platform, client_id, std::string("delete-objects"),
                                                std::move(request), kDeleteObjectsTimeoutSeconds);
  // No reply came back, so the objects may or may not be gone; the error says unknown rather than
  // failed.
  if (!outcome) throw Error(kCleanupUnknown + outcome.error().text);
  const json::value& report = *outcome;
  if (!report.is_object()) throw Error(kCleanupFailed);
  std::optional<std::string> error;
  if (!succeeded(report, &error)) throw Error(error.value_or(kCleanupFailed));

  // Proves that the requested ids are distinct once normalized, so the set has exactly m members.
  // The comparison with the reported ids below relies on that.
  TargetIdSet requested;
  for (const auto& id : ids) {
    auto n = normalize_target_id(platform, id);
    if (!n) throw Error(kCleanupInvalidRequestId);
    if (!requested.insert(std::move(*n)).second) throw Error(kCleanupDuplicateRequestIds);
  }
  const std::size_t m = ids.size();
  auto* deleted_ids = result_member(report, "deletedIds");
  if (!deleted_ids || !deleted_ids->is_array()) throw Error(kCleanupNoDeletedIds);
  auto deleted = non_negative_integer(result_member(report, "deleted"));
  if (!deleted) throw Error(kCleanupNoCount);
  if (*deleted != m) throw Error(fmt::format("CAD cleanup deleted {} of {} requested objects", *deleted, m));
  TargetIdSet reported;
  // Equality of the two sets follows from three facts: m entries reported, each of them requested,
  // and m distinct ones. For a request of a1 and b2, a report of ["A1", "a1"] passes the first two
  // but holds one distinct id, so it is refused.
  bool exact = deleted_ids->get_array().size() == m;
  for (const auto& id : deleted_ids->get_array()) {
    auto n = normalize_target_id(platform, id);
    if (!n) throw Error(kCleanupInvalidDeletedId);
    if (!requested.contains(*n)) exact = false;
    reported.insert(std::move(*n));
  }
  if (!exact || reported.size() != m) throw Error(kCleanupNotExact);
  auto* not_found = result_member(report, "notFoundIds");
  // An absent, null or empty notFoundIds is fine; any other value contradicts a complete deletion.
  if (not_found && !not_found->is_null() && !(not_found->is_array() && not_found->get_array().empty()))
    throw Error(kCleanupNotFound);
}

PerChunkImport::PerChunkImport(std::string platform, std::size_t chunk_count)
    : platform_(std::move(platform)), chunk_count_(chunk_count) {}

// Takes the outcomes in chunk order, one call per chunk. False tells the caller to stop and
// compensate; the first failure sticks, and later calls change nothing.
bool PerChunkImport::record(const cad::CadResult<json::value>& outcome) {
  if (failure_) return false;
  // Counts before any check, so the messages number the chunks from 1, including the one that
  // fails.
  const std::size_t k = ++recorded_;
  const std::size_t n = chunk_count_;
  if (!outcome) {
    failure_ = Failure{fmt::format("분할 번들 {}/{} 가져오기 결과를 확인하지 못했습니다: {}", k, n, outcome.error().text),
                       true, false};
    return false;
  }
  const json::value& reply = *outcome;
  std::optional<std::string> error;
  if (!succeeded(reply, &error)) {
    // The ids of an unsuccessful reply are not read, so compensation_ then covers just the chunks
    // before it.
    failure_ = Failure{chunk_failed_text(k, n, error), false, false};
    return false;
  }
  auto tracked = read_result_target_ids(platform_, reply);
  std::optional<std::string> unverified;
  try {
    verify_chunk_target_ids(platform_, reply, tracked.size());
  } catch (const Error& e) {
    unverified = e.what();
  }
  // Whatever the verification said, the ids this chunk reported are deleted
  // again if the import fails.
  bool repeated = false;
  for (const auto& id : tracked) {
    // The tracked ids are already normalized, so seen_ catches repeats across chunks in any letter
    // case. A repeated id must enter compensation_ once only, because the exact cleanup refuses
    // duplicates.
    if (seen_.insert(std::string(json::view(id.get_string()))).second)
      compensation_.push_back(id);
    else
      repeated = true;
  }
  // Both failures are reported only after the loop above, so that compensation_ already includes
  // this chunk's ids. When both apply, the verification error is the one kept.
  if (unverified) {
    failure_ =
        Failure{fmt::format("분할 번들 {}/{} 성공 응답을 보상 가능한 상태로 검증하지 못했습니다: {}", k, n, *unverified),
                false, true};
    return false;
  }
  if (repeated) {
    failure_ = Failure{fmt::format("분할 번들 {}/{}가 앞선 청크와 중복 targetIds를 반환했습니다", k, n), false, false};
    return false;
  }
  replies_.push_back(reply);
  return true;
}

// Empty when nothing failed. A missing cleanup_error is worded as a verified cleanup, so pass
// nullopt only after the deletion has succeeded or when there was nothing to delete.
std::string PerChunkImport::failure_text(const std::optional<std::string>& cleanup_error) const {
  if (!failure_) return {};
  std::string out = failure_->message;
  if (!compensation_.empty()) {
    if (cleanup_error)
      out += fmt::format(kCompensationUnverified, compensation_.size()) + *cleanup_error;
    else
      out += fmt::format(kCompensated, compensation_.size());
  }
  if (failure_->commit_unconfirmed) out += kCommitUnconfirmed;
  if (failure_->ids_unreturned) out += kIdsUnreturned;
  return out;
}

// Deletes whatever compensation_ holds without looking at failure_, so it must be called only
// after record has returned false; otherwise it would remove the objects of a good import.
awaitable<std::string> PerChunkImport::compensate(cad::CadBridgePtr bridge, std::optional<std::string> client_id,
                                                  std::optional<std::string> document_name,
                                                  std::optional<std::string> document_path) const {
  std::optional<std::string> cleanup_error;
  if (!compensation_.empty()) {
    try {
      co_await cleanup_cad_objects_exact(std::move(bridge), platform_, std::move(client_id), compensation_,
                                         std::move(document_name), std::move(document_path));
    } catch (const Error& e) {
      // A failed cleanup becomes part of the returned text instead of an exception, so the
      // import's own error is not lost.
      cleanup_error = e.what();
    }
  }
  co_return failure_text(cleanup_error);
}

// Deletes the previous objects only when the new ones are known and disjoint from them, and works
// out which ids to remember. Given previous_ids are deleted under any strategy, though only
// "replace-previous" verifies the reply first, so pass them only when they are meant to go.
awaitable<ReplaceCleanup> replace_previous_cleanup(cad::CadBridgePtr bridge, std::string strategy,
                                                   std::string platform, std::optional<std::string> client_id,
                                                   json::value reply, std::optional<json::array> previous_ids,
                                                   std::optional<std::string> document_name,
                                                   std::optional<std::string> document_path) {
  ReplaceCleanup out;
  std::optional<json::array> tracked;
  if (auto check = refuse_untracked_replace(strategy, platform, reply)) {
    tracked = std::move(check->ids);
    out.replace_error = std::move(check->error);
  }
  // After a refused check tracked is empty, so this falls back to the ids as reported; they are
  // still worth recording.
  auto new_ids = reply_target_ids(tracked, reply);

  json::array kept;
  if (previous_ids) {
    // Starts as the full old list and is cleared only after a proven deletion, so on each error
    // path the old ids stay on record.
    kept = *previous_ids;
    if (!out.replace_error && new_ids) {
      auto fresh = collect_target_id_set(platform, *new_ids);
      // An old id that equals a new one would make the deletion remove a fresh object: with "2AF"
      // before and "2af" now, the replacement stops.
      if (any_target_id_in(platform, *previous_ids, fresh)) {
        out.replace_error = kOverlap;
      } else {
        try {
          co_await cleanup_cad_objects_exact(bridge, platform, client_id, *previous_ids, document_name, document_path);
          kept.clear();
        } catch (const Error& e) {
          out.replace_error = kPreviousNotDeleted + std::string(e.what());
        }
      }
    }
  }

  if (new_ids) {
    auto listed = collect_target_id_set(platform, *new_ids);
    // The new ids come first, then the surviving old ones not yet listed. New [a1] with kept [A1,
    // B2] records [a1, B2]. Without an id array in the reply, ids_to_record stays unset.
    json::array record = *new_ids;
    for (const auto& id : kept) {
      auto n = normalize_target_id(platform, id);
      if (n && listed.insert(*n).second) record.push_back(id);
    }
    out.ids_to_record = std::move(record);
  }
  co_return out;
}

}  // namespace vq::transfer
