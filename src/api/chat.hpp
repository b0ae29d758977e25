#pragma once
// The back end's AI chat proxy (one non-streamed request) and the credit
// shortage text shared by every caller that reads a refused AI answer.
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vq::api {

inline constexpr std::string_view kCreditInsufficient = "CREDIT_INSUFFICIENT:";
inline constexpr std::chrono::seconds kChatTimeout{120};

// POST /ai-proxy/chat; throws vq::Error with the failure text.
awaitable<json::value> post_ai_chat(const ApiClient& api, std::string access_token, const json::value& request);
// "CREDIT_INSUFFICIENT:<credits>" for an insufficient-credits answer body.
std::optional<std::string> parse_credit_error(std::string_view body);
// An ApiCall status detail (`call.detail = credit_checked_detail`) that
// puts the insufficient-credits text in place of the status text: it throws
// that text, or returns api_error_detail(body).
std::string credit_checked_detail(std::string_view body);

}  // namespace vq::api
