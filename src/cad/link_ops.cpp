#include "cad/link_ops.hpp"

namespace vq::cad {

void CadLinkOp::arm(std::chrono::milliseconds limit) {
  deadline_ = Clock::now() + limit;
  armed_ = true;
  expired_ = false;
  // A timer already waiting fires no later than this deadline (every limit of
  // one operation is the same), and then looks again.
  if (!watching_ && !stopped_) watch(deadline_);
}

bool CadLinkOp::disarm() {
  armed_ = false;
  return std::exchange(expired_, false);
}

void CadLinkOp::stop() {
  stopped_ = true;
  armed_ = false;
  timer_.cancel();
}

void CadLinkOp::watch(Clock::time_point at) {
  watching_ = true;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->watching_ = false;
    if (ec || self->stopped_ || !self->armed_) return;
    if (Clock::now() < self->deadline_) {
      self->watch(self->deadline_);
      return;
    }
    self->expired_ = true;
    self->cut();
  });
}

namespace {
awaitable<void> cut_on_close(CadSignal close, CadOutReceiver::Interrupter stop_pop, std::shared_ptr<CadLinkOps> ops) {
  co_await close->wait();
  // The cuts come first: ending the pop may run the writer on the spot, and
  // the Close frame it then sends must not be cut.
  ops->read->cut();
  ops->write->cut();
  stop_pop();
}
}  // namespace

void watch_cad_close(asio::any_io_executor strand, CadSignal close, CadOutReceiver::Interrupter stop_pop,
                     std::shared_ptr<CadLinkOps> ops) {
  asio::co_spawn(strand, cut_on_close(std::move(close), std::move(stop_pop), std::move(ops)), asio::detached);
}

}  // namespace vq::cad
