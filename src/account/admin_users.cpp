/*
 * Checks grant, revoke and notification input and registers the commands on users and their
 * grants. Each input validator walks the object once, refuses an unknown key and writes normalised
 * values into a new object that becomes the request body; rules about missing or combined keys
 * come after the walk. Handlers that change something encode the id first, then check the input,
 * and only then await the request, so a throw from either step sends nothing.
 */
#include "account/admin_users.hpp"

#include "account/admin_checks.hpp"
#include "account/admin_request.hpp"
#include "util/text.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kUserIdLabel = "사용자 ID";
constexpr std::string_view kGrantIdLabel = "지급 ID";
constexpr std::uint32_t kDefaultUserLimit = 40;
constexpr std::uint32_t kMaxUserLimit = 100;
constexpr std::uint32_t kDefaultActivityLimit = 80;
constexpr std::uint32_t kMaxActivityLimit = 200;
constexpr std::size_t kMaxSearch = 120;

constexpr std::string_view kResourceInvalid = "지급 자원 형식이 올바르지 않습니다";
constexpr std::string_view kResourceRule = "지급 자원은 render_pages, render_coins, workshare_storage_gb만 가능합니다";
constexpr std::string_view kGrantInputInvalid = "직접 지급 입력 형식이 올바르지 않습니다";
constexpr std::string_view kGrantKeyUnknown = "허용되지 않은 직접 지급 입력 항목입니다: ";
constexpr std::string_view kReasonTooShort = "지급 사유는 3자 이상이어야 합니다";
constexpr std::string_view kAmountOverCap = "직접 지급량이 허용 범위를 초과했습니다";
constexpr std::string_view kRevokeInputInvalid = "지급 회수 입력 형식이 올바르지 않습니다";
constexpr std::string_view kRevokeKeyUnknown = "허용되지 않은 지급 회수 입력 항목입니다: ";
constexpr std::string_view kNoticeInputInvalid = "사용자 알림 입력 형식이 올바르지 않습니다";
constexpr std::string_view kNoticeKeyUnknown = "허용되지 않은 사용자 알림 입력 항목입니다: ";
constexpr std::string_view kMessageInvalid = "알림 내용 형식이 올바르지 않습니다";
constexpr std::string_view kMessageMissing = "사용자 알림에는 message 값이 필요합니다";
constexpr std::size_t kMaxMessage = 1000;

// One grantable resource and the largest amount a single grant may give of it. The table serves
// both the name check and the cap check; kResourceRule spells out the same names, so a new row
// needs a change there too.
struct Resource {
  std::string_view name;
  std::int64_t cap;
};
constexpr Resource kResources[] = {
    {"render_pages", 1'000'000},
    {"render_coins", 100'000'000},
    {"workshare_storage_gb", 100'000},
};

std::string user_path(std::string_view user_id, std::string_view tail = {}) {
  // The id is encoded here, so callers pass it raw; encoding it twice would turn "%" into "%25".
  return "/admin/users/" + encode_admin_path_id(user_id, kUserIdLabel) + std::string(tail);
}

// A notification text keeps TAB, LF and CR; other control characters refuse it.
std::string notification_message(const json::value& v) {
  if (!v.is_string()) throw Error(std::string(kMessageInvalid));
  auto raw = json::view(v.get_string());
  // Invalid UTF-8 is refused here, not replaced as in validate_admin_text_field, so the loop below
  // walks a valid text.
  if (!text::is_valid_utf8(raw)) throw Error(std::string(kMessageInvalid));
  auto message = text::trim(raw);
  std::size_t count = 0, i = 0;
  while (i < message.size()) {
    char32_t cp = text::next_scalar(message, i);
    if (text::is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') throw Error(std::string(kMessageInvalid));
    ++count;
  }
  // Counted in scalars after trimming, so 1000 Hangul syllables pass although they take 3000
  // bytes. A blank message has count 0 and is refused.
  if (count == 0 || count > kMaxMessage) throw Error(std::string(kMessageInvalid));
  return std::string(message);
}

// A read of one user with no query.
void register_user_read(CommandTable& t, std::string name, std::string tail, std::string action) {
  t.async(std::move(name), [tail = std::move(tail), action = std::move(action)](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    // Each call builds a new path, so moving it on leaves the captured tail for the next one. The
    // coroutine reads its captures through the closure, which must outlive it.
    auto path = user_path(c.text("userId"), tail);
    co_return co_await admin_get_json(*s.api, s.account, std::move(path), {}, action);
  });
}

}  // namespace

std::string parse_grant_resource_type(const json::value& value) {
  if (!value.is_string()) throw Error(std::string(kResourceInvalid));
  auto name = text::trim(json::view(value.get_string()));
  // The match is exact after trimming: " render_coins " is accepted and given back bare,
  // "Render_Coins" is refused.
  for (const auto& r : kResources)
    if (name == r.name) return std::string(name);
  throw Error(std::string(kResourceRule));
}

json::object validate_grant_input(const json::value& input) {
  if (!input.is_object()) throw Error(std::string(kGrantInputInvalid));
  json::object out;
  for (const auto& entry : input.get_object()) {
    auto key = json::view(entry.key());
    const auto& v = entry.value();
    if (key == "resourceType") {
      out["resourceType"] = parse_grant_resource_type(v);
    } else if (key == "amount") {
      // This bound is the same for every resource. The resource's own cap waits until after the
      // loop, because resourceType may follow amount in the input.
      out["amount"] = admin_record_integer(v, "지급량", 1, 1'000'000'000);
    } else if (key == "validityDays") {
      // A null leaves the key out of the body, whereas a null expiresAt is sent as null.
      if (!v.is_null()) out["validityDays"] = admin_record_integer(v, "유효일수", 1, 3650);
    } else if (key == "expiresAt") {
      out["expiresAt"] = validate_admin_time_text(v, "expiresAt");
    } else if (key == "reason") {
      auto reason = validate_admin_text_field(v, "지급 사유", 500, false);
      // Counted after trimming, so "  ok " has 2 characters and is refused.
      if (text::scalar_count(reason) < 3) throw Error(std::string(kReasonTooShort));
      out["reason"] = std::move(reason);
    } else if (key == "note") {
      out["note"] = validate_admin_text_field(v, "운영 메모", 1000, true);
    } else {
      throw Error(std::string(kGrantKeyUnknown) + std::string(key));
    }
  }
  // Must run before the lookups below, which rely on resourceType and amount being there. Only
  // absence is left to catch, as bad values threw in the loop.
  for (auto key : {"resourceType", "amount", "reason"})
    if (!out.contains(key)) throw Error(std::string("직접 지급에는 ") + key + " 값이 필요합니다");
  auto resource = json::view(out.at("resourceType").get_string());
  // get_int64 fits because admin_record_integer returns an int64. An amount of 2,000,000 passes
  // the loop, then throws for render_pages with its cap of 1,000,000 but passes for render_coins
  // with 100,000,000.
  for (const auto& r : kResources)
    if (resource == r.name && out.at("amount").get_int64() > r.cap) throw Error(std::string(kAmountOverCap));
  return out;
}

json::object validate_grant_revoke_input(const json::value& input) {
  if (!input.is_object()) throw Error(std::string(kRevokeInputInvalid));
  json::object out;
  for (const auto& entry : input.get_object()) {
    auto key = json::view(entry.key());
    // No key is required, so an empty object is valid and gives an empty body.
    if (key != "reason") throw Error(std::string(kRevokeKeyUnknown) + std::string(key));
    auto reason = validate_admin_text_field(entry.value(), "회수 사유", 500, true);
    // A blank reason is dropped, not sent as "". A null one isn't a string and was refused by the
    // check above.
    if (!reason.empty()) out["reason"] = std::move(reason);
  }
  return out;
}

json::object validate_user_notification_input(const json::value& input) {
  if (!input.is_object()) throw Error(std::string(kNoticeInputInvalid));
  json::object out;
  for (const auto& entry : input.get_object()) {
    auto key = json::view(entry.key());
    if (key == "title") {
      auto title = validate_admin_text_field(entry.value(), "알림 제목", 80, true);
      if (!title.empty()) out["title"] = std::move(title);
    } else if (key == "message") {
      out["message"] = notification_message(entry.value());
    } else {
      throw Error(std::string(kNoticeKeyUnknown) + std::string(key));
    }
  }
  // Catches only an absent key: a blank message was refused by notification_message in the loop.
  if (!out.contains("message")) throw Error(std::string(kMessageMissing));
  return out;
}

void register_admin_user_commands(CommandTable& t) {
  t.async("admin_users", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto search = c.opt_text("search");
    auto limit = c.opt_uint32("limit");
    auto offset = c.opt_uint32("offset");
    AdminQuery q;
    q.number("limit", admin_count(limit, kDefaultUserLimit, kMaxUserLimit));
    q.number("offset", admin_offset(offset));
    q.text("search", clean_admin_search(search, kMaxSearch));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/users", std::move(q.pairs), "관리자 사용자 조회");
  });

  register_user_read(t, "admin_user_detail", "", "관리자 사용자 상세 조회");
  register_user_read(t, "admin_user_storage", "/storage", "관리자 사용자 저장량 조회");
  register_user_read(t, "admin_user_coupons", "/coupons", "관리자 사용자 쿠폰 조회");
  register_user_read(t, "admin_user_grants", "/grants", "관리자 직접 지급 내역 조회");

  t.async("admin_user_activity", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto user_id = c.text("userId");
    auto limit = c.opt_uint32("limit");
    // Built before the query, so a bad id throws first; the limit is only clamped.
    auto path = user_path(user_id, "/activity");
    AdminQuery q;
    q.number("limit", admin_count(limit, kDefaultActivityLimit, kMaxActivityLimit));
    co_return co_await admin_get_json(*s.api, s.account, std::move(path), std::move(q.pairs),
                                      "관리자 사용자 활동 조회");
  });

  t.async("admin_user_grant_create", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto user_id = c.text("userId");
    auto input = c.any_or_null("input");
    auto path = user_path(user_id, "/grants");
    // Comes after the path, so a bad user id is reported ahead of a bad input.
    auto body = validate_grant_input(input);
    // A create must answer the grant it made.
    co_return co_await admin_send_json(*s.api, s.account, "POST", std::move(path), std::move(body), "관리자 직접 지급");
  });

  t.async("admin_entitlement_grant_revoke", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto grant_id = c.text("grantId");
    auto input = c.any_or_null("input");
    auto id = encode_admin_path_id(grant_id, kGrantIdLabel);
    auto body = validate_grant_revoke_input(input);
    // With EmptyAnswer::Null a 2xx without a body counts as success and gives null; the default
    // would make it a parse failure.
    co_return co_await admin_send_json(*s.api, s.account, "PATCH", "/admin/grants/" + id + "/revoke", std::move(body),
                                       "관리자 직접 지급 회수", api::EmptyAnswer::Null);
  });

  t.async("admin_user_notification_send", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto user_id = c.text("userId");
    auto input = c.any_or_null("input");
    auto path = user_path(user_id, "/notifications");
    auto body = validate_user_notification_input(input);
    co_return co_await admin_send_json(*s.api, s.account, "POST", std::move(path), std::move(body),
                                       "관리자 사용자 알림 발송", api::EmptyAnswer::Null);
  });
}

}  // namespace vq::account
