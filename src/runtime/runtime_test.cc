#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/random_seed.h"
#include "runtime/semaphore.h"
#include "runtime/upgradable_rw_lock.h"
#include "runtime/test_util.h"
#include "runtime/time.h"
#include "test_support/threads.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;
using testing::yield;
using test_support::this_thread_name;

// A task that waits until its receiver gets a value (or is cancelled).
Task<int> wait_for_value(oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

TEST(Spawn, JoinYieldsTheValueAndExceptionsBecomePanicErrors) {
  auto rt = make_runtime();
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);

  auto h = rt.handle().spawn("thrower", []() -> Task<int> {
    throw std::runtime_error("bo\"om");
    co_return 0;
  }());
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task " + std::to_string(h.id()) + " panicked with message \"bo\\\"om\"");

  // block_on rethrows the task's own exception.
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

TEST(Spawn, AbortCancelsAWaitingTaskAndJoinSaysCancelled) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt.handle().spawn("waiter", wait_for_value(std::move(rx)));
  h.abort();
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task " + std::to_string(h.id()) + " was cancelled");
  // The receiver went with the task.
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(Spawn, AbortAfterTheEndKeepsTheValue) {
  auto rt = make_runtime();
  auto h = rt.handle().spawn("quick", []() -> Task<int> { co_return 7; }());
  auto r = rt.block_on([](JoinHandle<int> h) -> Task<int> {
    while (!h.is_finished()) co_await yield();
    h.abort();
    co_return *co_await h.join();
  }(h));
  EXPECT_EQ(r, 7);
}

TEST(Spawn, LiveTasksCountsTasksUntilTheyFinish) {
  auto rt = make_runtime();
  auto& core = rt.handle().core();
  const auto before = core.live_tasks();
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt.handle().spawn("waiter", wait_for_value(std::move(rx)));
  EXPECT_EQ(core.live_tasks(), before + 1);
  ASSERT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(h.blocking_join().value(), 3);
  // The task leaves the registry just after it wakes its joiners.
  for (int i = 0; i < 1000 && core.live_tasks() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(core.live_tasks(), before);
}

TEST(Spawn, DroppedHandleDetachesTheTask) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot::channel<int>();
  auto [done_tx, done_rx] = oneshot::channel<int>();
  {
    auto h = rt.handle().spawn("detached", [](oneshot::Receiver<int> rx, oneshot::Sender<int> done) -> Task<void> {
      auto v = co_await rx.recv();
      (void)std::move(done).send(*v + 1);
    }(std::move(rx), std::move(done_tx)));
  }
  ASSERT_TRUE(std::move(tx).send(1));
  EXPECT_EQ(done_rx.blocking_recv().value(), 2);
}

TEST(Spawn, HandlesOutliveTheirRuntime) {
  // What a finished task leaves in its state (its cancellation slot, the
  // handlers its last waits installed there) must not refer to the runtime's
  // io_context, which is gone before these handles are.
  std::optional<JoinHandle<int>> done, cancelled, sleeping;
  auto [never_tx, never_rx] = oneshot::channel<int>();  // outlives the runtime
  {
    auto rt = make_runtime();
    auto [tx, rx] = oneshot::channel<int>();
    done = rt.handle().spawn("done", wait_for_value(std::move(rx)));
    ASSERT_TRUE(std::move(tx).send(5));
    ASSERT_EQ(rt.block_on([](JoinHandle<int> h) -> Task<bool> {
      while (!h.is_finished()) co_await yield();
      co_return true;
    }(*done)), true);
    cancelled = rt.handle().spawn("cancelled", wait_for_value(std::move(never_rx)));
    sleeping = rt.handle().spawn("sleeping", []() -> Task<int> {
      co_await sleep_for(std::chrono::hours(1));
      co_return 1;
    }());
  }
  for (auto* h : {&*done, &*cancelled, &*sleeping}) {
    EXPECT_TRUE(h->is_finished()) << h->name();
    h->abort();
  }
  EXPECT_EQ(done->blocking_join().value(), 5);
  for (auto* h : {&*cancelled, &*sleeping}) {
    auto r = h->blocking_join();
    ASSERT_FALSE(r) << h->name();
    EXPECT_TRUE(r.error().is_cancelled()) << h->name();
  }
}

TEST(Spawn, AbortReachesATaskBlockedInAnyOfTheLayersWaits) {
  // Each task parks in a different primitive; all unwind on abort.
  auto rt = make_runtime();
  auto [mtx, mrx] = mpsc::unbounded_channel<int>();
  auto [btx, brx] = broadcast::channel<int>(4);
  auto [wtx, wrx] = watch::channel<int>(0);
  Semaphore sem(0);
  auto [never_tx, never_rx] = oneshot::channel<int>();
  auto other = rt.handle().spawn("forever", wait_for_value(std::move(never_rx)));
  std::vector<JoinHandle<void>> hs;
  hs.push_back(rt.handle().spawn("mpsc", [](mpsc::Receiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(mrx))));
  hs.push_back(rt.handle().spawn("broadcast", [](broadcast::Receiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(brx))));
  hs.push_back(rt.handle().spawn("watch", [](watch::Receiver<int> rx) -> Task<void> { (void)co_await rx.changed(); }(std::move(wrx))));
  hs.push_back(rt.handle().spawn("sem", [](Semaphore s) -> Task<void> { (void)co_await s.acquire(); }(sem)));
  hs.push_back(rt.handle().spawn("sleep", []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); }()));
  hs.push_back(rt.handle().spawn("join", [](JoinHandle<int> h) -> Task<void> { (void)co_await h.join(); }(other)));
  for (auto& h : hs) h.abort();
  for (auto& h : hs) {
    auto r = h.blocking_join();
    ASSERT_FALSE(r) << h.name();
    EXPECT_TRUE(r.error().is_cancelled()) << h.name();
  }
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST(TaskSetTest, CollectsInFinishingOrderAndAbortsOnDrop) {
  auto rt = make_runtime();
  rt.block_on([](Handle h) -> Task<void> {
    TaskSet<int> set(h, "member");
    EXPECT_FALSE((co_await set.join_next()).has_value());

    std::vector<oneshot::Sender<int>> gates;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = oneshot::channel<int>();
      gates.push_back(std::move(tx));
      set.spawn(wait_for_value(std::move(rx)));
    }
    EXPECT_EQ(set.size(), 3u);
    for (int i : {2, 0, 1}) {
      (void)std::move(gates[i]).send(i * 10);
      auto r = co_await set.join_next();
      EXPECT_EQ(r.value().value(), i * 10);
    }
    EXPECT_FALSE((co_await set.join_next()).has_value());

    // Reusable after it ran empty; abort_all ends every member as cancelled.
    auto [tx, rx] = oneshot::channel<int>();
    auto ah = set.spawn(wait_for_value(std::move(rx)));
    set.abort_all();
    auto r = co_await set.join_next();
    EXPECT_TRUE(r.has_value() && !r->has_value() && r->error().is_cancelled());
    EXPECT_TRUE(ah.is_finished());
    AbortHandle().abort();  // an empty abort handle does nothing
  }(rt.handle()));

  // Dropping the set cancels its members: their receivers go away.
  auto [tx, rx] = oneshot::channel<int>();
  {
    TaskSet<int> set(rt.handle(), "dropped");
    set.spawn(wait_for_value(std::move(rx)));
  }
  rt.block_on([](oneshot::Sender<int>& tx) -> Task<void> {
    while (!tx.is_closed()) co_await yield();
  }(tx));
}

TEST(TaskSetTest, TryJoinNextTakesOnlyFinishedTasksAndNeverWaits) {
  auto rt = make_runtime();
  TaskSet<int> set(rt.handle(), "polled");
  EXPECT_FALSE(set.try_join_next().has_value());  // empty
  auto [tx, rx] = oneshot::channel<int>();
  set.spawn(wait_for_value(std::move(rx)));
  auto [tx2, rx2] = oneshot::channel<int>();
  auto ah = set.spawn(wait_for_value(std::move(rx2)));
  // Both still running: nothing is ready, and the call returns at once.
  EXPECT_FALSE(set.try_join_next().has_value());
  EXPECT_EQ(set.size(), 2u);
  (void)std::move(tx).send(7);
  // Polled between turns of the runtime until the task's end reaches the set.
  auto poll = [&]() {
    return rt.block_on([](TaskSet<int>& s) -> Task<std::optional<std::expected<int, JoinError>>> {
      for (int i = 0; i < 100000; ++i) {
        if (auto r = s.try_join_next()) co_return r;
        co_await yield();
      }
      co_return std::nullopt;
    }(set));
  };
  auto got = poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), 7);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.try_join_next().has_value());
  // A cancelled task is taken as its join error; afterwards the set is empty.
  ah.abort();
  got = poll();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().is_cancelled());
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.try_join_next().has_value());
}

TEST(TaskSetTest, TheFinishedHookRunsOnceTheOutcomeCanBeTaken) {
  auto rt = make_runtime();
  TaskSet<int> set(rt.handle(), "hooked");
  // A joiner that takes what is ready when told: it must always find the outcome there.
  std::mutex mu;
  std::vector<int> taken;
  int empty_calls = 0;
  set.on_finished([&] {
    auto r = set.try_join_next();
    std::lock_guard lk(mu);
    if (r && r->has_value()) {
      taken.push_back(**r);
    } else if (r) {
      taken.push_back(-1);
    } else {
      ++empty_calls;
    }
  });
  auto [tx, rx] = oneshot::channel<int>();
  set.spawn(wait_for_value(std::move(rx)));
  auto [tx2, rx2] = oneshot::channel<int>();
  auto ah = set.spawn(wait_for_value(std::move(rx2)));
  set.spawn([]() -> Task<int> { co_return 3; }());  // may end before its spawn returns
  (void)std::move(tx).send(5);
  ah.abort();
  auto seen = [&] {
    std::lock_guard lk(mu);
    return taken.size() + static_cast<std::size_t>(empty_calls);
  };
  for (int i = 0; i < 100000 && seen() < 3; ++i) rt.block_on(yield());
  std::lock_guard lk(mu);
  std::ranges::sort(taken);
  EXPECT_EQ(taken, (std::vector<int>{-1, 3, 5}));
  EXPECT_EQ(empty_calls, 0);
}

TEST(Current, LookupInsideAndOutsideARuntime) {
  EXPECT_EQ(Handle::try_current().error(), Handle::NoCurrent::no_context);
  auto rt = make_runtime();
  auto h = rt.handle();
  EXPECT_TRUE(rt.block_on([](Handle expected) -> Task<bool> {
    auto cur = Handle::try_current();
    co_return cur && *cur == expected && cur->flavor() == Flavor::multi_thread;
  }(h)));
  auto job = h.spawn_blocking("probe", [h] {
    auto cur = Handle::try_current();
    return cur && *cur == h;
  });
  EXPECT_TRUE(job.value().blocking_join().value());

  auto ct = make_runtime(0, Flavor::current_thread);
  EXPECT_EQ(ct.block_on([]() -> Task<Flavor> { co_return Handle::current().flavor(); }()), Flavor::current_thread);
}

// A thread-local object made before the thread's first lookup ends after the runtime's own, so
// at the thread's exit its lookup must find the context gone, not an empty one.
TEST(Current, ALookupAfterTheThreadsContextEndedSaysSo) {
  static std::optional<Handle::NoCurrent> seen_at_exit;
  struct Probe {
    ~Probe() { seen_at_exit = Handle::try_current().error(); }
  };
  std::optional<Handle::NoCurrent> seen_first;
  std::thread([&] {
    thread_local Probe probe;
    static_cast<void>(&probe);
    seen_first = Handle::try_current().error();
  }).join();
  EXPECT_EQ(seen_first, Handle::NoCurrent::no_context);
  EXPECT_EQ(seen_at_exit, Handle::NoCurrent::thread_local_destroyed);
}

TEST(BlockOn, FromAWorkerThreadAborts) {
  EXPECT_DEATH(
      {
        auto rt = make_runtime(1);
        rt.block_on([](Handle h) -> Task<void> {
          h.block_on([]() -> Task<void> { co_return; }());
          co_return;
        }(rt.handle()));
      },
      "block_on called on a runtime worker thread");
}

// A thread outside the runtime that blocks on a task runs it itself: the task, what it spawns
// and what another thread wakes all run on the caller. A block_in_place inside lets go of the
// caller, and a task that outlives the call carries on on the workers.
TEST(BlockOn, RunsTheTaskAndWhatItSpawnsOnTheCallingThread) {
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  auto [tx, rx] = oneshot::channel<int>();
  std::latch receiving(1);
  std::thread foreign([tx = std::move(tx), &receiving]() mutable {
    receiving.wait();
    (void)std::move(tx).send(7);
  });
  auto seen = rt.block_on([](oneshot::Receiver<int> rx, std::latch& receiving) -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids{std::this_thread::get_id()};
    auto child = Handle::current().spawn("child", []() -> Task<std::thread::id> {
      co_await yield();
      co_return std::this_thread::get_id();
    }());
    ids.push_back((co_await child.join()).value());
    receiving.count_down();
    auto v = co_await rx.recv();
    EXPECT_EQ(v.value_or(0), 7);
    ids.push_back(std::this_thread::get_id());
    co_return ids;
  }(std::move(rx), receiving));
  foreign.join();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& id : seen) EXPECT_EQ(id, caller);

  // Once a handler has let go of the caller to block in place, what it posts goes to the workers;
  // the task's serial order may still hand its next handler back to the caller that is finishing
  // the current one, so either thread may end it: what matters is that it ends.
  auto after_block = rt.block_on([]() -> Task<std::thread::id> {
    block_in_place([] {});
    co_await yield();
    co_return std::this_thread::get_id();
  }());
  EXPECT_NE(after_block, std::thread::id());

  auto [later_tx, later_rx] = oneshot::channel<int>();
  auto later = rt.block_on([](oneshot::Receiver<int> rx) -> Task<JoinHandle<std::thread::id>> {
    co_return Handle::current().spawn("later", [](oneshot::Receiver<int> rx) -> Task<std::thread::id> {
      (void)co_await rx.recv();
      co_return std::this_thread::get_id();
    }(std::move(rx)));
  }(std::move(later_rx)));
  (void)std::move(later_tx).send(1);
  EXPECT_NE(later.blocking_join().value(), caller);
}

// What a blocking caller's task wakes in a task of the workers runs on the caller once the
// waking handler returns, even when that was the task's last: no worker is woken for it, and the
// wake is not lost when the call ends. A chain of such wakes reaches the workers after a few
// links, so a caller is never kept for work that only passes through it.
TEST(BlockOn, WhatItsTaskWakesElsewhereRunsOnTheCallerAndAChainMovesOn) {
  constexpr int kLinks = 8;
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  struct Link {
    std::atomic<bool> waiting{false};
    std::thread::id ran_on;
  };
  std::vector<Link> links(kLinks);
  // Link i waits on receivers[i] and then sends on senders[i + 1].
  std::vector<oneshot::Sender<int>> senders;
  std::vector<std::optional<oneshot::Receiver<int>>> receivers(kLinks);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kLinks; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    senders.push_back(std::move(tx));
    receivers[i].emplace(std::move(rx));
  }
  for (int i = 0; i < kLinks; ++i) {
    std::optional<oneshot::Sender<int>> next;
    if (i + 1 < kLinks) next.emplace(std::move(senders[i + 1]));
    tasks.push_back(rt.handle().spawn(
        "link", [](oneshot::Receiver<int> rx, std::optional<oneshot::Sender<int>> next, Link& me) -> Task<void> {
          me.waiting.store(true);
          (void)co_await rx.recv();
          me.ran_on = std::this_thread::get_id();
          if (next) (void)std::move(*next).send(1);
        }(std::move(*receivers[i]), std::move(next), links[i])));
  }
  rt.block_on([](oneshot::Sender<int> tx, std::vector<Link>& links) -> Task<void> {
    for (auto& l : links) {
      while (!l.waiting.load()) co_await yield();
    }
    // Time for the links to park on their receives after saying they would.
    for (int i = 0; i < 100; ++i) co_await yield();
    (void)std::move(tx).send(1);
  }(std::move(senders[0]), links));
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().has_value());
  EXPECT_EQ(links.front().ran_on, caller);
  EXPECT_NE(links.back().ran_on, caller);
}

TEST(BlockInPlace, OtherTasksKeepRunningOnAOneWorkerRuntime) {
  auto rt = make_runtime(1);
  std::latch other_ran(1);
  auto other = rt.handle().spawn("other", [](std::latch& l) -> Task<void> {
    l.count_down();
    co_return;
  }(other_ran));
  auto blocker = rt.handle().spawn("blocker", [](std::latch& l) -> Task<int> {
    co_return block_in_place([&] {
      l.wait();  // only a stand-in worker can run "other" now
      return 5;
    });
  }(other_ran));
  EXPECT_EQ(blocker.blocking_join().value(), 5);
  EXPECT_TRUE(other.blocking_join().has_value());
  // Outside any runtime it simply runs.
  EXPECT_EQ(block_in_place([] { return 3; }), 3);
}

// What a handler spawned or woke just before it blocks in place must not wait for the blocking
// work to end: the work may be waiting for it. One worker, so only the stand-in can run them.
TEST(BlockInPlace, WhatTheHandlerStartedBeforeRunsMeanwhile) {
  auto rt = make_runtime(1);
  std::latch both(2);
  auto [tx, rx] = oneshot::channel<int>();
  auto waiter = rt.handle().spawn("waiter", [](oneshot::Receiver<int> rx, std::latch& l) -> Task<int> {
    auto v = co_await rx.recv();
    l.count_down();
    co_return v.value_or(-1);
  }(std::move(rx), both));
  auto blocker = rt.handle().spawn("blocker", [](oneshot::Sender<int> tx, std::latch& l) -> Task<int> {
    auto child = Handle::current().spawn("child", [](std::latch& l) -> Task<void> {
      l.count_down();
      co_return;
    }(l));
    (void)std::move(tx).send(9);
    co_return block_in_place([&] {
      l.wait();
      return 5;
    });
  }(std::move(tx), both));
  EXPECT_EQ(blocker.blocking_join().value(), 5);
  EXPECT_EQ(waiter.blocking_join().value(), 9);
}

// A task woken by a handler waits behind that handler on its worker; a handler that goes on
// through the runtime's primitives without ever waiting must not keep it there. Each case is one
// way of going on without waiting, repeated until the woken task has run (on the other worker) or
// a deadline passes, which it reaches only when the woken task is stuck behind it.
TEST(Wakes, AHandlerThatGoesOnWithoutWaitingLetsWhatItWokeRunElsewhere) {
  struct Case {
    const char* name;
    std::function<Task<void>()> step;
  };
  auto mutex = std::make_shared<Mutex<int>>(0);
  auto rw = UpgradableRwLock<int>::make(0);
  auto [vtx, vrx] = mpsc::unbounded_channel<int>();
  auto values = std::make_shared<mpsc::Receiver<int>>(std::move(vrx));
  Notify flag;
  auto [wtx, wrx] = watch::channel<int>(0);
  auto latest = std::make_shared<watch::Receiver<int>>(std::move(wrx));
  auto publisher = std::make_shared<watch::Sender<int>>(std::move(wtx));
  std::vector<Case> cases{
      {"an uncontended mutex", [mutex]() -> Task<void> { (void)co_await mutex->lock(); }},
      {"an uncontended upgradable lock", [rw]() -> Task<void> { (void)co_await rw->read(); }},
      {"a value already queued",
       [values, tx = vtx]() -> Task<void> {
         (void)tx.try_send(1);
         (void)co_await values->recv();
       }},
      {"a notification already given",
       [flag]() -> Task<void> {
         flag.notify();
         co_await flag.wait();
       }},
      {"a watched value already changed",
       [latest, publisher]() -> Task<void> {
         publisher->send_replace(1);
         (void)co_await latest->changed();
       }},
  };
  auto rt = make_runtime(2);
  // The waker runs on a worker, or on a thread outside the runtime that blocks on it.
  for (const bool driven : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(driven ? "driven by a blocking caller" : "on a worker");
      auto woken_ran = std::make_shared<std::atomic<bool>>(false);
      auto waiting = std::make_shared<std::atomic<bool>>(false);
      auto [tx, rx] = oneshot::channel<int>();
      auto woken = rt.handle().spawn(
          "woken", [](oneshot::Receiver<int> rx, std::shared_ptr<std::atomic<bool>> waiting,
                      std::shared_ptr<std::atomic<bool>> ran) -> Task<void> {
            waiting->store(true);
            (void)co_await rx.recv();
            ran->store(true);
          }(std::move(rx), waiting, woken_ran));
      auto waker = [](oneshot::Sender<int> tx, std::shared_ptr<std::atomic<bool>> waiting,
                      std::shared_ptr<std::atomic<bool>> ran, std::function<Task<void>()> step) -> Task<bool> {
        while (!waiting->load()) co_await yield();
        // Time for the woken task to park on its receive after saying it would.
        for (int i = 0; i < 100; ++i) co_await yield();
        (void)std::move(tx).send(1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ran->load() && std::chrono::steady_clock::now() < deadline) co_await step();
        co_return ran->load();
      }(std::move(tx), waiting, woken_ran, c.step);
      if (driven) {
        EXPECT_TRUE(rt.block_on(std::move(waker)));
      } else {
        EXPECT_EQ(rt.handle().spawn("waker", std::move(waker)).blocking_join(), true);
      }
      EXPECT_TRUE(woken.blocking_join());
    }
  }
}

// A stand-in keeps what its handler wakes behind that handler, as a worker does; when the
// blocking work ends meanwhile, the stand-in leaves after that handler, and the tasks it woke
// must still reach a worker, even one already parked with nothing to do.
TEST(BlockInPlace, WhatAStandInWokeLastRunsAfterItLeaves) {
  auto rt = make_runtime(1);
  std::atomic<bool> in_work{false};
  std::atomic<bool> release{false};
  std::atomic<bool> blocker_done{false};
  std::atomic<bool> woken_ran{false};
  auto [tx, rx] = oneshot::channel<int>();
  auto woken = rt.handle().spawn("woken", [](oneshot::Receiver<int> rx, std::atomic<bool>& ran) -> Task<void> {
    (void)co_await rx.recv();
    ran.store(true);
  }(std::move(rx), woken_ran));
  auto blocker = rt.handle().spawn(
      "blocker", [](std::atomic<bool>& in_work, std::atomic<bool>& release, std::atomic<bool>& done) -> Task<void> {
        block_in_place([&] {
          in_work.store(true);
          while (!release.load()) std::this_thread::yield();
        });
        done.store(true);
        co_return;
      }(in_work, release, blocker_done));
  while (!in_work.load()) std::this_thread::yield();
  // The one worker is in place, so this runs on the stand-in; it ends the blocking work and wakes
  // "woken" only once the worker is back and parked.
  auto waker = rt.handle().spawn(
      "waker", [](oneshot::Sender<int> tx, std::atomic<bool>& release, std::atomic<bool>& done) -> Task<void> {
        release.store(true);
        while (!done.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)std::move(tx).send(1);
        co_return;
      }(std::move(tx), release, blocker_done));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!woken_ran.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(woken_ran.load());
  // Stranded, "woken" would otherwise wait for whatever next wakes a worker.
  (void)rt.handle().spawn("nudge", []() -> Task<void> { co_return; }()).blocking_join();
  EXPECT_TRUE(blocker.blocking_join());
  EXPECT_TRUE(waker.blocking_join());
  EXPECT_TRUE(woken.blocking_join());
}

TEST(BlockInPlace, RepeatedCallsReuseOneStandIn) {
  // On one worker, whatever runs while the worker blocks runs on the
  // stand-in; kernel thread ids are not reused soon, so each new thread shows.
  auto rt = make_runtime(1);
  auto h = rt.handle();
  auto standins = rt.block_on([](Handle h) -> Task<std::set<long>> {
    std::set<long> seen;
    for (int i = 0; i < 40; ++i) {
      seen.insert(block_in_place([&] {
        auto probe = h.spawn("probe", []() -> Task<long> { co_return static_cast<long>(::syscall(SYS_gettid)); }());
        return probe.blocking_join().value();
      }));
    }
    co_return seen;
  }(h));
  EXPECT_LE(standins.size(), 2u);
}

TEST(Abort, RacesCompletionWakesAndResumptionsOnOtherWorkers) {
  // A task that keeps resuming on whichever worker is free, a wake from a
  // foreign thread and an abort from another, all at once; and a task that
  // ends at once against an abort. Run under ThreadSanitizer this shows the
  // emission of the abort never overlaps a resumption of the task.
  auto rt = make_runtime(4);
  int cancelled = 0;
  for (int i = 0; i < 400; ++i) {
    auto [tx, rx] = oneshot::channel<int>();
    auto busy = rt.handle().spawn("busy", [](oneshot::Receiver<int> rx) -> Task<int> {
      for (int k = 0; k < 20; ++k) co_await yield();
      auto v = co_await rx.recv();
      for (int k = 0; k < 5; ++k) co_await yield();
      co_return v ? *v : -1;
    }(std::move(rx)));
    auto quick = rt.handle().spawn("quick", []() -> Task<int> { co_return 7; }());
    std::latch go(3);
    std::thread aborter([&] {
      go.arrive_and_wait();
      if (i % 3 != 0) std::this_thread::yield();
      busy.abort();
      quick.abort();
    });
    std::thread waker([&, tx = std::move(tx)]() mutable {
      go.arrive_and_wait();
      (void)std::move(tx).send(i);
    });
    go.arrive_and_wait();
    aborter.join();
    waker.join();
    for (auto [h, want] : {std::pair{&busy, i}, std::pair{&quick, 7}}) {
      auto r = h->blocking_join();
      if (r) {
        EXPECT_EQ(*r, want) << h->name();
      } else {
        EXPECT_TRUE(r.error().is_cancelled()) << h->name() << ": " << r.error().message();
        ++cancelled;
      }
    }
  }
  EXPECT_GT(cancelled, 0);
}

TEST(Shutdown, DroppingARuntimeWhileAForeignThreadCompletesAWait) {
  // The foreign thread's wake posts the task's resumption; the task may then
  // end and the runtime be dropped before that thread is out of the post.
  for (int i = 0; i < 200; ++i) {
    auto rt = std::make_optional(make_runtime(2));
    auto [tx, rx] = oneshot::channel<int>();
    auto h = rt->handle().spawn("waiter", wait_for_value(std::move(rx)));
    std::thread waker([tx = std::move(tx)]() mutable { (void)std::move(tx).send(1); });
    auto r = h.blocking_join();
    rt.reset();
    waker.join();
    EXPECT_EQ(r.value(), 1);
  }
}

TEST(Threads, NamesKeepTheirFirstFifteenBytes) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.thread_name = "zelto-runtime-worker-long";
  o.blocking_thread_name = "zelto-blocking-pool-thread";
  auto rt = std::move(*Runtime::create(o));
  // Spawned from outside, so a worker runs it (block_on would run it on this thread).
  auto worker = rt.handle().spawn("name", []() -> Task<std::string> { co_return this_thread_name(); }());
  EXPECT_EQ(worker.blocking_join().value(), "zelto-runtime-w");
  auto job = rt.handle().spawn_blocking("name", [] { return this_thread_name(); });
  EXPECT_EQ(job.value().blocking_join().value(), "zelto-blocking-");

  std::thread([] {
    detail::set_thread_name("zelto-runtime-drop");
    EXPECT_EQ(this_thread_name(), "zelto-runtime-d");
  }).join();
}

Runtime one_worker_and_one_blocking_thread() {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 1;
  return std::move(*Runtime::create(o));
}

// Whether the process-wide count of outstanding blocking work comes to `want` within a few seconds
// (a job's end is counted just after its joiner may have woken).
bool outstanding_becomes(std::int64_t want) {
  for (int i = 0; i < 5000; ++i) {
    if (outstanding_blocking_work() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(BlockingWork, CountsQueuedAndRunningJobsButNotAJobParkedOnItsNextHandler) {
  auto rt = one_worker_and_one_blocking_thread();
  auto h = rt.handle();
  ASSERT_TRUE(outstanding_becomes(0));

  std::latch started(1), release(1);
  auto held = h.spawn_blocking("held", [&] {
    started.count_down();
    release.wait();
  });
  auto queued = h.spawn_blocking("queued", [] {});  // the only pool thread is taken
  ASSERT_TRUE(held && queued);
  started.wait();
  EXPECT_EQ(outstanding_blocking_work(), 2);
  release.count_down();
  ASSERT_TRUE(held->blocking_join());
  ASSERT_TRUE(queued->blocking_join());
  EXPECT_TRUE(outstanding_becomes(0));

  // A job that drives a task itself is outstanding only while it has something to run.
  auto [tx, rx] = oneshot::channel<int>();
  auto driving = h.spawn_blocking("driving", [h, rx = std::move(rx)]() mutable {
    return h.block_on(wait_for_value(std::move(rx)));
  });
  ASSERT_TRUE(driving);
  EXPECT_TRUE(outstanding_becomes(0));
  ASSERT_TRUE(std::move(tx).send(5));
  EXPECT_EQ(driving->blocking_join().value(), 5);
  EXPECT_TRUE(outstanding_becomes(0));
}

TEST(Shutdown, RefusesBlockingWorkCancelsNewTasksAndDropsQueuedJobs) {
  auto rt = one_worker_and_one_blocking_thread();
  auto h = rt.handle();
  std::latch started(1), release(1);
  std::atomic<bool> second_ran{false};
  auto first = h.spawn_blocking("first", [&] {
    started.count_down();
    release.wait();
    return 1;
  });
  auto second = h.spawn_blocking("second", [&] { second_ran = true; });
  ASSERT_TRUE(first && second);
  started.wait();  // the only pool thread is busy: "second" stays queued

  std::thread stopper([&] { rt.shutdown(); });
  // Shutdown has begun once the pool refuses work.
  std::expected<JoinHandle<void>, std::error_code> refused;
  do {
    std::this_thread::yield();
    refused = h.spawn_blocking("late", [] {});
  } while (refused.has_value());
  EXPECT_EQ(refused.error(), Errc::blocking_pool_shutting_down);
  EXPECT_EQ(refused.error().message(), "blocking pool shutting down");

  release.count_down();  // the running job finishes; shutdown waits for it
  stopper.join();
  EXPECT_EQ(first->blocking_join().value(), 1);
  auto r2 = second->blocking_join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is_cancelled());
  EXPECT_FALSE(second_ran);

  // A spawn on a stopped runtime is cancelled without being polled.
  std::atomic<bool> polled{false};
  auto late = h.spawn("late", [](std::atomic<bool>& p) -> Task<void> {
    p = true;
    co_return;
  }(polled));
  EXPECT_TRUE(late.blocking_join().error().is_cancelled());
  EXPECT_FALSE(polled);
  EXPECT_THROW(h.block_on([]() -> Task<int> { co_return 1; }()), boost::system::system_error);
}

TEST(Shutdown, CancelsEveryLiveTask) {
  auto rt = std::make_unique<Runtime>(make_runtime());
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt->handle().spawn("forever", wait_for_value(std::move(rx)));
  rt.reset();
  EXPECT_TRUE(h.blocking_join().error().is_cancelled());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Shutdown, DropFromOneOfItsOwnThreadsDoesNotDeadlock) {
  for (std::size_t workers : {1u, 2u}) {
    auto holder = std::make_shared<std::optional<Runtime>>(make_runtime(workers));
    auto [tx, rx] = oneshot::channel<int>();
    auto [forever_tx, forever_rx] = oneshot::channel<int>();
    auto bystander = (*holder)->handle().spawn("bystander", wait_for_value(std::move(forever_rx)));
    (*holder)->handle().spawn("dropper", [](std::shared_ptr<std::optional<Runtime>> holder,
                                            oneshot::Sender<int> tx) -> Task<void> {
      holder->reset();  // the last owner goes on a worker thread
      (void)std::move(tx).send(1);
      co_return;
    }(holder, std::move(tx)));
    holder.reset();
    EXPECT_EQ(rx.blocking_recv().value(), 1);
    // The hand-off thread goes on to cancel the rest.
    EXPECT_TRUE(bystander.blocking_join().error().is_cancelled());
  }
}

TEST(CurrentThreadRuntime, RunsTasksOnlyInsideBlockOn) {
  auto rt = make_runtime(0, Flavor::current_thread);
  auto caller = std::this_thread::get_id();
  auto h = rt.handle().spawn("bg", [](std::thread::id caller) -> Task<bool> {
    co_return std::this_thread::get_id() == caller;
  }(caller));
  EXPECT_FALSE(h.is_finished());
  EXPECT_TRUE(rt.block_on([](JoinHandle<bool> h) -> Task<bool> { co_return *co_await h.join(); }(h)));
}

// Seeds taken at once from several threads never repeat (a generator seeded twice alike would
// make two shard maps or two delay sequences the same).
TEST(RandomSeed, NoSeedRepeatsAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(random_seed());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& seeds : taken) all.insert(seeds.begin(), seeds.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace zelto::runtime
