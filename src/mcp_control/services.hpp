#pragma once
#include "app/app.hpp"
#include "mcp_control/server.hpp"

namespace vq::mcp_control {

// Binds the control API's routes to the managed states of the application.
ControlServices control_services_for(const AppPtr& app);

}  // namespace vq::mcp_control
