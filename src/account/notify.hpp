#pragma once
// The system notification raised by the user interface (`notify_system`).
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace vq::account {

inline constexpr std::string_view kNotifyTitleEmpty = "알림 제목이 비어 있습니다";
inline constexpr std::string_view kNotifyFailed = "알림 표시 실패: ";
inline constexpr std::string_view kToastFallbackLog = "[notify] WinRT 토스트 실패, 플러그인 폴백: ";

struct NotificationText {
  std::string title;
  std::string body;
};

// Title and body trimmed and cut to 80 and 200 scalars; throws the empty
// title's refusal.
NotificationText clean_notification(std::string_view title, std::string_view body);

void register_notify_commands(CommandTable& t);

}  // namespace vq::account
