#include "runtime/notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;
using testing::yield;

TEST(Notify, KeepsOneWakeForTheNextWaitAndWakesAParkedWaiter) {
  auto rt = make_runtime();
  Notify n;
  EXPECT_FALSE(n.try_take());
  EXPECT_FALSE(n.is_set());
  // Notifies while nobody waits count once, and are kept for the next wait; looking at the flag
  // leaves it set.
  n.notify();
  n.notify();
  EXPECT_TRUE(n.is_set());
  EXPECT_TRUE(n.is_set());
  rt.block_on(n.wait());
  EXPECT_FALSE(n.is_set());
  EXPECT_FALSE(n.try_take());

  auto parked = rt.handle().spawn("wait", n.wait());
  rt.block_on([]() -> Task<void> {
    for (int i = 0; i < 20; ++i) co_await yield();
  }());
  EXPECT_FALSE(parked.is_finished());
  n.notify();
  EXPECT_TRUE(rt.block_on(parked.join()));
  EXPECT_FALSE(n.try_take());  // the wait took the flag
}

TEST(Notify, AnAbortedWaitLeavesALaterNotifyInPlace) {
  auto rt = make_runtime();
  Notify n;
  auto parked = rt.handle().spawn("wait", n.wait());
  parked.abort();
  EXPECT_TRUE(parked.blocking_join().error().is_cancelled());
  n.notify();
  EXPECT_TRUE(n.try_take());
}

// Each way a channel can become worth looking at notifies its watcher, and naming a watcher when
// the channel already is notifies at once.
TEST(Notify, ChannelsTellTheirWatcher) {
  struct Case {
    std::string name;
    // Names the watcher, returns whether that alone notified, then makes the channel ready.
    std::function<bool(const Notify&)> run;
  };
  const std::vector<Case> cases = {
      {"oneshot value",
       [](const Notify& n) {
         auto [tx, rx] = oneshot::channel<int>();
         rx.notify_on(n);
         bool at_once = n.try_take();
         EXPECT_TRUE(std::move(tx).send(1));
         return at_once;
       }},
      {"oneshot sender gone",
       [](const Notify& n) {
         auto [tx, rx] = oneshot::channel<int>();
         rx.notify_on(n);
         bool at_once = n.try_take();
         { auto gone = std::move(tx); }
         return at_once;
       }},
      {"mpsc value, bounded",
       [](const Notify& n) {
         auto [tx, rx] = mpsc::channel<int>(2);
         rx.notify_on(n);
         bool at_once = n.try_take();
         EXPECT_TRUE(tx.try_send(1));
         return at_once;
       }},
      {"mpsc value, unbounded",
       [](const Notify& n) {
         auto [tx, rx] = mpsc::unbounded_channel<int>();
         rx.notify_on(n);
         bool at_once = n.try_take();
         EXPECT_TRUE(tx.try_send(1));
         return at_once;
       }},
      {"mpsc last sender gone",
       [](const Notify& n) {
         auto [tx, rx] = mpsc::unbounded_channel<int>();
         auto copy = tx;
         rx.notify_on(n);
         bool at_once = n.try_take();
         { auto gone = std::move(tx); }
         EXPECT_FALSE(n.try_take());  // one sender is left
         { auto gone = std::move(copy); }
         return at_once;
       }},
      {"mpsc room freed",
       [](const Notify& n) {
         auto [tx, rx] = mpsc::channel<int>(1);
         tx.notify_on_room(n);
         bool at_once = n.try_take();
         EXPECT_TRUE(tx.try_send(1));
         EXPECT_FALSE(n.try_take());
         EXPECT_EQ(rx.try_recv().value(), 1);
         return at_once;
       }},
      {"mpsc reserved slot given back unused",
       [](const Notify& n) {
         auto [tx, rx] = mpsc::channel<int>(1);
         tx.notify_on_room(n);
         auto permit = tx.try_reserve();
         EXPECT_TRUE(permit.has_value());
         EXPECT_EQ(tx.try_reserve().error(), make_error_code(Errc::full));
         bool at_once = n.try_take();
         { auto given_back = std::move(*permit); }
         EXPECT_TRUE(tx.try_reserve().has_value());
         return at_once;
       }},
      {"watch value",
       [](const Notify& n) {
         auto [tx, rx] = watch::channel<int>(0);
         rx.notify_on(n);
         bool at_once = n.try_take();
         tx.send_replace(1);
         return at_once;
       }},
      {"watch sender gone",
       [](const Notify& n) {
         auto [tx, rx] = watch::channel<int>(0);
         rx.notify_on(n);
         bool at_once = n.try_take();
         { auto gone = std::move(tx); }
         return at_once;
       }},
      {"mpsc receiver closed",
       [](const Notify& n) {
         auto [tx, rx] = mpsc::channel<int>(1);
         tx.notify_on_room(n);
         bool at_once = n.try_take();
         rx.close();
         return at_once;
       }},
  };
  for (const auto& c : cases) {
    Notify n;
    EXPECT_FALSE(c.run(n)) << c.name;
    EXPECT_TRUE(n.try_take()) << c.name;
  }

  // Already ready when the watcher is named: told at once.
  Notify n;
  auto [otx, orx] = oneshot::channel<int>();
  ASSERT_TRUE(std::move(otx).send(1));
  orx.notify_on(n);
  EXPECT_TRUE(n.try_take());
  auto [mtx, mrx] = mpsc::unbounded_channel<int>();
  ASSERT_TRUE(mtx.try_send(1));
  mrx.notify_on(n);
  EXPECT_TRUE(n.try_take());
  auto [wtx, wrx] = watch::channel<int>(0);
  wtx.send_replace(1);
  wrx.notify_on(n);
  EXPECT_TRUE(n.try_take());
}

// Several tasks watch one source at once (channels sharing a connection's queue, loops sharing a
// cell): each named flag is told, also one named twice.
TEST(Notify, EveryFlagNamedOnASharedSourceIsTold) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto other = tx;
  Notify a, b;
  tx.notify_on_room(a);
  tx.notify_on_room(a);
  other.notify_on_room(b);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(a.try_take());
  EXPECT_TRUE(b.try_take());

  auto [wtx, wrx] = watch::channel<int>(0);
  auto wcopy = wrx;
  wrx.notify_on(a);
  wcopy.notify_on(b);
  wtx.send_replace(2);
  EXPECT_TRUE(a.try_take());
  EXPECT_TRUE(b.try_take());
  // A value stored before the sender went is still to be seen: the cell is not closed yet.
  { auto gone = std::move(wtx); }
  EXPECT_FALSE(wrx.is_closed());
  EXPECT_EQ(*wrx.borrow_and_update(), 2);
  EXPECT_TRUE(wrx.is_closed());
}

// The pattern the flag serves: clear it, take what is at hand from every source, wait only when
// nothing was. Producers on other threads race the consumer; no value may be left unseen.
// A watch runs its hooks itself on each send and at its sender's end, with the cell unlocked (the
// hook reads the value it was told of); a hook its owner dropped is not run, and a receiver's
// copy names the same cell.
TEST(WatchHook, RunsOnEverySendAndTheEndWithTheCellUnlocked) {
  struct Hook final : watch::SendHook {
    explicit Hook(watch::Receiver<int> rx) : rx(std::move(rx)) {}
    void sent() noexcept override {
      seen.push_back(rx.is_closed() ? -1 : *rx.borrow_and_update());
    }
    watch::Receiver<int> rx;
    std::vector<int> seen;
  };
  std::optional<watch::Sender<int>> tx;
  auto [sender, rx] = watch::channel<int>(0);
  tx.emplace(std::move(sender));
  auto hook = std::make_shared<Hook>(rx);
  auto dropped = std::make_shared<Hook>(rx);
  watch::Receiver<int> copy(rx);
  copy.run_on_send(hook);
  rx.run_on_send(dropped);
  // Registering runs nothing: what was sent before is the owner's to look at.
  EXPECT_TRUE(hook->seen.empty());
  tx->send_modify([](int& v) { v = 1; });
  dropped.reset();
  tx->send_replace(2);
  ASSERT_TRUE(tx->send(3));
  tx.reset();
  EXPECT_EQ(hook->seen, (std::vector<int>{1, 2, 3, -1}));
}

TEST(Notify, OneWaiterOverManySourcesMissesNothing) {
  auto rt = make_runtime(4);
  constexpr int kPerSource = 2000;
  auto [atx, arx] = mpsc::channel<int>(4);
  auto [btx, brx] = mpsc::unbounded_channel<int>();
  Notify n;
  arx.notify_on(n);
  brx.notify_on(n);
  auto produce = [](mpsc::Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kPerSource; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      if (i % 7 == 0) co_await yield();
    }
  };
  auto pa = rt.handle().spawn("a", produce(std::move(atx)));
  auto pb = rt.handle().spawn("b", produce(std::move(btx)));
  auto consumer = rt.handle().spawn(
      "consume", [](mpsc::Receiver<int>& a, mpsc::Receiver<int>& b, Notify n) -> Task<std::vector<int>> {
        std::vector<int> next(2, 0);
        bool a_open = true, b_open = true;
        // Bounded: every round takes a value, ends a source, or follows a notify.
        for (int round = 0; round < 20 * kPerSource && (a_open || b_open); ++round) {
          (void)n.try_take();
          bool took = false;
          for (int s = 0; s < 2; ++s) {
            auto& rx = s == 0 ? a : b;
            bool& open = s == 0 ? a_open : b_open;
            if (!open) continue;
            auto v = rx.try_recv();
            if (v) {
              EXPECT_EQ(*v, next[s]++);
              took = true;
            } else if (v.error() == Errc::closed) {
              open = false;
              took = true;
            }
          }
          if (!took) co_await n.wait();
        }
        co_return next;
      }(arx, brx, n));
  auto got = rt.block_on(consumer.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{kPerSource, kPerSource}));
  EXPECT_TRUE(pa.blocking_join());
  EXPECT_TRUE(pb.blocking_join());
}

}  // namespace
}  // namespace zelto::runtime
