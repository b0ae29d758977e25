#include "runtime/deadline_watch.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace vq {

namespace asio = boost::asio;

DeadlineWatch& DeadlineWatch::of(const asio::any_io_executor& ex) {
  return asio::use_service<DeadlineWatch>(asio::query(ex, asio::execution::context));
}

std::optional<DeadlineWatch::Key> DeadlineWatch::add(const asio::any_io_executor& ex, Clock::time_point when,
                                                     std::function<void()> expire) {
  std::lock_guard l(m_);
  if (down_) return std::nullopt;
  // Made on first use, so the timer's service is newer than this one and
  // still there when this one shuts down.
  if (!timer_) timer_.emplace(ex);
  Key key{when, ++next_};
  entries_.emplace(key, std::move(expire));
  if (!armed_ || when < *armed_) arm(when);
  return key;
}

void DeadlineWatch::remove(const Key& key) {
  std::lock_guard l(m_);
  entries_.erase(key);
}

void DeadlineWatch::arm(Clock::time_point when) {
  armed_ = when;
  timer_->expires_at(when);  // a wait pending for a later time completes as cancelled
  timer_->async_wait([this, when](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard l(m_);
      // A newer wait replaced this one (it was already complete when re-armed).
      if (armed_ != when) return;
      armed_.reset();
    }
    fired();
  });
}

void DeadlineWatch::fired() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard l(m_);
    if (down_) return;
    const auto now = Clock::now();
    auto it = entries_.begin();
    for (; it != entries_.end() && it->first.first <= now; ++it) due.push_back(std::move(it->second));
    entries_.erase(entries_.begin(), it);
    if (!entries_.empty() && !armed_) arm(entries_.begin()->first.first);
  }
  for (auto& f : due) f();
}

void DeadlineWatch::shutdown() {
  std::lock_guard l(m_);
  down_ = true;
  entries_.clear();
  armed_.reset();
  timer_.reset();
}

}  // namespace vq
