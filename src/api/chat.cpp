/*
 * Sends a chat request and sorts the answer into parsed JSON or one of three failure texts: credit
 * shortage, plain refusal, or a temporary-overload message. The shortage check is shared with
 * credit_checked_detail, which other calls can plug in as their status detail.
 */
#include "api/chat.hpp"

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::api {

std::optional<std::string> parse_credit_error(std::string_view body) {
  auto v = json::try_parse(text::trim(body));
  if (!v || !v->is_object()) return std::nullopt;
  auto& o = v->get_object();
  auto code = json::get_string(o, "code");
  if (!code || *code != "INSUFFICIENT_CREDITS") return std::nullopt;
  // Stays -1 when the count is absent, not an integer or above INT64_MAX, giving
  // "CREDIT_INSUFFICIENT:-1"; the shortage is still reported.
  std::int64_t credits = -1;
  if (auto* c = json::find(o, "availableCredits")) {
    if (c->is_int64()) credits = c->get_int64();
    else if (c->is_uint64() && c->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      credits = static_cast<std::int64_t>(c->get_uint64());
  }
  return std::string(kCreditInsufficient) + std::to_string(credits);
}

std::string credit_checked_detail(std::string_view body) {
  if (auto credit = parse_credit_error(body)) throw Error(*credit);
  return api_error_detail(body);
}

awaitable<json::value> post_ai_chat(const ApiClient& api, std::string access_token, const json::value& request) {
  HttpRequest req = json_request("POST", api.url("/ai-proxy/chat"), request);
  req.bearer = std::move(access_token);
  req.timeout = kChatTimeout;
  auto a = co_await read_answer(*api.http, std::move(req), kSendFailurePrefix);
  const long status = a.status();
  // A failure body that broke off counts as empty.
  const std::string& body = a.response.body;
  if (a.success()) {
    if (a.body_failure) throw Error(std::string(kParseFailurePrefix) + *a.body_failure);
    co_return parse_answer_json(body);
  }
  // Tested before the status split, so a shortage keeps its own text even under a 5xx status.
  if (auto credit = parse_credit_error(body)) throw Error(*credit);
  if (status < 500) throw Error(status_failure_text("AI 응답", status) + api_error_detail(body));
  // From 500 up the body goes to the log only; the thrown text carries just the status.
  log::f("[api] chat transient failure (HTTP {}): {}", status, body_for_log_line(body));
  throw Error(fmt::format("AI 서비스가 일시적으로 혼잡합니다. 잠시 후 다시 시도해 주세요. (HTTP {})", status));
}

}  // namespace vq::api
