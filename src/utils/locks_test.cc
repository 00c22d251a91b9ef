/*
 * Checks the lock helpers by making one thread or task hold a lock or withhold a value while
 * another waits for it. Scoped and watch helpers are called directly and through tasks on a test
 * runtime; the owning lock is checked through its guards and its free permit counts. Tests that
 * expect a waiter to stay blocked yield many times before looking, so a helper that fails to wait
 * might slip through, but a correct one cannot fail by timing.
 */
#include "utils/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "utils/kron.h"

namespace zelto::utils {
namespace {

using runtime::testing::make_runtime;
using runtime::testing::yield;

TEST(ScopedLocks, BlockingHelpersTakeAFreeLockAtOnceAndWaitForHolders) {
  std::shared_mutex std_lock;
  EXPECT_EQ(read_with(std_lock, [] { return 1; }), 1);

  runtime::RwLock<int> lock(5);
  runtime::Mutex<int> mutex(1);
  EXPECT_EQ(with_blocking_read(lock, [](const int& v) { return v; }), 5);
  with_blocking_write(lock, [](int& v) { v = 6; });
  EXPECT_EQ(locked(mutex, [](int& v) { return ++v; }), 2);

  // A writer waits for every reader, including one that took the lock
  // through the asynchronous interface on the runtime.
  auto rt = make_runtime();
  // The lock is passed as an argument, not captured, because the closure is a temporary while the
  // coroutine keeps its own parameters. The guard is returned out of block_on, so the read lock
  // stays held on the test thread.
  auto read_guard = rt.block_on([](runtime::RwLock<int>& l) -> Task<runtime::RwLock<int>::ReadGuard> {
    co_return co_await l.read();
  }(lock));
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    with_blocking_write(lock, [&](int& v) {
      v = 7;
      wrote = true;
    });
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(wrote);
  { auto release = std::move(read_guard); }
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(with_blocking_read(lock, [](const int& v) { return v; }), 7);
}

TEST(ScopedLocks, AContendedBlockingReadOnAWorkerLetsItsOtherTasksRun) {
  auto rt = make_runtime(1);
  runtime::RwLock<int> lock(1);
  auto write_guard = lock.try_write();
  ASSERT_TRUE(write_guard);
  auto out = rt.block_on([](runtime::RwLock<int>& l, std::optional<runtime::RwLock<int>::WriteGuard>& g) -> Task<int> {
    // Runs on the only worker once the reader below blocks it.
    auto releaser = runtime::Handle::current().spawn(
        "release", [](std::optional<runtime::RwLock<int>::WriteGuard>& g) -> Task<void> {
          **g = 2;
          g.reset();
          co_return;
        }(g));
    // The write guard is dropped only by the task spawned above, so if that task could not run
    // while this thread is blocked, the test would hang here rather than fail.
    co_return with_blocking_read(l, [](const int& v) { return v; });
  }(lock, write_guard));
  EXPECT_EQ(out, 2);
}

TEST(SimpleReentrantBlockOn, ReturnsAtOnceOrAfterAWakeFromAnotherThread) {
  EXPECT_EQ(simple_reentrant_block_on([]() -> Task<int> { co_return 4; }()), 4);

  auto [tx, rx] = runtime::oneshot::channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    // Makes it likely that the receiver is already parked when the value arrives; either order
    // must give 11.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    (void)std::move(tx).send(11);
  });
  auto v = simple_reentrant_block_on([](runtime::oneshot::Receiver<int> rx) -> Task<int> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  sender.join();
  EXPECT_EQ(v, 11);
  EXPECT_THROW(simple_reentrant_block_on([]() -> Task<void> {
                 // The co_return below is never reached but makes the lambda a coroutine, so the
                 // exception passes through the task and is rethrown by the helper.
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

TEST(WatchHelpers, BorrowingMarksTheValueSeenOnlyWhenAskedAndWaitingEndsOnClose) {
  auto [tx, rx] = runtime::watch::channel<int>(1);
  EXPECT_EQ(with_locked_borrow(tx, [](const int& v) { return v; }), 1);
  (void)tx.send(2);
  EXPECT_EQ(with_locked_borrow(rx, [](const int& v) { return v; }), 2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(with_locked_borrow_and_update(rx, [](const int& v) { return v * 10; }), 20);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(borrow_then_copy(rx), 2);

  auto [stx, srx] = runtime::watch::channel<std::string>("abc");
  EXPECT_EQ(borrow_then_clone(srx), "abc");
  auto [ptx, prx] = runtime::watch::channel<std::shared_ptr<int>>(std::make_shared<int>(3));
  auto held = borrow_then_retain(prx);
  EXPECT_EQ(*held, 3);
  // One reference is the channel's own value and the other is the handle just copied.
  EXPECT_EQ(held.use_count(), 2);

  auto rt = make_runtime();
  auto at_once = rt.block_on([](runtime::watch::Receiver<int>& r) -> Task<bool> {
    co_return (co_await just_wait_for(r, [](const int& v) { return v == 2; })).has_value();
  }(rx));
  EXPECT_TRUE(at_once);
  // Subscribed while the sender still exists, since the next line destroys it.
  auto rx2 = tx.subscribe();
  { auto gone = std::move(tx); }
  auto closed = rt.block_on([](runtime::watch::Receiver<int>& r) -> Task<bool> {
    // The value stays 2, so only the closing of the channel can end this wait.
    auto res = co_await just_wait_for(r, [](const int& v) { return v == 99; });
    co_return !res && res.error() == runtime::Errc::closed;
  }(rx2));
  EXPECT_TRUE(closed);
}

TEST(OwningRwLock, UpgradableGuardsExcludeEachOtherAndWritersButNotReaders) {
  OwningRwLock<int> lock(1);
  auto up = lock.try_upgradable_read_owned();
  ASSERT_TRUE(up);
  auto reader = lock.try_read();
  EXPECT_TRUE(reader);
  // A writer needs all kMaxReaders permits, and the upgradable guard and the reader hold one each.
  EXPECT_FALSE(lock.try_write());
  // A second upgradable guard: nothing, both semaphores unchanged.
  auto main_before = lock.available_main();
  EXPECT_FALSE(lock.try_upgradable_read_owned());
  EXPECT_EQ(lock.available_main(), main_before);
  EXPECT_EQ(lock.available_upgrade(), 0u);
  // Downgrading frees the upgrade slot and keeps the read.
  auto down = OwningRwLock<int>::UpgradableGuard::downgrade(std::move(*up));
  EXPECT_EQ(lock.available_upgrade(), 1u);
  EXPECT_EQ(*down, 1);

  // While a writer holds the lock, the upgrade permit taken is given back.
  OwningRwLock<int> other(2);
  auto w = other.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(other.try_upgradable_read_owned());
  EXPECT_EQ(other.available_upgrade(), 1u);
}

TEST(OwningRwLock, UpgradeWaitsForReadersAndFreesTheUpgradeSlotForTheNextOne) {
  auto rt = make_runtime();
  OwningRwLock<int> lock(0);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  auto up = lock.try_upgradable_read_owned();
  ASSERT_TRUE(r1 && r2 && up);
  KronRuntime kron(rt.handle());
  auto upgraded = kron.spawn_scoped(
      TaskSpan{logging::Span(), "upgrade"},
      [](OwningRwLock<int>::UpgradableGuard g) -> Task<OwningRwLock<int>::WriteGuard> {
        co_return co_await OwningRwLock<int>::UpgradableGuard::upgrade(std::move(g));
      }(std::move(*up)));
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(upgraded.is_finished());
  // The upgrade asks for kMaxReaders - 1 permits. With three guards out, kMaxReaders - 3 are free;
  // this reset makes it kMaxReaders - 2, still one short, and dropping r2 supplies the last.
  r1.reset();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(upgraded.is_finished());
  r2.reset();
  auto w = upgraded.blocking_join();
  ASSERT_TRUE(w);
  **w = 9;
  // The next upgradable reader gets its slot at once, then waits for the writer.
  auto next = kron.spawn_scoped(TaskSpan{logging::Span(), "next"}, [](const OwningRwLock<int>& l) -> Task<int> {
    auto g = co_await l.upgradable_read_owned();
    co_return *g;
  }(lock));
  while (lock.available_upgrade() != 0) std::this_thread::yield();
  // The upgrade slot is now taken by the next reader, so what holds it back is the main semaphore,
  // whose permits all belong to the writer.
  EXPECT_FALSE(next.is_finished());
  { auto release = std::move(*w); }
  EXPECT_EQ(next.blocking_join().value(), 9);
}

}  // namespace
}  // namespace zelto::utils
