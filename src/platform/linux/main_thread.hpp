#pragma once
// Work carried to the event-loop thread. Posted work runs in the order it was
// posted, from whichever threads; a synchronous call runs at once when made on
// the event-loop thread itself, so no call can wait on its own thread.
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tavrine::linux_shell {

// Marks the calling thread as the event-loop thread; called once, before the loop runs.
void adopt_main_thread();
bool on_main_thread();

// Queues fn for the event loop and returns at once.
void post_to_main(std::function<void()> fn);

// Runs fn on the event-loop thread and gives its result.
template <class F>
std::invoke_result_t<F> run_on_main(F fn) {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace tavrine::linux_shell
