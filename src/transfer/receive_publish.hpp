#pragma once
// workshare_receive: the CAD selection, prepared earlier or exported now,
// published as a committed version of a workshare project with the user's
// semantic objects written into its bundle.
#include "app/dispatcher.hpp"

namespace vq::transfer {

awaitable<json::value> receive_publish(Call& c);

}  // namespace vq::transfer
