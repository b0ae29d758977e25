#pragma once
// Cutting a mesh bundle into chunks that a CAD plug-in can import one request
// at a time: records of the same CAD objects stay together, every chunk is a
// complete bundle within the size, value and expansion limits, and semantic
// objects go with the records they reference.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/bundle_text.hpp"
#include "transfer/text_map.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::uint64_t kMaxChunkBytes = 134'217'728;         // 128 MiB
inline constexpr std::uint64_t kMaxSplitInputBytes = kMaxBundleBytes;  // compressed and plain
inline constexpr std::uint64_t kMaxExpansionWeight = 45'000'000;
inline constexpr std::uint64_t kMaxDefinitionNesting = 64;
inline constexpr const char* kSplitInputTooLarge = "메시 번들이 전체 압축 입력 한도를 초과합니다";

// The JSON values a plug-in takes in one chunk of `length` bytes.
std::uint64_t chunk_node_budget(std::uint64_t length);
// The JSON values in a value: itself and every value inside it (member names do not count).
std::uint64_t json_node_count(const json::value& v);

// A downloaded bundle (plain or gzip, by its ".gz" name or its magic bytes)
// cut into chunk texts. Blocking: callers run it on the blocking pool.
// Throws vq::Error with the user text.
std::vector<std::string> split_bundle_for_import(std::string_view file_name, std::string_view bytes);
// The bundle's JSON text cut into compact chunk texts. Pure; throws vq::Error.
std::vector<std::string> split_mesh_bundle(std::string_view bytes);

// The bundle's semantic objects by id, in bundle order: views into the
// bundle's text, read as JSON values only while they are compared.
struct SemanticIndex {
  struct Entry {
    std::string_view id;
    std::string_view text;
    bool has_white_space = true;  // between tokens of `text`
  };
  std::vector<Entry> entries;
  TextMap<std::size_t> by_id;
};
// Every semantic object of the chunks is one of the bundle's, unchanged, in one chunk only.
void verify_split_semantic_objects(const SemanticIndex& index, const std::vector<std::string>& chunks);

// JSON equality of bundles: members in any order, an integer never equals a fraction.
bool json_values_equal(const json::value& a, const json::value& b);

}  // namespace vq::transfer
