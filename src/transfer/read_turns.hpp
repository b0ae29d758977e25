#pragma once
// The turns of the large reads of one app. At most kLargeReadsAtOnce reads
// hold a turn, and so an artifact's bytes (each up to the bundle bound); the
// others wait theirs, first come, first served.
//
// A turn is for a read that moves. While a read that has not had one waits,
// a holder whose download came under the turn's pace gives its turn up: its
// download pauses where it is and it waits for a turn again, behind every
// read that has not had one, what it has so far counted in a lane of bounded
// size (kSlowLaneBytes for all such reads together); it reads on once it has
// a turn again. One that has more than the lane has room for ends instead,
// its bytes dropped. So a read that only trickles keeps a waiting one
// waiting about one pace window, and what the reads hold together stays
// within the turns and the lane.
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
// bundle bound); the others wait their turn.
inline constexpr std::size_t kLargeReadsAtOnce = 2;

// What a holder's download must move to keep its turn while a read waits,
// and how often that is looked at.
struct TurnPace {
  api::ReadRate rate;
  std::chrono::milliseconds check;
};
inline constexpr TurnPace kTurnPace{{std::uint64_t{1} << 20, std::chrono::seconds(3)}, std::chrono::milliseconds(250)};
// What the reads that gave up their turn may hold together.
inline constexpr std::uint64_t kSlowLaneBytes = std::uint64_t{64} << 20;

// What a download that ended for want of pace answers after its family's
// stream failure text.
inline constexpr const char* kTooSlowForATurn = "too slow to keep its turn while another read waits";

class ReadTurns : public std::enable_shared_from_this<ReadTurns> {
  struct Read;

 public:
  ReadTurns(asio::any_io_executor ex, TurnPace pace = kTurnPace, std::size_t turns = kLargeReadsAtOnce,
            std::uint64_t lane = kSlowLaneBytes);

  // One read's turn, given back when it goes (or its place in the queue).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn();

    // The read's download: its body comes through `gate`, `progress` tells
    // what has come so far (from the transfer thread), and `ended` fires
    // when the download must end for want of pace.
    struct Download {
      std::shared_ptr<api::ReadGate> gate;
      std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
      std::shared_ptr<CancelSignal> ended;
    };
    Download download();
    // The download is over: waits until the read holds a turn again (it may
    // have given it up while its last bytes came).
    awaitable<void> downloaded();

   private:
    friend class ReadTurns;
    Turn(std::shared_ptr<ReadTurns> of, std::shared_ptr<Read> read) : of_(std::move(of)), read_(std::move(read)) {}
    void leave();
    awaitable<void> hold();

    std::shared_ptr<ReadTurns> of_;
    std::shared_ptr<Read> read_;
  };

  awaitable<Turn> take();

  // What the reads without a turn hold now; how many hold one.
  std::uint64_t lane_bytes() const;
  std::size_t holding() const;

 private:
  enum class State { waiting, holding, gave_up, gone };
  struct Read {
    explicit Read(asio::any_io_executor ex) : bell(ex, 1) { bell.try_acquire(); }
    State state = State::waiting;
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
  };

  // The reads given a turn, told (their gates opened, their bells rung) once
  // the lock is let go.
  struct Wakes {
    std::vector<std::shared_ptr<api::ReadGate>> gates;
    std::vector<std::shared_ptr<Read>> reads;
    void run();
  };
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
  mutable std::mutex m_;
  std::size_t free_;
  std::uint64_t lane_used_ = 0;
  std::deque<std::shared_ptr<Read>> queue_;
  std::vector<std::shared_ptr<Read>> holders_;
  bool watching_ = false;
};

}  // namespace vq::transfer
