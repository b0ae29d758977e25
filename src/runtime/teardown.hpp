#pragma once
// Asio's concurrent channels cannot be touched while their io_context tears
// down. The channel service's shutdown takes every waiting operation off its
// channel but leaves the channel marked as having a waiter, and destroys the
// waiting coroutines only afterwards; a destructor run then (a queue end, a
// permit, a bell) that sends to such a channel follows a null waiter. Nothing
// can be woken at that point anyway, so our primitives skip the send.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <atomic>

namespace vq {

class ChannelTeardown : public boost::asio::execution_context::service {
 public:
  using key_type = ChannelTeardown;
  explicit ChannelTeardown(boost::asio::execution_context& ctx) : service(ctx) {}

  // The marker of the executor's context. Call it right after making a
  // channel on that context: services shut down newest first, so the marker,
  // made after the channel service, goes down before the channel service
  // starts destroying its waiters.
  static ChannelTeardown& of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<ChannelTeardown>(boost::asio::query(ex, boost::asio::execution::context));
  }
  bool down() const { return down_.load(std::memory_order_acquire); }

 private:
  void shutdown() override { down_.store(true, std::memory_order_release); }
  std::atomic<bool> down_{false};
};

}  // namespace vq
