#pragma once
// Work handed to another thread's event loop by a caller that waits for its
// outcome (the GTK main loop runs every libnotify call).
#include <chrono>
#include <functional>
#include <string_view>

namespace vq::platform {

// Queues `work` with `post` and waits. When the loop has not taken the work
// up within `start_limit` it is withdrawn, so it never runs later, and
// vq::Error(timeout_text) is thrown: the caller's answer is what happened.
// Work the loop has begun is waited for to its end (the calls it makes carry
// their own time-outs); its exception reaches the caller.
void call_on_loop(const std::function<void(std::function<void()>)>& post, std::function<void()> work,
                  std::chrono::milliseconds start_limit, std::string_view timeout_text);

}  // namespace vq::platform
