#include "runtime/byte_budget.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "runtime/context_life.hpp"

namespace vq {

namespace {

using Granted = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A taker waiting; told on its own executor when its bytes are granted.
struct Waiter : std::enable_shared_from_this<Waiter> {
  Waiter(asio::any_io_executor ex, std::size_t n, std::uint64_t at)
      : bytes(n), place(at), executor(ex), granted_channel(std::make_unique<Granted>(ex, 1)), life(ContextLife::of(ex)) {}
  ~Waiter() {
    // A channel of a context that has gone is let go, never destroyed.
    std::lock_guard l(life->m);
    if (life->gone) (void)granted_channel.release();
    else granted_channel.reset();
  }
  // Posted, never run here: the one who gives bytes back may be a thread of
  // that executor, amid work of its own.
  void wake() {
    std::lock_guard l(life->m);
    if (!life->gone)
      asio::post(executor, [self = shared_from_this()] { self->granted_channel->try_send(boost::system::error_code{}); });
  }

  const std::size_t bytes;
  const std::uint64_t place;
  bool granted = false;  // under the budget's lock
  asio::any_io_executor executor;
  std::unique_ptr<Granted> granted_channel;
  std::shared_ptr<ContextLife::State> life;
};

}  // namespace

struct ByteBudget::State {
  mutable std::mutex m;
  std::size_t bound = 0;
  std::size_t held = 0;
  std::size_t peak = 0;
  std::uint64_t places = 0;
  std::vector<std::shared_ptr<Waiter>> waiting;  // by place, the latest last

  bool fits(std::size_t n) const { return held == 0 || (held <= bound && n <= bound - held); }
  void add(std::size_t n) {
    held += n;
    peak = std::max(peak, held);
  }
  // The newest waiters that fit now, granted (woken outside the lock).
  std::vector<std::shared_ptr<Waiter>> grant() {
    std::vector<std::shared_ptr<Waiter>> woken;
    while (!waiting.empty() && fits(waiting.back()->bytes)) {
      auto w = std::move(waiting.back());
      waiting.pop_back();
      add(w->bytes);
      w->granted = true;
      woken.push_back(std::move(w));
    }
    return woken;
  }
  void give_back(std::size_t n) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard l(m);
      held -= std::min(n, held);
      woken = grant();
    }
    for (auto& w : woken) w->wake();
  }
};

ByteBudget::Hold::Hold(Hold&& o) noexcept : s_(std::move(o.s_)), bytes_(std::exchange(o.bytes_, 0)) {}

ByteBudget::Hold& ByteBudget::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Hold::keep(std::size_t bytes) {
  if (!s_ || bytes >= bytes_) return;
  s_->give_back(bytes_ - bytes);
  bytes_ = bytes;
  if (bytes_ == 0) s_.reset();
}

void ByteBudget::Hold::absorb(Hold&& other) {
  if (!other.s_ || &other == this) return;
  if (!s_) s_ = other.s_;
  bytes_ += std::exchange(other.bytes_, 0);
  other.s_.reset();
}

ByteBudget::ByteBudget(std::size_t bound) : state_(std::make_shared<State>()) { state_->bound = bound; }

ByteBudget::~ByteBudget() = default;

std::uint64_t ByteBudget::place() {
  std::lock_guard l(state_->m);
  return ++state_->places;
}

awaitable<ByteBudget::Hold> ByteBudget::take(std::size_t bytes, std::optional<std::uint64_t> place) {
  if (!place) place = this->place();
  auto s = state_;
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes, *place);
  bool now = false;
  {
    std::lock_guard l(s->m);
    // The newest taker goes first: older ones waiting do not hold it back.
    if (s->fits(bytes)) {
      s->add(bytes);
      now = true;
    } else {
      auto at = std::upper_bound(s->waiting.begin(), s->waiting.end(), *place,
                                 [](std::uint64_t p, const auto& other) { return p < other->place; });
      s->waiting.insert(at, w);
    }
  }
  if (now) co_return Hold(s, bytes);
  boost::system::error_code ec;
  co_await w->granted_channel->async_receive(asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // Left while waiting: bytes granted meanwhile go back, and the place it
    // leaves may let an older taker through.
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard l(s->m);
      if (w->granted) s->held -= std::min(bytes, s->held);
      else std::erase(s->waiting, w);
      woken = s->grant();
    }
    for (auto& other : woken) other->wake();
    throw boost::system::system_error(ec);
  }
  co_return Hold(s, bytes);
}

std::optional<ByteBudget::Hold> ByteBudget::try_take(std::size_t bytes) {
  std::lock_guard l(state_->m);
  if (!state_->fits(bytes)) return std::nullopt;
  state_->add(bytes);
  return Hold(state_, bytes);
}

std::size_t ByteBudget::bound() const { return state_->bound; }

std::size_t ByteBudget::held() const {
  std::lock_guard l(state_->m);
  return state_->held;
}

std::size_t ByteBudget::peak() const {
  std::lock_guard l(state_->m);
  return state_->peak;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard l(state_->m);
  return state_->waiting.size();
}

}  // namespace vq
