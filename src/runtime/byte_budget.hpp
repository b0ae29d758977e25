#pragma once
// Bytes held at once by work that waits its turn (the sources of pictures
// downloaded and waiting for a decoder): a taker waits until its bytes fit
// within the bound and gives them back when its hold goes, on whatever
// thread that is. One larger than the whole bound goes when nothing else is
// held. Of the takers waiting, the one asked last goes first (as on a
// SideLane: what is asked now is what is shown now), and none passes a newer
// one that does not fit yet; a taker may keep the place of an earlier ask
// (one that gave back what it held and asks again is no newer for that). A
// taker that is cancelled leaves at once.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"

namespace vq {

class ByteBudget {
  struct State;

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { reset(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Gives back all but `bytes` of what it holds (it never takes more).
    void keep(std::size_t bytes);
    // Holds what `other` held as well (both of one budget; `other` ends empty).
    void absorb(Hold&& other);
    void reset() { keep(0); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Hold(std::shared_ptr<State> s, std::size_t bytes) : s_(std::move(s)), bytes_(bytes) {}
    std::shared_ptr<State> s_;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t bound);
  ~ByteBudget();
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // A new place among the takers: later than every one given before.
  std::uint64_t place();
  // Waits until `bytes` fit and holds them, waiting at `place` (a new one
  // when none is given); a cancelled wait throws operation_aborted and
  // holds nothing.
  awaitable<Hold> take(std::size_t bytes, std::optional<std::uint64_t> place = std::nullopt);
  // Holds `bytes` when they fit now, as `take` would at once; nothing, and
  // nothing held, when they do not (for a thread that cannot wait).
  std::optional<Hold> try_take(std::size_t bytes);

  std::size_t bound() const;
  // Bytes held now, the most held at once so far, and takers waiting now.
  std::size_t held() const;
  std::size_t peak() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vq
