#pragma once
// The managed state `cancel`: which agent tasks run, which were cancelled,
// the CAD tool request each run waits for, and the model-call slots. Each of
// the three parts has its own async mutex; no operation holds two at once.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/async.hpp"

namespace vq::agent {

inline constexpr std::string_view kRunAlreadyRunning = "이미 실행 중인 에이전트 작업입니다";

struct ActiveCadRequest {
  std::string platform;
  std::string request_id;
  bool operator==(const ActiveCadRequest&) const = default;
};

// One shared counting semaphore per "provider/model", made on first use and
// kept for the life of the process.
struct AgentModelSlots {
  explicit AgentModelSlots(asio::any_io_executor ex) : mutex(ex) {}
  AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<Semaphore>> slots;
};

class AgentRunRegistry : public std::enable_shared_from_this<AgentRunRegistry> {
 public:
  explicit AgentRunRegistry(asio::any_io_executor ex);

  asio::any_io_executor executor() const { return ex_; }

  // Throws vq::Error(kRunAlreadyRunning) when the id is running; a refused
  // registration leaves that run's cancel mark as it was.
  awaitable<void> register_agent_run(const std::string& task);
  awaitable<void> unregister_agent_run(const std::string& task);
  awaitable<bool> mark_agent_run_cancelled(const std::string& task);
  awaitable<bool> is_agent_run_cancelled(const std::string& task);

  awaitable<void> record_active_cad_request(const std::string& task, std::string platform, std::string request_id);
  awaitable<void> clear_active_cad_request(const std::string& task);
  awaitable<std::optional<ActiveCadRequest>> lookup_active_cad_request(const std::string& task);

  AgentModelSlots& model_slots() { return slots_; }

 private:
  asio::any_io_executor ex_;
  AsyncMutex runs_mutex_;
  std::set<std::string> running_;
  std::set<std::string> cancelled_;
  AsyncMutex active_mutex_;
  std::map<std::string, ActiveCadRequest> active_;
  AgentModelSlots slots_;
};

// Unregisters its run when dropped without release (the command's task was
// abandoned), through a detached clean-up task on the registry's executor.
class AgentRunGuard {
 public:
  AgentRunGuard(std::shared_ptr<AgentRunRegistry> registry, std::string task);
  AgentRunGuard(AgentRunGuard&& other) noexcept;
  AgentRunGuard& operator=(AgentRunGuard&&) = delete;
  AgentRunGuard(const AgentRunGuard&) = delete;
  ~AgentRunGuard();

  const std::string& task() const { return task_; }
  bool released() const { return released_; }

 private:
  friend awaitable<void> release_agent_run(AgentRunGuard& guard);
  std::shared_ptr<AgentRunRegistry> registry_;
  std::string task_;
  bool released_ = false;
};

// Unregisters the guard's run, then marks the guard released.
awaitable<void> release_agent_run(AgentRunGuard& guard);

}  // namespace vq::agent
