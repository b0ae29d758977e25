#pragma once
// The curated per-platform CAD tool catalog: which plug-in tools the agent may
// use, with their CAD time-out, destructive flag, risk and intent gate. The
// control API's tool gate reads the same rows.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vq::agent {

enum class IntentGateKind : std::uint8_t { none = 0, keywords = 1, script = 2 };

// When a row may be offered: always, when the request holds one of the
// keywords, or (script) only when the planning turn unlocks gated tools.
struct IntentGate {
  IntentGateKind kind = IntentGateKind::none;
  std::span<const std::string_view> keywords;
};

struct CuratedToolEntry {
  IntentGate intent_gate;
  std::string_view name;
  std::string_view domain;
  std::string_view description;
  std::uint64_t timeout_seconds = 0;
  bool destructive = false;
  std::uint8_t risk = 0;
};

// One tool offered to the agent in a run; owns its texts and schema.
struct AgentToolSpec {
  IntentGate intent_gate;
  std::string name;
  std::string description;
  std::string domain;
  json::value input_schema;  // null when neither a fixed nor an announced schema exists
  std::uint64_t timeout_seconds = 0;
  bool destructive = false;
  std::uint8_t risk = 0;
};

// The table of a platform ("autocad", "zwcad" and "gstarcad" share one);
// empty for any other text. Compared byte for byte.
std::span<const CuratedToolEntry> select_curated_tool_catalog(std::string_view platform);

// True when the request (already lower-cased) contains one of the gate's
// keywords; gates without keywords pass.
bool intent_gate_keywords_match(const IntentGate& gate, std::string_view request_lower);

// Joins the catalog rows with the plug-in's announced tools: catalog order,
// only tools in both, keyword gates tested against the lower-cased request.
std::vector<AgentToolSpec> build_agent_tool_list(std::span<const CuratedToolEntry> rows,
                                                 std::string_view request_lower,
                                                 std::span<const json::value> plugin_tools);

}  // namespace vq::agent
