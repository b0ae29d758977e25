#pragma once
// One timer per io_context for many short-lived deadlines. A wait registers
// its deadline and is told when it passes; a wait that ends first only drops
// its entry. The timer is armed for the earliest deadline and re-armed only
// when an earlier one arrives, so a wait that ends in time neither arms nor
// cancels a timer (each of those wakes another runtime thread).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vq {

class DeadlineWatch : public boost::asio::execution_context::service {
 public:
  using key_type = DeadlineWatch;
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  explicit DeadlineWatch(boost::asio::execution_context& ctx) : service(ctx) {}

  static DeadlineWatch& of(const boost::asio::any_io_executor& ex);

  // `expire` runs on the context once `when` has passed, unless the entry was
  // removed first. Nothing when the context is shutting down.
  std::optional<Key> add(const boost::asio::any_io_executor& ex, Clock::time_point when,
                         std::function<void()> expire);
  void remove(const Key& key);

  // Removes its entry when it goes.
  class Entry {
   public:
    Entry(DeadlineWatch& w, std::optional<Key> k) : w_(w), k_(std::move(k)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (k_) w_.remove(*k_);
    }

   private:
    DeadlineWatch& w_;
    std::optional<Key> k_;
  };

 private:
  void shutdown() override;
  void arm(Clock::time_point when);  // lock held
  void fired();

  std::mutex m_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t next_ = 0;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> armed_;  // the pending wait's expiry
  bool down_ = false;
};

}  // namespace vq
