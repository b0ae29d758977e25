#include "transfer/read_turns.hpp"

#include <algorithm>
#include <limits>

namespace vq::transfer {

namespace {
using PaceClock = api::RateWindow::Clock;
}  // namespace

void ReadTurns::Wakes::run() {
  for (const auto& g : gates) g->open();
  for (const auto& r : reads) r->bell.release();
}

ReadTurns::ReadTurns(asio::any_io_executor ex, TurnPace pace, std::size_t turns, std::uint64_t lane,
                     std::uint64_t share)
    : ex_(std::move(ex)), pace_(pace), lane_(lane), share_(std::min(share, lane)), free_(turns) {}

void ReadTurns::remove(std::vector<std::shared_ptr<Read>>& from, const std::shared_ptr<Read>& r) {
  from.erase(std::remove(from.begin(), from.end(), r), from.end());
}
void ReadTurns::remove(std::deque<std::shared_ptr<Read>>& from, const std::shared_ptr<Read>& r) {
  from.erase(std::remove(from.begin(), from.end(), r), from.end());
}

awaitable<ReadTurns::Turn> ReadTurns::take() {
  auto read = std::make_shared<Read>(ex_);
  {
    std::lock_guard l(m_);
    take_free_locked(*read);
    if (read->state == State::holding) holders_.push_back(read);
  }
  co_return Turn(shared_from_this(), read);
}

bool ReadTurns::take_free_locked(Read& r) {
  if (free_ == 0 || !queue_.empty()) return false;
  --free_;
  lane_used_ -= r.lane;
  r.lane = 0;
  r.state = State::holding;
  r.fresh = false;
  return true;
}

void ReadTurns::queue_locked(const std::shared_ptr<Read>& r) {
  r->state = State::waiting;
  queue_.push_back(r);
  watch_locked();
}

void ReadTurns::count_locked(Read& r, std::uint64_t bytes) {
  lane_used_ = lane_used_ - r.lane + bytes;
  r.lane = bytes;
}

bool ReadTurns::fits_lane_locked(const Read& r, std::uint64_t bytes) const {
  return bytes <= share_ && lane_used_ - r.lane + bytes <= lane_;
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
    count_locked(*r, 0);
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
      remove(holders_, h);
      ++free_;
      count_locked(*h, h->received);
      h->gate->close();
      queue_locked(h);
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

std::size_t ReadTurns::waiting() const {
  std::lock_guard l(m_);
  return queue_.size();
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
    } else if (read_->state == State::waiting) {
      remove(t.queue_, read_);
    }
    t.count_locked(*read_, 0);
    read_->state = State::gone;
    t.grant_locked(wakes);
  }
  wakes.run();
  of_.reset();
  read_.reset();
}

awaitable<void> ReadTurns::Turn::wait_turn() {
  for (;;) {
    {
      std::lock_guard l(of_->m_);
      if (read_->state == State::holding) co_return;
    }
    co_await read_->bell.acquire();
  }
}

awaitable<void> ReadTurns::Turn::hold(std::uint64_t bytes) {
  {
    auto& t = *of_;
    std::lock_guard l(t.m_);
    auto& r = *read_;
    if (r.state == State::holding) co_return;
    if (t.fits_lane_locked(r, bytes)) {
      // One that waited for a turn it no longer needs goes on in the lane.
      if (r.state == State::waiting) remove(t.queue_, read_);
      r.state = State::lane;
      t.count_locked(r, bytes);
      co_return;
    }
    if (r.state == State::lane && !t.take_free_locked(r)) t.queue_locked(read_);
    if (r.state == State::holding) {
      t.holders_.push_back(read_);
      co_return;
    }
  }
  // A wait cancelled here leaves the queue with the turn.
  co_await wait_turn();
}

awaitable<void> ReadTurns::Turn::need_turn() { co_await hold(std::numeric_limits<std::uint64_t>::max()); }

awaitable<void> ReadTurns::Turn::may_read() {
  {
    auto& t = *of_;
    std::lock_guard l(t.m_);
    auto& r = *read_;
    if (r.state == State::holding) co_return;
    if (r.state == State::lane && r.lane < t.share_ && t.lane_used_ < t.lane_) co_return;
  }
  co_await need_turn();
}

bool ReadTurns::Turn::in_turn() const {
  std::lock_guard l(of_->m_);
  return read_->state == State::holding;
}

awaitable<std::uint64_t> ReadTurns::Turn::room(std::uint64_t held, std::uint64_t bound) {
  const std::uint64_t share = of_->share_;
  // The whole share, what it holds included.
  co_await hold(held <= share ? share : std::numeric_limits<std::uint64_t>::max());
  if (in_turn()) co_return bound;
  co_return std::min(bound, share - held);
}

ReadTurns::Turn::Download ReadTurns::Turn::download() {
  auto& t = *of_;
  std::lock_guard l(t.m_);
  auto& r = *read_;
  r.downloading = true;
  r.received = 0;
  if (r.state != State::holding) t.count_locked(r, 0);
  r.pace.emplace(t.pace_.rate, 0, PaceClock::now());
  r.gate = std::make_shared<api::ReadGate>();
  r.ended = std::make_shared<CancelSignal>(t.ex_);
  r.again = std::make_shared<CancelSignal>(t.ex_);
  // One that waits for a turn reads nothing till it has one.
  if (r.state == State::waiting) r.gate->close();
  auto progress = [of = of_, read = read_](std::uint64_t received, std::optional<std::uint64_t> total) {
    auto& t = *of;
    std::lock_guard l(t.m_);
    auto& r = *read;
    // What came without a turn counts in the lane (a piece may come after
    // the gate closed).
    if (r.state != State::holding && r.state != State::gone && received > r.received)
      t.count_locked(r, r.lane + (received - r.received));
    r.received = received;
    if (r.pace) r.pace->note(received, PaceClock::now());
    // Past its share, or announced past it: a turn, else a pause till one
    // (an announced one is asked again then).
    if (r.state == State::lane && (received > t.share_ || (total && *total > t.share_) || t.lane_used_ > t.lane_)) {
      if (t.take_free_locked(r)) {
        t.holders_.push_back(read);
        return;
      }
      r.gate->close();
      if (total && *total > t.share_) r.again->cancel();
      else t.queue_locked(read);
    }
  };
  return Download{r.gate, std::move(progress), r.ended, r.again};
}

awaitable<void> ReadTurns::Turn::downloaded() {
  std::uint64_t held = 0;
  {
    std::lock_guard l(of_->m_);
    read_->downloading = false;
    read_->pace.reset();
    held = read_->received;
  }
  co_await hold(held);
}

}  // namespace vq::transfer
