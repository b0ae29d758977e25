#pragma once
// The connections of one listener that have not shown a token yet. The pool
// is bounded, and a newcomer to a full pool pushes the oldest member out: peers
// that connect and stall can neither make the listener refuse others nor keep
// out a peer that has the token, and what they hold of the process stays
// bounded however many of them come. A member that has just spoken (its bytes
// wait to be read) is passed over while a quieter one is left, so that under a
// flood of newcomers a plug-in is not pushed out between its connect and the
// reading of its token.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace vq {

class WaitingPool : public std::enable_shared_from_this<WaitingPool> {
 public:
  // Ends a member that was pushed out. Runs on the joining thread, outside
  // the pool's lock, so it should only post the closing to its connection.
  using Drop = std::function<void()>;
  // Whether the member is about to be served (pass it over for now); unset: never.
  using Busy = std::function<bool()>;

  class Member {
   public:
    Member() = default;
    Member(std::shared_ptr<WaitingPool> pool, std::uint64_t id) : pool_(std::move(pool)), id_(id) {}
    Member(Member&& o) noexcept : pool_(std::move(o.pool_)), id_(o.id_) {}
    Member& operator=(Member&& o) noexcept {
      leave();
      pool_ = std::move(o.pool_);
      id_ = o.id_;
      return *this;
    }
    ~Member() { leave(); }

    // Leaves the pool (the connection showed its token, or it ends). False
    // when it had been pushed out before: its drop has run or is running.
    bool leave();

   private:
    std::shared_ptr<WaitingPool> pool_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<WaitingPool> make(std::size_t capacity) {
    return std::shared_ptr<WaitingPool>(new WaitingPool(capacity));
  }

  // Joins as the newest member; in a full pool the oldest member that is not
  // busy (the oldest of all when every one is) is pushed out first.
  Member join(Drop drop, Busy busy = {});

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  explicit WaitingPool(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  bool remove(std::uint64_t id);

  struct Entry {
    std::uint64_t id;
    Drop drop;
    Busy busy;
  };
  mutable std::mutex m_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> by_id_;
  std::uint64_t next_id_ = 1;
  const std::size_t capacity_;
};

inline WaitingPool::Member WaitingPool::join(Drop drop, Busy busy) {
  Drop pushed_out;
  std::uint64_t id;
  {
    std::lock_guard l(m_);
    if (order_.size() >= capacity_) {
      auto victim = order_.begin();
      for (auto it = order_.begin(); it != order_.end(); ++it)
        if (!it->busy || !it->busy()) {
          victim = it;
          break;
        }
      pushed_out = std::move(victim->drop);
      by_id_.erase(victim->id);
      order_.erase(victim);
    }
    id = next_id_++;
    order_.push_back(Entry{id, std::move(drop), std::move(busy)});
    by_id_.emplace(id, std::prev(order_.end()));
  }
  if (pushed_out) pushed_out();
  return Member(shared_from_this(), id);
}

inline bool WaitingPool::remove(std::uint64_t id) {
  std::lock_guard l(m_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  order_.erase(it->second);
  by_id_.erase(it);
  return true;
}

inline bool WaitingPool::Member::leave() {
  if (!pool_) return false;
  bool was_member = pool_->remove(id_);
  pool_.reset();
  return was_member;
}

inline std::size_t WaitingPool::size() const {
  std::lock_guard l(m_);
  return order_.size();
}

// Whether bytes from the peer wait to be read on a socket.
inline bool socket_has_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Lets the kernel hold a listener's new connections until their first bytes
// are in (or `wait` has passed; whole seconds, 0: at once), so that peers
// which connect and say nothing hold no descriptor of the process meanwhile.
inline void accept_after_first_bytes(int listen_fd, std::chrono::seconds wait) {
  int seconds = static_cast<int>(wait.count());
  ::setsockopt(listen_fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

// The drop of a connection that runs on its own strand: the listener's line,
// then, on that strand, `pushed_out` set and `close` run (a reader waiting on
// the closed socket ends, and with it the connection), unless it has gone.
template <typename Conn, typename Close>
WaitingPool::Drop drop_on_strand(const std::shared_ptr<Conn>& conn, asio::any_io_executor strand,
                                 std::shared_ptr<log::Throttled> line, Close close) {
  std::weak_ptr<Conn> weak = conn;
  return [weak, strand = std::move(strand), line = std::move(line), close] {
    line->line();
    asio::post(strand, [weak, close] {
      if (auto c = weak.lock()) {
        c->pushed_out = true;
        close(*c);
      }
    });
  };
}

}  // namespace vq
