#pragma once
// The read and the write of one plug-in connection, each cut short by the
// connection's close signal or by its own deadline. Everything here runs on
// the connection's strand. Per operation nothing is spawned and no timer is
// set: a deadline is a time stamp that one lazy timer per connection checks.
#include <chrono>
#include <cstdint>
#include <memory>

#include "cad/bridge.hpp"

namespace vq::cad {

class CadLinkOp : public std::enable_shared_from_this<CadLinkOp> {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CadLinkOp(asio::any_io_executor strand) : timer_(strand) {}

  // What the operation binds to be cut.
  asio::cancellation_slot slot() { return signal_.slot(); }
  // Cuts the operation in progress, if any. Nothing once stopped: the
  // socket that the last operation's cut would reach may be gone.
  void cut() {
    if (!stopped_) signal_.emit(asio::cancellation_type::terminal);
  }

  // The next operation is cut when it still runs after `limit`.
  void arm(std::chrono::milliseconds limit);
  // Ends the deadline of the operation that just returned; true when it was
  // the deadline that cut it.
  bool disarm();
  // No more operations: the timer goes.
  void stop();

 private:
  void watch(Clock::time_point at);

  asio::cancellation_signal signal_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  bool armed_ = false;
  bool expired_ = false;
  bool watching_ = false;  // a timer wait is in flight
  bool stopped_ = false;
};

// The two operations of a connection, and the watch that cuts both and ends
// the writer's wait for the next frame once the close signal fires.
struct CadLinkOps {
  explicit CadLinkOps(asio::any_io_executor strand)
      : read(std::make_shared<CadLinkOp>(strand)), write(std::make_shared<CadLinkOp>(strand)) {}
  std::shared_ptr<CadLinkOp> read, write;
  void stop() {
    read->stop();
    write->stop();
  }
};

// The strand a connection runs on.
inline asio::any_io_executor make_cad_link_strand(asio::any_io_executor ex) { return asio::make_strand(ex); }

// Spawned once per connection on its strand by the writer.
void watch_cad_close(asio::any_io_executor strand, CadSignal close, CadOutReceiver::Interrupter stop_pop,
                     std::shared_ptr<CadLinkOps> ops);

}  // namespace vq::cad
