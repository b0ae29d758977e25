#pragma once
// The turns of the large reads of one app. At most kLargeReadsAtOnce reads
// hold a turn, and so an artifact's bytes (each up to the bundle bound).
//
// A read without a turn is not idle: it reads in a lane of bounded size
// (kSlowLaneBytes for all such reads together), each up to its share of it
// (kLaneShareBytes). A small read is done there whoever holds the turns,
// however fast they read; one that outgrows its share (or announces that it
// will) pauses where it is, what it has so far kept in the lane, and waits
// for a turn, first come, first served.
//
// A turn is for a read that moves. While a read waits for its first turn, a
// holder whose download came under the turn's pace gives its turn up: its
// download pauses where it is and it waits for a turn again, behind every
// read that has not had one, what it has so far counted in the lane; it
// reads on once it has a turn again. One that has more than the lane has
// room for ends instead, its bytes dropped. So what the reads hold together
// stays within the turns and the lane.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "api/http.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace vq::transfer {

// How many artifact reads hold an artifact's bytes at once (each up to the
// bundle bound); the others read in the lane.
inline constexpr std::size_t kLargeReadsAtOnce = 2;

// What a holder's download must move to keep its turn while a read waits,
// and how often that is looked at.
struct TurnPace {
  api::ReadRate rate;
  std::chrono::milliseconds check;
};
inline constexpr TurnPace kTurnPace{{std::uint64_t{1} << 20, std::chrono::seconds(3)}, std::chrono::milliseconds(250)};
// What the reads without a turn may hold together, and each of them.
inline constexpr std::uint64_t kSlowLaneBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kLaneShareBytes = kSlowLaneBytes / 8;

// What a download that ended for want of pace answers after its family's
// stream failure text.
inline constexpr const char* kTooSlowForATurn = "too slow to keep its turn while another read waits";

class ReadTurns : public std::enable_shared_from_this<ReadTurns> {
  struct Read;

 public:
  ReadTurns(asio::any_io_executor ex, TurnPace pace = kTurnPace, std::size_t turns = kLargeReadsAtOnce,
            std::uint64_t lane = kSlowLaneBytes, std::uint64_t share = kLaneShareBytes);

  // One read's place: a turn, or room in the lane. Given back when it goes.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn();

    // The read is to hold `bytes` in all from here: at once while it holds
    // a turn or they fit its share of the lane, else once it has a turn (a
    // free one is taken at once). What it held so far stays counted while
    // it waits.
    awaitable<void> hold(std::uint64_t bytes);
    // Waits for a turn (at once while it holds one).
    awaitable<void> need_turn();
    // Waits until it may begin to read: at once in a turn, or while its
    // share and the lane have room; otherwise for a turn.
    awaitable<void> may_read();
    // Room to make more beside the `held` bytes it has: the rest of its
    // share, held from now, while it reads in the lane (a turn when the lane
    // has no room for that), `bound` once it holds a turn. It holds what it
    // made with hold() after.
    awaitable<std::uint64_t> room(std::uint64_t held, std::uint64_t bound);
    // Holds a turn now.
    bool in_turn() const;

    // The read's download: its body comes through `gate`, `progress` tells
    // what has come so far (from the transfer thread), `ended` fires when
    // the download must end for want of pace, and `again` when it must end
    // to be asked again in a turn (an answer announced past the lane share:
    // its request is not held open while it waits, with its time-out
    // running). What the read held before is let go.
    struct Download {
      std::shared_ptr<api::ReadGate> gate;
      std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
      std::shared_ptr<CancelSignal> ended;
      std::shared_ptr<CancelSignal> again;
    };
    Download download();
    // The download is over: waits until the read may hold what came (in a
    // turn, or within its share of the lane).
    awaitable<void> downloaded();

   private:
    friend class ReadTurns;
    Turn(std::shared_ptr<ReadTurns> of, std::shared_ptr<Read> read) : of_(std::move(of)), read_(std::move(read)) {}
    void leave();
    awaitable<void> wait_turn();

    std::shared_ptr<ReadTurns> of_;
    std::shared_ptr<Read> read_;
  };

  // A place at once: a free turn when nobody waits for one, else the lane.
  awaitable<Turn> take();

  // What the reads without a turn hold now; how many hold one; how many
  // wait for one.
  std::uint64_t lane_bytes() const;
  std::size_t holding() const;
  std::size_t waiting() const;

 private:
  enum class State { lane, waiting, holding, gone };
  struct Read {
    explicit Read(asio::any_io_executor ex) : bell(ex, 1) { bell.try_acquire(); }
    State state = State::lane;
    bool fresh = true;  // has not held a turn yet
    Semaphore bell;     // rung (released) when it may look again
    // While it downloads.
    bool downloading = false;
    bool ending = false;
    std::uint64_t received = 0;
    std::uint64_t lane = 0;  // counted in the lane
    std::optional<api::RateWindow> pace;
    std::shared_ptr<api::ReadGate> gate;
    std::shared_ptr<CancelSignal> ended;
    std::shared_ptr<CancelSignal> again;
  };

  // The reads given a turn, told (their gates opened, their bells rung) once
  // the lock is let go.
  struct Wakes {
    std::vector<std::shared_ptr<api::ReadGate>> gates;
    std::vector<std::shared_ptr<Read>> reads;
    void run();
  };
  // A turn for `r` now, when one is free and nobody waits for one.
  bool take_free_locked(Read& r);
  // `r` waits for a turn, what it holds kept in the lane.
  void queue_locked(const std::shared_ptr<Read>& r);
  // Counts what `r` holds in the lane as `bytes`.
  void count_locked(Read& r, std::uint64_t bytes);
  bool fits_lane_locked(const Read& r, std::uint64_t bytes) const;
  // Hands free turns to the front of the queue.
  void grant_locked(Wakes& wakes);
  void watch_locked();
  awaitable<void> watch();
  void look_locked(Wakes& wakes);
  static void remove(std::vector<std::shared_ptr<Read>>& from, const std::shared_ptr<Read>& r);
  static void remove(std::deque<std::shared_ptr<Read>>& from, const std::shared_ptr<Read>& r);

  asio::any_io_executor ex_;
  const TurnPace pace_;
  const std::uint64_t lane_;
  const std::uint64_t share_;
  mutable std::mutex m_;
  std::size_t free_;
  std::uint64_t lane_used_ = 0;
  std::deque<std::shared_ptr<Read>> queue_;
  std::vector<std::shared_ptr<Read>> holders_;
  bool watching_ = false;
};

}  // namespace vq::transfer
