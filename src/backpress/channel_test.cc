#include "backpress/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/test_util.h"

namespace zelto::backpress {
namespace {

using runtime::testing::make_runtime;

TEST(Backpress, CapacityIsRaisedToAPowerOfTwo) {
  for (auto [asked, permits] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {3, 4}, {5, 8}, {64, 64}}) {
    auto [tx, rx] = channel<int>(asked);
    EXPECT_EQ(tx.available_permits(), permits) << asked;
  }
}

TEST(BackpressDeathTest, RefusedCapacities) {
  EXPECT_DEATH(channel<int>(0), "backpress channel capacity cannot be zero");
  EXPECT_DEATH(channel<int>(9223372036854775807ull), "backpress channel capacity cannot exceed MAX / 2");
}

TEST(Backpress, FullUntilTheReceiverTakesOne) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.try_send(i).value(), 1u);
  auto full = tx.try_send(4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 4);
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_TRUE(tx.try_send(4).has_value());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(rx.try_recv(), i);
}

TEST(Backpress, APermitIsFreedOnlyWhenEveryReceiverTookTheMessage) {
  auto [tx, first] = channel<int>(1);
  auto second = tx.subscribe();
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(first.try_recv(), 1);
  EXPECT_EQ(tx.try_send(2).error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(second.try_recv(), 1);
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(first.try_recv(), 2);
  // Dropping the slower receiver frees what it had not taken.
  { auto gone = std::move(second); }
  EXPECT_TRUE(tx.try_send(3));
}

TEST(Backpress, LateSubscriberNeverSeesEarlierMessages) {
  auto [tx, first] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(late.try_recv(), 2);
  EXPECT_EQ(late.try_recv(), std::nullopt);
  // The first message's permit is freed once the older receiver took it.
  EXPECT_EQ(tx.available_permits(), 0u);
  EXPECT_EQ(first.try_recv(), 1);
  EXPECT_EQ(tx.available_permits(), 1u);
}

TEST(Backpress, NoReceiverHandsTheMessageBackAndKeepsNoPermit) {
  auto [tx, rx] = channel<int>(2);
  { auto gone = std::move(rx); }
  auto r = tx.try_send(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError<int>::Kind::Closed);
  EXPECT_EQ(tx.available_permits(), 2u);
  auto later = tx.subscribe();
  EXPECT_TRUE(tx.try_send(8));
  EXPECT_EQ(later.try_recv(), 8);
}

TEST(Backpress, SendWaitsForRoomAndReceiversDrainAfterClose) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(2);
  auto sender = std::make_shared<Sender<int>>(std::move(tx));
  auto producer = rt.handle().spawn("producer", [](std::shared_ptr<Sender<int>> s) -> runtime::Task<int> {
    int sent = 0;
    for (int i = 0; i < 10; ++i) {
      auto r = co_await s->send(i);
      if (r) ++sent;
    }
    co_return sent;
  }(sender));
  sender.reset();
  std::vector<int> got = rt.block_on([](Receiver<int>& rx) -> runtime::Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(rx));
  EXPECT_EQ(producer.blocking_join().value(), 10);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}


TEST(Backpress, DroppingLaggingReceiversFreesTheChannelAndTellsThem) {
  auto rt = make_runtime(1);
  auto [tx, stuck] = channel<int>(2);
  auto prompt = tx.subscribe();
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(prompt.try_recv(), 1);
  EXPECT_EQ(late.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3).error().kind, SendError<int>::Kind::Full);

  // Only the receiver that has not taken the oldest message goes; its hold on both is released.
  EXPECT_EQ(tx.drop_lagging(), 1u);
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.available_permits(), 1u);  // 2 is still wanted by the others
  EXPECT_TRUE(stuck.lagged());
  EXPECT_TRUE(stuck.is_closed());
  EXPECT_EQ(stuck.try_recv(), std::nullopt);
  EXPECT_EQ(rt.block_on(stuck.recv()).error(), error::RecvError{error::RecvError::Kind::Lagged});

  // The others go on unharmed; the lagged one can come back for what is sent later.
  ASSERT_TRUE(tx.try_send(3));
  auto back = stuck.resubscribe();
  EXPECT_EQ(prompt.try_recv(), 2);
  EXPECT_EQ(prompt.try_recv(), 3);
  EXPECT_EQ(late.try_recv(), 2);
  EXPECT_FALSE(late.lagged());
  EXPECT_EQ(tx.try_send(4).value(), 3u);
  // Whoever holds the oldest message now is the one dropped next: the late receiver, not the
  // prompt one nor the one that came back.
  EXPECT_EQ(tx.drop_lagging(), 1u);
  EXPECT_TRUE(late.lagged());
  EXPECT_FALSE(prompt.lagged());
  EXPECT_EQ(prompt.try_recv(), 4);
  // Nothing held back: nothing to drop.
  EXPECT_EQ(rt.block_on(back.recv()).value(), 4);
  EXPECT_EQ(tx.drop_lagging(), 0u);
  { auto gone = std::move(stuck); }  // dropping a lagged receiver releases nothing twice
  { auto gone = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.available_permits(), 2u);
}

// Several senders through a small ring to several receivers on worker threads: every receiver
// takes every message, all of them in one and the same order, each sender's messages in the order
// it sent them; the values are long strings, so a receiver that took a value still wanted by
// another would show as an emptied message.
TEST(Backpress, ConcurrentSendersAndReceiversLoseNothingAndAgreeOnTheOrder) {
  constexpr int kSenders = 3;
  constexpr int kReceivers = 3;
  constexpr int kEach = 300;
  constexpr std::size_t kTotal = std::size_t{kSenders} * kEach;
  auto rt = make_runtime(4);
  auto [tx, first] = channel<std::string>(4);
  std::vector<Receiver<std::string>> receivers;
  receivers.push_back(std::move(first));
  for (int r = 1; r < kReceivers; ++r) receivers.push_back(tx.subscribe());
  std::vector<runtime::JoinHandle<std::vector<std::string>>> taking;
  for (auto& rx : receivers) {
    taking.push_back(rt.handle().spawn("take", [](Receiver<std::string>& rx) -> runtime::Task<std::vector<std::string>> {
      std::vector<std::string> got;
      while (got.size() < kTotal) {
        auto v = co_await rx.recv();
        if (!v) break;
        got.push_back(std::move(*v));
      }
      co_return got;
    }(rx)));
  }
  std::vector<runtime::JoinHandle<int>> sending;
  for (int k = 0; k < kSenders; ++k) {
    sending.push_back(rt.handle().spawn("send", [](Sender<std::string> tx, int k) -> runtime::Task<int> {
      int sent = 0;
      for (int i = 0; i < kEach; ++i) {
        // Past the short-string buffer, so that a moved-from copy is empty.
        if (co_await tx.send("sender " + std::to_string(k) + " message " + std::to_string(i) + std::string(40, '.'))) ++sent;
      }
      co_return sent;
    }(tx, k)));
  }
  for (auto& s : sending) EXPECT_EQ(s.blocking_join().value(), kEach);
  std::vector<std::vector<std::string>> got;
  for (auto& t : taking) got.push_back(t.blocking_join().value());
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), kTotal) << "receiver " << r;
    EXPECT_EQ(got[r], got[0]) << "receiver " << r << " saw another order";
    std::vector<int> next(kSenders, 0);
    for (const auto& m : got[r]) {
      int k = -1, i = -1;
      ASSERT_EQ(std::sscanf(m.c_str(), "sender %d message %d", &k, &i), 2) << "receiver " << r << ": '" << m << "'";
      ASSERT_TRUE(k >= 0 && k < kSenders);
      EXPECT_EQ(i, next[k]++) << "receiver " << r << ", sender " << k;
    }
  }
  EXPECT_EQ(tx.available_permits(), tx.capacity());  // every permit came back
}

TEST(Backpress, AReservedSlotIsSentWithLater) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(1);
  auto permit = rt.block_on(tx.reserve());
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(tx.try_send(1).error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(tx.send_reserved(2, std::move(*permit)).value(), 1u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(tx.available_permits(), 1u);
}

// A wait for several slots ends only once that many are free, and holds them all; more than the
// capacity is waited for as the capacity.
TEST(Backpress, AReservationOfSeveralSlotsWaitsUntilAllAreFree) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tx.try_send(i).value(), 1u);
  auto sender = std::make_shared<Sender<int>>(std::move(tx));
  auto waiter = rt.handle().spawn("waiter", [](std::shared_ptr<Sender<int>> s) -> runtime::Task<std::size_t> {
    auto permit = co_await s->reserve(2);
    co_return permit ? permit->count() : 0;
  }(sender));
  EXPECT_EQ(rx.try_recv(), 0);
  // One slot free is not enough: it stays free, for nobody.
  EXPECT_EQ(sender->available_permits(), 1u);
  EXPECT_FALSE(waiter.is_finished());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(waiter.blocking_join().value(), 2u);
  EXPECT_EQ(sender->available_permits(), 2u);  // given back with the dropped permit

  for (int i = 0; i < 2; ++i) EXPECT_TRUE(rx.try_recv().has_value());
  auto all = rt.block_on(sender->reserve(100));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->count(), 4u);
}

}  // namespace
}  // namespace zelto::backpress
