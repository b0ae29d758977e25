#pragma once
#include "app/dispatcher.hpp"

namespace vq::workshare {

// workshare_*: the project list, create, rename, delete, leave, trash and
// storage quota.
void register_workshare_commands(CommandTable& t);

}  // namespace vq::workshare
