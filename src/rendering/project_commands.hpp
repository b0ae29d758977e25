/*
 * Declares the function that adds the project commands to a command table.
 */
#pragma once
#include "app/dispatcher.hpp"

namespace vq::projects {

void register_projects_commands(CommandTable& t);

}  // namespace vq::projects
