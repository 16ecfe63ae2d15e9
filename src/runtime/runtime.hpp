#pragma once
// The asynchronous task runtime: an io_context served by worker threads for
// coroutines, a separate pool for short work that blocks, so a blocked task
// never starves the network, and a thread of its own for every wait on a peer,
// so a peer that never answers holds up nobody else.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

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

  // Runs f(stop) on a thread of its own; the awaiting task resumes on the
  // runtime with its result (or its exception). For waits on a peer (an HTTP
  // exchange): however long one takes, it holds neither a worker nor the
  // blocking pool. `stop` is requested by shutdown(), which then joins the
  // thread, so f must give up soon once it is (an HTTP request's stop token).
  // When the system starts no more threads (a task limit, memory), f does not
  // run: a job that gives a Result<T> gives the error "cannot start a thread
  // for the request: ...", any other job's awaiting task gets the failure as an
  // exception; the runtime goes on either way.
  // Name the task before awaiting it, as with blocking().
  template <class F>
  Task<std::invoke_result_t<F, std::stop_token>> on_own_thread(F f) {
    using R = std::invoke_result_t<F, std::stop_token>;
    // Asio wants default-constructible results; an optional makes any type one.
    using Out = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
    auto initiate = [this](auto handler, F job) {
      auto exec = boost::asio::get_associated_executor(handler, io_.get_executor());
      // Shared, so that it is still here to answer when no thread starts.
      auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
      std::exception_ptr refused =
          launch([slot, job = std::move(job), exec, stop = stop_.get_token()]() mutable {
            Out out;
            std::exception_ptr failure;
            try {
              if constexpr (std::is_void_v<R>) {
                job(stop);
                out.emplace(true);
              } else {
                out.emplace(job(stop));
              }
            } catch (...) {
              failure = std::current_exception();
            }
            // The task goes on on its own executor, never on this thread.
            boost::asio::post(
                exec, [handler = std::move(**slot), failure, out = std::move(out)]() mutable {
                  std::move(handler)(failure, std::move(out));
                });
          });
      if (!refused) return;
      Out out;
      if constexpr (IsTextResult<R>::value) {
        out.emplace(make_error("cannot start a thread for the request: " + failure_text(refused)));
        refused = nullptr;
      }
      // Never from inside the initiation: the awaiting task resumes as after a thread.
      boost::asio::post(exec,
                        [handler = std::move(**slot), refused, out = std::move(out)]() mutable {
                          std::move(handler)(refused, std::move(out));
                        });
    };
    auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Out)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
    Out out = co_await std::move(op);
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*out);
    }
  }

  // Threads started by on_own_thread() that have not ended yet.
  size_t own_threads() const;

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

  // Stops the workers and joins them, then every thread of on_own_thread()
  // after asking it to stop; pending tasks are dropped.
  void shutdown();

 private:
  struct OwnThread {
    std::thread thread;
    bool done = false;
  };
  template <class T>
  struct IsTextResult : std::false_type {};
  template <class T>
  struct IsTextResult<Result<T, Error>> : std::true_type {};
  static std::string failure_text(std::exception_ptr failure);

  // Runs body on a new thread, kept until it has ended and been joined; gives
  // the failure when the thread cannot be started (body is then dropped unrun).
  template <class Body>
  std::exception_ptr launch(Body body) {
    std::lock_guard lock(own_mu_);
    reap_locked();
    try {
      auto owned = std::make_unique<Body>(std::move(body));
      Body* raw = owned.get();
      auto it = own_.emplace(own_.end());
      try {
        it->thread = std::thread([this, it, raw] {
          {
            // What the body holds goes with it, before the thread counts as done.
            std::unique_ptr<Body> run(raw);
            (*run)();
          }
          std::lock_guard done_lock(own_mu_);
          it->done = true;
        });
      } catch (...) {
        own_.erase(it);
        throw;
      }
      (void)owned.release();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // Joins the threads that have ended; own_mu_ held.
  void reap_locked();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::stop_source stop_;
  mutable std::mutex own_mu_;
  std::list<OwnThread> own_;
};

// Suspends the calling task for d.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tavrine::rt
