#pragma once
#include "app/dispatcher.hpp"

namespace vq::account {

// The administrator console's commands: overviews, Studio activity and the
// activity, question and render-prompt monitors.
void register_admin_commands(CommandTable& t);

}  // namespace vq::account
