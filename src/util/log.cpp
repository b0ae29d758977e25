/*
 * Hands each line to the installed sink or, without one, writes it to standard error. g_mutex
 * guards the sink, and Capture works by swapping in its own sink and putting the previous one back
 * when destroyed, so nested captures must end in reverse order.
 */
#include "util/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <unistd.h>

namespace vq::log {

namespace {
std::mutex g_mutex;
Sink g_sink;
}  // namespace

void line(std::string_view text) {
  std::unique_lock lock(g_mutex);
  if (g_sink) {
    // Copied and called unlocked, so a sink may itself log or call set_sink without deadlock.
    auto sink = g_sink;
    lock.unlock();
    sink(text);
    return;
  }
  std::string out(text);
  out += '\n';
  // One write per line so lines from several threads never interleave.
  ssize_t rc = ::write(2, out.data(), out.size());
  (void)rc;
}

void Throttled::line() {
  long skipped;
  {
    std::lock_guard l(m_);
    auto now = std::chrono::steady_clock::now();
    // With a one-second interval, calls at 0, 0.2, 0.5 and 1.1 s write the first and the last,
    // which reports 2 more.
    if (now < next_) {
      ++skipped_;
      return;
    }
    next_ = now + every_;
    skipped = std::exchange(skipped_, 0);
  }
  if (skipped == 0) log::line(text_);
  else log::line(fmt::format("{} ({} more not logged)", text_, skipped));
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  auto prev = std::move(g_sink);
  g_sink = std::move(sink);
  return prev;
}

struct Capture::State {
  mutable std::mutex m;
  std::vector<std::string> lines;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  auto st = state_;
  // The lambda shares ownership of the state, so a call still running in another thread stays
  // valid after the Capture is gone.
  previous_ = set_sink([st](std::string_view t) {
    std::lock_guard lock(st->m);
    st->lines.emplace_back(t);
  });
}

Capture::~Capture() { set_sink(std::move(previous_)); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->m);
  return state_->lines;
}

std::string Capture::joined() const {
  std::string out;
  for (auto& l : lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

bool Capture::contains(std::string_view needle) const { return joined().find(needle) != std::string::npos; }

}  // namespace vq::log
