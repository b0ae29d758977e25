#pragma once
// Whether an execution context has begun to shut down, for a thread of its
// own that completes work for that context: a completion signalled after that
// would post into a context that is being (or has been) destroyed, and a
// channel made on it can no longer be destroyed safely (it unhooks itself
// from a service that may be gone). Hold the state's mutex while signalling.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>

namespace vq {

class ContextLife : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex m;
    bool gone = false;
  };
  using key_type = ContextLife;
  static inline boost::asio::execution_context::id id;

  explicit ContextLife(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state() const { return state_; }

  // The state of the executor's context; take it right after making a
  // channel on that context, so this service goes down before the channels'.
  static std::shared_ptr<State> of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<ContextLife>(boost::asio::query(ex, boost::asio::execution::context)).state();
  }

 private:
  void shutdown() override {
    std::lock_guard l(state_->m);
    state_->gone = true;
  }
  std::shared_ptr<State> state_;
};

}  // namespace vq
