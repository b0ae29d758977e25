#pragma once
#include "app/dispatcher.hpp"

namespace vq::local {

void register_local_workshare_commands(CommandTable& t);

}  // namespace vq::local
