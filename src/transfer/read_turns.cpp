#include "transfer/read_turns.hpp"

#include <algorithm>

namespace vq::transfer {

namespace {
using PaceClock = api::RateWindow::Clock;
}  // namespace

void ReadTurns::Wakes::run() {
  for (const auto& g : gates) g->open();
  for (const auto& r : reads) r->bell.release();
}

ReadTurns::ReadTurns(asio::any_io_executor ex, TurnPace pace, std::size_t turns, std::uint64_t lane)
    : ex_(std::move(ex)), pace_(pace), lane_(lane), free_(turns) {}

void ReadTurns::remove(std::vector<std::shared_ptr<Read>>& from, const std::shared_ptr<Read>& r) {
  from.erase(std::remove(from.begin(), from.end(), r), from.end());
}
void ReadTurns::remove(std::deque<std::shared_ptr<Read>>& from, const std::shared_ptr<Read>& r) {
  from.erase(std::remove(from.begin(), from.end(), r), from.end());
}

awaitable<ReadTurns::Turn> ReadTurns::take() {
  auto read = std::make_shared<Read>(ex_);
  Turn turn(shared_from_this(), read);
  {
    std::lock_guard l(m_);
    if (free_ > 0 && queue_.empty()) {
      --free_;
      read->state = State::holding;
      read->fresh = false;
      holders_.push_back(read);
      co_return turn;
    }
    queue_.push_back(read);
    watch_locked();
  }
  // A wait cancelled here leaves the queue with `turn`.
  co_await turn.hold();
  co_return turn;
}

void ReadTurns::grant_locked(Wakes& wakes) {
  while (free_ > 0 && !queue_.empty()) {
    // Reads that have not had a turn first: one that gave its turn up is
    // slow, and would keep them waiting again.
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto& r) { return r->fresh; });
    if (it == queue_.end()) it = queue_.begin();
    auto r = *it;
    queue_.erase(it);
    --free_;
    lane_used_ -= r->lane;
    r->lane = 0;
    r->state = State::holding;
    r->fresh = false;
    holders_.push_back(r);
    // Its pace is judged afresh from here.
    if (r->pace) r->pace->restart(r->received, PaceClock::now());
    if (r->gate) wakes.gates.push_back(r->gate);
    wakes.reads.push_back(r);
  }
}

void ReadTurns::watch_locked() {
  if (watching_) return;
  watching_ = true;
  asio::co_spawn(ex_, [self = shared_from_this()]() -> awaitable<void> { co_await self->watch(); }, asio::detached);
}

awaitable<void> ReadTurns::watch() {
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(pace_.check);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
    Wakes wakes;
    {
      std::lock_guard l(m_);
      if (queue_.empty()) {
        watching_ = false;
        co_return;
      }
      look_locked(wakes);
    }
    wakes.run();
  }
}

// For each read waiting its first turn, one holder whose download came under
// the pace makes way: it gives its turn up when what it has fits the lane,
// else its download ends. (A read that gave its turn up waits for one to be
// let go: two slow reads never take turns from each other.)
void ReadTurns::look_locked(Wakes& wakes) {
  std::size_t wanted = 0;
  for (const auto& r : queue_) wanted += r->fresh ? 1 : 0;
  for (const auto& h : holders_) wanted -= h->ending && wanted > 0 ? 1 : 0;
  if (wanted == 0) return;
  const auto now = PaceClock::now();
  std::vector<std::shared_ptr<Read>> slow;
  for (const auto& h : holders_)
    if (h->downloading && !h->ending && h->pace && h->pace->too_slow(now)) slow.push_back(h);
  // Those that can wait without their turn first; of them, those that hold least.
  std::stable_sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a->received < b->received; });
  for (const auto& h : slow) {
    if (wanted == 0) break;
    --wanted;
    if (lane_used_ + h->received <= lane_) {
      h->state = State::gave_up;
      h->lane = h->received;
      lane_used_ += h->lane;
      remove(holders_, h);
      ++free_;
      h->gate->close();
      queue_.push_back(h);
    } else {
      h->ending = true;
      h->ended->cancel();
    }
  }
  grant_locked(wakes);
}

std::uint64_t ReadTurns::lane_bytes() const {
  std::lock_guard l(m_);
  return lane_used_;
}

std::size_t ReadTurns::holding() const {
  std::lock_guard l(m_);
  return holders_.size();
}

ReadTurns::Turn& ReadTurns::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    leave();
    of_ = std::move(o.of_);
    read_ = std::move(o.read_);
  }
  return *this;
}

ReadTurns::Turn::~Turn() { leave(); }

void ReadTurns::Turn::leave() {
  if (!of_ || !read_) return;
  auto& t = *of_;
  Wakes wakes;
  {
    std::lock_guard l(t.m_);
    if (read_->state == State::holding) {
      remove(t.holders_, read_);
      ++t.free_;
    } else if (read_->state != State::gone) {
      remove(t.queue_, read_);
    }
    t.lane_used_ -= read_->lane;
    read_->lane = 0;
    read_->state = State::gone;
    t.grant_locked(wakes);
  }
  wakes.run();
  of_.reset();
  read_.reset();
}

awaitable<void> ReadTurns::Turn::hold() {
  for (;;) {
    {
      std::lock_guard l(of_->m_);
      if (read_->state == State::holding) co_return;
    }
    co_await read_->bell.acquire();
  }
}

ReadTurns::Turn::Download ReadTurns::Turn::download() {
  auto& t = *of_;
  std::lock_guard l(t.m_);
  auto& r = *read_;
  r.downloading = true;
  r.received = 0;
  r.pace.emplace(t.pace_.rate, 0, PaceClock::now());
  r.gate = std::make_shared<api::ReadGate>();
  r.ended = std::make_shared<CancelSignal>(t.ex_);
  auto progress = [of = of_, read = read_](std::uint64_t received, std::optional<std::uint64_t>) {
    std::lock_guard l(of->m_);
    // Bytes that came after it gave its turn up count in the lane.
    if (read->state == State::gave_up && received > read->received) {
      of->lane_used_ += received - read->received;
      read->lane += received - read->received;
    }
    read->received = received;
    if (read->pace) read->pace->note(received, PaceClock::now());
  };
  return Download{r.gate, std::move(progress), r.ended};
}

awaitable<void> ReadTurns::Turn::downloaded() {
  {
    std::lock_guard l(of_->m_);
    read_->downloading = false;
    read_->pace.reset();
  }
  co_await hold();
}

}  // namespace vq::transfer
