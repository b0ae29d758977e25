#pragma once
#include "app/dispatcher.hpp"

namespace vq {

// software_sessions_*: scope, save, load, recent, touch, delete and the legacy import.
void register_software_session_commands(CommandTable& t);

}  // namespace vq
