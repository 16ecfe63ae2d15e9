/*
 * Checks how a channel closes from each end: the receiver sees the end only after the last sender
 * is gone and the queue is empty, and sending fails once the receiver is gone. An end is dropped
 * by moving it into a local of an inner block, which fixes the moment of closing. The one-hour
 * timeouts belong to waits that must end early, so a missed wake shows up as a stalled test with
 * the wrong error.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tavrine {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
  auto [tx, rx] = rt::make_channel<int>();
  constexpr int kPerSender = 1000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    // Each thread owns a copy of the sender, released when the thread finishes.
    senders.emplace_back([tx = tx, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i).ok());
    });
  }
  { auto drop = std::move(tx); }
  // Starting at -1 lets sender 0's first value, 0, pass the strict comparison below.
  std::vector<int> last(4, -1);
  int count = 0;
  // This ends only when the thread copies and the original sender are all gone; had the original
  // stayed alive above, the loop would block for ever.
  while (auto v = rx.recv()) {
    // Value 2005 comes from sender 2, as its item number 5.
    const int s = *v / kPerSender;
    EXPECT_GT(*v, last[s]);  // each sender's values keep their order
    last[s] = *v;
    ++count;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(count, 4 * kPerSender);
}

TEST(Channel, ClosesForTheReceiverOnlyWhenTheLastSenderGoesAndTheQueueIsEmpty) {
  auto [tx, rx] = rt::make_channel<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(7).ok());
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(0ms).value(), 7);
  EXPECT_EQ(rx.recv_timeout(0ms).error(), "timed out waiting on channel");  // tx2 lives
  ASSERT_TRUE(tx2.send(8).ok());
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rx.recv().value(), 8);  // queued values outlive their senders
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_EQ(rx.recv_timeout(1h).error(), "channel is empty and sending half is closed");
}

TEST(Channel, ABlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = rt::make_channel<int>();
  // Whether the drop comes before or during the wait below, the expected error is the same.
  std::thread t([tx = std::move(tx)]() mutable { auto drop = std::move(tx); });
  EXPECT_EQ(rx.recv_timeout(1h).error(), "channel is empty and sending half is closed");
  t.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
  auto [tx, rx] = rt::make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(value).ok());
  { auto drop = std::move(rx); }
  EXPECT_EQ(value.use_count(), 1);  // the queue let go of its copy
  auto r = tx.send(value);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sending on a closed channel");
  EXPECT_EQ(value.use_count(), 1);
  // A default-made sender, tied to no channel, reports the same error.
  EXPECT_EQ(rt::Sender<int>().send(1).error(), "sending on a closed channel");
}

// A reply channel queued inside a dropped request closes, so its requester wakes.
TEST(Channel, DroppingAQueuedReplySenderWakesItsRequester) {
  auto [tx, rx] = rt::make_channel<rt::Sender<int>>();
  auto [reply_tx, reply_rx] = rt::make_channel<int>();
  // The queued value is now the only sender of the reply channel, so destroying the queue closes
  // that channel.
  ASSERT_TRUE(tx.send(std::move(reply_tx)).ok());
  { auto drop = std::move(rx); }
  EXPECT_EQ(reply_rx.recv_timeout(1h).error(), "channel is empty and sending half is closed");
}

}  // namespace
}  // namespace tavrine
