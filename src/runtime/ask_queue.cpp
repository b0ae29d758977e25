#include "runtime/ask_queue.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace vq {

namespace {
std::atomic<std::uint64_t> stamps{0};
}  // namespace

std::uint64_t fresh_stamp() { return ++stamps; }

std::optional<std::uint64_t> stamp_of(const asio::any_io_executor& ex) {
  if (auto* ask = ex.target<AskQueue::Executor>()) return ask->stamp();
  return std::nullopt;
}

struct AskQueue::State {
  explicit State(asio::any_io_executor ex) : under(std::move(ex)) {}
  asio::any_io_executor under;
  mutable std::mutex m;
  // By ask, then by the order the ask's steps came.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<Step>> ready;
  std::uint64_t queued = 0;
  unsigned turn = 0;
  bool running = false;  // a runner is posted or running

  // Runs one step, then posts itself again while steps are ready: other
  // work on the runtime comes between two steps, as it would on a strand.
  struct Runner {
    std::shared_ptr<State> s;
    explicit Runner(std::shared_ptr<State> s) : s(std::move(s)) {}
    Runner(Runner&&) noexcept = default;
    Runner& operator=(Runner&&) noexcept = default;
    // One destroyed before it ran: its context is going, and the steps go
    // with it (what they hold may hold the queue).
    ~Runner() {
      if (s) s->drop();
    }
    void operator()() {
      auto self = std::move(s);
      self->run_one(self);
    }
  };

  void run_one(const std::shared_ptr<State>& self) {
    std::unique_ptr<Step> step;
    {
      std::lock_guard l(m);
      if (ready.empty()) {
        running = false;
        return;
      }
      auto it = ready.begin();
      if (++turn % kOldestTurn != 0) {
        // The newest ask's first step still waiting.
        it = ready.lower_bound({std::prev(ready.end())->first.first, 0});
      }
      step = std::move(it->second);
      ready.erase(it);
    }
    struct Next {
      State& s;
      const std::shared_ptr<State>& self;
      ~Next() {
        std::lock_guard l(s.m);
        if (s.ready.empty()) s.running = false;
        else asio::post(s.under, Runner(self));
      }
    } next{*this, self};
    step->run();
  }

  void drop() {
    decltype(ready) gone;
    std::lock_guard l(m);
    gone.swap(ready);
    running = false;
  }
};

void AskQueue::Executor::push(std::unique_ptr<Step> step) const {
  bool post = false;
  {
    std::lock_guard l(s_->m);
    s_->ready.emplace(std::make_pair(stamp_, ++s_->queued), std::move(step));
    post = !std::exchange(s_->running, true);
  }
  if (post) asio::post(s_->under, State::Runner(s_));
}

asio::execution_context& AskQueue::Executor::query(asio::execution::context_t) const noexcept {
  return asio::query(s_->under, asio::execution::context);
}

AskQueue::AskQueue(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

AskQueue::Executor AskQueue::next() const { return Executor(s_, fresh_stamp()); }

std::size_t AskQueue::waiting() const {
  std::lock_guard l(s_->m);
  return s_->ready.size();
}

}  // namespace vq
