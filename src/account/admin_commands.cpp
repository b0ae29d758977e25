/*
 * Registers the console's read commands and pulls in the coupon and user commands, so one call
 * fills the table. A handler here takes the managed states, reads its arguments, builds an
 * AdminQuery from them where it has any, and returns the JSON that admin_get_json awaits. Checks
 * run while the query is built, so a refused filter throws before a token is requested.
 * Out-of-range counts are forced into range, whereas a malformed filter throws.
 */
#include "account/admin_commands.hpp"

#include "account/admin_checks.hpp"
#include "account/admin_coupons.hpp"
#include "account/admin_request.hpp"
#include "account/admin_users.hpp"

namespace vq::account {

namespace {

constexpr std::uint32_t kMaxDays = 365;
constexpr std::uint32_t kDefaultDays = 30;
constexpr std::uint32_t kDefaultActivityLimit = 120;
constexpr std::uint32_t kMaxActivityLimit = 300;
constexpr std::uint32_t kDefaultMonitorLimit = 60;
constexpr std::uint32_t kMaxMonitorLimit = 120;
constexpr std::size_t kMaxSearch = 120;
constexpr std::size_t kMaxModel = 64;

constexpr std::string_view kEventTypeLabel = "이벤트 타입";
constexpr std::string_view kActionLabel = "액션";
constexpr std::string_view kStatusLabel = "상태";
constexpr std::string_view kModeLabel = "모드";
constexpr std::string_view kPlatformLabel = "플랫폼";

// A read with no arguments.
void register_plain_read(CommandTable& t, std::string name, std::string path, std::string action) {
  // The coroutine reaches path and action through the closure, so the stored handler must outlive
  // each running call. They are passed on as copies, which leaves the captures intact for the next
  // call.
  t.async(std::move(name), [path = std::move(path), action = std::move(action)](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    co_return co_await admin_get_json(*s.api, s.account, path, {}, action);
  });
}

// days, limit and offset of a paged monitor, in this order.
AdminQuery monitor_page(const Call& c) {
  // A missing argument is settled below: days 30, limit 60, offset 0. The caller appends its own
  // filters after these pairs.
  auto days = c.opt_uint32("days");
  auto limit = c.opt_uint32("limit");
  auto offset = c.opt_uint32("offset");
  AdminQuery q;
  q.number("days", admin_count(days, kDefaultDays, kMaxDays));
  q.number("limit", admin_count(limit, kDefaultMonitorLimit, kMaxMonitorLimit));
  q.number("offset", admin_offset(offset));
  return q;
}

}  // namespace

void register_admin_commands(CommandTable& t) {
  register_admin_coupon_commands(t);
  register_admin_user_commands(t);

  t.async("admin_overview", [](Call& c) -> awaitable<json::value> {
    // Lives in the coroutine frame, so its shared pointers keep the API client alive while the
    // awaited request uses it by reference.
    AdminStates s(c);
    auto days = c.opt_uint32("days");
    AdminQuery q;
    // No period of its own: the back end's default unless one is given.
    if (days) q.number("days", admin_count(days, kDefaultDays, kMaxDays));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/overview", std::move(q.pairs), "관리자 개요 조회");
  });

  register_plain_read(t, "admin_operations_overview", "/admin/operations/overview", "관리자 운영 개요 조회");
  register_plain_read(t, "admin_billing_overview", "/admin/billing/overview", "관리자 결제 개요 조회");
  register_plain_read(t, "admin_storage_overview", "/admin/storage/overview", "관리자 저장량 개요 조회");

  t.async("admin_studio_activity", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto days = c.opt_uint32("days");
    AdminQuery q;
    q.number("days", admin_count(days, kDefaultDays, kMaxDays));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/studio/activity", std::move(q.pairs),
                                      "관리자 Studio 활동 조회");
  });

  t.async("admin_activity", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto event_type_arg = c.opt_text("eventType");
    auto action_arg = c.opt_text("action");
    auto search_arg = c.opt_text("search");
    auto days = c.opt_uint32("days");
    auto limit = c.opt_uint32("limit");

    AdminQuery q;
    q.number("days", admin_count(days, kDefaultDays, kMaxDays));
    q.number("limit", admin_count(limit, kDefaultActivityLimit, kMaxActivityLimit));
    // Filters refuse what a search lets through: "a b" as eventType throws because of the space,
    // but as search it is sent unchanged. An absent or blank one adds no pair.
    q.text("eventType", validate_admin_filter(event_type_arg, 64, kEventTypeLabel));
    q.text("action", validate_admin_filter(action_arg, 96, kActionLabel));
    q.text("search", clean_admin_search(search_arg, kMaxSearch));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/monitor/activity", std::move(q.pairs),
                                      "관리자 활동 조회");
  });

  t.async("admin_monitor_questions", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto status_arg = c.opt_text("status");
    auto mode_arg = c.opt_text("mode");
    auto platform_arg = c.opt_text("platform");
    auto search_arg = c.opt_text("search");
    auto q = monitor_page(c);
    q.text("status", validate_admin_filter(status_arg, 32, kStatusLabel));
    q.text("mode", validate_admin_filter(mode_arg, 32, kModeLabel));
    q.text("platform", validate_admin_filter(platform_arg, 64, kPlatformLabel));
    q.text("search", clean_admin_search(search_arg, kMaxSearch));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/monitor/questions", std::move(q.pairs),
                                      "관리자 질문 모니터 조회");
  });

  t.async("admin_prompt_enhancements", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto model_arg = c.opt_text("model");
    auto search_arg = c.opt_text("search");
    auto q = monitor_page(c);
    // The model is cleaned like a search rather than checked as a filter, so characters outside
    // the id set, such as "/", get through; it is cut after 64 characters.
    q.text("model", clean_admin_search(model_arg, kMaxModel));
    q.text("search", clean_admin_search(search_arg, kMaxSearch));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/prompt-enhancements", std::move(q.pairs),
                                      "관리자 렌더 프롬프트 조회");
  });
}

}  // namespace vq::account
