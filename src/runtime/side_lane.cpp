/*
 * Runs queued jobs on detached threads, started on demand up to a limit, and takes the newest job
 * first. The queue, the counters and the stopping flag sit in one Shared block under its mutex.
 * Each thread keeps its own reference to that block, so it can outlive the lane. Jobs are run and
 * let go with the mutex free.
 */
#include "runtime/side_lane.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vq {

struct SideLane::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Job>> waiting;  // the newest last
  std::size_t threads = 1;
  std::size_t started = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  std::size_t peak = 0;
  std::uint64_t begun = 0;
  bool stopping = false;
  std::string name;
};

SideLane::SideLane(std::size_t threads, std::string name) : shared_(std::make_shared<Shared>()) {
  shared_->threads = threads == 0 ? 1 : threads;
  shared_->name = std::move(name);
  // Linux refuses a thread name of more than 15 bytes outright, so a longer one would not be set
  // at all.
  shared_->name.resize(std::min<std::size_t>(shared_->name.size(), 15));
}

SideLane::~SideLane() {
  // Declared outside the locked block, so the jobs' destructors run after the mutex is free.
  std::vector<std::shared_ptr<Job>> dropped;
  {
    std::lock_guard l(shared_->m);
    shared_->stopping = true;
    dropped.swap(shared_->waiting);
  }
  shared_->cv.notify_all();
}

void SideLane::enqueue(std::shared_ptr<Job> job) {
  bool start = false;
  {
    std::lock_guard l(shared_->m);
    shared_->waiting.push_back(std::move(job));
    // More jobs waiting than idle threads to take them (an idle thread
    // already woken still counts until it takes one): one more thread.
    if (shared_->waiting.size() > shared_->idle && shared_->started < shared_->threads) {
      ++shared_->started;
      start = true;
    }
  }
  if (start) {
    std::thread([s = shared_] {
      if (!s->name.empty()) ::pthread_setname_np(::pthread_self(), s->name.c_str());
      serve(s);
    }).detach();
  } else {
    shared_->cv.notify_one();
  }
}

void SideLane::withdraw(const std::shared_ptr<Shared>& s, const Job* job) {
  std::shared_ptr<Job> dropped;
  {
    std::lock_guard l(s->m);
    auto it = std::find_if(s->waiting.begin(), s->waiting.end(), [job](const auto& w) { return w.get() == job; });
    // A thread has taken the job already, or it was never queued; its stop flag is then all that
    // can reach it.
    if (it == s->waiting.end()) return;
    dropped = std::move(*it);
    s->waiting.erase(it);
  }
}

std::size_t SideLane::peak() const {
  std::lock_guard l(shared_->m);
  return shared_->peak;
}

std::size_t SideLane::running() const {
  std::lock_guard l(shared_->m);
  return shared_->running;
}

std::size_t SideLane::waiting() const {
  std::lock_guard l(shared_->m);
  return shared_->waiting.size();
}

std::uint64_t SideLane::begun() const {
  std::lock_guard l(shared_->m);
  return shared_->begun;
}

void SideLane::serve(const std::shared_ptr<Shared>& s) {
  std::unique_lock l(s->m);
  for (;;) {
    ++s->idle;
    s->cv.wait(l, [&] { return s->stopping || !s->waiting.empty(); });
    --s->idle;
    // Leaves with the lock held, which the count below the loop needs.
    if (s->stopping) break;
    auto job = std::move(s->waiting.back());
    s->waiting.pop_back();
    // Its waiter left before it began.
    if (job->stop) {
      l.unlock();
      job.reset();
      l.lock();
      continue;
    }
    ++s->begun;
    s->peak = std::max(s->peak, ++s->running);
    l.unlock();
    job->run();
    // This may be the last reference, so it goes before the lock is taken again.
    job.reset();
    l.lock();
    --s->running;
  }
  --s->started;
}

}  // namespace vq
