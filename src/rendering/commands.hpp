#pragma once
#include "app/dispatcher.hpp"

namespace vq::rendering {

// The render store's commands: history nodes and render sessions.
void register_rendering_commands(CommandTable& t);

}  // namespace vq::rendering
