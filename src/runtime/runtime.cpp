/*
 * Starts the workers that serve one io_context, keeps track of the threads in own_ and takes
 * everything down again. The work guard keeps io_.run() from returning while no task is queued, so
 * idle workers wait instead of ending. The list own_ and its done flags change only under own_mu_.
 */
#include "runtime/runtime.hpp"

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

void Runtime::shutdown() {
  // Without the guard run() could still go on until its work ran out; stop() makes it return once
  // the handlers now running have ended.
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
  // No worker is left to start another one.
  stop_.request_stop();
  // Joined from a local list with own_mu_ free, because an ending thread takes that mutex to set
  // done. A list swap moves no nodes, so the iterator each thread holds stays valid.
  std::list<OwnThread> own;
  {
    std::lock_guard lock(own_mu_);
    own.swap(own_);
  }
  for (auto& t : own) {
    if (t.thread.joinable()) t.thread.join();
  }
}

size_t Runtime::own_threads() const {
  std::lock_guard lock(own_mu_);
  size_t n = 0;
  // Ended threads stay in the list until reap_locked() or shutdown() removes them, so they are
  // skipped here.
  for (const auto& t : own_) n += t.done ? 0 : 1;
  return n;
}

std::string Runtime::failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void Runtime::reap_locked() {
  for (auto it = own_.begin(); it != own_.end();) {
    if (it->done) {
      // It has set the flag as its very last act: the join is immediate.
      it->thread.join();
      it = own_.erase(it);
    } else {
      ++it;
    }
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavrine::rt
