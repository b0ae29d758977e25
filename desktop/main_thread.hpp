#pragma once
#include <functional>

namespace vq::desktop {

// Queues fn for the GTK main loop from any thread. Always deferred, and run
// in the order queued, so events and answers reach the page in order.
void post_to_main(std::function<void()> fn);

}  // namespace vq::desktop
