#pragma once
// The asynchronous task runtime: an io_context served by worker threads for
// coroutines, and a separate pool for work that blocks, so a blocked task never
// starves the network.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrine::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a detached task; nothing waits for it. An escaping exception is dropped.
  void spawn(Task<void> task);

  // Runs f on the blocking pool; the awaiting task resumes on the runtime.
  // Name the task before awaiting it (auto t = rt.blocking(job); co_await std::move(t);):
  // g++ 12 destroys temporaries inside a co_await expression twice.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F f) {
    using R = std::invoke_result_t<F>;
    auto exec = blocking_.get_executor();
    // Named locals: g++ 12 destroys a temporary inside a co_await expression twice.
    if constexpr (std::is_void_v<R>) {
      auto job = [f = std::move(f)]() mutable -> Task<void> {
        f();
        co_return;
      };
      auto spawned = boost::asio::co_spawn(exec, std::move(job), boost::asio::use_awaitable);
      co_await std::move(spawned);
    } else {
      // Asio wants default-constructible results; an optional makes any type one.
      auto job = [f = std::move(f)]() mutable -> Task<std::optional<R>> {
        co_return std::optional<R>(f());
      };
      auto spawned = boost::asio::co_spawn(exec, std::move(job), boost::asio::use_awaitable);
      auto out = co_await std::move(spawned);
      co_return std::move(*out);
    }
  }

  // Waits on a plain thread for a task run on the runtime.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    } else {
      auto wrapped = [](Task<T> t) -> Task<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
      };
      return std::move(*boost::asio::co_spawn(io_, wrapped(std::move(task)),
                                              boost::asio::use_future).get());
    }
  }

  // Stops the workers and joins them; pending tasks are dropped.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Suspends the calling task for d.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tavrine::rt
