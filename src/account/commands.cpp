/*
 * Fills the command table with the signed-in user's account commands: the register functions of
 * the neighbouring account files run first, then this code adds its own reads and writes. The
 * handlers here build a Services from the call, settle their arguments, and then hand a path, and
 * for a write a body, to the shared request helpers. A refused argument is thrown before the
 * request is made. Replies go back as they came, except the profile's, which is altered in place
 * first.
 */
#include "account/commands.hpp"

#include <utility>

#include "account/credits.hpp"
#include "account/feedback.hpp"
#include "account/notify.hpp"
#include "account/profile.hpp"
#include "account/request.hpp"
#include "account/web_pages.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::account {

namespace {

constexpr std::uint32_t kDefaultUsageDays = 7;
constexpr std::string_view kSettingsPath = "/users/me/settings";
constexpr std::string_view kSettingsAction = "알림 설정 저장";
constexpr std::string_view kReadAction = "혜택 알림 읽음 처리";
constexpr std::string_view kReadAllAction = "혜택 알림 모두 읽음 처리";

constexpr std::string_view kProfilePath = "/users/me";

// The reads that take no argument and answer the reply as it came.
constexpr std::pair<std::string_view, std::string_view> kReads[] = {
    {"account_settings", "/users/me/settings"},
    {"account_notifications", "/users/me/notifications"},
    {"account_friends", "/users/me/friends"},
    {"account_subscription", "/subscriptions/me"},
    {"account_topup_packages", "/credits/topups/packages"},
};

}  // namespace

// In a UUID the thirteenth hex digit is the version, so index 12 must be '4'; a version-1 id has
// '1' there and gives nothing. The hyphens go back in after 8, 12, 16 and 20 digits, which leaves
// a text that fits in one path segment.
std::optional<std::string> normalize_notification_id(std::string_view text) {
  auto digits = crypto::uuid_hex_digits(text::trim(text));
  if (!digits || (*digits)[12] != '4') return std::nullopt;
  auto lower = text::ascii_lower(*digits);
  return lower.substr(0, 8) + "-" + lower.substr(8, 4) + "-" + lower.substr(12, 4) + "-" + lower.substr(16, 4) + "-" +
         lower.substr(20);
}

void register_account_commands(CommandTable& t) {
  register_feedback_commands(t);
  register_profile_commands(t);
  register_notify_commands(t);
  register_credit_commands(t);
  register_web_page_commands(t);
  // Both views point at string literals, which last as long as the program, so a handler may keep
  // its copy of path after the loop ends.
  for (auto [name, path] : kReads) {
    // Not a coroutine itself: the path is copied into the request's frame.
    t.async(std::string(name), [path](Call& c) { return account_get_json(Services(c), std::string(path)); });
  }

  // The user's record: its picture as the core's reference.
  t.async("account_profile", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    // s is not moved into this request, because account was obtained through it and is used again
    // after the reply.
    auto record = co_await account_get_json(s, std::string(kProfilePath));
    co_await avatar_to_ref(record, pictures, account);
    co_return record;
  });

  t.async("account_usage", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // Without "days" the query is days=7; a given number, 0 included, goes in as it is.
    auto days = c.opt_uint32("days").value_or(kDefaultUsageDays);
    co_return co_await account_get_json(std::move(s), "/usage/me?days=" + std::to_string(days));
  });

  t.async("account_settings_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto notifications = c.opt_boolean("notificationsEnabled");
    auto community_email = c.opt_boolean("communityEmailEnabled");
    // An absent switch is left out instead of being sent as false, so a call with just
    // notificationsEnabled=false patches that one member.
    json::object patch;
    if (notifications) patch["notificationsEnabled"] = *notifications;
    if (community_email) patch["communityEmailEnabled"] = *community_email;
    if (patch.empty()) throw Error(std::string(kNoSettingsGiven));
    co_return co_await account_patch_json(std::move(s), std::string(kSettingsPath), std::move(patch),
                                          kSettingsAction);
  });

  t.async("account_notification_read", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto id = normalize_notification_id(c.text("id"));
    if (!id) throw Error(std::string(kNotificationIdInvalid));
    co_return co_await account_patch_json(std::move(s), "/users/me/notifications/" + *id + "/read", json::object{},
                                          kReadAction);
  });

  t.async("account_notifications_read_all", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    co_return co_await account_patch_json(std::move(s), "/users/me/notifications/read-all", json::object{},
                                          kReadAllAction);
  });
}

}  // namespace vq::account
