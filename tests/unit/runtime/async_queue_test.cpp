/*
 * Checks the two channels that carry values between threads and coroutines: the many-sender queue
 * and the single-use reply. The tests send from the test thread or from helper threads, and
 * receive by running a small coroutine, `drain` or `wait_reply`, to its end with block_on. What
 * they pin down is mostly lifetime: which end going away closes the channel, when a waiting
 * receiver is woken, and who still holds a value that was not received. Shared pointers' use
 * counts make that last point visible.
 */
#include "runtime/async_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/time_scale.hpp"

namespace tavrine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::scaled;

// A limit that only a wait that was not ended reaches, however slow the machine.
constexpr std::chrono::milliseconds kNever = 60s;

class AsyncQueueTest : public ::testing::Test {
 protected:
  // Each test gets its own runtime, and it outlives the channel ends, which are locals of the test
  // body.
  rt::Runtime runtime_{2, 1};
};

// Receives until the queue closes.
rt::Task<std::vector<std::string>> drain(rt::AsyncReceiver<std::string> rx) {
  // The receiver is a by-value parameter, so the coroutine owns it across each suspension.
  std::vector<std::string> got;
  for (;;) {
    auto next = rx.recv();
    std::optional<std::string> v = co_await std::move(next);
    // Emptiness of the optional means closed; an empty string would still be collected as a value.
    if (!v) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

TEST_F(AsyncQueueTest, ValuesArriveInOrderAndTheQueueClosesWithItsLastSender) {
  auto [tx, rx] = rt::make_async_queue<std::string>(runtime_.executor());
  // A copy is a sender in its own right: the queue stays open until both are gone.
  auto copy = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy.send("b"));
  // Senders on other threads while the receiver waits; "d" is sent once "c"
  // was, so that the order sent is known whatever the threads' pace.
  std::promise<void> c_sent;
  // Both senders are moved into their threads. One left behind in the test body would keep the
  // queue open and drain would never return.
  std::thread late([tx = std::move(tx), &c_sent]() mutable {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(tx.send("c"));
    // Gone before "d" is sent, so "d" also shows that the other sender alone keeps the queue open.
    tx.reset();
    c_sent.set_value();
  });
  std::thread later([copy = std::move(copy), c_sent = c_sent.get_future()]() mutable {
    c_sent.wait();
    EXPECT_TRUE(copy.send("d"));
    // the last sender goes with this thread
  });
  auto got = runtime_.block_on(drain(std::move(rx)));
  late.join();
  later.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(AsyncQueueTest, ValuesSentBeforeTheLastSenderWentAreStillDelivered) {
  auto [tx, rx] = rt::make_async_queue<std::string>(runtime_.executor());
  EXPECT_TRUE(tx.send("x"));
  // Closes the queue with "x" still in it: drain must get "x" first and the end only after it.
  tx.reset();
  EXPECT_FALSE(tx.send("after reset"));
  auto got = runtime_.block_on(drain(std::move(rx)));
  EXPECT_EQ(got, std::vector<std::string>{"x"});
}

TEST_F(AsyncQueueTest, ASendToAGoneReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = rt::make_async_queue<std::shared_ptr<int>>(runtime_.executor());
  auto value = std::make_shared<int>(7);
  EXPECT_TRUE(tx.send(value));
  // One count is the local pointer, the other the copy held in the queue.
  EXPECT_EQ(value.use_count(), 2);
  rx.reset();
  EXPECT_EQ(value.use_count(), 1);  // the queued one went with the receiver
  EXPECT_FALSE(tx.send(value));
  // A refused send must leave no copy behind.
  EXPECT_EQ(value.use_count(), 1);
}

TEST_F(AsyncQueueTest, ManyThreadsSendingLoseNothing) {
  auto [tx, rx] = rt::make_async_queue<std::string>(runtime_.executor());
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, tx]() {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(tx.send(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  // Each thread has its own copy. The original must go as well, or drain would wait forever after
  // the last thread ends.
  tx.reset();
  auto task = drain(std::move(rx));
  auto got = runtime_.block_on(std::move(task));
  for (auto& th : threads) th.join();
  // 8 threads times 500 values, 4000 in all. Together with the order check below, this rules out
  // both losses and duplicates.
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  // Each sender's values keep their order.
  std::vector<int> next(kThreads, 0);
  // next[t] is the number expected from thread t: "3:17" is right only if 17 values of thread 3
  // came before it. How the threads interleave is left open.
  for (const auto& v : got) {
    const int t = std::stoi(v.substr(0, v.find(':')));
    EXPECT_EQ(std::stoi(v.substr(v.find(':') + 1)), next[t]++);
  }
}

// Takes the receiver by reference so that a test can wait on it more than once; the caller keeps
// it alive until block_on returns. An empty result means either that the limit passed or that no
// value can come any more, so the tests tell the two apart by the time taken.
rt::Task<std::optional<std::string>> wait_reply(rt::ReplyReceiver<std::string>& rx,
                                                Clock::duration limit) {
  auto waited = rx.wait(limit);
  std::optional<std::string> v = co_await std::move(waited);
  co_return v;
}

TEST_F(AsyncQueueTest, AReplyArrivesOnceAndTheSlotIsSpent) {
  auto [tx, rx] = rt::make_single_reply<std::string>(runtime_.executor());
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(tx.send("outcome"));
    // The same sender object is refused the second time, although the receiver is still there.
    EXPECT_FALSE(tx.send("second"));
  });
  EXPECT_EQ(runtime_.block_on(wait_reply(rx, scaled(5s))), std::optional<std::string>("outcome"));
  sender.join();
  // Nothing more comes, and the spent sender answers at once, not at the limit.
  const auto before = Clock::now();
  EXPECT_EQ(runtime_.block_on(wait_reply(rx, kNever)), std::nullopt);
  EXPECT_LT(Clock::now() - before, kNever);
}

TEST_F(AsyncQueueTest, AReplyWaitEndsAtItsLimitAndALateValueStillWaits) {
  auto [tx, rx] = rt::make_single_reply<std::string>(runtime_.executor());
  const auto before = Clock::now();
  EXPECT_EQ(runtime_.block_on(wait_reply(rx, scaled(150ms))), std::nullopt);
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, scaled(150ms));
  EXPECT_LT(waited, kNever);
  // Running into the limit ends that wait only; the receiver stays usable and the sender can still
  // deliver.
  EXPECT_TRUE(tx.receiver_alive());
  EXPECT_TRUE(tx.send("late"));
  EXPECT_EQ(runtime_.block_on(wait_reply(rx, scaled(1s))), std::optional<std::string>("late"));
}

TEST_F(AsyncQueueTest, ASenderDroppedWithoutAValueEndsTheWaitAtOnce) {
  auto [tx, rx] = rt::make_single_reply<std::string>(runtime_.executor());
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.reset();
  });
  const auto before = Clock::now();
  // The empty result has to come from the reset in the other thread, as the time check below
  // confirms.
  EXPECT_EQ(runtime_.block_on(wait_reply(rx, kNever)), std::nullopt);
  EXPECT_LT(Clock::now() - before, kNever);
  dropper.join();
}

TEST_F(AsyncQueueTest, AReplyToAGoneReceiverFails) {
  auto [tx, rx] = rt::make_single_reply<std::shared_ptr<int>>(runtime_.executor());
  rx.reset();
  EXPECT_FALSE(tx.receiver_alive());
  auto value = std::make_shared<int>(1);
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);
}

TEST_F(AsyncQueueTest, AReceiverDroppedWhileAValueWaitsReleasesIt) {
  auto [tx, rx] = rt::make_single_reply<std::shared_ptr<int>>(runtime_.executor());
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  // The sender is still alive here, so it is the receiver's going that frees the undelivered
  // value.
  rx.reset();
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace tavrine
