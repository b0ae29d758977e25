#pragma once
// Where a transfer into CAD puts its objects and how it may run: the four
// target fields, the send-target key, the previous transfer's ids, the
// replace-previous preconditions, the native route and the chunk import mode.
// Pure functions; each failure throws vq::Error with the user text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::size_t kMaxTargetLayerChars = 256;
inline constexpr std::size_t kMaxTargetTagChars = 256;
inline constexpr std::size_t kMaxTargetDocumentNameChars = 512;
inline constexpr std::size_t kMaxTargetDocumentPathChars = 1024;
inline constexpr const char* kInvalidTargetLayer = "invalid target layer";
inline constexpr const char* kInvalidTargetTag = "invalid target tag";
inline constexpr const char* kInvalidTargetDocumentName = "invalid target document name";
inline constexpr const char* kInvalidTargetDocumentPath = "invalid target document path";

inline constexpr std::size_t kMaxImportChunks = 64;
inline constexpr std::uint64_t kMaxImportChunkTotalBytes = 268'435'456;  // 256 MiB

inline constexpr const char* kNoChunksToImport = "가져올 메시 번들 청크가 없습니다";
inline constexpr const char* kChunkTotalTooLarge = "분할 번들의 전체 압축 해제 크기가 256MB를 초과합니다";
// "분할 번들은 최대 64개까지 가져올 수 있습니다".
std::string too_many_chunks_text();

// The trimmed text; blank or absent gives nothing; too long or holding a
// control character throws `error`.
std::optional<std::string> normalize_target_text(const std::optional<std::string>& value, std::size_t max_chars,
                                                 const char* error);

struct TargetFields {
  std::optional<std::string> layer;
  std::optional<std::string> tag;
  std::optional<std::string> document_name;
  std::optional<std::string> document_path;
};
// The four fields normalised in their order, each with its own limit and text.
TargetFields normalize_target_fields(const std::optional<std::string>& layer, const std::optional<std::string>& tag,
                                     const std::optional<std::string>& document_name,
                                     const std::optional<std::string>& document_path);
// Adds the present fields to an import request's parameters, after its own keys.
void write_cad_target_fields(const TargetFields& fields, json::object& params);

// The compact JSON text naming one version in one destination document, or
// nothing when the document is not named.
std::optional<std::string> send_target_key(std::string_view artifact_id, const std::optional<std::string>& client_id,
                                           const std::optional<std::string>& document_name,
                                           const std::optional<std::string>& document_path);

// Windows rules on every host: drive + separator, UNC, device or verbatim
// prefix; the last component a name; no ".." (no "." either in verbatim paths).
bool is_absolute_document_path(std::string_view path);

// The ids the previous transfer recorded; nothing for no record or an empty list.
std::optional<json::array> parse_previous_target_ids(const std::optional<std::string>& stored);

void check_replace_target(std::string_view strategy, std::string_view platform,
                          const std::optional<json::array>& previous_ids,
                          const std::optional<std::string>& document_path);

// The sidecar artifact id when the native file may be used, else nothing.
std::optional<std::string> choose_native_route(const std::optional<std::string>& sidecar_artifact_id,
                                               std::string_view source_platform, std::string_view platform);

// Total size first, then the number, as the chunks are walked.
void check_chunk_limits(const std::vector<std::string>& chunks);
// The same rule on chunk lengths alone.
void check_chunk_lengths(const std::vector<std::uint64_t>& lengths);

enum class ChunkImportMode { Single, AtomicBatch, PerChunk };
ChunkImportMode choose_chunk_import_mode(std::string_view platform, std::size_t chunk_count,
                                         const std::optional<std::string>& document_path);

// {"bundleFilePath": path}; a path that is not UTF-8 gets replacement characters.
json::object build_single_bundle_params(const std::string& staged_path);

}  // namespace vq::transfer
