#pragma once
// Queues between tasks on the runtime: an unbounded multi-sender queue that
// closes once every sender is gone, and a one-value reply slot. A receiver
// suspends its task instead of blocking a worker.
//
// The values live in a mutex-guarded state; a capacity-one channel of nothing
// is only a doorbell, so a ring lost to a time-out never loses a value.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace tavrine::rt {

namespace detail {
using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct QueueState {
  explicit QueueState(const boost::asio::any_io_executor& exec) : bell(exec, 1) {}
  std::mutex mu;
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
  Bell bell;
  void ring() { bell.try_send(boost::system::error_code{}); }
};

template <class T>
struct ReplyState {
  explicit ReplyState(const boost::asio::any_io_executor& exec) : bell(exec, 1) {}
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Bell bell;
  void ring() { bell.try_send(boost::system::error_code{}); }
};

// Waits for a ring, at most `limit` when given; true when rung.
inline Task<bool> wait_bell(Bell& bell, std::optional<std::chrono::steady_clock::duration> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
  if (!limit) {
    auto rung = bell.async_receive(tok);
    co_await std::move(rung);
    co_return true;
  }
  boost::asio::steady_timer timer(bell.get_executor(), *limit);
  auto rung = bell.async_receive(tok);
  auto expired = timer.async_wait(tok);
  auto which = co_await (std::move(rung) || std::move(expired));
  co_return which.index() == 0;
}
}  // namespace detail

template <class T>
class AsyncReceiver;

template <class T>
class AsyncSender {
 public:
  AsyncSender() = default;
  AsyncSender(const AsyncSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  AsyncSender(AsyncSender&& o) noexcept : st_(std::move(o.st_)) {}
  AsyncSender& operator=(AsyncSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~AsyncSender() { reset(); }

  // Never waits; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!st_) return false;
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->items.push_back(std::move(value));
    }
    st_->ring();
    return true;
  }

  // Drops this end now; the queue closes once no sender is left.
  void reset() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      --st_->senders;
    }
    st_->ring();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_queue(
      const boost::asio::any_io_executor&);
  explicit AsyncSender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& o) noexcept {
    reset();
    st_ = std::move(o.st_);
    return *this;
  }
  ~AsyncReceiver() { reset(); }

  // The next value, or nothing once the queue is empty and every sender gone.
  // One receive at a time.
  Task<std::optional<T>> recv() {
    if (!st_) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (!st_->items.empty()) {
          std::optional<T> v(std::move(st_->items.front()));
          st_->items.pop_front();
          co_return v;
        }
        if (st_->senders == 0) co_return std::nullopt;
      }
      auto rung = detail::wait_bell(st_->bell, std::nullopt);
      co_await std::move(rung);
    }
  }

  void reset() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      st_->items.clear();
    }
    // Outside the lock: with every sender gone this frees the state, mutex and all.
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_queue(
      const boost::asio::any_io_executor&);
  explicit AsyncReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_queue(
    const boost::asio::any_io_executor& exec) {
  auto st = std::make_shared<detail::QueueState<T>>(exec);
  return {AsyncSender<T>(st), AsyncReceiver<T>(st)};
}

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    reset();
    st_ = std::move(o.st_);
    return *this;
  }
  ~ReplySender() { reset(); }

  // Delivers the one value; false when the receiver is gone or a value was
  // already sent. The slot's sending end is spent either way.
  bool send(T value) {
    if (!st_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receiver_alive && !st_->value) {
        st_->value.emplace(std::move(value));
        delivered = true;
      }
    }
    reset();
    return delivered;
  }

  // Whether anyone still waits for the value.
  bool receiver_alive() const {
    if (!st_) return false;
    std::lock_guard lock(st_->mu);
    return st_->receiver_alive;
  }

  void reset() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->sender_alive = false;
    }
    st_->ring();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_single_reply(
      const boost::asio::any_io_executor&);
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ReplyState<T>> st_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
    reset();
    st_ = std::move(o.st_);
    return *this;
  }
  ~ReplyReceiver() { reset(); }

  // The value, or nothing when `limit` passes first or the sender went away
  // without one. One wait at a time.
  Task<std::optional<T>> wait(std::chrono::steady_clock::duration limit) {
    if (!st_) co_return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(st_->mu);
        if (st_->value) {
          std::optional<T> v(std::move(*st_->value));
          st_->value.reset();
          co_return v;
        }
        if (!st_->sender_alive) co_return std::nullopt;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
      auto rung = detail::wait_bell(st_->bell, left);
      co_await std::move(rung);
    }
  }

  void reset() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      st_->value.reset();
    }
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_single_reply(
      const boost::asio::any_io_executor&);
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ReplyState<T>> st_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_single_reply(
    const boost::asio::any_io_executor& exec) {
  auto st = std::make_shared<detail::ReplyState<T>>(exec);
  return {ReplySender<T>(st), ReplyReceiver<T>(st)};
}

}  // namespace tavrine::rt
