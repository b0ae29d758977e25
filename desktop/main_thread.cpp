/*
 * Collects closures from any thread in one locked queue and runs them in batches from a GLib idle
 * source, with at most one drain scheduled at a time.
 */
#include "desktop/main_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace vq::desktop {

namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;

gboolean drain(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(g_mutex);
    batch.swap(g_queue);
    g_scheduled = false;
  }
  // Run unlocked, since a closure may itself call post_to_main, which takes the mutex; what it
  // queues waits for the next batch.
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  std::lock_guard l(g_mutex);
  g_queue.push_back(std::move(fn));
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

}  // namespace vq::desktop
