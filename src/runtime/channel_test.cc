#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/test_util.h"
#include "runtime/time.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;
using testing::yield;

TEST(Oneshot, DeliversOnceAndReportsEitherSideGone) {
  auto rt = make_runtime();
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    EXPECT_EQ(rx.try_recv().error(), Errc::empty);
    ASSERT_TRUE(std::move(tx).send("hi"));
    EXPECT_EQ(rt.block_on(rx.recv()).value(), "hi");
    EXPECT_EQ(rx.try_recv().error(), Errc::closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()).error(), Errc::closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = std::move(tx).send(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 5);
  }
}

TEST(Mpsc, ManyProducersKeepTheirOrderAndCloseAfterTheLastSender) {
  auto rt = make_runtime(3);
  for (bool bounded : {false, true}) {
    auto [tx, rx] = bounded ? mpsc::channel<int>(2) : mpsc::unbounded_channel<int>();
    for (int p = 0; p < 4; ++p) {
      rt.handle().spawn("producer", [](mpsc::Sender<int> tx, int p) -> Task<void> {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send(p * 1000 + i));
      }(tx, p));
    }
    { auto last = std::move(tx); }
    std::vector<int> next(4, 0);
    int total = 0;
    for (;;) {
      auto v = rx.blocking_recv();
      if (!v) {
        EXPECT_EQ(v.error(), Errc::closed);
        break;
      }
      EXPECT_EQ(*v % 1000, next[*v / 1000]++);
      ++total;
    }
    EXPECT_EQ(total, 200);
  }
}

TEST(Mpsc, ReceiverDrainsAfterCloseAndSendersSeeItGone) {
  auto [tx, rx] = mpsc::channel<int>(3);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  rx.close();
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().first, Errc::closed);
  EXPECT_EQ(refused.error().second, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), Errc::closed);
  EXPECT_TRUE(tx.is_closed());
}

// A value sent after the receiver went, its slot reserved before, is not left in the queue, where
// what it holds (a reply's sender, whose waiter would wait forever) would live as long as any
// sender: it ends at once, as the values queued at the receiver's end did.
TEST(Mpsc, AValueSentAfterTheReceiverWentEndsAtOnce) {
  for (const bool bounded : {true, false}) {
    auto [tx, rx] = bounded ? mpsc::channel<std::shared_ptr<int>>(2) : mpsc::unbounded_channel<std::shared_ptr<int>>();
    auto permit = tx.try_reserve();
    ASSERT_TRUE(permit) << bounded;
    { auto gone = std::move(rx); }
    auto held = std::make_shared<int>(7);
    std::move(*permit).send(held);
    EXPECT_EQ(held.use_count(), 1) << bounded;
    auto refused = tx.try_send(held);
    ASSERT_FALSE(refused) << bounded;
    EXPECT_EQ(refused.error().first, Errc::closed);
  }
}

// Assigning over a receiver releases it like a drop: a sender waiting for room is told the
// channel closed instead of waiting forever.
TEST(Mpsc, AssignedOverReceiverReleasesAWaitingSender) {
  auto rt = make_runtime();
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = rt.handle().spawn("send", [](mpsc::Sender<int> tx) -> Task<bool> {
    co_return static_cast<bool>(co_await tx.send(2));
  }(tx));
  rt.block_on([]() -> Task<void> {
    for (int i = 0; i < 20; ++i) co_await yield();
  }());
  EXPECT_FALSE(waiting.is_finished());
  auto [other_tx, other_rx] = mpsc::channel<int>(1);
  rx = std::move(other_rx);
  EXPECT_FALSE(rt.block_on(waiting.join()).value());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, CancelledReceiveLosesNoMessage) {
  auto rt = make_runtime(2);
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  // Parked receive, then abort: the next message stays in the channel.
  auto parked = rt.handle().spawn("recv", [](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<int> {
    co_return (co_await rx->recv()).value();
  }(shared_rx));
  parked.abort();
  EXPECT_TRUE(parked.blocking_join().error().is_cancelled());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(shared_rx->try_recv().value(), 1);

  // Races of abort against delivery: every message ends either in a
  // receive's result or still in the channel.
  std::multiset<int> seen;
  for (int i = 0; i < 300; ++i) {
    auto h = rt.handle().spawn("racer", [](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<int> {
      co_return (co_await rx->recv()).value();
    }(shared_rx));
    ASSERT_TRUE(tx.try_send(i));
    h.abort();
    if (auto r = h.blocking_join()) seen.insert(*r);
    while (auto v = shared_rx->try_recv()) seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

TEST(Mpsc, CancelledSendDoesNotHalfSend) {
  auto rt = make_runtime(2);
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto full = tx.try_send(9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().first, Errc::full);
  auto sender = rt.handle().spawn("send", [](mpsc::Sender<int> tx) -> Task<void> {
    (void)co_await tx.send(2);
  }(tx));
  sender.abort();
  EXPECT_TRUE(sender.blocking_join().error().is_cancelled());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), Errc::empty);  // 2 was never sent
  EXPECT_TRUE(tx.try_send(3));                    // and its slot was not kept
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Broadcast, EveryReceiverSeesEveryValueAndALaggardIsTold) {
  auto rt = make_runtime();
  auto [tx, rx1] = broadcast::channel<int>(2);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i).value(), 2u);
  // Both fell behind: values 0..2 are gone.
  EXPECT_EQ(rx1.try_recv().error(), (broadcast::RecvError{broadcast::RecvError::Kind::lagged, 3}));
  EXPECT_EQ(rt.block_on(rx1.recv()).value(), 3);
  EXPECT_EQ(rt.block_on(rx1.recv()).value(), 4);
  EXPECT_EQ(rx1.try_recv().error().kind, broadcast::RecvError::Kind::empty);

  auto late = rx2.resubscribe();  // starts at the newest position
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(late.try_recv().value(), 5);
  { auto gone = std::move(tx); }
  // After the last sender, a receiver drains what it has not seen, then closed.
  EXPECT_EQ(rx2.try_recv().error().kind, broadcast::RecvError::Kind::lagged);
  EXPECT_EQ(rx2.try_recv().value(), 4);
  EXPECT_EQ(rx2.try_recv().value(), 5);
  EXPECT_EQ(rt.block_on(rx2.recv()).error().kind, broadcast::RecvError::Kind::closed);
}

TEST(Broadcast, WaitForRoomKeepsAValueUntilTakenAndACancelledSendHoldsNoRoom) {
  auto rt = make_runtime(2);
  auto [tx, rx] = broadcast::channel<int, broadcast::WaitForRoom>(1);
  ASSERT_EQ(tx.try_send(1).value(), 1u);
  auto full = tx.try_send(9);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().first, Errc::full);
  EXPECT_EQ(full.error().second, 9);
  auto sender = rt.handle().spawn("send", [](broadcast::Sender<int, broadcast::WaitForRoom> tx) -> Task<void> {
    (void)co_await tx.send(2);
  }(tx));
  sender.abort();
  EXPECT_TRUE(sender.blocking_join().error().is_cancelled());
  EXPECT_EQ(tx.available_permits(), 0u);  // still held by 1
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(tx.available_permits(), 1u);
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::RecvError::Kind::empty);  // 2 was never sent
  EXPECT_EQ(rt.block_on(tx.send(3)).value(), 1u);                           // and held no room
  EXPECT_EQ(rx.try_recv().value(), 3);

  // A receiver that holds the oldest value back is dropped for good; the others go on.
  auto prompt = tx.subscribe();
  ASSERT_TRUE(tx.try_send(4));
  EXPECT_EQ(prompt.try_recv().value(), 4);
  EXPECT_EQ(tx.drop_lagging(), 1u);
  EXPECT_TRUE(rx.dropped());
  EXPECT_EQ(rx.try_recv().error(), (broadcast::RecvError{broadcast::RecvError::Kind::lagged, 0}));
  EXPECT_EQ(rt.block_on(rx.recv()).error().kind, broadcast::RecvError::Kind::lagged);
  EXPECT_EQ(tx.available_permits(), 1u);
  EXPECT_EQ(tx.receiver_count(), 1u);
}

// Quiet values leave a waiting receiver asleep until a wake, a value sent otherwise, or a ring
// more than half full; it then takes them all, in order. On one thread, so "asleep" is exact.
TEST(Broadcast, QuietValuesWakeAWaitingReceiverOnlyWhenTold) {
  using Rx = broadcast::Receiver<int, broadcast::WaitForRoom>;
  auto rt = make_runtime(1, Flavor::current_thread);
  rt.block_on([](Runtime& rt) -> Task<void> {
    auto [tx, rx] = broadcast::channel<int, broadcast::WaitForRoom>(8);
    std::vector<int> got;
    auto take = [](Rx& rx, std::vector<int>& got, std::size_t n) -> Task<void> {
      while (got.size() < n) got.push_back((co_await rx.recv()).value());
    };
    auto turns = []() -> Task<void> {
      for (int i = 0; i < 20; ++i) co_await yield();
    };
    int next = 1;
    // Each round: a receiver waits through `asleep` quiet values until what ends the round: a
    // wake, a value sent otherwise, or a quiet value that fills the ring past half.
    enum class End { wake, loud, half_full };
    for (End end : {End::wake, End::loud, End::half_full}) {
      const std::size_t asleep = end == End::half_full ? 4 : 2;
      const std::size_t want = got.size() + asleep + (end == End::wake ? 0 : 1);
      auto taker = rt.handle().spawn("take", take(rx, got, want));
      co_await turns();
      const std::size_t before = got.size();
      for (std::size_t i = 0; i < asleep; ++i) EXPECT_TRUE(tx.try_send_quiet(next++));
      co_await turns();
      EXPECT_EQ(got.size(), before) << "asleep through its quiet values, round " << static_cast<int>(end);
      switch (end) {
        case End::wake:
          tx.wake_receivers();
          break;
        case End::loud:
          EXPECT_TRUE(tx.try_send(next++));
          break;
        case End::half_full:
          EXPECT_TRUE(tx.try_send_quiet(next++));  // the fifth of eight
          break;
      }
      (void)co_await taker.join();
    }
    std::vector<int> all(static_cast<std::size_t>(next - 1));
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(got, all);

    // Without a receiver a quiet value comes back as a loud one does.
    { auto gone = std::move(rx); }
    auto back = tx.try_send_quiet(99);
    EXPECT_FALSE(back);
    if (!back) {
      EXPECT_EQ(back.error().first, Errc::closed);
      EXPECT_EQ(back.error().second, 99);
    }
  }(rt));
}

// Runs of quiet values from a plain thread, each ended by a loud one, reach a receiver on a worker
// whole and in order while it keeps going to sleep between them.
TEST(Broadcast, QuietRunsFromAnotherThreadArriveWholeAndInOrder) {
  constexpr int kRuns = 300;
  constexpr int kRun = 3;  // quiet values a run, then one loud
  auto rt = make_runtime(2);
  auto [tx, rx] = broadcast::channel<int, broadcast::WaitForRoom>(8);
  auto taker = rt.handle().spawn("take", [](broadcast::Receiver<int, broadcast::WaitForRoom> rx) -> Task<int> {
    int expected = 0;
    while (expected < kRuns * (kRun + 1)) {
      auto v = co_await rx.recv();
      if (!v || *v != expected) co_return -1;
      ++expected;
    }
    co_return expected;
  }(std::move(rx)));
  int next = 0;
  for (int run = 0; run < kRuns; ++run) {
    for (int i = 0; i < kRun; ++i) {
      // The receiver lets go of a run's values only as it takes them: wait for room meanwhile.
      for (int tries = 0; !tx.try_send_quiet(next) && tries < 1'000'000; ++tries) std::this_thread::yield();
      ++next;
    }
    for (int tries = 0; !tx.try_send(next) && tries < 1'000'000; ++tries) std::this_thread::yield();
    ++next;
  }
  EXPECT_EQ(taker.blocking_join().value(), kRuns * (kRun + 1));
}

// A run reaches each receiver value by value, in its place among the values around it, whole for
// the one that copies and the one that takes the last values; it holds its slots until its last
// value is taken by everyone, lets them go with a receiver that leaves or is dropped mid-run, and
// comes back whole when it does not fit or nobody listens.
TEST(Broadcast, ARunIsTakenValueByValueAndHoldsItsRoomUntilItsEnd) {
  using Tx = broadcast::Sender<std::string, broadcast::WaitForRoom>;
  auto [tx, rx] = broadcast::channel<std::string, broadcast::WaitForRoom>(8);
  auto rx2 = tx.subscribe();
  const std::string long_text(64, 'x');  // not inline: a moved-from string would show
  auto run = [&](std::initializer_list<std::string> v) { return std::vector<std::string>(v); };
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_EQ(tx.try_send_run(run({"b" + long_text, "c" + long_text, "d" + long_text}), 3).value(), 2u);
  ASSERT_TRUE(tx.try_send("e"));
  EXPECT_EQ(tx.available_permits(), 3u);
  auto refused = tx.try_send_run(run({"f", "g", "h", "i"}), 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().first, Errc::full);
  EXPECT_EQ(refused.error().second, run({"f", "g", "h", "i"}));

  auto take = [](auto& r, int n) {
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(r.try_recv().value());
    return got;
  };
  EXPECT_EQ(take(rx, 3), run({"a", "b" + long_text, "c" + long_text}));
  EXPECT_EQ(tx.available_permits(), 3u);  // rx2 holds everything
  EXPECT_EQ(take(rx2, 4), run({"a", "b" + long_text, "c" + long_text, "d" + long_text}));
  EXPECT_EQ(tx.available_permits(), 4u);  // "a" went; the run waits for rx's last value
  EXPECT_EQ(take(rx, 2), run({"d" + long_text, "e"}));
  EXPECT_EQ(tx.available_permits(), 7u);
  EXPECT_EQ(take(rx2, 1), run({"e"}));
  EXPECT_EQ(tx.available_permits(), 8u);
  EXPECT_EQ(rx.try_recv().error().kind, broadcast::RecvError::Kind::empty);

  // A run of one value is that value; a run's slots are at most the capacity.
  ASSERT_TRUE(tx.try_send_run(run({"one"}), 5));
  EXPECT_EQ(tx.available_permits(), 3u);
  EXPECT_EQ(take(rx, 1), run({"one"}));
  EXPECT_EQ(take(rx2, 1), run({"one"}));
  ASSERT_TRUE(tx.try_send_run(run({"p", "q"}), 100));
  EXPECT_EQ(tx.available_permits(), 0u);

  // A receiver that leaves mid-run lets go of the rest; one dropped mid-run for lagging too, and
  // learns it at its next take.
  EXPECT_EQ(take(rx, 1), run({"p"}));
  EXPECT_EQ(take(rx2, 2), run({"p", "q"}));
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.available_permits(), 8u);
  auto rx3 = tx.subscribe();
  ASSERT_TRUE(tx.try_send_run(run({"r", "s", "t"}), 3));
  EXPECT_EQ(take(rx2, 3), run({"r", "s", "t"}));
  EXPECT_EQ(take(rx3, 1), run({"r"}));
  EXPECT_EQ(tx.drop_lagging(), 1u);
  EXPECT_EQ(rx3.try_recv().error().kind, broadcast::RecvError::Kind::lagged);
  EXPECT_EQ(tx.available_permits(), 8u);

  // A receiver that comes mid-run sees what is sent after the run, none of it.
  ASSERT_TRUE(tx.try_send_run(run({"u", "v"}), 2));
  EXPECT_EQ(take(rx2, 1), run({"u"}));
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.try_send("w"));
  EXPECT_EQ(take(late, 1), run({"w"}));
  EXPECT_EQ(take(rx2, 2), run({"v", "w"}));

  // Nobody listening: the run comes back whole.
  Tx lone = broadcast::channel<std::string, broadcast::WaitForRoom>(4).first;
  auto back = lone.try_send_run(run({"x", "y"}), 2);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().first, Errc::closed);
  EXPECT_EQ(back.error().second, run({"x", "y"}));
  EXPECT_EQ(lone.available_permits(), 4u);
}

// Quiet runs, single quiet values and loud ones from a plain thread reach two receivers on
// workers in order, each receiver going to sleep between them.
TEST(Broadcast, RunsFromAnotherThreadArriveInOrderAtEveryReceiver) {
  constexpr int kRounds = 300;
  using Rx = broadcast::Receiver<int, broadcast::WaitForRoom>;
  auto rt = make_runtime(2);
  auto [tx, rx] = broadcast::channel<int, broadcast::WaitForRoom>(8);
  auto rx2 = tx.subscribe();
  constexpr int kTotal = kRounds * 7;  // a run of 5, one quiet value, one loud
  auto taker = [](Rx rx) -> Task<int> {
    int expected = 0;
    while (expected < kTotal) {
      auto v = co_await rx.recv();
      if (!v || *v != expected) co_return -1;
      ++expected;
    }
    co_return expected;
  };
  auto t1 = rt.handle().spawn("take", taker(std::move(rx)));
  auto t2 = rt.handle().spawn("take", taker(std::move(rx2)));
  int next = 0;
  auto retry = [](auto send) {
    for (int tries = 0; !send() && tries < 1'000'000; ++tries) std::this_thread::yield();
  };
  for (int round = 0; round < kRounds; ++round) {
    retry([&] {
      std::vector<int> run(5);
      std::iota(run.begin(), run.end(), next);
      return tx.try_send_run(std::move(run), 4, true).has_value();
    });
    next += 5;
    retry([&] { return tx.try_send_quiet(next).has_value(); });
    ++next;
    retry([&] { return tx.try_send(next).has_value(); });
    ++next;
  }
  EXPECT_EQ(t1.blocking_join().value(), kTotal);
  EXPECT_EQ(t2.blocking_join().value(), kTotal);
}

// Senders on plain threads never wait; each receiver accounts for every value, as taken or as
// skipped in a lag, and what it takes of one sender comes in that sender's order.
TEST(Broadcast, DropOldestUnderConcurrentSendersAccountsForEveryValue) {
  constexpr int kSenders = 2;
  constexpr int kEach = 2000;
  auto rt = make_runtime(3);
  auto [tx, first] = broadcast::channel<std::pair<int, int>>(8);
  std::vector<broadcast::Receiver<std::pair<int, int>>> receivers;
  receivers.push_back(std::move(first));
  receivers.push_back(tx.subscribe());
  struct Seen {
    std::uint64_t taken = 0;
    std::uint64_t skipped = 0;
    bool ordered = true;
  };
  std::vector<JoinHandle<Seen>> taking;
  for (auto& rx : receivers) {
    taking.push_back(rt.handle().spawn("take", [](broadcast::Receiver<std::pair<int, int>>& rx) -> Task<Seen> {
      Seen seen;
      std::vector<int> last(kSenders, -1);
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) {
          if (v.error().kind == broadcast::RecvError::Kind::closed) break;
          seen.skipped += v.error().skipped;
          continue;
        }
        ++seen.taken;
        seen.ordered = seen.ordered && v->second > last[v->first];
        last[v->first] = v->second;
      }
      co_return seen;
    }(rx)));
  }
  {
    std::vector<std::jthread> senders;
    for (int k = 0; k < kSenders; ++k) {
      senders.emplace_back([tx = tx, k] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({k, i}));
      });
    }
  }
  { auto gone = std::move(tx); }
  for (auto& t : taking) {
    const Seen seen = t.blocking_join().value();
    EXPECT_EQ(seen.taken + seen.skipped, std::uint64_t{kSenders} * kEach);
    EXPECT_TRUE(seen.ordered);
  }
}

TEST(Watch, ChangedBorrowAndClose) {
  auto rt = make_runtime();
  auto [tx, rx] = watch::channel<std::string>("a");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), "a");

  auto waiting = rt.handle().spawn("changed", [](watch::Receiver<std::string> rx) -> Task<std::string> {
    auto c = co_await rx.changed();
    EXPECT_TRUE(c.has_value());
    co_return *rx.borrow();
  }(rx));
  ASSERT_TRUE(tx.send("b"));
  EXPECT_EQ(waiting.blocking_join().value(), "b");

  // borrow leaves the change unseen, borrow_and_update consumes it.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.borrow().has_changed());
  EXPECT_TRUE(rx.borrow_and_update().has_changed());
  EXPECT_FALSE(rx.has_changed());

  tx.send_modify([](std::string& s) { s += "c"; });
  EXPECT_EQ(tx.send_replace("d"), "bc");
  // wait_for checks the present value first.
  EXPECT_TRUE(rt.block_on(rx.wait_for([](const std::string& s) { return s == "d"; })).has_value());

  // A synchronous reader holds the value under the read lock while a sender
  // on another thread waits for it.
  {
    std::thread writer;
    {
      auto held = rx.borrow();
      writer = std::thread([&tx = tx] { (void)tx.send("e"); });
      EXPECT_EQ(*held, "d");
    }
    writer.join();
  }
  EXPECT_EQ(rt.block_on(rx.changed()).has_value(), true);
  EXPECT_EQ(*rx.borrow(), "e");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.changed()).error(), Errc::closed);
  EXPECT_EQ(*rx.borrow(), "e");  // the last value stays readable
}

TEST(Select, FirstToFinishWinsAndTheLoserIsCancelled) {
  auto rt = make_runtime();
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  auto r = rt.block_on([](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<Selected<std::expected<int, std::error_code>, void>> {
    co_return co_await select(rx->recv(), []() -> Task<void> { co_return; }());
  }(shared_rx));
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(r.first.has_value());
  // The cancelled receive took nothing.
  ASSERT_TRUE(tx.try_send(4));
  EXPECT_EQ(shared_rx->try_recv().value(), 4);

  // A time-out shape: a receive against a sleep.
  auto t = rt.block_on([](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<std::size_t> {
    co_return (co_await select(rx->recv(), sleep_for(std::chrono::milliseconds(1)))).index;
  }(shared_rx));
  EXPECT_EQ(t, 1u);

  // Both ready at once: either may win, over enough tries both do.
  std::set<std::size_t> winners;
  for (int i = 0; i < 200 && winners.size() < 2; ++i) {
    winners.insert(rt.block_on([]() -> Task<std::size_t> {
      auto a = []() -> Task<int> { co_return 1; };
      co_return (co_await select(a(), a())).index;
    }()));
  }
  EXPECT_EQ(winners.size(), 2u);
}

// Sets `flag` when the frame that holds it goes, by return or by unwinding.
struct SetOnExit {
  bool& flag;
  ~SetOnExit() { flag = true; }
};

Task<std::expected<int, std::error_code>> recv_noting_exit(std::shared_ptr<mpsc::Receiver<int>> rx, bool& exited,
                                                           std::atomic<int>* entered = nullptr) {
  SetOnExit guard{exited};
  if (entered != nullptr) entered->fetch_add(1);
  co_return co_await rx->recv();
}

TEST(Select, EveryValueThatWasReadyIsKeptWhicheverSideStarts) {
  // Run often enough that both sides start first many times.
  auto rt = make_runtime();
  std::set<std::size_t> winners;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    auto [tx1, rx1] = mpsc::unbounded_channel<int>();
    auto [tx2, rx2] = mpsc::unbounded_channel<int>();
    ASSERT_TRUE(tx1.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    auto r1 = std::make_shared<mpsc::Receiver<int>>(std::move(rx1));
    auto r2 = std::make_shared<mpsc::Receiver<int>>(std::move(rx2));
    using Got = Selected<std::expected<int, std::error_code>, std::expected<int, std::error_code>>;
    auto got = rt.block_on([](auto a, auto b) -> Task<Got> { co_return co_await select(a->recv(), b->recv()); }(r1, r2));
    winners.insert(got.index);
    // Both receives had their message: neither is dropped.
    ASSERT_TRUE(got.first.has_value());
    ASSERT_TRUE(got.second.has_value());
    EXPECT_EQ(got.first->value(), 1);
    EXPECT_EQ(got.second->value(), 2);

    // A side that ends without waiting wins against a receive that would wait, started before
    // or after it; the receive is cancelled, unwound, and took nothing.
    bool exited = false;
    auto quick = rt.block_on([](auto rx, bool& exited) -> Task<Selected<std::expected<int, std::error_code>, int>> {
      co_return co_await select(recv_noting_exit(rx, exited), []() -> Task<int> { co_return 9; }());
    }(r1, exited));
    EXPECT_EQ(quick.index, 1u);
    EXPECT_FALSE(quick.first.has_value());
    EXPECT_EQ(quick.second, 9);
    EXPECT_TRUE(exited);
    ASSERT_TRUE(tx1.try_send(3));
    EXPECT_EQ(r1->try_recv().value(), 3);
  }
  EXPECT_EQ(winners.size(), 2u);
}

TEST(Select, OnlyTheWinnersFailureIsSelects) {
  auto rt = make_runtime();
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  // The winner fails: select fails with its exception.
  EXPECT_THROW(rt.block_on([](auto rx) -> Task<void> {
                 (void)co_await select(rx->recv(), []() -> Task<void> {
                   throw std::logic_error("winner");
                   co_return;
                 }());
               }(shared_rx)),
               std::logic_error);
  // The loser turns its cancellation into another failure: select still returns the winner.
  auto loser = [](std::shared_ptr<mpsc::Receiver<int>> rx) -> Task<int> {
    try {
      (void)co_await rx->recv();
    } catch (const boost::system::system_error&) {
      throw std::runtime_error("loser");
    }
    co_return 0;
  };
  auto got = rt.block_on([](auto rx, auto loser) -> Task<Selected<int, int>> {
    co_return co_await select(loser(rx), []() -> Task<int> { co_return 5; }());
  }(shared_rx, loser));
  EXPECT_EQ(got.index, 1u);
  EXPECT_FALSE(got.first.has_value());
  EXPECT_EQ(got.second, 5);
}

TEST(Select, ACancelledCallerCancelsBothSidesAndAwaitsThem) {
  auto rt = make_runtime();
  auto [tx1, rx1] = mpsc::unbounded_channel<int>();
  auto [tx2, rx2] = mpsc::unbounded_channel<int>();
  auto r1 = std::make_shared<mpsc::Receiver<int>>(std::move(rx1));
  auto r2 = std::make_shared<mpsc::Receiver<int>>(std::move(rx2));
  bool exited1 = false, exited2 = false;
  bool after = false;
  std::atomic<int> entered{0};
  // One side is itself a select, as callers nest them.
  auto h = rt.handle().spawn("selecting", [](auto r1, auto r2, bool& e1, bool& e2, bool& after,
                                             std::atomic<int>& entered) -> Task<void> {
    (void)co_await select(recv_noting_exit(r1, e1, &entered),
                          select(recv_noting_exit(r2, e2, &entered), sleep_for(std::chrono::hours(1))));
    after = true;
  }(r1, r2, exited1, exited2, after, entered));
  // Both receives have started (bounded: the task runs on the other workers).
  for (int i = 0; i < 100000 && entered.load() < 2; ++i) std::this_thread::yield();
  ASSERT_EQ(entered.load(), 2);
  h.abort();
  auto joined = h.blocking_join();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(exited1);
  EXPECT_TRUE(exited2);
  EXPECT_FALSE(after);
  // Neither cancelled receive took a message.
  ASSERT_TRUE(tx1.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  EXPECT_EQ(r1->try_recv().value(), 1);
  EXPECT_EQ(r2->try_recv().value(), 2);
}

TEST(Time, IntervalDeliversMissedTicksBackToBack) {
  // A source whose time only moves when the test says so.
  struct Manual final : TimerSource {
    Clock::time_point t{};
    Clock::time_point now() const override { return t; }
    Task<void> wait_until(Clock::time_point) override {
      ADD_FAILURE() << "no tick should wait";
      co_return;
    }
  } src;
  auto rt = make_runtime();
  Interval iv(src, std::chrono::seconds(1));
  src.t += std::chrono::milliseconds(3500);
  std::vector<Clock::time_point> ticks;
  for (int i = 0; i < 4; ++i) ticks.push_back(rt.block_on(iv.tick()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ticks[i], Clock::time_point{} + std::chrono::seconds(i));
}

}  // namespace
}  // namespace zelto::runtime
