/*
 * Runs a function on another thread's loop while the caller blocks for its result. A mutex-guarded
 * phase goes from queued to running to done, or from queued to withdrawn; whichever side takes the
 * mutex first at the time limit decides which.
 */
#include "platform/loop_call.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace vq::platform {

void call_on_loop(const std::function<void(std::function<void()>)>& post, std::function<void()> work,
                  std::chrono::milliseconds start_limit, std::string_view timeout_text) {
  enum class Phase { queued, running, done, withdrawn };
  struct State {
    std::mutex m;
    std::condition_variable cv;
    Phase phase = Phase::queued;
    std::exception_ptr error;
  };
  // Shared with the posted function, which can still sit in the loop's queue after this call has
  // thrown and its stack is gone.
  auto st = std::make_shared<State>();
  post([st, work = std::move(work)] {
    {
      std::lock_guard l(st->m);
      if (st->phase == Phase::withdrawn) return;
      st->phase = Phase::running;
    }
    st->cv.notify_all();
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard l(st->m);
      st->error = error;
      st->phase = Phase::done;
    }
    st->cv.notify_all();
  });

  std::unique_lock l(st->m);
  if (!st->cv.wait_for(l, start_limit, [&] { return st->phase != Phase::queued; })) {
    st->phase = Phase::withdrawn;
    throw Error(std::string(timeout_text));
  }
  st->cv.wait(l, [&] { return st->phase == Phase::done; });
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace vq::platform
