#pragma once
// The realtime hub (managed state `hub`): one background task per followed
// project keeps the project's event stream open, forwards each server event
// to the web views as "workshare:event" and reports its connection as
// "workshare:realtime-status". A task reconnects after every end, with a
// growing delay, until a stop or a new start for its project replaces it.
// A stream is its account's, the one that started it: it connects only with
// that account's token, and a sign-out or a switch stops every stream at
// once ("stopped"), before anything of the next session happens.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"
#include "runtime/async.hpp"

namespace vq::workshare {

inline constexpr std::string_view kWorkshareEvent = "workshare:event";
inline constexpr std::string_view kRealtimeStatusEvent = "workshare:realtime-status";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";
inline constexpr std::string_view kStatusStopped = "stopped";

inline constexpr std::string_view kConnectFailurePrefix = "연결 실패: ";
inline constexpr std::string_view kStreamFailurePrefix = "스트림 오류: ";

// Probes on the open stream, so a peer that vanished ends the attempt; a
// quiet stream is normal, so there is no idle time-out.
inline constexpr std::chrono::seconds kStreamKeepaliveIdle{60};
inline constexpr std::chrono::seconds kStreamKeepaliveInterval{20};
// Body bytes waiting for the task; more fails the attempt instead of growing.
inline constexpr std::size_t kMaxQueuedStreamBytes = std::size_t(16) << 20;

// The clock the back-off reads and the sleep between attempts.
struct RealtimeTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<awaitable<void>(std::chrono::seconds)> sleep;
  static RealtimeTiming real();
};

class RealtimeHub {
 public:
  explicit RealtimeHub(asio::any_io_executor ex, RealtimeTiming timing = RealtimeTiming::real());

  // Follows the project (the id already checked) for `account`, replacing
  // its running task.
  awaitable<void> start(AppPtr app, AccountHandle account, std::shared_ptr<api::ApiClient> api,
                        std::string project_id);
  // Stops following it; "stopped" is emitted only when a task ran.
  awaitable<void> stop(AppPtr app, std::string project_id);
  awaitable<std::size_t> followed();

  struct Task;
  struct Tasks;

 private:
  // Shared with the sign-in service's call at a new session, which stops
  // every task on the spot (the map is held only for moments).
  std::shared_ptr<Tasks> tasks_;
  std::once_flag follows_accounts_;
  RealtimeTiming timing_;
};

void emit_realtime_status(App& app, std::string_view project_id, std::string_view status);

// workshare_realtime_start, workshare_realtime_stop.
void register_realtime_commands(CommandTable& t);

}  // namespace vq::workshare
