/*
 * Declares the call that registers the local workspace and node commands.
 */
#pragma once
#include "app/dispatcher.hpp"

namespace vq::workspaces {

void register_workspace_commands(CommandTable& t);

}  // namespace vq::workspaces
