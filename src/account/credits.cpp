/*
 * Reads the credit balance, redeems coupons, opens checkout pages and cancels the subscription.
 * The handlers check their input first and then send an authorised request. The two checkout
 * commands share one path: the session request is posted, the address is taken from the reply,
 * checked and opened in the browser, and the whole reply is returned. Coupon redemption sends its
 * own HTTP request instead of an ApiCall, because it words refusals from the reply's body.
 */
#include "account/credits.hpp"

#include <limits>
#include <optional>
#include <span>

#include "account/admin_checks.hpp"
#include "account/request.hpp"
#include "api/client.hpp"
#include "auth/state.hpp"
#include "platform/opener.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kCouponInvalid = "쿠폰 코드를 확인해 주세요";
constexpr std::string_view kPackageUnsupported = "지원하지 않는 렌더 장수 패키지입니다";
constexpr std::string_view kTierUnsupported = "지원하지 않는 구독 플랜입니다";
constexpr std::string_view kCheckoutUrlMissing = "체크아웃 URL이 응답에 없습니다";
constexpr std::string_view kCheckoutUrlFormat = "체크아웃 URL 형식이 올바르지 않습니다";
constexpr std::string_view kCheckoutUrlHttps = "체크아웃 URL은 https만 허용합니다";
constexpr std::string_view kCheckoutUrlDomain = "체크아웃 URL은 Lemon Squeezy 도메인만 허용합니다";
constexpr std::string_view kBrowserFailed = "브라우저 열기 실패: ";
constexpr std::string_view kSignInNeeded = "로그인이 필요합니다.";
constexpr std::string_view kUserIdLabel = "사용자 ID";
constexpr std::string_view kBalanceAction = "렌더 잔액 조회";
constexpr std::string_view kCouponAction = "쿠폰 사용";
constexpr std::size_t kMaxCouponCode = 40;
// Compared exactly, letter case included; the tiers below are compared after lower-casing.
constexpr std::string_view kPackages[] = {"render-credits-500", "render-credits-2000", "render-credits-6000"};
constexpr std::string_view kTiers[] = {"starter", "studio", "pro"};

// A missing member, a string or a fraction counts as 0 instead of failing the whole balance: 12
// gives 12, while "12" and 12.5 give 0.
std::int64_t integer_of(const json::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  // The bound is tested before the cast, so 9223372036854775807 is kept and the next integer up
  // gives 0 rather than a negative balance.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

// Accepts a null pointer or a non-object and answers 0, which lets credits_balance_from read five
// members without testing its source first.
std::int64_t member_integer(const json::value* object, std::string_view key) {
  if (!object || !object->is_object()) return 0;
  return integer_of(object->as_object().if_contains(key));
}

bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
  for (auto a : allowed)
    if (a == value) return true;
  return false;
}

// The checkout session's address from the reply, or throws.
std::string checkout_url_of(const json::value& reply) {
  const json::value* url = reply.is_object() ? reply.as_object().if_contains("checkoutUrl") : nullptr;
  // Trimming serves only the test for blank text here; the address is returned as sent and
  // open_checkout_url trims it again.
  if (!url || !url->is_string() || text::trim(std::string_view(url->as_string())).empty())
    throw Error(std::string(kCheckoutUrlMissing));
  return std::string(url->as_string());
}

// An empty answer counts as a parse failure, since without a reply there is no address to open.
// The reply is returned only after the browser step succeeded; a refused address or a failed
// opening throws instead.
awaitable<json::value> open_checkout(Call& c, std::string path, json::object body) {
  Services s(c);
  auto app = c.app_ptr();
  auto reply = co_await account_post_json(std::move(s), std::move(path), std::move(body), api::EmptyAnswer::ParseFailure);
  auto url = checkout_url_of(reply);
  // The lambda borrows app and url from this coroutine's frame, so run_blocking must be awaited
  // before the function ends.
  auto open = [&] { open_checkout_url(*app, url); };
  co_await run_blocking(open);
  co_return reply;
}

// GET /credits/balance, 20 s: "렌더 잔액 조회 실패 (HTTP n)" with the body unread.
awaitable<json::value> fetch_credits_balance(const api::ApiClient& api, std::string token) {
  api::ApiCall call("GET", "/credits/balance", std::string(kBalanceAction));
  call.auth(std::move(token)).time_out(std::chrono::seconds(20)).without_detail();
  co_return co_await api::api_json(api, std::move(call));
}

// POST /coupons/redeem {code}, 30 s. A refusal is the string member "message"
// of its JSON body exactly as sent, else "쿠폰 사용 실패 (HTTP n)". An empty
// 2xx is JSON null.
awaitable<json::value> redeem_coupon(const api::ApiClient& api, std::string token, std::string code) {
  api::HttpRequest req = api::json_request("POST", api.url("/coupons/redeem"), json::object{{"code", std::move(code)}});
  req.bearer = std::move(token);
  req.timeout = std::chrono::seconds(30);
  auto r = co_await api.http->send(std::move(req));
  // The order of the checks decides the wording. With no response head the sending itself failed;
  // once a head arrived, a status outside 200-299 is a refusal even if the body broke off.
  if (!r.ok() && !r.got_head) throw Error(std::string(api::kSendFailurePrefix) + r.error);
  long status = r.response.status;
  // The back end words its own refusals (an expired or used code).
  if (status < 200 || status > 299) throw Error(api::refusal_text(r, kCouponAction));
  // The status was a success but the body did not arrive whole, so this is reported as an
  // unreadable answer.
  if (!r.ok()) throw Error(std::string(api::kParseFailurePrefix) + r.error);
  if (r.response.status == 204 || r.response.body.find_first_not_of(" \t\r\n") == std::string::npos) co_return nullptr;
  co_return api::parse_answer_json(r.response.body);
}

}  // namespace

json::object credits_balance_from(const json::value& reply) {
  const json::value* source = nullptr;
  if (reply.is_object()) {
    const auto& o = reply.as_object();
    // The choice goes by presence, not by type: with "unified": null and a filled "render", the
    // source is null and the first four balances are 0. The legacy balance is read from the top of
    // the reply, whichever source was chosen.
    source = o.contains("unified") ? o.if_contains("unified") : o.if_contains("render");
  }
  return json::object{
      {"credits", member_integer(source, "total")},
      {"subscriptionCredits", member_integer(source, "subscription")},
      {"purchasedCredits", member_integer(source, "purchased")},
      {"contributionCredits", member_integer(source, "contribution")},
      {"legacyCredits", member_integer(&reply, "balance")},
  };
}

// The size is counted in bytes, which equals the number of characters because the loop refuses
// anything outside ASCII. " AB-12 " gives "AB-12"; "AB 12" is refused for its inner space.
std::string validate_coupon_code(std::string_view code) {
  auto trimmed = text::trim(code);
  bool ok = !trimmed.empty() && trimmed.size() <= kMaxCouponCode;
  for (char ch : trimmed) {
    ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_');
  }
  if (!ok) throw Error(std::string(kCouponInvalid));
  return std::string(trimmed);
}

// There is no matching by prefix or letter case: " ko " gives "ko", but "KO" and "ko-KR" give
// "en".
std::string checkout_locale(const std::optional<std::string>& locale) {
  if (!locale) return "en";
  auto l = text::trim(*locale);
  return l == "ko" || l == "zh" ? std::string(l) : "en";
}

void open_checkout_url(App& app, std::string_view text) {
  auto parsed = url::parse_url(text::trim(text));
  if (!parsed) throw Error(std::string(kCheckoutUrlFormat));
  if (parsed->scheme != "https") throw Error(std::string(kCheckoutUrlHttps));
  if (parsed->host.empty() || parsed->has_credentials()) throw Error(std::string(kCheckoutUrlFormat));
  // Trailing dots and letter case do not change which host a name means, so both are removed
  // before the comparison.
  std::string host = parsed->host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = text::ascii_lower(host);
  const std::string domain(kCheckoutDomain);
  // The dot put before the domain makes the suffix match whole labels. Without it, a different
  // host whose name merely ends in the same letters would pass.
  if (host != domain && !host.ends_with("." + domain)) throw Error(std::string(kCheckoutUrlDomain));
  auto opener = app.try_state<platform::Opener>();
  try {
    // Thrown inside the try so that a missing opener gets the same browser-failure prefix as a
    // failed opening.
    if (!opener) throw Error("no URL handler");
    // Opens the parsed address written out again, not the caller's text, so what opens is what the
    // checks above looked at.
    opener->open_url(parsed->href());
  } catch (const std::exception& e) {
    throw Error(std::string(kBrowserFailed) + e.what());
  }
}

void register_credit_commands(CommandTable& t) {
  t.async("credits_balance", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto token = co_await s.account.access_token();
    auto reply = co_await fetch_credits_balance(*s.api, std::move(token));
    co_return credits_balance_from(reply);
  });

  t.async("credits_redeem_coupon", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // Checked before the token is fetched, so a malformed code is refused without a request to the
    // coupon endpoint.
    auto code = validate_coupon_code(c.text("code"));
    auto token = co_await s.account.access_token();
    co_return co_await redeem_coupon(*s.api, std::move(token), std::move(code));
  });

  t.async("account_open_render_topup_checkout", [](Call& c) -> awaitable<json::value> {
    auto package = std::string(text::trim(c.text("packageId")));
    if (!is_one_of(package, kPackages)) throw Error(std::string(kPackageUnsupported));
    json::object body{{"packageId", package}, {"provider", "lemonsqueezy"}, {"locale", checkout_locale(c.opt_text("locale"))}};
    co_return co_await open_checkout(c, "/credits/topups/session", std::move(body));
  });

  t.async("account_open_subscription_checkout", [](Call& c) -> awaitable<json::value> {
    // Lower-cased as well as trimmed, so " Pro " is accepted and sent as "pro".
    auto tier = text::ascii_lower(text::trim(c.text("tier")));
    if (!is_one_of(tier, kTiers)) throw Error(std::string(kTierUnsupported));
    json::object body{{"tier", tier}, {"cycle", "monthly"}, {"locale", checkout_locale(c.opt_text("locale"))}};
    co_return co_await open_checkout(c, "/subscriptions/checkout/session", std::move(body));
  });

  t.async("account_cancel_subscription", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto state = co_await auth::load_auth_state(*s.auth);
    const json::value* id = state.is_object() ? state.as_object().if_contains("id") : nullptr;
    // The tests run from left to right: at() throws on an absent key, so contains() must come
    // first. Only the JSON boolean true counts as signed in; the string "true" does not.
    bool signed_in = state.is_object() && state.as_object().contains("loggedIn") &&
                     state.as_object().at("loggedIn").is_bool() && state.as_object().at("loggedIn").as_bool();
    if (!signed_in || !id || !id->is_string()) throw Error(std::string(kSignInNeeded));
    // One path segment: a "/", "?" or ".." in the id would reach another endpoint.
    auto segment = encode_admin_path_id(std::string(id->as_string()), kUserIdLabel);
    std::string path = "/subscriptions/" + segment + "/cancel";
    json::object body{{"atPeriodEnd", true}};
    // An empty answer is accepted as null, because nothing is read from the reply; open_checkout
    // differs in needing an address.
    co_return co_await account_post_json(std::move(s), std::move(path), std::move(body), api::EmptyAnswer::Null);
  });
}

}  // namespace vq::account
