// The one-value channel: sent versus dropped unsent, a vanished receiver, a
// value that outlives its sender, and the wait limit.
#include "base/oneshot.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, TellsSentFromDroppedUnsent) {
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_FALSE(tx.send(8));  // one value only
    tx.close();                // the value stays after the sender is gone
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), unexpected(RecvError::Closed));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), unexpected(RecvError::Closed));
  }
}

TEST(OneShot, SendToAVanishedReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  rx.close();
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1);
  // A value sent but never taken dies with the receiver.
  auto [tx2, rx2] = make_oneshot<std::shared_ptr<int>>();
  EXPECT_TRUE(tx2.send(value));
  EXPECT_EQ(value.use_count(), 2);
  rx2.close();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(OneShot, WakesAWaiterFromAnotherThread) {
  auto [tx, rx] = make_oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(42); });
  EXPECT_EQ(rx.recv(), 42);
  sender.join();

  auto [tx2, rx2] = make_oneshot<int>();
  std::thread dropper([tx2 = std::move(tx2)]() mutable { tx2.close(); });
  EXPECT_EQ(rx2.recv(), unexpected(RecvError::Closed));
  dropper.join();
}

TEST(OneShot, WaitLimit) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.recv_for(10ms), unexpected(RecvError::TimedOut));
  tx.send(3);
  EXPECT_EQ(rx.recv_for(10ms), 3);
  EXPECT_EQ(rx.recv_for(10ms), unexpected(RecvError::Closed));
}

}  // namespace
}  // namespace quorl::base
