/*
 * Builds the JSON at the edge of a run: the respond tool offered to the model and the record
 * handed back at the end. The tool's schema is put together from the inside out, each helper
 * returning a fresh object that is moved into its parent. No state is kept between calls, so a
 * caller may change or move what it receives.
 */
#include "agent/run/formatting.hpp"

namespace vq::agent {

namespace {

json::object typed(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  json::object o;
  o["type"] = type;
  if (description) o["description"] = *description;
  return o;
}

// The description belongs to the array, not its items; with nullopt the key is left out, giving
// {"type": "array", "items": {"type": "string"}}.
json::object string_list(std::optional<std::string_view> description) {
  json::object o = typed("array", description);
  o["items"] = typed("string");
  return o;
}

// Only op is required, so {"op": "classify"} alone fits; which fields go with which op is told to
// the model in the descriptions, not enforced by the schema.
json::object action_schema() {
  json::object op;
  op["type"] = "string";
  op["enum"] = json::array{"classify", "make_component", "merge"};
  op["description"] = "classify는 전체 자동 분류에만 사용한다. '구조벽만' 같은 제한 요청은 make_component를 사용한다.";
  json::object props;
  props["op"] = std::move(op);
  props["name"] = typed("string", "make_component/merge 카드 이름");
  props["maxGroups"] = typed("integer", "classify가 만들 최대 컴포넌트 수");
  props["layerNames"] = string_list("조사 결과에 실제 존재하고 특정 대상과 일치하는 레이어 이름만");
  props["bucketIds"] = string_list("조사 결과에 실제 존재하고 특정 대상과 일치하는 버킷 id만");
  props["componentIds"] = string_list(std::nullopt);
  json::object schema;
  schema["type"] = "object";
  schema["required"] = json::array{"op"};
  schema["properties"] = std::move(props);
  return schema;
}

}  // namespace

json::object build_respond_tool() {
  json::object actions = typed(
      "array",
      "캔버스 컴포넌트 카드 작업만 (도면 전체 자동 분류는 classify, 특정 대상만 그룹화는 make_component, 화면 표시 조작은 담지 않는다)");
  actions["items"] = action_schema();
  json::object props;
  props["reply"] = typed("string", "사용자 언어로 된 최종 답변, 2~4문장");
  props["actions"] = std::move(actions);
  json::object params;
  params["type"] = "object";
  // Leaving actions optional lets the model answer a request that needs no canvas work.
  params["required"] = json::array{"reply"};
  params["properties"] = std::move(props);
  json::object tool;
  // finish_agent_run compares call names with this same constant, so the two stay in step.
  tool["name"] = kRespondTool;
  tool["description"] = "모든 조사와 화면 조작이 끝났을 때 정확히 한 번 호출해 최종 답변을 전달한다.";
  tool["parameters"] = std::move(params);
  return tool;
}

json::object usage_json(const AgentRunUsage& usage) {
  return json::object{{"modelCalls", usage.model_calls},
                      {"toolCalls", usage.tool_calls},
                      {"iterations", usage.iterations},
                      {"creditsCharged", usage.credits_charged}};
}

// Takes the actions by value so each can be moved out in order; an empty vector gives an empty
// array, not null.
json::object format_agent_run_result(std::string_view task, std::string_view reply,
                                     std::vector<json::object> canvas_actions, bool cancelled,
                                     const AgentRunUsage& usage, std::optional<std::string_view> notice) {
  json::array actions;
  for (auto& a : canvas_actions) actions.emplace_back(std::move(a));
  json::object out;
  out["task"] = task;
  out["reply"] = reply;
  out["canvasActions"] = std::move(actions);
  out["cancelled"] = cancelled;
  // The key is present even without a notice, as null; finish_agent_run passes the stop reason
  // here, for example "loopGuard".
  out["notice"] = notice ? json::value(*notice) : json::value(nullptr);
  out["usage"] = usage_json(usage);
  return out;
}

}  // namespace vq::agent
