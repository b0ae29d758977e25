/*
 * Turns raw plug-in results into facts a run may rely on, and gives nothing, false or a mismatch
 * when the evidence is incomplete or contradicts itself. The basis is `occurrences`, which gathers
 * a key from the places where it may stand; the array, number and flag readers demand agreement
 * among them, and the query and display readers build on those. Names and handles are compared
 * with ASCII case ignored. Apart from these checks, the compaction at the end cuts a value down to
 * a budget shared by its whole walk.
 */
#include "agent/run/result_readers.hpp"

#include <algorithm>

#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/object_evidence.hpp"
#include "agent/canvas/targeting_hints.hpp"
#include "cad/listing.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// A larger listing is refused as a whole, not cut to this size.
constexpr std::size_t kMaxBlockRows = 2000;
constexpr std::uint64_t kMaxInvestigationTotal = 200000;
// The number of candidates a full first page must carry; more matches than this count as overflow.
constexpr std::uint64_t kInvestigationPage = 80;
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxTextChars = 600;
constexpr std::size_t kMaxItems = 500;

// Every occurrence of the member at the four result places.
std::vector<const json::value*> occurrences(const json::value& result, std::string_view key) {
  return cad::result_member_places(result, key);
}

// True for an empty list, because `front()` is reached only inside the predicate. Callers rule out
// the empty case first.
bool all_equal(const std::vector<const json::value*>& vs) {
  return std::all_of(vs.begin(), vs.end(), [&](const json::value* v) { return *v == *vs.front(); });
}

const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

// A missing member and one that is not a string both give nothing. The view points into the object
// and is valid only as long as that text is.
std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bool is_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A list of texts, the same (ASCII case ignored) at every place it occurs.
enum class ListRead { absent, invalid, ok };
// Absent is kept apart from invalid so that a caller can skip a key that is not there yet reject a
// malformed one. Order counts between places: ["A","B"] agrees with ["a","b"] but not with
// ["b","a"]. `out` is written only on ok.
ListRead read_text_list(const json::value& result, std::string_view key, std::vector<std::string>& out) {
  auto occ = occurrences(result, key);
  if (occ.empty()) return ListRead::absent;
  std::vector<std::string> first;
  for (std::size_t i = 0; i < occ.size(); ++i) {
    if (!occ[i]->is_array()) return ListRead::invalid;
    const auto& arr = occ[i]->get_array();
    std::vector<std::string> texts;
    for (const auto& v : arr) {
      if (!v.is_string()) return ListRead::invalid;
      texts.emplace_back(v.get_string());
    }
    if (i == 0) {
      first = std::move(texts);
    } else if (texts.size() != first.size() ||
               !std::equal(texts.begin(), texts.end(), first.begin(),
                           [](const std::string& a, const std::string& b) { return ascii_iequal(a, b); })) {
      return ListRead::invalid;
    }
  }
  out = std::move(first);
  return ListRead::ok;
}

// Same count and each found in the other, ASCII case ignored.
bool same_names(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Both directions are needed because of duplicates: {x, x} and {x, y} have equal sizes and each
  // name of the first is in the second, but y is missing from the first.
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& n) { return contains_name_ignore_case(b, n); }) &&
         std::all_of(b.begin(), b.end(), [&](const auto& n) { return contains_name_ignore_case(a, n); });
}

// The applied counts of a display result; nothing when the display is unproven.
std::optional<std::vector<std::uint64_t>> read_applied_counts(const json::value& result) {
  std::vector<std::uint64_t> counts;
  for (std::string_view key : {"count", "isolatedCount", "selectedCount", "isolated", "selected"}) {
    auto occ = occurrences(result, key);
    if (occ.empty()) continue;
    // These two keys may hold either a flag or a count. A flag that is true everywhere adds no
    // count and is passed over, while a single false disproves the display.
    const bool flag_allowed = key == "isolated" || key == "selected";
    if (flag_allowed && std::all_of(occ.begin(), occ.end(), [](const json::value* v) { return v->is_bool(); })) {
      if (!std::all_of(occ.begin(), occ.end(), [](const json::value* v) { return v->get_bool(); })) {
        return std::nullopt;
      }
      continue;
    }
    std::optional<std::uint64_t> value;
    for (const auto* v : occ) {
      auto u = json_unsigned(*v);
      if (!u || (value && *value != *u)) return std::nullopt;
      value = u;
    }
    counts.push_back(*value);
  }
  // Flags alone prove nothing: at least one real count is needed, and it must not be zero.
  if (counts.empty() || counts.front() == 0) return std::nullopt;
  // The keys must also agree with each other: count 3 with isolatedCount 3 gives {3, 3}, but with
  // isolatedCount 2 gives nothing.
  if (!std::all_of(counts.begin(), counts.end(), [&](auto c) { return c == counts.front(); })) return std::nullopt;
  return counts;
}

std::string lower(std::string_view s) { return text::to_lower(s); }

bool is_ascii_alnum_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::optional<json::array> read_result_array(const json::value& result, std::string_view key) {
  auto occ = occurrences(result, key);
  if (occ.empty() || !occ.front()->is_array() || !all_equal(occ)) return std::nullopt;
  return occ.front()->get_array();
}

// An absent key never enters the loop and so gives nothing, the same as a bad or conflicting
// number.
std::optional<std::uint64_t> read_result_u64(const json::value& result, std::string_view key) {
  std::optional<std::uint64_t> value;
  for (const auto* v : occurrences(result, key)) {
    auto u = json_unsigned(*v);
    if (!u || (value && *value != *u)) return std::nullopt;
    value = u;
  }
  return value;
}

// Test the optional before its value: an absent or contradictory flag gives nothing, which is not
// the same as false.
std::optional<bool> read_result_bool(const json::value& result, std::string_view key) {
  auto occ = occurrences(result, key);
  if (occ.empty() || !occ.front()->is_bool() || !all_equal(occ)) return std::nullopt;
  return occ.front()->get_bool();
}

// One bad row rejects the whole result, so the handles returned are never a subset. An empty
// `layer_scope` admits any layer, but each row must still name one.
std::optional<std::vector<std::string>> read_query_rows_result(const json::value& result, std::string_view block_name,
                                                               const std::vector<std::string>& layer_scope) {
  auto rows = read_result_array(result, "rows");
  auto total = read_result_u64(result, "totalMatched");
  auto truncated = read_result_bool(result, "truncated");
  auto incomplete = read_result_bool(result, "scanIncomplete");
  if (!rows || !total || !truncated || !incomplete) return std::nullopt;
  // The total has to equal the rows received: 3 matched with 3 rows passes, 3 with 2 rows fails,
  // and 2001 fails on the limit.
  if (*truncated || *incomplete || *total == 0 || *total > kMaxBlockRows || *total != rows->size()) return std::nullopt;
  std::vector<std::string> handles;
  for (const auto& row : *rows) {
    const auto* o = row.if_object();
    if (!o) return std::nullopt;
    auto name = text_member(*o, "blockName");
    auto layer = text_member(*o, "layer");
    auto handle = text_member(*o, "handle");
    if (!name || !ascii_iequal(*name, block_name)) return std::nullopt;
    if (!layer || (!layer_scope.empty() && !contains_name_ignore_case(layer_scope, *layer))) return std::nullopt;
    if (!handle || !is_hex(*handle)) return std::nullopt;
    handles.emplace_back(*handle);
  }
  // The set folds case, so "1A" and "1a" become one entry, the sizes differ and the result is
  // refused.
  if (build_lowercase_name_set(handles).size() != handles.size()) return std::nullopt;
  return handles;
}

// Splits the text into runs of letters and digits and compares each run in full. The term "door"
// matches "A-DOORS" through the run "doors", but not "outdoor".
bool query_term_matches_token(std::string_view term, std::string_view text) {
  // Text that looks the same could differ by an invisible character, so either side holding one
  // ends the match.
  if (contains_invisible_format_chars(text) || contains_invisible_format_chars(term)) return false;
  const std::string t = lower(text::trim(term));
  if (t.empty()) return false;
  const std::string plural = t + (is_ascii_alnum_text(t) ? "s" : "들");
  const std::string lowered = lower(text);
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  auto hit = [&](std::size_t b, std::size_t e) {
    std::string_view token(lowered.data() + b, e - b);
    return token == t || token == plural;
  };
  while (i < lowered.size()) {
    // `next_scalar` moves `i` past the scalar, so its start is kept; the token must end before the
    // separator.
    std::size_t at = i;
    bool alnum = text::is_alphanumeric(text::next_scalar(lowered, i));
    if (alnum && start == std::string::npos) start = at;
    if (!alnum && start != std::string::npos) {
      if (hit(start, at)) return true;
      start = std::string::npos;
    }
  }
  // A token that runs to the end of the text has no separator behind it to trigger the check in
  // the loop.
  return start != std::string::npos && hit(start, lowered.size());
}

// Accepts only the complete first page of the expected query. Accepted does not imply a find: zero
// matches with consistent counts is accepted with no handles.
InvestigationOutcome read_query_entities_result(const json::value& result, const json::value& arguments,
                                                const std::vector<std::string>& terms,
                                                const std::vector<std::string>& layer_scope) {
  const InvestigationOutcome mismatch{};
  // The arguments are checked first, because a result proves something only for the query that was
  // required.
  if (!validate_investigation_query(arguments, terms, layer_scope)) return mismatch;
  auto scan_truncated = read_result_bool(result, "scanTruncated");
  auto offset = read_result_u64(result, "semanticQuery/offset");
  auto candidates = read_result_array(result, "semanticCandidates");
  auto query_terms = read_result_array(result, "semanticQuery/terms");
  auto total = read_result_u64(result, "semanticQuery/total");
  auto total_matched = read_result_u64(result, "totalMatched");
  auto matched = read_result_u64(result, "semanticQuery/matched");
  auto truncated = read_result_bool(result, "truncated");
  if (!scan_truncated || *scan_truncated || !offset || *offset != 0 || !candidates || !query_terms ||
      !names_match_ignore_case(*query_terms, terms) || !total || !total_matched || !matched || !truncated) {
    return mismatch;
  }
  // The counts must fit a page of 80: a total of 30 needs 30 candidates and truncated false, a
  // total of 200 needs 80 and true.
  if (*total != *total_matched || *total > kMaxInvestigationTotal || *matched > *total ||
      candidates->size() != std::min(*total, kInvestigationPage) || *truncated != (*total > kInvestigationPage)) {
    return mismatch;
  }
  std::uint64_t counted = 0;
  std::vector<std::string> handles;
  for (const auto& c : *candidates) {
    const auto* o = c.if_object();
    if (!o) return mismatch;
    auto layer = text_member(*o, "layer");
    if (!layer || (!layer_scope.empty() && !contains_name_ignore_case(layer_scope, *layer))) return mismatch;
    const auto* qm = member(*o, "queryMatches");
    if (!qm || !qm->is_array()) return mismatch;
    // A candidate that matched no term is passed over, though its layer has already been checked
    // against the scope.
    if (qm->get_array().empty()) continue;
    for (const auto& m : qm->get_array()) {
      if (!m.is_string() || !contains_name_ignore_case(terms, m.get_string())) return mismatch;
    }
    auto type = text_member(*o, "type");
    auto kind = text_member(*o, "kind");
    if (!type || !ascii_iequal(*type, "BlockReference") || !kind || *kind != "entity") return mismatch;
    // Counted before the token test below, because the comparison with `matched` concerns what the
    // plug-in claims, not what survives here.
    ++counted;
    // A missing block name becomes empty text, which no term matches, so the layer name can still
    // decide.
    std::string_view block = text_member(*o, "blockName").value_or("");
    bool hit = std::any_of(qm->get_array().begin(), qm->get_array().end(), [&](const json::value& m) {
      return query_term_matches_token(m.get_string(), block) || query_term_matches_token(m.get_string(), *layer);
    });
    // A claimed match without a whole token in the block or layer name is dropped without making
    // the result a mismatch.
    if (!hit) continue;
    auto handle = text_member(*o, "handle");
    auto id = text_member(*o, "id");
    if (!handle || !id) return mismatch;
    std::string_view h = text::trim(*handle), i = text::trim(*id);
    // Handle and id must be the same hexadecimal text once trimmed, so "2F" with "2f" passes and
    // "2F" with "30" does not.
    if (h.empty() || i.empty() || h.size() != i.size() || !ascii_iequal(h, i) || !is_hex(h)) return mismatch;
    if (contains_name_ignore_case(handles, h)) return mismatch;
    handles.emplace_back(h);
  }
  // With 12 matched, all 12 must be on this page, even when the total is 200; with 100 matched, 80
  // must be.
  if (counted != std::min(*matched, kInvestigationPage)) return mismatch;
  // Beyond one page the handles would be only a part, so none are returned.
  if (*matched > kInvestigationPage) return {InvestigationOutcome::Kind::overflow, {}};
  return {InvestigationOutcome::Kind::accepted, std::move(handles)};
}

// The display is proven when nothing reports being skipped, the counts agree, and the ids named
// are the approved ones. A tool not handled below proves nothing.
bool read_display_tool_result(const AgentVerificationState& state, std::string_view tool, const json::value& result) {
  for (const auto* v : occurrences(result, "skipped")) {
    if (v->is_bool() && v->get_bool()) return false;
  }
  auto counts = read_applied_counts(result);
  if (!counts) return false;
  // Here the ids decide: the counts have to agree and be non-zero, but are not compared with the
  // number of approved targets.
  if (tool == "focus-buckets") {
    std::vector<std::string> matched;
    if (read_text_list(result, "matchedTargetIds", matched) != ListRead::ok) return false;
    std::vector<std::string> approved;
    for (const auto& t : state.approved_bucket_targets) approved.push_back(t.id);
    return same_names(matched, approved);
  }
  if (tool != "select-objects" && tool != "isolate-objects" && tool != "select-elements" && tool != "isolate-elements") {
    return false;
  }
  const auto expected = merge_names_dedup_ignore_case(state);
  bool any_list = false;
  for (std::string_view key : {"objectIds", "isolatedIds", "selectedIds"}) {
    std::vector<std::string> ids;
    auto read = read_text_list(result, key, ids);
    // An absent list is tolerated, but each one present must name the expected ids, and at least
    // one must be present.
    if (read == ListRead::invalid) return false;
    if (read == ListRead::absent) continue;
    any_list = true;
    if (!same_names(ids, expected)) return false;
  }
  if (!any_list) return false;
  // The counts must equal the ids as well: four expected ids with a count of 3 fail.
  return std::all_of(counts->begin(), counts->end(), [&](auto c) { return c == expected.size(); });
}

bool read_layer_list_result(const LayerDisplayExpectation& expectation, const json::value& result) {
  // The listing everyone reads; the check needs every row's shown state.
  auto listing = cad::read_layer_listing(result);
  if (!listing || listing->empty()) return false;
  std::vector<std::string> names;
  std::vector<bool> shown;
  for (const auto& l : *listing) {
    auto s = l.shown();
    // A single row without a known state voids the check, since that layer could be the one that
    // is wrong.
    if (!s) return false;
    names.emplace_back(text::trim(l.name));
    shown.push_back(*s);
  }
  // Keeps a layer that is not listed (nothing) apart from one that is hidden (false). When a name
  // occurs twice, the first row decides.
  auto shown_of = [&](std::string_view name) -> std::optional<bool> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (ascii_iequal(names[i], name)) return shown[i];
    return std::nullopt;
  };
  switch (expectation.kind) {
    case LayerDisplayExpectation::Kind::all_visible:
      return std::all_of(shown.begin(), shown.end(), [](bool b) { return b; });
    case LayerDisplayExpectation::Kind::layer_states:
      // A layer missing from the listing fails here even if it was expected to be hidden.
      return std::all_of(expectation.states.begin(), expectation.states.end(), [&](const auto& st) {
        auto s = shown_of(st.first);
        return s && *s == st.second;
      });
    case LayerDisplayExpectation::Kind::only_layers:
      // Two passes are needed: first each wanted layer must be listed and shown, then no other may
      // be shown. With only A wanted and both A and B shown, the second pass fails.
      for (const auto& l : expectation.layers) {
        auto s = shown_of(l);
        if (!s || !*s) return false;
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (shown[i] && !contains_name_ignore_case(expectation.layers, names[i])) return false;
      }
      return true;
  }
  return false;
}

// Rows without a usable role are skipped and do not use up `limit`. A missing name or confidence
// becomes null, and the row is kept.
json::array read_layer_fingerprints(const json::array& rows, std::size_t limit) {
  json::array out;
  for (const auto& row : rows) {
    if (out.size() >= limit) break;
    const auto* o = row.if_object();
    const auto* role = o ? o->if_contains("suggestedRole") : nullptr;
    if (!role || !role->is_string() || role->get_string() == "unknown") continue;
    auto or_null = [&](std::string_view key) {
      const auto* v = o->if_contains(key);
      return v ? *v : json::value(nullptr);
    };
    json::object summary;
    summary["name"] = or_null("name");
    summary["category"] = *role;
    summary["confidence"] = or_null("confidence");
    out.push_back(std::move(summary));
  }
  return out;
}

// The end of the rows and a bad row both give nothing, so the caller has to look at `error`. It
// must start out false, as a true value on entry stops the read. The rows are held by reference
// and must outlive the reader.
std::optional<LayerStateItem> LayerVisibilityItems::next(bool& error) {
  if (error || pos_ >= rows_.size()) return std::nullopt;
  const auto* o = rows_[pos_++].if_object();
  auto name = o ? text_member(*o, "name") : std::nullopt;
  const auto* visible = o ? o->if_contains("visible") : nullptr;
  if (!name || text::trim(*name).empty() || !visible || !visible->is_bool()) {
    error = true;
    return std::nullopt;
  }
  return LayerStateItem{std::string(text::trim(*name)), visible->get_bool()};
}

// Compares names only, so the same layer listed once as visible and once as hidden counts as a
// duplicate.
bool has_duplicate_names_ignore_case(const std::vector<LayerStateItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i)
    for (std::size_t j = i + 1; j < items.size(); ++j)
      if (ascii_iequal(items[i].first, items[j].first)) return true;
  return false;
}

// Changes `names` when there is no match, and the index returned then refers to the new last
// entry.
std::size_t find_name_ignore_case(std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (ascii_iequal(names[i], name)) return i;
  names.emplace_back(name);
  return names.size() - 1;
}

// Text costs its scalars and keys cost their bytes, while numbers, booleans and null cost nothing
// and are held in check by the item and depth limits. `budget` is passed by reference, so what one
// child spends is gone for its later siblings.
json::value compact_tool_result_json(const json::value& value, std::size_t depth, std::size_t& budget) {
  if (budget == 0) return json::object{{"truncated", true}};
  if (depth >= kMaxDepth) return json::object{{"truncated", true}, {"reason", "max-depth"}};
  if (const auto* s = value.if_string()) {
    // With 60000 left, a text of 1000 scalars keeps 600 and leaves 59400; with 250 left it keeps
    // 250 and leaves 0.
    const std::size_t keep = std::min(budget, kMaxTextChars);
    std::string_view cut = text::cut_scalars(*s, keep);
    const std::size_t taken = text::scalar_count(cut);
    budget -= std::min(budget, taken);
    std::string out(cut);
    // The byte sizes differ only if something was cut. The ellipsis is not charged to the budget.
    if (cut.size() < s->size()) out += "\u2026";
    return json::value(out);
  }
  if (const auto* a = value.if_array()) {
    json::array out;
    std::size_t taken = 0;
    for (const auto& e : *a) {
      if (budget == 0 || taken >= kMaxItems) break;
      out.push_back(compact_tool_result_json(e, depth + 1, budget));
      ++taken;
    }
    // The marker is an extra element: 700 numbers with budget to spare become 500 plus a marker
    // with 200 remaining.
    if (taken < a->size()) {
      out.push_back(json::object{{"truncated", true}, {"remainingItems", a->size() - taken}});
    }
    return out;
  }
  if (const auto* o = value.if_object()) {
    json::object out;
    std::size_t taken = 0;
    for (const auto& kv : *o) {
      if (budget == 0 || taken >= kMaxItems) break;
      // The key is charged before its value, so a key that uses up the budget leaves its value as
      // a truncation marker. The min keeps the unsigned budget from wrapping around.
      budget -= std::min(budget, kv.key().size());
      out[kv.key()] = compact_tool_result_json(kv.value(), depth + 1, budget);
      ++taken;
    }
    if (taken < o->size()) out["truncatedKeys"] = o->size() - taken;
    return out;
  }
  return value;
}

}  // namespace vq::agent
