#pragma once
// Strict readers of plug-in tool results: a fact counts only when the result
// meets its contract (a partial answer proves nothing), and the compaction
// that bounds what the model receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run/verification.hpp"
#include "util/json.hpp"

namespace vq::agent {

// A member is looked up at the root, under "data", "result" and
// "data"/"result"; all its occurrences must agree.
std::optional<json::array> read_result_array(const json::value& result, std::string_view key);
std::optional<std::uint64_t> read_result_u64(const json::value& result, std::string_view key);
std::optional<bool> read_result_bool(const json::value& result, std::string_view key);

// Handles of an accepted "query-block-instances" result.
std::optional<std::vector<std::string>> read_query_rows_result(const json::value& result, std::string_view block_name,
                                                               const std::vector<std::string>& layer_scope);

struct InvestigationOutcome {
  enum class Kind { accepted, overflow, mismatch };
  Kind kind = Kind::mismatch;
  std::vector<std::string> handles;  // accepted
};
InvestigationOutcome read_query_entities_result(const json::value& result, const json::value& arguments,
                                                const std::vector<std::string>& terms,
                                                const std::vector<std::string>& layer_scope);
// The term is a whole token of the text (plural "s" / "들" allowed).
bool query_term_matches_token(std::string_view term, std::string_view text);

bool read_display_tool_result(const AgentVerificationState& state, std::string_view tool, const json::value& result);
bool read_layer_list_result(const LayerDisplayExpectation& expectation, const json::value& result);

// {"name", "category", "confidence"} of rows with a usable role, at most `limit`.
json::array read_layer_fingerprints(const json::array& rows, std::size_t limit);

using LayerStateItem = std::pair<std::string, bool>;
// Reads rows one by one; sets `error` and stops at the first bad row.
class LayerVisibilityItems {
 public:
  explicit LayerVisibilityItems(const json::array& rows) : rows_(rows) {}
  std::optional<LayerStateItem> next(bool& error);

 private:
  const json::array& rows_;
  std::size_t pos_ = 0;
};
bool has_duplicate_names_ignore_case(const std::vector<LayerStateItem>& items);
// Position of the name (ASCII case ignored), appending it when missing.
std::size_t find_name_ignore_case(std::vector<std::string>& names, std::string_view name);

inline constexpr std::size_t kToolResultBudget = 60000;
// A bounded copy: `budget` is shared by the whole walk, so later parts of a
// large value are cut first; nothing beyond the budget is copied.
json::value compact_tool_result_json(const json::value& value, std::size_t depth, std::size_t& budget);

}  // namespace vq::agent
