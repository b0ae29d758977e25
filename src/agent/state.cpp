/*
 * Tracks agent tasks from registration to removal under two async mutexes: one guards the running
 * and cancelled sets, the other the map of pending CAD requests. Cancelling only leaves a mark,
 * which has effect when something asks is_agent_run_cancelled. AgentRunGuard does not register a
 * run; it sees to the removal, either through an awaited release_agent_run or through a task that
 * its destructor spawns.
 */
#include "agent/state.hpp"

#include "util/error.hpp"

namespace vq::agent {

AgentRunRegistry::AgentRunRegistry(asio::any_io_executor ex)
    : ex_(ex), runs_mutex_(ex), active_mutex_(ex), slots_(ex) {}

awaitable<void> AgentRunRegistry::register_agent_run(const std::string& task) {
  auto lock = co_await runs_mutex_.lock();
  if (running_.contains(task)) throw Error(std::string(kRunAlreadyRunning));
  cancelled_.erase(task);
  running_.insert(task);
}

awaitable<void> AgentRunRegistry::unregister_agent_run(const std::string& task) {
  {
    // The block ends this lock before active_mutex_ is awaited below; without it both would be
    // held across a suspension.
    auto lock = co_await runs_mutex_.lock();
    running_.erase(task);
    cancelled_.erase(task);
  }
  auto lock = co_await active_mutex_.lock();
  active_.erase(task);
}

awaitable<bool> AgentRunRegistry::mark_agent_run_cancelled(const std::string& task) {
  auto lock = co_await runs_mutex_.lock();
  // An id that is not running gets no mark, so false tells the caller there was nothing to cancel.
  if (!running_.contains(task)) co_return false;
  cancelled_.insert(task);
  co_return true;
}

awaitable<bool> AgentRunRegistry::is_agent_run_cancelled(const std::string& task) {
  auto lock = co_await runs_mutex_.lock();
  co_return cancelled_.contains(task);
}

awaitable<void> AgentRunRegistry::record_active_cad_request(const std::string& task, std::string platform,
                                                            std::string request_id) {
  auto lock = co_await active_mutex_.lock();
  active_.insert_or_assign(task, ActiveCadRequest{std::move(platform), std::move(request_id)});
}

awaitable<void> AgentRunRegistry::clear_active_cad_request(const std::string& task) {
  auto lock = co_await active_mutex_.lock();
  active_.erase(task);
}

awaitable<std::optional<ActiveCadRequest>> AgentRunRegistry::lookup_active_cad_request(const std::string& task) {
  auto lock = co_await active_mutex_.lock();
  auto it = active_.find(task);
  if (it == active_.end()) co_return std::nullopt;
  co_return it->second;
}

AgentRunGuard::AgentRunGuard(std::shared_ptr<AgentRunRegistry> registry, std::string task)
    : registry_(std::move(registry)), task_(std::move(task)) {}

AgentRunGuard::AgentRunGuard(AgentRunGuard&& other) noexcept
    : registry_(std::move(other.registry_)), task_(std::move(other.task_)), released_(other.released_) {
  // The moved-from guard must not unregister a run that the new guard now owns.
  other.released_ = true;
}

AgentRunGuard::~AgentRunGuard() {
  if (released_ || !registry_) return;
  // The clean-up owns its own copies: the guard is gone when it runs.
  spawn(
      registry_->executor(),
      [registry = registry_, task = task_]() -> awaitable<void> { co_await registry->unregister_agent_run(task); },
      "[agent]");
}

awaitable<void> release_agent_run(AgentRunGuard& guard) {
  // If this throws, released_ stays false and the destructor tries the removal again.
  if (guard.registry_) co_await guard.registry_->unregister_agent_run(guard.task_);
  guard.released_ = true;
}

}  // namespace vq::agent
