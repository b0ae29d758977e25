#pragma once
// The administrator console's users: the list and one user's detail,
// activity, storage, coupons and direct grants; creating and revoking a
// direct grant, and sending the user a notification.
#include <string>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::account {

// The trimmed resource name of a direct grant: render_pages, render_coins or
// workshare_storage_gb exactly.
std::string parse_grant_resource_type(const json::value& value);

// The request bodies of the three writes, built from the input's accepted
// keys in their order. Each throws vq::Error with the first refusal.
json::object validate_grant_input(const json::value& input);
json::object validate_grant_revoke_input(const json::value& input);
json::object validate_user_notification_input(const json::value& input);

void register_admin_user_commands(CommandTable& t);

}  // namespace vq::account
