#pragma once
#include "app/app.hpp"
#include "cad/bridge.hpp"
#include "cad/script_result.hpp"
#include "mcp/control/server.hpp"

namespace vq::mcp_control {

// Binds the CAD routes to the bridge: status, data requests, tool runs and the
// completion of pending DWG-family script results.
void bind_cad_bridge(ControlServices& s, cad::CadBridgePtr bridge, agent::ScriptResultOptions script = {});

// Binds the control API's routes to the managed states of the application.
ControlServices control_services_for(const AppPtr& app);

}  // namespace vq::mcp_control
