#pragma once
#include "app/dispatcher.hpp"

namespace vq::mcp_control {

// mcp_scripts_enabled, mcp_scripts_set, mcp_live_clients.
void register_mcp_control_commands(CommandTable& t);

}  // namespace vq::mcp_control
