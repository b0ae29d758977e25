/*
 * Narrows a platform's curated rows to the tools one run can be offered. A row must pass its
 * keyword gate and also be announced by the plug-in; the two sources are then merged into one
 * spec. The merge splits authority: the description may come from the plug-in, while time-out,
 * destructive flag and risk come from the row alone.
 */
#include "agent/tool_catalog.hpp"

#include "agent/fixed_tool_schemas.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// The announced tool name: "name" when the key exists (whatever its type),
// "toolName" only when there is no "name" at all.
const json::value* announced_name(const json::object& entry) {
  if (const auto* n = entry.if_contains("name")) return n;
  return entry.if_contains("toolName");
}

const json::object* find_plugin_entry(std::span<const json::value> plugin_tools, std::string_view name) {
  for (const auto& v : plugin_tools) {
    const auto* entry = v.if_object();
    if (!entry) continue;
    const auto* n = announced_name(*entry);
    // The first entry with the name wins; the returned pointer leads into plugin_tools.
    if (n && n->is_string() && std::string_view(n->get_string()) == name) return entry;
  }
  return nullptr;
}

// A string member that is not blank, taken untrimmed.
std::optional<std::string> nonblank_string(const json::object& entry, std::string_view key) {
  const auto* v = entry.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  if (text::trim(s).empty()) return std::nullopt;
  return std::string(s);
}

json::value announced_schema(const json::object& entry) {
  for (std::string_view key : {"paramSchema", "parameters", "inputSchema"}) {
    // Presence decides, not type: a "paramSchema" that holds null still hides "parameters".
    if (const auto* v = entry.if_contains(key)) return *v;
  }
  return nullptr;
}

}  // namespace

bool intent_gate_keywords_match(const IntentGate& gate, std::string_view request_lower) {
  // Script gates pass here too; the spec carries the gate on, for the user of the list to apply.
  if (gate.kind != IntentGateKind::keywords) return true;
  for (std::string_view kw : gate.keywords) {
    if (request_lower.find(kw) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<AgentToolSpec> build_agent_tool_list(std::span<const CuratedToolEntry> rows,
                                                 std::string_view request_lower,
                                                 std::span<const json::value> plugin_tools) {
  std::vector<AgentToolSpec> specs;
  for (const auto& row : rows) {
    if (!intent_gate_keywords_match(row.intent_gate, request_lower)) continue;
    const auto* entry = find_plugin_entry(plugin_tools, row.name);
    if (!entry) continue;

    AgentToolSpec spec;
    // Copies a span, not the keywords, so the arrays behind the rows must outlive the specs.
    spec.intent_gate = row.intent_gate;
    spec.name = std::string(row.name);
    spec.description = nonblank_string(*entry, "description").value_or(std::string(row.description));
    // Here the row goes first, the reverse of the description above.
    if (!row.domain.empty()) {
      spec.domain = std::string(row.domain);
    } else {
      spec.domain = nonblank_string(*entry, "domain").value_or(std::string());
    }
    if (auto fixed = build_fixed_tool_schema(row.name)) {
      spec.input_schema = std::move(*fixed);
    } else {
      spec.input_schema = announced_schema(*entry);
    }
    spec.timeout_seconds = row.timeout_seconds;
    spec.destructive = row.destructive;
    spec.risk = row.risk;
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace vq::agent
