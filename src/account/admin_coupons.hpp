#pragma once
// The administrator console's coupons: the list, who redeemed one coupon, and
// creating and changing coupons through one input check.
#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::account {

enum class CouponMode { Create, Update };

// Checks an administrator's coupon input key by key, in the input's order,
// and gives the request body: the input's keys in their order with
// normalised values. Throws vq::Error with the first refusal.
json::object validate_coupon_input(const json::value& input, CouponMode mode);

void register_admin_coupon_commands(CommandTable& t);

}  // namespace vq::account
