#pragma once
#include "app/dispatcher.hpp"

namespace vq::rendering {

// The render store's commands: history nodes, render sessions, sources,
// images, thumbnails and the restoring of a stored CAD view; prompt templates
// and critic captures.
void register_rendering_commands(CommandTable& t);

}  // namespace vq::rendering
