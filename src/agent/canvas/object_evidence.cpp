/*
 * Checks one object-evidence record against the platform of the run and answers only true or
 * false. The record-level check settles platform, status, coverage and size limits first, then
 * puts each candidate through a numbered list of rules, and last looks at the object ids of all
 * candidates together. The rules for a single candidate combine tables of permitted kind, decision
 * and source with a check of the locator and of names against the concept. Nothing is kept between
 * calls, and the first broken rule ends the check without saying which one it was.
 */
#include "agent/canvas/object_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/concepts.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must pass a hex digit: any other character falls through to the last line and yields
// a meaningless number.
std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// The source list refers to a temporary array made for the braced row, so a row must not be kept
// beyond the call it is written in.
struct PlatformRow {
  std::string_view kind;
  std::string_view decision;
  std::initializer_list<std::string_view> sources;
};

// Kind, decision and source must all match within one row; a match spread over two rows does not
// count. On a DWG platform a "block" that is "verified" by "name" passes, while a "block" that is
// a "hypothesis" by "name" fails, since the only hypothesis row for blocks lists "block_nb".
bool combination_allowed(std::string_view platform, const CanvasObjectCandidate& c) {
  auto match = [&](std::initializer_list<PlatformRow> rows) {
    for (const auto& row : rows)
      if (row.kind == c.kind && row.decision == c.decision && one_of(c.source, row.sources)) return true;
    return false;
  };
  if (is_dwg_family(platform))
    return match({{"block", "verified", {"name", "nested_name"}},
                  {"block", "hypothesis", {"block_nb"}},
                  {"cluster", "hypothesis", {"cluster_nb"}}});
  if (platform == "sketchup")
    return match({{"bucket", "verified", {"ifc"}},
                  {"bucket", "hypothesis", {"name", "shape", "behavior", "bucket_nb", "element_nb"}}});
  if (platform == "rhino")
    return match({{"object", "verified", {"domain"}}, {"object", "hypothesis", {"name", "element_nb"}}});
  if (platform == "revit")
    return match({{"bucket", "verified", {"revit_category"}}, {"bucket", "hypothesis", {"bucket_nb"}}});
  // A platform without a table accepts no candidate, so a new platform needs its rows here as well
  // as its entry in the record check.
  return false;
}

bool sample_ids_valid(const std::vector<std::string>& ids, std::string_view platform) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return is_valid_sample_id(id, platform); });
}

// Each kind takes one type of locator, and only a cluster may come without any. The locator's type
// is tested before the fields belonging to it are read.
bool locator_fits(std::string_view platform, const CanvasObjectCandidate& c) {
  using T = CanvasObjectLocator::Type;
  const auto& loc = c.locator;
  if (c.kind == "block") {
    if (!loc || loc->type != T::block_name || !is_valid_context_text(loc->block_name, 512)) return false;
    // A verified block must carry a name equal to the locator's byte for byte. For a hypothesis
    // the name may be absent or differ.
    return c.decision != "verified" || (c.name && *c.name == loc->block_name);
  }
  if (c.kind == "cluster") {
    if (!loc) return true;
    if (loc->type != T::object_ids || loc->ids.empty() || loc->ids.size() > 80) return false;
    // Repeats are found by comparing the distinct count with the list size. Letter case is
    // ignored, so the handles "1A" and "1a" count as one and the list is refused.
    return sample_ids_valid(loc->ids, platform) && count_distinct_texts(loc->ids) == loc->ids.size();
  }
  if (c.kind == "object") {
    if (!loc || loc->type != T::object_ids || loc->ids.empty() || loc->ids.size() > 80) return false;
    // GUIDs are compared by their 16-byte value, so one id written with and without braces is a
    // repeat. The text check comes first because the set builder silently skips what it cannot
    // read.
    return are_guid_texts(loc->ids) && build_guid_set(loc->ids).size() == loc->ids.size();
  }
  if (c.kind == "bucket") {
    if (!loc || loc->type != T::bucket) return false;
    if (platform == "revit") return is_valid_bucket_locator_target(loc->target, {"category", "family", "type"});
    if (platform == "sketchup") return is_valid_bucket_locator_target(loc->target, {"tag", "group", "component"});
    return false;
  }
  return false;
}

// A missing size passes. A present one must be finite and between 0 and 1e12, both ends included.
bool box_value_ok(const std::optional<double>& v) {
  return !v || (std::isfinite(*v) && *v >= 0.0 && *v <= 1e12);
}

// Covers a block identified through the names nested in it rather than its own. All conditions
// must hold together, including the "nested_name" source and the "verified" decision.
bool nested_identity_valid(std::string_view platform, const CanvasObjectCandidate& c) {
  const auto& names = c.nested_identity_names;
  if (!is_dwg_family(platform) || c.kind != "block" || c.source != "nested_name" || c.decision != "verified" ||
      names.size() > 64 || c.dynamic_block)
    return false;
  // The block's own name must be present and must not match the concept; a block whose name does
  // match is verified through the "name" source instead.
  if (!c.name || name_matches_concept(*c.name, c.concept_name)) return false;
  if (has_bad_nested_identity_name(names)) return false;
  // The set folds letter case, so a smaller set than the list means two names differ at most in
  // case.
  if (build_nested_name_set(names).size() != names.size()) return false;
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& n) { return name_matches_concept(n, c.concept_name); }))
    return false;
  return nested_names_agree_with_concept(c, names);
}

// The empty test is needed because all_of holds for an empty range.
bool is_concept_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// Runs the rules C1 to C16 in order and stops at the first failure. The evidence record is used
// only for its target concepts, so its other fields have to be checked by the caller.
bool candidate_valid(const CanvasObjectCandidate& c, std::string_view platform, const CanvasObjectEvidence& e) {
  if (!one_of(c.kind, {"block", "cluster", "object", "bucket"})) return false;                          // C1
  if (c.dynamic_block && !(is_dwg_family(platform) && c.kind == "block")) return false;                  // C2
  if (!is_valid_context_text(c.key, 512)) return false;                                                  // C3
  if (c.name && !is_valid_context_text(*c.name, 512)) return false;                                     // C4
  if (!is_concept_id(c.concept_name) ||                                                                  // C5
      std::find(e.target_concepts.begin(), e.target_concepts.end(), c.concept_name) == e.target_concepts.end())
    return false;
  // NaN compares false with both bounds and would slip through them, hence the separate finite
  // test.
  if (!std::isfinite(c.posterior) || c.posterior < 0.0 || c.posterior > 1.0) return false;             // C6
  if (!one_of(c.decision, {"hypothesis", "verified"})) return false;                                    // C7
  if (!one_of(c.source, {"ifc", "name", "shape", "domain", "block_nb", "behavior", "bucket_nb", "cluster_nb",
                         "element_nb", "nested_name", "revit_category"}))
    return false;
  // A verified candidate needs a posterior of exactly 1.0, so 0.999 is refused. A hypothesis may
  // have any value from 0 to 1.
  if (c.decision == "verified" &&                                                                       // C8
      (!one_of(c.source, {"ifc", "name", "domain", "nested_name", "revit_category"}) || c.posterior != 1.0))
    return false;
  if (c.decision == "hypothesis" && one_of(c.source, {"ifc", "domain", "revit_category"})) return false;  // C9
  // Nested names and the "nested_name" source come together or not at all: without names that
  // source is refused, and with names the nested check demands it.
  if (c.nested_identity_names.empty() ? c.source == "nested_name"                                         // C10
                                      : !nested_identity_valid(platform, c))
    return false;
  if (c.decision == "verified" && c.source == "name" &&                                                  // C11
      !(c.name && name_matches_concept(*c.name, c.concept_name)))
    return false;
  // The earlier rules test decision and source apart from the platform; this one ties them to it.
  // A Rhino "object" verified by "name" gets past C11 if its name matches but stops here, as Rhino
  // verifies by "domain" only.
  if (!combination_allowed(platform, c)) return false;                                                   // C12
  if (!locator_fits(platform, c)) return false;                                                          // C13
  if (c.layer_names.size() > 8) return false;                                                            // C14
  for (const auto& l : c.layer_names)
    if (!is_valid_context_text(l, 512)) return false;
  if (c.sample_ids.size() > 16 || !sample_ids_valid(c.sample_ids, platform)) return false;              // C15
  if (c.bbox_mm && !(box_value_ok(c.bbox_mm->w) && box_value_ok(c.bbox_mm->d) && box_value_ok(c.bbox_mm->h)))
    return false;                                                                                         // C16
  return true;
}

}  // namespace

bool is_dwg_family(std::string_view platform) { return one_of(platform, {"autocad", "zwcad", "gstarcad"}); }

bool is_valid_sample_id(std::string_view id, std::string_view platform) {
  // A DWG handle is 1 to 32 hex digits in either case.
  if (is_dwg_family(platform)) return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), is_hex);
  if (platform == "rhino") return is_guid_text(id);
  return is_valid_context_text(id, 160);
}

std::set<std::string> build_lowercase_name_set(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const auto& t : texts) out.insert(text::ascii_lower(t));
  return out;
}

// Callers compare the result with the list size to detect repeats.
std::size_t count_distinct_texts(const std::vector<std::string>& texts) { return build_lowercase_name_set(texts).size(); }

bool is_valid_concept_list(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return is_concept_id(t); });
}

bool is_known_object_degraded_reason(std::string_view r) { return one_of(r, {"invalid_payload", "tool_unavailable"}); }

bool is_valid_bucket_locator_target(const CanvasBucketTarget& t, const std::vector<std::string_view>& kinds) {
  return std::find(kinds.begin(), kinds.end(), t.kind) != kinds.end() && is_valid_context_text(t.id, 160) &&
         is_valid_context_text(t.name, 512);
}

bool is_guid_text(std::string_view text) { return crypto::uuid_hex_digits(text).has_value(); }

bool are_guid_texts(const std::vector<std::string>& texts) {
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return is_guid_text(t); });
}

std::set<GuidValue> build_guid_set(const std::vector<std::string>& texts) {
  std::set<GuidValue> out;
  for (const auto& t : texts) {
    auto digits = crypto::uuid_hex_digits(t);
    if (!digits) continue;
    GuidValue g{};
    // Two digits make one byte, the high half first: "3f" becomes 3 * 16 + 15 = 63. This makes
    // spellings that differ in case or punctuation equal.
    for (std::size_t i = 0; i < 16; ++i)
      g[i] = static_cast<std::uint8_t>(hex_value((*digits)[2 * i]) << 4 | hex_value((*digits)[2 * i + 1]));
    out.insert(g);
  }
  return out;
}

// True at the first name with outer white space, invalid context text at a limit of 255, a Unicode
// line or paragraph separator, or an invisible format character. An empty list gives false.
bool has_bad_nested_identity_name(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (text::trim(n) != std::string_view(n)) return true;
    if (!is_valid_context_text(n, 255)) return true;
    if (n.find("\u2028") != std::string::npos || n.find("\u2029") != std::string::npos) return true;
    if (contains_invisible_format_chars(n)) return true;
  }
  return false;
}

// Unlike the ASCII-only folding used for ids, this also makes names such as "É" and "é" equal.
std::set<std::string> build_nested_name_set(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& n : names) out.insert(text::to_lower(n));
  return out;
}

// Block-name and bucket locators add nothing. Repeats are kept, which lets the record check find
// an id that two candidates share.
std::vector<std::string> collect_candidate_object_ids(const std::vector<CanvasObjectCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (c.locator && c.locator->type == CanvasObjectLocator::Type::object_ids)
      out.insert(out.end(), c.locator->ids.begin(), c.locator->ids.end());
  return out;
}

bool validate_object_candidates(const std::vector<CanvasObjectCandidate>& candidates, std::string_view platform,
                                const CanvasObjectEvidence& evidence) {
  return std::all_of(candidates.begin(), candidates.end(),
                     [&](const CanvasObjectCandidate& c) { return candidate_valid(c, platform, evidence); });
}

bool validate_object_evidence(const CanvasObjectEvidence& e, std::string_view platform) {
  if (e.platform != platform) return false;
  if (!one_of(e.platform, {"revit", "rhino", "autocad", "sketchup", "zwcad", "gstarcad"})) return false;
  if (!one_of(e.status, {"ready", "degraded"})) return false;
  if (!one_of(e.coverage, {"full", "partial"})) return false;
  if (e.target_concepts.empty() || e.target_concepts.size() > 32) return false;
  if (e.candidates.size() > 80) return false;
  // The scan must have seen at least as many objects as it reports candidates: 12 candidates with
  // 11 scanned is refused.
  if (e.total_scanned < e.candidates.size() || e.total_scanned > 1'000'000) return false;
  if (!is_valid_concept_list(e.target_concepts)) return false;
  // With zero objects scanned, the count test above leaves room for no candidates, so a degraded
  // record that passes has an empty list.
  if (e.status == "degraded" &&
      !(e.degraded_reason && is_known_object_degraded_reason(*e.degraded_reason) && e.coverage == "partial" &&
        e.total_scanned == 0 && !e.truncated))
    return false;
  if (e.status == "ready" && e.degraded_reason) return false;
  if (!validate_object_candidates(e.candidates, platform, e)) return false;
  // The limit of 80 holds per locator and again for all locators together: two clusters of 50 ids
  // each pass alone, but their 100 ids fail here.
  auto ids = collect_candidate_object_ids(e.candidates);
  return ids.size() <= 80 && sample_ids_valid(ids, platform) && count_distinct_texts(ids) == ids.size();
}

}  // namespace vq::agent
