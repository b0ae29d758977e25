/*
 * Prepares a run before the model plans anything. run_intake classifies the request, asks the
 * plug-in for its capabilities, joins the tools found there with the platform's catalog and
 * describes the connected drawing, storing each result in the run context. A returned text ends
 * the run early, while nullopt lets it go on. build_opening_message reads the stored CAD context,
 * so it has to come after a successful run_intake.
 */
#include "agent/run/intake.hpp"

#include "agent/canvas/canvas_context.hpp"
#include "agent/llm.hpp"
#include "agent/prompt.hpp"
#include "agent/request_intent.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::uint64_t kCapabilitiesTimeoutSeconds = 60;

// Accepts a null or non-object parent and gives JSON null for a missing or non-string member, so
// build_cad_context can pass on whatever pick_connection found.
json::value text_member(const json::value* o, std::string_view key) {
  if (!o || !o->is_object()) return nullptr;
  const auto* v = json::find(o->get_object(), key);
  if (v && v->is_string()) return *v;
  return nullptr;
}

// The connection entry of the named client among "connections"; without a
// name, the bridge's own pick.
const json::value* pick_connection(const json::object& entry, const std::optional<std::string>& client_id) {
  if (!client_id) return json::find(entry, "connection");
  const auto* all = json::find(entry, "connections");
  if (!all || !all->is_array()) return nullptr;
  for (const auto& c : all->get_array()) {
    if (!c.is_object()) continue;
    auto id = json::get_string(c.get_object(), "clientId");
    if (id && *id == *client_id) return &c;
  }
  // An unknown client id does not fall back to the bridge's own pick, which could show the model
  // the name of a different drawing.
  return nullptr;
}

}  // namespace

std::optional<std::string> check_run_canvas_context(std::string_view platform,
                                                    const std::optional<CanvasContext>& context) {
  if (!context) return std::nullopt;
  return validate_canvas_context(*context, platform);
}

// Tries the known places in order and copies the first non-empty array. An empty one does not end
// the search: {"result": {"operations": [], "tools": [x]}} gives [x]. "/result" matches only when
// the result itself is the array.
json::array find_plugin_tools(const json::value& answer) {
  for (const char* pointer : {"/result/operations", "/result/tools", "/result/capabilities/tools", "/operations",
                              "/tools", "/result"}) {
    // With an error code, a path that does not exist gives a null pointer instead of an exception,
    // and the loop moves on.
    boost::system::error_code ec;
    const auto* v = answer.find_pointer(pointer, ec);
    if (v && v->is_array() && !v->get_array().empty()) return v->get_array();
  }
  return {};
}

// All five keys are set in every case; a platform absent from clients gives connected false and
// null for the three names.
json::object build_cad_context(std::string_view platform, const std::optional<std::string>& client_id,
                               const json::object& clients) {
  const auto* entry = json::find(clients, platform);
  bool connected = false;
  const json::value* connection = nullptr;
  if (entry && entry->is_object()) {
    // Read from the platform's entry, not from the chosen connection, so it does not depend on
    // client_id.
    connected = json::get_bool(entry->get_object(), "connected").value_or(false);
    connection = pick_connection(entry->get_object(), client_id);
  }
  json::object o;
  o["platform"] = platform;
  o["connected"] = connected;
  o["documentName"] = text_member(connection, "documentName");
  o["viewName"] = text_member(connection, "viewName");
  o["cadVersion"] = text_member(connection, "cadVersion");
  return o;
}

awaitable<std::optional<std::string>> run_intake(AgentRunContext& run, const SoftwareAgentRunInput& input,
                                                 IntakePorts& ports) {
  emit_agent_step(run.steps, "intake", "started");
  run.intent = std::string(classify_request_intent(input.platform, input.text));
  emit_agent_step(run.steps, "intake", "succeeded", std::nullopt, json::object{{"intent", run.intent}});

  emit_agent_step(run.steps, "discover", "started");
  std::optional<json::value> answer;
  std::string failure;
  const std::string tool = "get-capabilities";
  const json::value params = json::object{};
  const std::string request_id = crypto::uuid_v4();
  try {
    answer = co_await ports.cad.execute_tool(input.platform, input.client_id, tool, params,
                                             kCapabilitiesTimeoutSeconds, request_id);
  } catch (const std::exception& e) {
    // Failure is recognised by answer staying empty, not by this text, so an exception with an
    // empty message still ends the run.
    failure = e.what();
  }
  if (!answer) {
    // Cleaned once, then used for both the step event and the text that ends the run.
    auto s = sanitize_text_for_model(failure);
    emit_agent_step(run.steps, "discover", "failed", "get-capabilities", json::object{{"message", s}});
    co_return std::string(kCadCheckFailedPrefix) + s;
  }
  // Stored in the run before the tool list is built, because the span below views this array
  // rather than owning a copy.
  run.plugin_tools = find_plugin_tools(*answer);
  run.request_lower = text::to_lower(input.text);
  run.tools = build_agent_tool_list(select_curated_tool_catalog(input.platform), run.request_lower,
                                    std::span<const json::value>(run.plugin_tools.data(), run.plugin_tools.size()));
  if (run.tools.empty()) {
    emit_agent_step(run.steps, "discover", "failed", std::nullopt, json::object{{"message", "no curated tools"}});
    co_return std::string(kNoCuratedTools);
  }
  auto clients = co_await ports.list_clients();
  run.cad_context = build_cad_context(input.platform, input.client_id, clients);
  // Stays null without a canvas context, which keeps "no canvas" apart from a canvas with 0
  // layers.
  json::value layer_count = nullptr;
  if (input.canvas_context) layer_count = input.canvas_context->layers.size();
  emit_agent_step(run.steps, "discover", "succeeded", std::nullopt,
                  json::object{{"toolCount", run.tools.size()}, {"layerCount", layer_count}});
  run.locale = input.locale.value_or("ko");
  co_return std::nullopt;
}

json::object build_opening_message(const AgentRunContext& run, const SoftwareAgentRunInput& input) {
  std::string cad;
  try {
    cad = json::write_pretty(run.cad_context);
  } catch (...) {
    // If the context cannot be written as JSON, the message still goes out with an empty object in
    // that section.
    cad = "{}";
  }
  auto canvas = build_canvas_state_text(input.canvas_context);
  // A blank canvas text is replaced by a marker for "none", so the model does not see a heading
  // with nothing under it.
  if (text::trim(canvas).empty()) canvas = "(없음)";
  // Uses the request as typed, apart from trimming, not the lowercased copy that served the tool
  // selection.
  std::string content = "## CAD 컨텍스트\n" + cad + "\n\n## 캔버스 상태\n" + canvas + "\n\n## 사용자 요청\n" +
                        std::string(text::trim(input.text));
  return user_message(content);
}

}  // namespace vq::agent
