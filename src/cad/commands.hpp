#pragma once
#include "app/dispatcher.hpp"

namespace vq {

// cad_execute_tool, cad_request_data, cad_get_status.
void register_cad_commands(CommandTable& t);

}  // namespace vq
