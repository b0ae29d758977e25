#pragma once
// The bridge's long-lived state: one hub per platform holding the registry of
// connected plug-ins, the pending requests and the transport fields behind one
// async lock, plus the session token and instance id published in bridge.json.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "cad/message.hpp"
#include "cad/platform.hpp"
#include "cad/queue.hpp"
#include "runtime/async.hpp"

namespace vq::cad {

using namespace std::chrono_literals;

// Every wait of the bridge; tests shorten them.
struct CadTimings {
  std::chrono::milliseconds auth_deadline = 10s;
  std::chrono::milliseconds heartbeat_period = 30s;
  std::chrono::milliseconds data_timeout = 30s;
  // Length of one "second" of a caller's tool time-out.
  std::chrono::milliseconds tool_second = 1s;
  std::chrono::milliseconds cancel_grace = 5s;
  std::chrono::milliseconds started_grace = 600s;
  // Loopback plug-ins send their upgrade at once; a peer that stalls must not
  // hold one of the port's permits for long.
  std::chrono::milliseconds ws_handshake = 3s;
  // How long the kernel holds a connection that has sent nothing before the
  // port accepts it (whole seconds; 0: at once). Its handshake time starts then.
  std::chrono::seconds ws_first_bytes = 5s;
  std::chrono::milliseconds ws_send = 15s;
  std::chrono::milliseconds close_flush = 2s;
  std::chrono::milliseconds pipe_idle = 150s;
  std::chrono::milliseconds pipe_write = 15s;
  std::chrono::milliseconds exit_grace = 400ms;
};

struct CadBridgeOptions {
  CadTimings timings;
  // First port of Revit's block; the other blocks follow in steps of ten.
  std::uint16_t port_base = kDefaultCadPortBase;
};

inline constexpr std::size_t kCadOutgoingCapacity = 256;
inline constexpr std::size_t kCadIncomingCapacity = 64;
inline constexpr std::string_view kCadProtocolVersion = "1.0.0";

struct CadCloseRequest {};
using CadOutItem = std::variant<CadMessage, CadCloseRequest>;
using CadOutSender = QueueSender<CadOutItem>;
using CadOutReceiver = QueueReceiver<CadOutItem>;
using CadInSender = QueueSender<std::string>;
using CadInReceiver = QueueReceiver<std::string>;
// Set only to true; wakes every watcher.
using CadSignal = std::shared_ptr<CancelSignal>;
using CadReply = OneShot<json::value>;

struct CadClientEntry {
  std::string client_id;
  CadOutSender outgoing;
  CadSignal close_signal;
  std::uint32_t missed_pongs = 0;
};

struct CadOpenDocument {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> document_key;
  std::optional<std::string> document_identity_kind;
  std::optional<std::string> runtime_document_id;
  std::optional<bool> active;
};

struct CadClientInfo {
  std::string client_id;
  CadPlatform platform = CadPlatform::revit;
  std::string connected_at;
  std::string last_activity;
  std::string status;
  std::optional<std::string> cad_version;
  std::optional<std::string> document_name;
  std::optional<std::string> document_path;
  std::optional<std::string> document_key;
  std::optional<std::string> document_identity_kind;
  std::optional<std::string> document_id;
  std::optional<std::string> runtime_document_id;
  std::optional<std::string> view_name;
  std::optional<std::string> plugin_version;
  std::optional<std::vector<CadOpenDocument>> documents;
};

struct CadPendingRequest {
  std::string client_id;
  CadReply::Sender reply;
  std::string entry_token;
  bool started = false;
};

struct CadTransportError {
  std::string code;
  std::string message;
};

class CadSessionHub {
 public:
  CadSessionHub(asio::any_io_executor ex, CadPlatform p, std::uint16_t first_port)
      : platform(p), executor(ex), lock(ex), port(first_port) {}
  std::string_view name() const { return cad_platform_name(platform); }

  const CadPlatform platform;
  const asio::any_io_executor executor;
  // Guards every field below. Held only for map work and non-waiting queue puts.
  AsyncMutex lock;
  std::unordered_map<std::string, CadClientEntry> clients;
  std::unordered_map<std::string, CadClientInfo> client_infos;
  std::unordered_map<std::string, CadPendingRequest> pending_data;
  std::unordered_map<std::string, CadPendingRequest> pending_tools;
  std::uint16_t port;
  bool listening = false;
  bool pipe_listening = false;
  std::optional<CadTransportError> last_error;
  std::optional<CadTransportError> pipe_last_error;
};

using CadHubPtr = std::shared_ptr<CadSessionHub>;

// The hub's lock, taken on the spot when it is free: the per-request path
// then makes no trip through the executor (a free AsyncMutex still resumes
// its taker through a post, often on another thread).
inline awaitable<Permit> lock_cad_hub(CadSessionHub& hub) {
  if (auto held = hub.lock.try_lock()) co_return held;
  co_return co_await hub.lock.lock();
}

class CadBridge {
 public:
  // Throws vq::Error("could not retrieve random bytes for uuid: ...") when no
  // random bytes can be had.
  CadBridge(asio::any_io_executor ex, std::string desktop_version, CadBridgeOptions options = {});

  CadHubPtr hub(CadPlatform p) const;
  // nullptr for a name that is not one of the six (exact match).
  CadHubPtr hub(std::string_view name) const;
  asio::any_io_executor executor() const { return ex_; }

  const std::string session_token;
  const std::string instance_id;
  const std::string started_at;
  const std::string desktop_version;
  const CadBridgeOptions options;
  const CadTimings& timings() const { return options.timings; }
  std::unordered_map<std::string, CadHubPtr> hubs;
  CadSignal shutdown_signal;
  // Raised when a spawned start has finished: the exit waits for a start in
  // progress, so no start work outlives the exit.
  CadSignal start_done;
  std::atomic<bool> start_spawned{false};

  // bridge.json writes: one at a time, each with its own fresh snapshot; the
  // exit intent, once written, is kept by every later write.
  AsyncMutex status_lock;
  std::optional<std::pair<std::string, std::string>> recorded_exit;  // intent, time; under status_lock
  // Told the error text of every bridge.json write that failed (set by the
  // setup step before the start; unset: nobody is).
  std::function<void(const std::string& error)> status_write_failed;
  // Whether the newest write failed, and whether a retry loop runs.
  std::atomic<bool> status_write_failing{false};
  std::atomic<bool> status_retry_running{false};

 private:
  asio::any_io_executor ex_;
};

using CadBridgePtr = std::shared_ptr<CadBridge>;

}  // namespace vq::cad
