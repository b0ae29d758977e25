#pragma once
// What a plug-in's import reply must prove, and how created objects are
// removed again with certainty: ids are compared in one normalised form and
// an object is deleted only by an id the plug-in itself reported.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cad/bridge.hpp"
#include "cad/platform.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::uint64_t kDeleteObjectsTimeoutSeconds = 120;

using TargetIdSet = std::unordered_set<std::string>;

// {"bundleFilePaths": [...]} for 2 to 64 staged chunk paths.
json::object build_atomic_bundle_batch(const std::vector<std::string>& staged_paths);

// DWG family and JSON strings only: trimmed, ASCII A-Z lower-cased, not empty.
std::optional<std::string> normalize_target_id(std::string_view platform, const json::value& id);

// The reply's id array: /result/targetIds, or /result/ids only when
// /result/targetIds does not exist. Nothing when neither exists.
const json::value* result_id_array(const json::value& reply);
// The normalised ids of that array in order, each once (JSON strings).
json::array read_result_target_ids(std::string_view platform, const json::value& reply);
void verify_chunk_target_ids(std::string_view platform, const json::value& reply, std::size_t tracked_count);

// One reply for all chunks: summed counts, joined ids, summed diagnostics.
json::value merge_chunk_import_replies(const std::vector<json::value>& replies);

// For "replace-previous": the tracked ids, or why the new objects cannot be tracked.
struct TrackedReply {
  std::optional<json::array> ids;
  std::optional<std::string> error;
};
// Nothing for any other strategy.
std::optional<TrackedReply> refuse_untracked_replace(std::string_view strategy, std::string_view platform,
                                                     const json::value& reply);
// The tracked ids when given, else a copy of the reply's raw id array, else nothing.
std::optional<json::array> reply_target_ids(const std::optional<json::array>& tracked, const json::value& reply);
TargetIdSet collect_target_id_set(std::string_view platform, const json::array& ids);
bool any_target_id_in(std::string_view platform, const json::array& ids, const TargetIdSet& set);

// Sends "delete-objects" and accepts only a report of exactly these objects.
// Throws vq::Error with the reason otherwise.
awaitable<void> cleanup_cad_objects_exact(cad::CadBridgePtr bridge, std::string platform,
                                          std::optional<std::string> client_id, json::array ids,
                                          std::optional<std::string> document_name,
                                          std::optional<std::string> document_path);

// The chunk-by-chunk import of one transfer on the DWG family: fed the outcome
// of each chunk's request in order, it keeps the verified replies and the ids
// created so far; after the first failure no further chunk may be sent.
class PerChunkImport {
 public:
  struct Failure {
    std::string message;
    bool commit_unconfirmed = false;  // the failed request may have created unreported objects
    bool ids_unreturned = false;      // a chunk said success but its ids cannot be trusted
  };

  PerChunkImport(std::string platform, std::size_t chunk_count);

  // The outcome of the next chunk's request; false when it failed.
  bool record(const cad::CadResult<json::value>& outcome);
  const std::optional<Failure>& failure() const { return failure_; }
  std::size_t chunks_recorded() const { return recorded_; }
  const json::array& compensation_ids() const { return compensation_; }

  // The failure text completed with the compensation's result (nothing when it succeeded).
  std::string failure_text(const std::optional<std::string>& cleanup_error) const;
  // After a failure: deletes the ids created so far and returns the whole error text.
  awaitable<std::string> compensate(cad::CadBridgePtr bridge, std::optional<std::string> client_id,
                                    std::optional<std::string> document_name,
                                    std::optional<std::string> document_path) const;
  // When every chunk passed.
  json::value merged_reply() const { return merge_chunk_import_replies(replies_); }

 private:
  std::string platform_;
  std::size_t chunk_count_;
  std::size_t recorded_ = 0;
  std::vector<json::value> replies_;
  json::array compensation_;
  TargetIdSet seen_;
  std::optional<Failure> failure_;
};

// After the final reply passed its checks: for "replace-previous" deletes the
// previous transfer's objects when the new ones are tracked exactly.
struct ReplaceCleanup {
  std::optional<json::array> ids_to_record;  // nothing: the stored record stays as it is
  std::optional<std::string> replace_error;  // the transfer fails with it after the record is stored
};
awaitable<ReplaceCleanup> replace_previous_cleanup(cad::CadBridgePtr bridge, std::string strategy,
                                                   std::string platform, std::optional<std::string> client_id,
                                                   json::value reply, std::optional<json::array> previous_ids,
                                                   std::optional<std::string> document_name,
                                                   std::optional<std::string> document_path);

}  // namespace vq::transfer
