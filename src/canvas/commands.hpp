#pragma once
#include "app/dispatcher.hpp"

namespace vq::canvas {

// The shared canvas of a workshare project: groups (workshare_groups_*,
// workshare_group_*) and layer sessions (workshare_layer_session*).
void register_canvas_commands(CommandTable& t);

}  // namespace vq::canvas
