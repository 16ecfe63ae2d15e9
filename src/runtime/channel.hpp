#pragma once
// A blocking, unbounded multi-producer single-consumer channel. It closes for the
// receiver once every sender is gone and the queue is empty, and for senders once
// the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace tavrine::rt {

inline constexpr const char* kSendClosedText = "sending on a closed channel";
inline constexpr const char* kRecvTimeoutText = "timed out waiting on channel";
inline constexpr const char* kRecvDisconnectedText = "channel is empty and sending half is closed";

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Fails only when the receiver is gone; the value is then dropped (by the
  // caller's frame, after the lock is released).
  Result<void> send(T value) const {
    if (!st_) return make_error(kSendClosedText);
    {
      std::lock_guard lock(st_->mu);
      if (!st_->receiver_alive) return make_error(kSendClosedText);
      st_->queue.push_back(std::move(value));
    }
    st_->cv.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nothing once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return pop(lock);
  }

  // The next value within `timeout`, or kRecvTimeoutText, or kRecvDisconnectedText
  // when the queue is empty and every sender is gone.
  template <class Rep, class Period>
  Result<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!st_) return make_error(kRecvDisconnectedText);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(st_->mu);
    st_->cv.wait_until(lock, deadline, [&] { return !st_->queue.empty() || st_->senders == 0; });
    if (auto v = pop(lock)) return std::move(*v);
    return make_error(st_->senders == 0 ? kRecvDisconnectedText : kRecvTimeoutText);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    std::optional<T> v;
    if (st_->queue.empty()) return v;
    v.emplace(std::move(st_->queue.front()));
    st_->queue.pop_front();
    return v;
  }

  // Queued values are dropped outside the lock: a dropped reply sender closes its
  // own channel, and that must not happen while this one is locked.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tavrine::rt
