/*
 * Checks delivery, loss, lag and closing by sending synchronously and then blocking on each
 * receive. Every outcome is settled before its receive starts, so none has to wait for a later
 * send.
 */
#include "reriziduv/channel.h"

#include <gtest/gtest.h>

#include "runtime/test_util.h"

namespace zelto::reriziduv {
namespace {

using runtime::testing::make_runtime;

template <class T>
std::optional<T> next(runtime::Runtime& rt, Receiver<T>& rx) {
  return rt.block_on(rx.recv());
}

TEST(Reriziduv, FirstReceiverSeesEverythingResubscribedOnlyLaterMessages) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(4);
  EXPECT_EQ(tx.send(1).value(), 1u);
  // Holds the slot that the second send fills, so 1 never reaches it.
  auto late = rx.resubscribe();
  EXPECT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(next(rt, rx), 1);
  EXPECT_EQ(next(rt, rx), 2);
  EXPECT_EQ(next(rt, late), 2);
}

TEST(Reriziduv, SendWithoutReceiverReturnsTheMessage) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<std::string>(2);
  { auto gone = std::move(rx); }
  auto r = tx.send("lost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lost");
  // The failed send still moved the latest slot on, so this subscriber starts past "lost".
  auto sub = tx.subscribe();
  ASSERT_TRUE(tx.send("seen"));
  EXPECT_EQ(next(rt, sub), "seen");
}

TEST(Reriziduv, LaggingReceiverGetsFirstMissedThenNewMessages) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(2);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.send(i));
  // The ring holds 2 handles: the receiver has lagged. It reports the first message it missed
  // (0) and then only what is sent after it noticed.
  EXPECT_EQ(next(rt, rx), 0);
  // The lagged receive resubscribed rx at the slot this send fills, which skips 1 to 5.
  ASSERT_TRUE(tx.send(6));
  EXPECT_EQ(next(rt, rx), 6);
}

TEST(Reriziduv, CapacityRules) {
  EXPECT_EQ(checked_capacity(1), 1u);
  EXPECT_EQ(checked_capacity(3), 4u);
  EXPECT_EQ(checked_capacity(64), 64u);
  EXPECT_EQ(checked_capacity(std::size_t{1} << 63), std::size_t{1} << 63);
  EXPECT_DEATH(checked_capacity(0), "cannot be zero");
  // The caret is escaped because the expected message is matched as a regular expression.
  EXPECT_DEATH(checked_capacity((std::size_t{1} << 63) + 1), "2\\^63");
}

TEST(Reriziduv, ClosedChannelDrainsThenEnds) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(next(rt, rx), 1);
  EXPECT_EQ(next(rt, rx), 2);
  // The held slot is now the one after 2, which no send filled, so there is nothing left to
  // deliver.
  EXPECT_EQ(next(rt, rx), std::nullopt);
  EXPECT_EQ(next(rt, rx), std::nullopt);
  auto orphan = rx.resubscribe();
  EXPECT_EQ(next(rt, orphan), std::nullopt);
}

}  // namespace
}  // namespace zelto::reriziduv
