/*
 * Turns coupon input into request bodies and registers the commands that list, create and change
 * coupons and read their redemptions. Create and update share validate_coupon_input, which walks
 * the keys once, normalising each value or throwing, and then tests the result as a whole. The
 * mode decides whether code and resourceType may appear and which keys must. Handlers finish their
 * checks before awaiting the request, so a refused input stops there.
 */
#include "account/admin_coupons.hpp"

#include <algorithm>

#include "account/admin_checks.hpp"
#include "account/admin_request.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kCouponIdLabel = "쿠폰 ID";
constexpr std::string_view kCouponInputInvalid = "쿠폰 입력 형식이 올바르지 않습니다";
constexpr std::string_view kCouponKeyUnknown = "허용되지 않은 쿠폰 입력 항목입니다: ";
constexpr std::string_view kCodeFixed = "쿠폰 코드는 생성 후 수정할 수 없습니다";
constexpr std::string_view kCodeInvalid = "쿠폰 코드 형식이 올바르지 않습니다";
constexpr std::string_view kCodeRule = "쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다";
constexpr std::string_view kResourceFixed = "쿠폰 지급 자원은 생성 후 수정할 수 없습니다";
constexpr std::string_view kResourceInvalid = "쿠폰 지급 자원 형식이 올바르지 않습니다";
constexpr std::string_view kResourceRule = "쿠폰 지급 자원은 render_coins 또는 workshare_storage_gb만 가능합니다";
constexpr std::string_view kActiveInvalid = "쿠폰 활성 상태 형식이 올바르지 않습니다";
constexpr std::string_view kNothingToChange = "변경할 쿠폰 값이 없습니다";
constexpr std::uint32_t kDefaultRedemptionLimit = 100;
constexpr std::uint32_t kMaxRedemptionLimit = 200;

std::string coupon_code(const json::value& v) {
  if (!v.is_string()) throw Error(std::string(kCodeInvalid));
  // Trimming and upper-casing come before the rule, so " ab-1 " becomes "AB-1" with size 4, while
  // "ab" fails with 2.
  auto code = text::to_upper(text::trim(json::view(v.get_string())));
  // ASCII only, so the size is the character count.
  if (code.size() < 3 || code.size() > 40 || !ascii::is_id_text(code))
    throw Error(std::string(kCodeRule));
  return code;
}

std::string coupon_resource(const json::value& v) {
  if (!v.is_string()) throw Error(std::string(kResourceInvalid));
  auto resource = text::trim(json::view(v.get_string()));
  if (resource != "render_coins" && resource != "workshare_storage_gb") throw Error(std::string(kResourceRule));
  return std::string(resource);
}

// A number of the table: null kept where allowed, else the integer rule.
json::value coupon_number(const json::value& v, std::string_view label, std::int64_t max, bool null_allowed) {
  // A kept null still puts the key in the body, so it counts as a given value. Where null isn't
  // allowed it falls through and is refused as a format error; 0 is below the minimum of 1 and is
  // refused by range.
  if (v.is_null() && null_allowed) return nullptr;
  return admin_record_integer(v, label, 1, max);
}

}  // namespace

json::object validate_coupon_input(const json::value& input, CouponMode mode) {
  const bool update = mode == CouponMode::Update;
  if (!input.is_object()) throw Error(std::string(kCouponInputInvalid));
  json::object out;
  for (const auto& entry : input.get_object()) {
    auto key = json::view(entry.key());
    const auto& v = entry.value();
    if (key == "code") {
      // Refused by the key's presence alone, before its value is looked at, so resending the
      // unchanged code fails as well.
      if (update) throw Error(std::string(kCodeFixed));
      out["code"] = coupon_code(v);
    } else if (key == "resourceType") {
      if (update) throw Error(std::string(kResourceFixed));
      out["resourceType"] = coupon_resource(v);
    } else if (key == "credits") {
      out["credits"] = coupon_number(v, "쿠폰 지급량", 1'000'000'000, false);
    } else if (key == "maxRedemptions") {
      out["maxRedemptions"] = coupon_number(v, "최대 사용 횟수", 1'000'000, true);
    } else if (key == "validityDays") {
      out["validityDays"] = coupon_number(v, "유효일수", 3650, true);
    } else if (key == "description") {
      // An empty description is kept, so an update holding only "description": "" passes the test
      // for changes.
      out["description"] = validate_admin_text_field(v, "쿠폰 설명", 200, true);
    } else if (key == "isActive") {
      if (!v.is_bool()) throw Error(std::string(kActiveInvalid));
      out["isActive"] = v.get_bool();
    } else if (key == "startsAt" || key == "expiresAt") {
      // Blank and null both store null under the key. The key doubles as the label, so the refusal
      // text names the field.
      out[key] = validate_admin_time_text(v, key);
    } else {
      throw Error(std::string(kCouponKeyUnknown) + std::string(key));
    }
  }
  // Presence is enough here because the loop has already refused a null or malformed value. The
  // first missing key in this list is the one reported.
  if (!update)
    for (auto key : {"code", "credits", "resourceType"})
      if (!out.contains(key)) throw Error(std::string("쿠폰 생성에는 ") + key + " 값이 필요합니다");
  // Only an update can get here with an empty result, since a create has its three keys by now.
  if (out.empty()) throw Error(std::string(kNothingToChange));
  return out;
}

void register_admin_coupon_commands(CommandTable& t) {
  t.async("admin_coupons", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    co_return co_await admin_get_json(*s.api, s.account, "/admin/coupons", {}, "관리자 쿠폰 조회");
  });

  t.async("admin_coupon_redemptions", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto id_arg = c.text("couponId");
    auto limit = c.opt_uint32("limit");
    auto offset = c.opt_uint32("offset");
    // Encoded before joining, so a "/" inside the id stays within its one segment.
    auto id = encode_admin_path_id(id_arg, kCouponIdLabel);
    AdminQuery q;
    q.number("limit", admin_count(limit, kDefaultRedemptionLimit, kMaxRedemptionLimit));
    q.number("offset", admin_offset(offset));
    co_return co_await admin_get_json(*s.api, s.account, "/admin/coupons/" + id + "/redemptions", std::move(q.pairs),
                                      "관리자 쿠폰 사용 기록 조회");
  });

  t.async("admin_coupon_create", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto input = c.any_or_null("input");
    auto body = validate_coupon_input(input, CouponMode::Create);
    // A create must answer the coupon it made.
    co_return co_await admin_send_json(*s.api, s.account, "POST", "/admin/coupons", std::move(body), "관리자 쿠폰 생성");
  });

  t.async("admin_coupon_update", [](Call& c) -> awaitable<json::value> {
    AdminStates s(c);
    auto id_arg = c.text("couponId");
    auto input = c.any_or_null("input");
    auto id = encode_admin_path_id(id_arg, kCouponIdLabel);
    // Runs after the id check, so with both wrong the id's refusal is shown.
    auto body = validate_coupon_input(input, CouponMode::Update);
    co_return co_await admin_send_json(*s.api, s.account, "PATCH", "/admin/coupons/" + id, std::move(body),
                                       "관리자 쿠폰 수정", api::EmptyAnswer::Null);
  });
}

}  // namespace vq::account
