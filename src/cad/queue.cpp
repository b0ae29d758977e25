#include "cad/queue.hpp"

#include <algorithm>

namespace vq::cad::detail {

BellRegistry& BellRegistry::of(const asio::any_io_executor& ex) {
  return asio::use_service<BellRegistry>(asio::query(ex, asio::execution::context));
}

void BellRegistry::add(Bell* b) {
  std::lock_guard l(m_);
  bells_.push_back(b);
}

void BellRegistry::remove(Bell* b) {
  std::lock_guard l(m_);
  if (auto it = std::find(bells_.begin(), bells_.end(), b); it != bells_.end()) {
    *it = bells_.back();
    bells_.pop_back();
  }
}

void BellRegistry::shutdown() {
  down_.store(true, std::memory_order_release);
  // Destroying a waiter runs its coroutine's destructors, which may let go
  // of bells (or of the last waiter of another): take them out first, destroy
  // them with no lock held, and look again until none is left.
  for (;;) {
    std::vector<Bell::Waiter> parked;
    {
      std::lock_guard l(m_);
      for (auto* b : bells_) {
        std::lock_guard bl(b->m_);
        for (auto& w : b->waiters_) parked.push_back(std::move(w));
        b->waiters_.clear();
      }
    }
    if (parked.empty()) return;
  }
}

Bell::Bell(asio::any_io_executor ex)
    : ex_(std::move(ex)), registry_(BellRegistry::of(ex_)) {
  registry_.add(this);
}

Bell::~Bell() {
  registry_.remove(this);
  std::deque<Waiter> left;
  {
    std::lock_guard l(m_);
    left.swap(waiters_);
  }
  if (registry_.down()) return;  // destroyed with `left`
  for (auto& w : left) hand_over(std::move(w), asio::error::operation_aborted, false);
}

bool Bell::take_ring() {
  std::lock_guard l(m_);
  return std::exchange(rung_, false);
}

void Bell::ring() {
  if (registry_.down()) return;
  std::unique_lock l(m_);
  if (waiters_.empty()) {
    rung_ = true;
    return;
  }
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  l.unlock();
  // The waiter may end and take this bell with it: nothing of it is touched
  // from here on.
  hand_over(std::move(w), {}, true);
}

void Bell::cancel(std::uint64_t id) {
  std::unique_lock l(m_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return;
  auto w = std::move(*it);
  waiters_.erase(it);
  l.unlock();
  hand_over(std::move(w), asio::error::operation_aborted, false);
}

void Bell::hand_over(Waiter w, boost::system::error_code ec, bool may_run_here) {
  // The work the waiter held goes along and is let go on the waiter's own
  // context: once the handler is handed over, that context may end (its
  // owner saw the waiter finish), so nothing here touches it afterwards.
  asio::any_io_executor target = asio::prefer(w.ex, asio::execution::outstanding_work.untracked);
  auto run = [h = std::move(w.handler), work = std::move(w.ex), ec]() mutable {
    auto held = std::move(work);
    std::move(h)(ec);
  };
  if (may_run_here)
    asio::dispatch(target, std::move(run));
  else
    asio::post(target, std::move(run));
}

}  // namespace vq::cad::detail
