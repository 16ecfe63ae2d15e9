/*
 * Runs coroutines on worker threads that share one io_context, kept alive by a work guard until
 * shutdown.
 */
#include "platform/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tavrine::rt {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads) {
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

// Must not run on a worker, which would join itself. Stopping the context makes run() return with
// tasks still pending; a second call, as from the destructor, finds no workers left to join.
void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavrine::rt
