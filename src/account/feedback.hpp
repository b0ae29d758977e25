#pragma once
// Answer ratings and reports of AI-generated content: every argument is
// checked on the machine, then one POST /feedback carries the body with
// absent values left out.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/request.hpp"

namespace vq::account {

inline constexpr std::chrono::seconds kFeedbackTimeout{20};

// The trimmed id: 1 to `max` of A-Z, a-z, 0-9, "_", ".", ":", "-"; else throws
// label + "가 비어 있습니다" or label + " 형식이 올바르지 않습니다".
std::string validate_feedback_id(std::string_view value, std::size_t max, std::string_view label);
// Absent, null or blank: nothing; else validate_feedback_id.
std::optional<std::string> validate_optional_feedback_id(const std::optional<std::string>& value, std::size_t max,
                                                         std::string_view label);
// Absent or blank: nothing; else the trimmed text of at most `max` scalars
// without control characters other than tab, LF and CR.
std::optional<std::string> validate_feedback_text(const std::optional<std::string>& value, std::size_t max,
                                                  std::string_view label);
// "text", "image" or "mixed" after trimming.
std::string validate_report_content_type(std::string_view value);

// POST of `body` to path, 20 s: "피드백 전송 실패: " + cause, "피드백 전송 실패
// (HTTP n)" + detail, "피드백 응답 파싱 실패: " + cause. A 204 or an empty 2xx
// is null: the back end took the feedback.
awaitable<json::value> post_feedback(Services s, std::string path, json::value body);

// feedback_submit and ai_content_report_submit.
void register_feedback_commands(CommandTable& t);

}  // namespace vq::account
