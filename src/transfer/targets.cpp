/*
 * Holds the rules that decide where a transfer goes and whether it may run. Target texts are
 * trimmed and checked before they are written into request params, and a key is derived under
 * which created ids can be stored. For replace-previous, parse_previous_target_ids reads the
 * stored list and check_replace_target vets it with the document path. Other functions pick the
 * native route and the chunk import mode and enforce the chunk limits. The functions keep no
 * state, and refusals are thrown as Error with the user text.
 */
#include "transfer/targets.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "transfer/chunk_import.hpp"
#include "transfer/native_transfer.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kDamagedRecord = "이전 전송 대상 객체 ID 기록이 손상되었습니다: ";
constexpr const char* kReplaceNeedsDocument =
    "replace-previous는 절대 targetDocumentPath로 고정된 AutoCAD 계열 문서에서만 지원됩니다";
constexpr const char* kInvalidPreviousId = "이전 전송에 유효하지 않은 대상 객체 ID가 있습니다";
constexpr const char* kDuplicatePreviousId = "이전 전송 대상 객체 ID가 중복되었습니다";
constexpr const char* kPerChunkNeedsDocument = "AutoCAD 계열 다중 청크 전송에는 절대 targetDocumentPath가 필요합니다";

// One path component: the text up to the first separator and what follows it.
struct Split {
  std::string_view part;
  std::string_view rest;
  bool had_separator;
};

// In a verbatim path a forward slash is an ordinary character of a name.
bool is_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// A leading separator yields an empty part: "\a.dwg" gives "" and then "a.dwg". Callers have to
// expect that.
Split next_component(std::string_view s, bool verbatim) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (is_separator(s[i], verbatim)) return {s.substr(0, i), s.substr(i + 1), true};
  return {s, {}, false};
}

bool is_drive(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

// The length counts bytes from the start of the path, so the remainder begins right after it.
struct Prefix {
  std::size_t length = 0;
  bool verbatim = false;
  bool implicit_root = false;  // every prefix but a bare drive carries its root
};

// The Windows prefix of a path, if it has one. Separators of the first bytes
// may be either slash, except in the verbatim form.
std::optional<Prefix> parse_prefix(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    std::string_view after = p.substr(2);
    // The verbatim form needs backslashes throughout; "//?/" falls through to the looser forms
    // below.
    if (after.size() >= 2 && after[0] == '?' && after[1] == '\\' && p[0] == '\\' && p[1] == '\\') {
      std::string_view path = after.substr(2);
      if (path.substr(0, 4) == "UNC\\") {
        auto server = next_component(path.substr(4), true);
        auto share = next_component(server.rest, true);
        // The 8 covers "\\?\UNC\". For "\\?\UNC\srv\data\a.dwg" the length is 8 + 3 + 1 + 4 = 16,
        // leaving "\a.dwg".
        std::size_t len = 8 + server.part.size() + (share.part.empty() ? 0 : 1 + share.part.size());
        return Prefix{len, true, true};
      }
      // A drive followed by other text, as in "\\?\C:x", is not a drive here; the next line takes
      // the whole component as the prefix.
      if (is_drive(path) && (path.size() == 2 || path[2] == '\\')) return Prefix{6, true, true};
      return Prefix{4 + next_component(path, true).part.size(), true, true};
    }
    if (after.size() >= 2 && after[0] == '.' && sep(after[1])) {
      return Prefix{4 + next_component(after.substr(2), false).part.size(), false, true};
    }
    auto server = next_component(after, false);
    auto share = next_component(server.rest, false);
    // "\\server" without a share is no prefix, so such a path isn't absolute.
    if (server.part.empty() || share.part.empty()) return std::nullopt;
    return Prefix{2 + server.part.size() + 1 + share.part.size(), false, true};
  }
  // No implied root: "C:a.dwg" is relative to the drive's current folder.
  if (is_drive(p)) return Prefix{2, false, false};
  return std::nullopt;
}

}  // namespace

// Built from the constant so that the message and the enforced limit can't drift apart.
std::string too_many_chunks_text() { return "분할 번들은 최대 " + std::to_string(kMaxImportChunks) + "개까지 가져올 수 있습니다"; }

// Blank text counts as absent, not as an error. The limit applies after trimming and counts
// Unicode scalars, not bytes, so surrounding spaces don't use it up.
std::optional<std::string> normalize_target_text(const std::optional<std::string>& value, std::size_t max_chars,
                                                 const char* error) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  if (text::scalar_count(trimmed) > max_chars) throw Error(error);
  if (text::has_control(trimmed)) throw Error(error);
  return std::string(trimmed);
}

// Fields are checked in order, so with several bad ones the layer's error is the one reported.
TargetFields normalize_target_fields(const std::optional<std::string>& layer, const std::optional<std::string>& tag,
                                     const std::optional<std::string>& document_name,
                                     const std::optional<std::string>& document_path) {
  TargetFields f;
  f.layer = normalize_target_text(layer, kMaxTargetLayerChars, kInvalidTargetLayer);
  f.tag = normalize_target_text(tag, kMaxTargetTagChars, kInvalidTargetTag);
  f.document_name = normalize_target_text(document_name, kMaxTargetDocumentNameChars, kInvalidTargetDocumentName);
  f.document_path = normalize_target_text(document_path, kMaxTargetDocumentPathChars, kInvalidTargetDocumentPath);
  return f;
}

// An absent field leaves its key unset rather than writing null.
void write_cad_target_fields(const TargetFields& fields, json::object& params) {
  if (fields.layer) params["targetLayer"] = *fields.layer;
  if (fields.tag) params["targetTag"] = *fields.tag;
  if (fields.document_name) params["targetDocumentName"] = *fields.document_name;
  if (fields.document_path) params["targetDocumentPath"] = *fields.document_path;
}

// The path wins over the client and name pair; with neither there is no key. The parts form a JSON
// array, so quotes or separators inside them can't make two keys collide, and the "path" or
// "client-name" tag keeps the two forms apart. Lower-casing lets "C:\A.dwg" and "c:\a.dwg" share
// one key. Changing this layout would orphan lists stored under earlier keys.
std::optional<std::string> send_target_key(std::string_view artifact_id, const std::optional<std::string>& client_id,
                                           const std::optional<std::string>& document_name,
                                           const std::optional<std::string>& document_path) {
  json::array key;
  if (document_path) {
    key = {json::string(artifact_id), "path", json::string(text::to_lower(*document_path))};
  } else if (client_id && document_name) {
    key = {json::string(artifact_id), "client-name", json::string(*client_id),
           json::string(text::to_lower(*document_name))};
  } else {
    return std::nullopt;
  }
  return json::write(key);
}

bool is_absolute_document_path(std::string_view path) {
  auto p = text::trim(path);
  if (p.empty()) return false;
  auto prefix = parse_prefix(p);
  if (!prefix) return false;
  std::string_view rest = p.substr(std::min(prefix->length, p.size()));
  // A bare drive needs a separator next: "C:\a.dwg" leaves "\a.dwg" and passes, while "C:a.dwg" is
  // refused.
  bool root = prefix->implicit_root || (!rest.empty() && is_separator(rest[0], false));
  if (!root) return false;
  bool named = false;
  while (!rest.empty()) {
    auto c = next_component(rest, prefix->verbatim);
    rest = c.rest;
    if (c.part.empty()) continue;
    // Parent steps are refused outright instead of being resolved.
    if (c.part == "..") return false;
    if (c.part == ".") {
      // Windows doesn't normalize verbatim paths, so "." would be taken literally there; elsewhere
      // it is skipped.
      if (prefix->verbatim) return false;
      continue;
    }
    named = true;
  }
  // A root alone, such as "C:\", names no document.
  return named;
}

// An empty list gives the same result as no record. Text that isn't a JSON array throws, so a
// damaged record isn't mistaken for a first transfer.
std::optional<json::array> parse_previous_target_ids(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  std::string err;
  auto v = json::try_parse(*stored, &err);
  if (!v) throw Error(kDamagedRecord + err);
  auto* list = v->if_array();
  if (!list) throw Error(fmt::format("{}invalid type: {}, expected a sequence", kDamagedRecord, json::describe_value(*v)));
  if (list->empty()) return std::nullopt;
  return std::move(*list);
}

void check_replace_target(std::string_view strategy, std::string_view platform,
                          const std::optional<json::array>& previous_ids,
                          const std::optional<std::string>& document_path) {
  if (strategy != "replace-previous") return;
  // Checked before the ids, so a first replace-previous transfer without an absolute path is
  // refused as well.
  if (!is_dwg_family(platform) || !document_path || !is_absolute_document_path(*document_path))
    throw Error(kReplaceNeedsDocument);
  if (!previous_ids) return;
  std::vector<std::string> normalized;
  for (const auto& id : *previous_ids) {
    auto n = normalize_target_id(platform, id);
    if (!n) throw Error(kInvalidPreviousId);
    normalized.push_back(std::move(*n));
  }
  // Duplicates are sought among the normalized ids, so two spellings that normalize alike count as
  // one id twice.
  std::unordered_set<std::string> seen;
  for (auto& n : normalized)
    if (!seen.insert(std::move(n)).second) throw Error(kDuplicatePreviousId);
}

std::optional<std::string> choose_native_route(const std::optional<std::string>& sidecar_artifact_id,
                                               std::string_view source_platform, std::string_view platform) {
  if (!sidecar_artifact_id) return std::nullopt;
  // A sidecar serves its own platform, and an autocad one also serves rhino; the reverse pairing
  // gets no native route.
  if (source_platform == platform || (source_platform == "autocad" && platform == "rhino")) return sidecar_artifact_id;
  return std::nullopt;
}

void check_chunk_lengths(const std::vector<std::uint64_t>& lengths) {
  std::uint64_t total = 0;
  std::size_t count = 0;
  for (auto len : lengths) {
    // Tested before counting, so exactly kMaxImportChunks lengths pass and one more throws.
    if (count == kMaxImportChunks) throw Error(too_many_chunks_text());
    // total never exceeds the limit here, so the difference cannot wrap.
    if (len > kMaxImportChunkTotalBytes - total) throw Error(kChunkTotalTooLarge);
    total += len;
    ++count;
  }
  if (count == 0) throw Error(kNoChunksToImport);
}

// Applies the same limits to chunks already in memory, by their byte sizes.
void check_chunk_limits(const std::vector<std::string>& chunks) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(chunks.size());
  for (const auto& c : chunks) lengths.push_back(c.size());
  check_chunk_lengths(lengths);
}

ChunkImportMode choose_chunk_import_mode(std::string_view platform, std::size_t chunk_count,
                                         const std::optional<std::string>& document_path) {
  // One chunk needs no batch, so it is accepted for any platform and without a document path.
  if (chunk_count == 1) return ChunkImportMode::Single;
  if (chunk_count == 0) throw Error(kNoChunksToImport);
  if (platform == "sketchup" || platform == "revit" || platform == "rhino") return ChunkImportMode::AtomicBatch;
  // Chunks sent one at a time need a fixed document, hence the absolute path.
  if (is_dwg_family(platform) && document_path && is_absolute_document_path(*document_path))
    return ChunkImportMode::PerChunk;
  throw Error(kPerChunkNeedsDocument);
}

json::object build_single_bundle_params(const std::string& staged_path) {
  // A POSIX path may hold bytes that aren't valid UTF-8, which JSON text must be.
  return json::object{{"bundleFilePath", text::lossy_utf8(staged_path)}};
}

}  // namespace vq::transfer
