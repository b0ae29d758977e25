#pragma once
#include "app/dispatcher.hpp"

namespace vq::local {

// local_workspace_receive and local_workspace_send: nodes in and out of CAD.
void register_local_workshare_cad_commands(CommandTable& t);

}  // namespace vq::local
