// Credits, coupons, checkout pages and the cancellation against the fake
// back end, with a browser stand-in for the checkout pages.
#include <gtest/gtest.h>

#include "account/credits.hpp"
#include "auth/auth_fixture.hpp"
#include "support/recording_opener.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// Adds a recording browser to the signed-out app, so the checkout tests can see which address
// would have been opened, or that none was.
struct Credits : test::AuthFixture {
  // Shared with the app so that the test can go on reading the addresses and setting a failure. It
  // is initialised before the constructor body, which needs it.
  std::shared_ptr<test::RecordingOpener> browser = std::make_shared<test::RecordingOpener>();
  // Registered under the interface type platform::Opener, not under its own class, because a
  // lookup by type would otherwise not find it.
  Credits() { app.app()->manage<platform::Opener>(browser); }
};

TEST(CreditsBalance, ReadsTheSourceTheReplyNames) {
  struct Case {
    std::string reply;
    std::string balance;
  };
  // The split comes from "unified" if that key exists, otherwise from "render". Existence is what
  // counts: a null "unified" gives zeros even though render holds 50. Only integers that fit in a
  // signed 64-bit value are taken, so "50", 50.0 and 1e3 read as 0, as does 9223372036854775808,
  // one above the maximum. Negative numbers pass through. The top-level "balance" is reported
  // separately as legacyCredits, and a reply that is not an object gives all zeros.
  const std::vector<Case> cases = {
      {R"({"unified":{"total":120,"subscription":100,"purchased":20,"contribution":0},"balance":7})",
       R"({"credits":120,"subscriptionCredits":100,"purchasedCredits":20,"contributionCredits":0,"legacyCredits":7})"},
      {R"({"render":{"total":50}})",
       R"({"credits":50,"subscriptionCredits":0,"purchasedCredits":0,"contributionCredits":0,"legacyCredits":0})"},
      {R"({"unified":null,"render":{"total":50,"purchased":3}})",
       R"({"credits":0,"subscriptionCredits":0,"purchasedCredits":0,"contributionCredits":0,"legacyCredits":0})"},
      {R"({"unified":{"total":"50","subscription":50.0,"purchased":1e3,"contribution":-3},"balance":9223372036854775808})",
       R"({"credits":0,"subscriptionCredits":0,"purchasedCredits":0,"contributionCredits":-3,"legacyCredits":0})"},
      {R"({"unified":{"total":9223372036854775807}})",
       R"({"credits":9223372036854775807,"subscriptionCredits":0,"purchasedCredits":0,"contributionCredits":0,"legacyCredits":0})"},
      {R"([1,2,3])",
       R"({"credits":0,"subscriptionCredits":0,"purchasedCredits":0,"contributionCredits":0,"legacyCredits":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::write(account::credits_balance_from(json::parse(c.reply))), c.balance) << c.reply;
}

TEST_F(Credits, BalanceRequest) {
  EXPECT_EQ(invoke("credits_balance").error, "로그인이 필요합니다");
  EXPECT_TRUE(backend.requests().empty());
  sign_in();
  backend.route("GET", "/credits/balance", FakeResponse::json(200, json::object{{"render", json::object{{"total", 5}}}}));
  auto r = invoke("credits_balance");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("credits").as_int64(), 5);
  // Filtered by method and path, so requests made by the sign-in do not disturb the count.
  auto sent = backend.requests("GET", "/credits/balance");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization").value_or(""), "Bearer acc-1");
  backend.route("GET", "/credits/balance", FakeResponse::text(503, "busy"));
  // Only the status is reported. The body "busy" is left out, unlike in the checkout failures.
  EXPECT_EQ(invoke("credits_balance").error, "렌더 잔액 조회 실패 (HTTP 503)");
}

TEST_F(Credits, CouponCodes) {
  sign_in();
  backend.route("POST", "/coupons/redeem", FakeResponse::json(200, json::object{{"granted", 100}}));
  // The longest code accepted. Sent below with two spaces and a tab around it, 43 characters in
  // all, it still passes, so the length is measured after trimming.
  const std::string forty(40, 'A');
  // Blank, too long, non-ASCII, a character outside the allowed set, and empty: all of them get
  // the same text, and the check below shows that none reached the back end.
  for (std::string bad : {std::string("   "), std::string(41, 'A'), std::string("쿠폰1"), std::string("A.B"), std::string()}) {
    EXPECT_EQ(invoke("credits_redeem_coupon", {{"code", bad}}).error, "쿠폰 코드를 확인해 주세요") << bad;
  }
  EXPECT_TRUE(backend.requests("POST", "/coupons/redeem").empty());
  auto r = invoke("credits_redeem_coupon", {{"code", "  " + forty + "\t"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"granted":100})");
  EXPECT_EQ(backend.requests("POST", "/coupons/redeem").at(0).body, R"({"code":")" + forty + R"("})");

  struct Refusal {
    FakeResponse answer;
    std::string text;
  };
  // A "message" string in the reply becomes the whole error, exactly as sent: its outer spaces
  // stay, and an empty one gives an empty error. A message that is not a string, or a body that is
  // not JSON, falls back to the text with the status.
  const std::vector<Refusal> refusals = {
      {FakeResponse::json(409, json::object{{"message", " 이미 사용한 쿠폰입니다 "}}), " 이미 사용한 쿠폰입니다 "},
      {FakeResponse::json(409, json::object{{"message", ""}}), ""},
      {FakeResponse::json(409, json::object{{"message", 7}}), "쿠폰 사용 실패 (HTTP 409)"},
      {FakeResponse::text(404, "not found"), "쿠폰 사용 실패 (HTTP 404)"},
      {FakeResponse::empty(400), "쿠폰 사용 실패 (HTTP 400)"},
  };
  for (const auto& c : refusals) {
    backend.route("POST", "/coupons/redeem", c.answer);
    auto r = invoke("credits_redeem_coupon", {{"code", "WELCOME-2026"}});
    // Needed because of the row with the empty message, where the error text alone could not be
    // told from that of a success.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.text);
  }
  // An empty success answer: redeemed, nothing to show.
  backend.route("POST", "/coupons/redeem", FakeResponse::empty(204));
  auto done = invoke("credits_redeem_coupon", {{"code", "WELCOME_1"}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_TRUE(done.value.is_null());
  // A body that is present must be JSON, even with status 200. Only an empty one is read as null.
  backend.route("POST", "/coupons/redeem", FakeResponse::text(200, "ok?"));
  EXPECT_TRUE(invoke("credits_redeem_coupon", {{"code", "WELCOME_1"}}).error.starts_with("응답 파싱 실패: "));
}

TEST_F(Credits, CheckoutRequestsAndLocales) {
  sign_in();
  const std::string url = "https://velqor.lemonsqueezy.com/checkout/buy/abc?x=1";
  backend.route("POST", "/credits/topups/session", FakeResponse::json(200, json::object{{"checkoutUrl", url}, {"id", "s1"}}));
  backend.route("POST", "/subscriptions/checkout/session", FakeResponse::json(200, json::object{{"checkoutUrl", url}}));

  // A package id is trimmed but matched with its case, so capitals are refused. A tier is also put
  // into lower case: " Studio " is sent as "studio" further down.
  EXPECT_EQ(invoke("account_open_render_topup_checkout", {{"packageId", "RENDER-CREDITS-2000"}}).error,
            "지원하지 않는 렌더 장수 패키지입니다");
  EXPECT_EQ(invoke("account_open_subscription_checkout", {{"tier", "enterprise"}}).error, "지원하지 않는 구독 플랜입니다");
  EXPECT_TRUE(backend.requests("POST", "/credits/topups/session").empty());

  auto r = invoke("account_open_render_topup_checkout", {{"packageId", " render-credits-2000 "}, {"locale", " zh "}});
  ASSERT_TRUE(r.ok) << r.error;
  // The caller gets the back end's whole reply, including the id, and not just the address that
  // was opened.
  EXPECT_EQ(json::write(r.value), R"({"checkoutUrl":")" + url + R"(","id":"s1"})");
  EXPECT_EQ(backend.requests("POST", "/credits/topups/session").at(0).body,
            R"({"packageId":"render-credits-2000","provider":"lemonsqueezy","locale":"zh"})");
  EXPECT_EQ(browser->urls(), std::vector<std::string>{url});

  struct Locale {
    // Two levels of absence: nullopt leaves the key out of the arguments, while a JSON null sends
    // it with no value. Both end up as "en".
    std::optional<json::value> given;
    std::string sent;
  };
  // The locale is trimmed and then matched exactly, case included. "KO" and "ko-KR" are not
  // refused but fall back to "en".
  const std::vector<Locale> locales = {
      {std::nullopt, "en"}, {json::value(nullptr), "en"}, {json::value("KO"), "en"},
      {json::value("ko-KR"), "en"}, {json::value("ko"), "ko"}, {json::value(" zh "), "zh"},
  };
  for (const auto& l : locales) {
    backend.clear_requests();
    json::object args{{"tier", " Studio "}};
    if (l.given) args["locale"] = *l.given;
    auto r = invoke("account_open_subscription_checkout", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(backend.requests("POST", "/subscriptions/checkout/session").at(0).body,
              R"({"tier":"studio","cycle":"monthly","locale":")" + l.sent + R"("})");
  }
}

TEST_F(Credits, CheckoutAddressChecks) {
  sign_in();
  struct Case {
    json::value checkout_url;
    std::string outcome;  // the opened URL, or "ERR:" + the text
  };
  // The host must be lemonsqueezy.com or end in it after a dot: "evillemonsqueezy.com" has the
  // right ending but no dot before it, and "lemonsqueezy.com.evil.io" only starts with the name.
  // The browser gets the parsed address, so capitals in the host come out in lower case, while a
  // trailing dot is accepted and kept. A user name and password in the address make it malformed.
  const std::vector<Case> cases = {
      {json::value("   "), "ERR:체크아웃 URL이 응답에 없습니다"},
      {json::value(42), "ERR:체크아웃 URL이 응답에 없습니다"},
      {json::value("not a url"), "ERR:체크아웃 URL 형식이 올바르지 않습니다"},
      {json::value("http://lemonsqueezy.com/buy"), "ERR:체크아웃 URL은 https만 허용합니다"},
      {json::value("https://me:pw@lemonsqueezy.com/buy"), "ERR:체크아웃 URL 형식이 올바르지 않습니다"},
      {json::value("https://lemonsqueezy.com/buy"), "https://lemonsqueezy.com/buy"},
      {json::value(" https://a.b.lemonsqueezy.com/buy "), "https://a.b.lemonsqueezy.com/buy"},
      {json::value("https://Store.LemonSqueezy.COM/buy"), "https://store.lemonsqueezy.com/buy"},
      {json::value("https://lemonsqueezy.com./buy"), "https://lemonsqueezy.com./buy"},
      {json::value("https://evillemonsqueezy.com/buy"), "ERR:체크아웃 URL은 Lemon Squeezy 도메인만 허용합니다"},
      {json::value("https://lemonsqueezy.com.evil.io/buy"), "ERR:체크아웃 URL은 Lemon Squeezy 도메인만 허용합니다"},
  };
  for (const auto& c : cases) {
    // Drops the address opened by an earlier row, which would otherwise break the check that a
    // refused one opens nothing.
    browser->clear();
    backend.route("POST", "/credits/topups/session", FakeResponse::json(200, json::object{{"checkoutUrl", c.checkout_url}}));
    auto r = invoke("account_open_render_topup_checkout", {{"packageId", "render-credits-500"}});
    if (c.outcome.starts_with("ERR:")) {
      EXPECT_EQ(r.error, c.outcome.substr(4)) << json::write(c.checkout_url);
      EXPECT_TRUE(browser->urls().empty());
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(browser->urls(), std::vector<std::string>{c.outcome});
    }
  }
  // The session was created; the browser is what failed.
  backend.route("POST", "/credits/topups/session",
                FakeResponse::json(200, json::object{{"checkoutUrl", "https://lemonsqueezy.com/buy"}}));
  // Stays set for the rest of the test. The 402 case below is not affected, because the session
  // fails before there is an address to open.
  browser->failure = "no handler for https";
  EXPECT_EQ(invoke("account_open_render_topup_checkout", {{"packageId", "render-credits-6000"}}).error,
            "브라우저 열기 실패: no handler for https");
  // A refusal of the session reads as the frame's checkout text.
  backend.route("POST", "/credits/topups/session", FakeResponse::text(402, "card required"));
  EXPECT_EQ(invoke("account_open_render_topup_checkout", {{"packageId", "render-credits-6000"}}).error,
            "체크아웃 세션 생성 실패 (HTTP 402) - card required");
}

TEST_F(Credits, Cancellation) {
  // This text ends in a full stop, while the one from credits_balance does not. They are two
  // separate strings.
  EXPECT_EQ(invoke("account_cancel_subscription").error, "로그인이 필요합니다.");
  EXPECT_TRUE(backend.requests().empty());

  struct Case {
    std::string user_id;
    std::string outcome;  // the path posted to, or "ERR:" + the text
  };
  // The id comes from the signed-in user and not from an argument, so each row logs in as a new
  // user. It is encoded as one path segment: "/" becomes %2F and "?" becomes %3F, which keeps both
  // from changing the path or starting a query.
  const std::vector<Case> cases = {
      {"u1", "/subscriptions/u1/cancel"},
      {"google:123", "/subscriptions/google%3A123/cancel"},
      {"auth0|5f3a", "/subscriptions/auth0%7C5f3a/cancel"},
      {"u1/../admin", "/subscriptions/u1%2F..%2Fadmin/cancel"},
      {"u1?x=1", "/subscriptions/u1%3Fx%3D1/cancel"},
      {"..", "ERR:사용자 ID 형식이 올바르지 않습니다"},
  };
  backend.route("POST", "/subscriptions/*/cancel", FakeResponse::json(200, json::object{{"cancelAtPeriodEnd", true}}));
  for (const auto& c : cases) {
    json::object user = test::user_json(c.user_id).as_object();
    backend.route("POST", "/auth/login",
                  FakeResponse::json(200, json::object{{"user", user}, {"tokens", test::tokens_json("acc-1", "ref-1")}}));
    ASSERT_TRUE(invoke("auth_login", {{"email", "kim@example.com"}, {"password", "pw"}, {"remember", false}}).ok);
    // The login is itself a request, and the checks below expect either an empty log or exactly
    // one entry.
    backend.clear_requests();
    auto r = invoke("account_cancel_subscription");
    if (c.outcome.starts_with("ERR:")) {
      EXPECT_EQ(r.error, c.outcome.substr(4)) << c.user_id;
      EXPECT_TRUE(backend.requests().empty()) << c.user_id;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.outcome);
    EXPECT_EQ(sent[0].body, R"({"atPeriodEnd":true})");
  }
  // The last row left ".." as the signed-in id, which the command refuses before sending. A new
  // sign-in is needed to reach the replies below.
  sign_in();
  backend.route("POST", "/subscriptions/*/cancel", FakeResponse::text(409, "already cancelled"));
  // A refused cancellation carries the same text as a refused checkout session, with the body
  // after the status.
  EXPECT_EQ(invoke("account_cancel_subscription").error, "체크아웃 세션 생성 실패 (HTTP 409) - already cancelled");
  backend.route("POST", "/subscriptions/*/cancel", FakeResponse::empty(204));
  auto r = invoke("account_cancel_subscription");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
}

}  // namespace
}  // namespace vq
