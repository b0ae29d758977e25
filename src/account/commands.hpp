#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace vq::account {

inline constexpr std::string_view kNoSettingsGiven = "변경할 알림 설정이 없습니다.";
inline constexpr std::string_view kNotificationIdInvalid = "알림 ID 형식이 올바르지 않습니다";

// A version-4 UUID in one of its four text forms (after trimming), in
// lower-case hyphenated form; nothing for any other text.
std::optional<std::string> normalize_notification_id(std::string_view text);

// The signed-in user's account: profile, settings, notifications, friends,
// usage, subscription and top-up packages; the settings change and the two
// notification marks; answer feedback and AI-content reports; the system
// notification; credits, coupons, checkout pages and the cancellation; the
// pricing, terms and download pages.
void register_account_commands(CommandTable& t);

}  // namespace vq::account
