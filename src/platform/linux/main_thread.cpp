#include "platform/linux/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrine::linux_shell {
namespace {

std::atomic<std::thread::id> g_main_id;

// One queue drained by one idle source keeps posts in order; separate GLib
// sources of equal priority promise no order among themselves.
struct Queue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

// Runs what was queued when it started; later posts wait for the next turn so
// that a busy poster cannot starve the loop's other sources.
gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
  }
  for (auto& fn : batch) fn();
  std::lock_guard lock(q.mu);
  if (!q.items.empty()) return G_SOURCE_CONTINUE;
  q.scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void adopt_main_thread() { g_main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> fn) {
  Queue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(fn));
    schedule = !q.scheduled;
    q.scheduled = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace tavrine::linux_shell
