#pragma once
#include "app/dispatcher.hpp"

namespace vq::workspaces {

// local_workspace_receive and local_workspace_send: nodes in and out of CAD.
void register_workspace_cad_commands(CommandTable& t);

}  // namespace vq::workspaces
