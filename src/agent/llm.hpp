#pragma once
// One model turn of the agent through the back end's chat proxy: the request
// body, retries of transient failures, the second model candidate, and the
// reading of the three answer forms into text and tool calls.
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::auth {
class AuthService;
}
namespace vq::api {
struct ApiClient;
}

namespace vq::agent {

// A value or the error text the caller passes on.
template <typename T>
using AgentResult = boost::system::result<T, std::string>;

template <typename T>
AgentResult<T> agent_error(std::string text) {
  return AgentResult<T>(boost::system::in_place_error, std::move(text));
}

inline constexpr std::string_view kModelCallFailed = "AI 호출에 실패했습니다";
inline constexpr std::string_view kToolCallWithoutName = "AI 도구 호출에 이름이 없습니다";
inline constexpr std::string_view kNoTextOrToolCall = "AI 응답에서 텍스트나 도구 호출을 찾지 못했습니다";
inline constexpr std::string_view kCreditInsufficientPrefix = "CREDIT_INSUFFICIENT:";

struct ModelCandidate {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning_mode;
  bool operator==(const ModelCandidate&) const = default;
};

struct AgentToolCall {
  std::string id;
  std::string name;
  json::value arguments;  // an object when missing or unreadable
};

struct AgentChatResponse {
  std::string content;
  std::vector<AgentToolCall> tool_calls;
  std::vector<json::value> raw_tool_calls;  // as received, for the assistant message
};

struct AgentModelCall {
  std::vector<ModelCandidate> candidates;
  std::string system_prompt;
  json::array messages;
  json::array tools;
  std::string tool_choice = "auto";
  std::optional<std::string> billable_action;
  std::uint32_t max_tokens = 2048;
};

// What a model call reaches outside itself; each throws vq::Error with the
// text the caller relies on (sign-in texts, the chat proxy's failure texts).
struct ModelCallPorts {
  std::function<awaitable<std::string>()> access_token;
  std::function<awaitable<json::value>(const std::string& token, const json::value& body)> post_chat;
  std::function<awaitable<void>(std::chrono::milliseconds)> sleep;
};

// {"role": "user", "content": text}
json::object user_message(std::string_view content);
// {"role": "assistant", "content", "tool_calls": the raw calls}
json::object assistant_message(std::string_view content, const std::vector<json::value>& raw_tool_calls);
// {"role": "tool", "tool_call_id", "content": the result as compact JSON}
json::object build_chat_message(std::string_view tool_call_id, const json::value& result);

// The request body for one candidate.
json::object build_agent_chat_request(const ModelCandidate& candidate, const AgentModelCall& call);
// Whether a failure text of the chat proxy is worth repeating.
bool is_transient_model_error(std::string_view error);
// Reads the proxy's JSON answer.
AgentResult<AgentChatResponse> read_agent_chat_answer(const json::value& answer);

awaitable<AgentResult<AgentChatResponse>> call_agent_model(const ModelCallPorts& ports, const AgentModelCall& call);

// Permits for concurrent runs of one model: the most specific of
// VELQOR_AGENT_MODEL_CONCURRENCY_<P>_<M>, _<P> and the plain name, 1 to 8.
std::size_t read_agent_model_concurrency(std::string_view provider, std::string_view model);
// ASCII letters upper-cased, digits kept, every other run of characters one "_".
std::string normalize_env_name_part(std::string_view part);

}  // namespace vq::agent
