#pragma once
// Credits, coupons, the payment service's checkout pages and the
// cancellation of the subscription.
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::account {

// The payment service whose checkout pages open in the browser (Lemon Squeezy).
inline constexpr std::string_view kCheckoutDomain = "lemonsqueezy.com";

// The five balances of a /credits/balance reply: the "unified" source when
// the member exists, else "render"; only JSON integers that fit int64 count.
json::object credits_balance_from(const json::value& reply);
// The trimmed code of 1-40 ASCII letters, digits, "-" and "_", or throws.
std::string validate_coupon_code(std::string_view code);
// "ko" and "zh" exactly after trimming; anything else is "en".
std::string checkout_locale(const std::optional<std::string>& locale);
// Checks the checkout address (https, no user information, on the payment
// service's domain) and opens it in the browser, or throws the refusal.
void open_checkout_url(App& app, std::string_view text);

// credits_balance, credits_redeem_coupon, the two checkout commands and
// account_cancel_subscription.
void register_credit_commands(CommandTable& t);

}  // namespace vq::account
