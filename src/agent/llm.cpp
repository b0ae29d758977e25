/*
 * Runs one model turn: a sign-in token is fetched once, then each candidate in order gets a
 * request body and a few attempts, and the first answer that arrives is read into text and tool
 * calls. The failure text decides between a retry, the next candidate and giving up. The message
 * builders shape the entries of the conversation that such a call carries, and the last two
 * functions derive a concurrency limit from environment variables. Failures leave the model call
 * as error texts in the result.
 */
#include "agent/llm.hpp"

#include <algorithm>
#include <cstdint>

#include "util/decimal.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::uint32_t kScriptMaxTokens = 4096;
// Includes the first try, so a candidate is retried at most twice.
constexpr int kAttemptsPerCandidate = 3;
constexpr std::size_t kMaxConcurrency = 8;

bool offers_script_tool(const json::array& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const json::value& t) {
    const auto* o = t.if_object();
    if (!o) return false;
    const auto* n = o->if_contains("name");
    return n && n->is_string() && n->get_string() == "execute-script";
  });
}

// Gives null when the path does not exist or meets a value of another type; the error code is
// dropped because callers test only the pointer.
const json::value* at_pointer(const json::value& v, std::string_view ptr) {
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}

// Accepts arguments both as JSON text inside a string and as a ready object. Text that does not
// parse becomes an empty object, but text that parses to another kind of value is passed on as
// that value.
json::value parse_arguments(const json::value* args) {
  if (args && args->is_string()) {
    if (auto parsed = json::try_parse(args->get_string())) return std::move(*parsed);
    return json::object();
  }
  if (args && args->is_object()) return *args;
  return json::object();
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

json::object user_message(std::string_view content) {
  json::object m;
  m["role"] = "user";
  m["content"] = content;
  return m;
}

json::object assistant_message(std::string_view content, const std::vector<json::value>& raw_tool_calls) {
  json::object m;
  m["role"] = "assistant";
  m["content"] = content;
  m["tool_calls"] = json::array(raw_tool_calls.begin(), raw_tool_calls.end());
  return m;
}

json::object build_chat_message(std::string_view tool_call_id, const json::value& result) {
  json::object m;
  m["role"] = "tool";
  m["tool_call_id"] = tool_call_id;
  m["content"] = json::write(result);
  return m;
}

json::object build_agent_chat_request(const ModelCandidate& candidate, const AgentModelCall& call) {
  std::uint32_t max_tokens = call.max_tokens;
  // Raises the limit but never lowers it: the default 2048 becomes 4096 when the script tool is
  // offered, while a caller's 8000 stays.
  if (offers_script_tool(call.tools)) max_tokens = std::max(max_tokens, kScriptMaxTokens);
  json::object body;
  body["provider"] = candidate.provider;
  body["model"] = candidate.model;
  body["systemPrompt"] = call.system_prompt;
  body["messages"] = call.messages;
  body["tools"] = call.tools;
  body["toolChoice"] = call.tool_choice;
  body["maxTokens"] = max_tokens;
  body["temperature"] = 0.2;
  body["stream"] = false;
  body["feature"] = "agent";
  // Optional members are left out of the body when unset, not sent as null.
  if (candidate.reasoning_mode) body["reasoningMode"] = *candidate.reasoning_mode;
  if (call.billable_action) body["billableAction"] = *call.billable_action;
  return body;
}

bool is_transient_model_error(std::string_view error) {
  static constexpr std::string_view kNever[] = {"401", "403", "unauthorized", "forbidden", "invalid api key",
                                                "invalid token", "invalid request", "permission denied"};
  static constexpr std::string_view kTransient[] = {
      "timeout", "timed out", "temporarily", "temporary", "try again", "rate limit", "rate_limit", "429",
      "502", "503", "504", "unavailable", "overloaded", "connection reset", "혼잡"};
  const std::string e = text::ascii_lower(error);
  auto has = [&](std::string_view k) { return e.find(k) != std::string::npos; };
  // Checked before the transient list, so "401 unauthorized, try again" is final although it also
  // contains a transient phrase.
  if (std::any_of(std::begin(kNever), std::end(kNever), has)) return false;
  return std::any_of(std::begin(kTransient), std::end(kTransient), has);
}

AgentResult<AgentChatResponse> read_agent_chat_answer(const json::value& v) {
  const auto* message_content = at_pointer(v, "/choices/0/message/content");
  const auto* calls = at_pointer(v, "/choices/0/message/tool_calls");
  // Tool calls take precedence over text; an empty array falls through to the text forms below.
  if (calls && calls->is_array() && !calls->get_array().empty()) {
    AgentChatResponse r;
    const auto& arr = calls->get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      const auto& e = arr[i];
      AgentToolCall call;
      const auto* id = e.is_object() ? e.get_object().if_contains("id") : nullptr;
      // The substitute id uses the position in the array, so a second call without an id becomes
      // "call-1".
      call.id = id && id->is_string() ? std::string(id->get_string()) : "call-" + std::to_string(i);
      const auto* name = at_pointer(e, "/function/name");
      // One call without a name rejects the whole answer, including calls already read.
      if (!name || !name->is_string()) return agent_error<AgentChatResponse>(std::string(kToolCallWithoutName));
      call.name = std::string(name->get_string());
      call.arguments = parse_arguments(at_pointer(e, "/function/arguments"));
      r.tool_calls.push_back(std::move(call));
    }
    if (message_content && message_content->is_string()) r.content = std::string(message_content->get_string());
    r.raw_tool_calls.assign(arr.begin(), arr.end());
    return r;
  }
  if (const auto* parts = at_pointer(v, "/candidates/0/content/parts"); parts && parts->is_array()) {
    std::string joined;
    for (const auto& p : parts->get_array()) {
      const auto* o = p.if_object();
      if (!o) continue;
      const auto* t = o->if_contains("text");
      if (t && t->is_string()) joined += t->get_string();
    }
    // Parts are joined without a separator, and a blank result still leaves the message content
    // below to be tried.
    if (!is_blank(joined)) return AgentChatResponse{std::move(joined), {}, {}};
  }
  if (message_content && message_content->is_string() && !is_blank(message_content->get_string())) {
    return AgentChatResponse{std::string(message_content->get_string()), {}, {}};
  }
  return agent_error<AgentChatResponse>(std::string(kNoTextOrToolCall));
}

awaitable<AgentResult<AgentChatResponse>> call_agent_model(const ModelCallPorts& ports, const AgentModelCall& call) {
  std::string token;
  try {
    // Fetched once and reused for all attempts and candidates; if it fails, no model is called.
    token = co_await ports.access_token();
  } catch (const Error& e) {
    co_return agent_error<AgentChatResponse>(e.what());
  }
  std::string last_error(kModelCallFailed);
  for (const auto& candidate : call.candidates) {
    const json::value body = build_agent_chat_request(candidate, call);
    for (int attempt = 1; attempt <= kAttemptsPerCandidate; ++attempt) {
      // Declared outside the try block because C++ does not allow co_await inside a catch handler;
      // the text is carried out so that the wait can happen below.
      std::string error;
      try {
        json::value answer = co_await ports.post_chat(token, body);
        // An answer that arrived but cannot be read is returned as an error at once, with no retry
        // and no second candidate.
        co_return read_agent_chat_answer(answer);
      } catch (const Error& e) {
        error = e.what();
      }
      // Ends the whole call, skipping the remaining candidates, and keeps the prefix in the text.
      if (error.starts_with(kCreditInsufficientPrefix)) co_return agent_error<AgentChatResponse>(std::move(error));
      if (attempt < kAttemptsPerCandidate && is_transient_model_error(error)) {
        // Waits 250 ms after the first failure and 500 ms after the second; a third moves on to
        // the next candidate.
        co_await ports.sleep(std::chrono::milliseconds(250 * attempt));
        continue;
      }
      // The caller sees the failure of the last candidate tried; the generic text remains only
      // when the candidate list is empty.
      last_error = std::move(error);
      break;
    }
  }
  co_return agent_error<AgentChatResponse>(std::move(last_error));
}

std::string normalize_env_name_part(std::string_view part) {
  std::string out;
  bool pending_separator = false;
  for (char c : part) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool keep = lower || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      pending_separator = true;
      continue;
    }
    // A separator is written only before a following kept character, so runs collapse and the ends
    // stay clean: "gpt-5.6-terra" becomes "GPT_5_6_TERRA", and "-a-" becomes "A".
    if (pending_separator && !out.empty()) out += '_';
    pending_separator = false;
    out += lower ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out.empty() ? "UNKNOWN" : out;
}

std::size_t read_agent_model_concurrency(std::string_view provider, std::string_view model) {
  const std::string base = "VELQOR_AGENT_MODEL_CONCURRENCY";
  const std::string p = normalize_env_name_part(provider);
  const std::string m = normalize_env_name_part(model);
  for (const std::string& name : {base + "_" + p + "_" + m, base + "_" + p, base}) {
    auto raw = fs::env(name.c_str());
    if (!raw || !text::is_valid_utf8(*raw)) continue;
    auto v = decimal::parse_u64(text::trim(*raw));
    // An unset, unreadable or zero value falls through to the next broader name instead of ending
    // the search.
    if (!v || *v == 0) continue;
    // Values above the ceiling are cut, so 20 gives 8.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*v, kMaxConcurrency));
  }
  return 1;
}

}  // namespace vq::agent
