#pragma once
#include "app/dispatcher.hpp"

namespace vq::account {

// The administrator console's commands: overviews, Studio activity, the
// activity, question and render-prompt monitors, coupons, and users with
// their grants and notifications.
void register_admin_commands(CommandTable& t);

}  // namespace vq::account
