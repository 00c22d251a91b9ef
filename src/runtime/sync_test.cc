#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/test_util.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;
using testing::yield;

// Acquires `n` permits after saying it is about to wait, then reports `id`
// and keeps the permits.
Task<void> waiter(Semaphore sem, std::size_t n, int id, mpsc::Sender<int> ready, mpsc::Sender<int> got) {
  (void)ready.try_send(id);
  auto p = co_await sem.acquire(n);
  if (p) p->forget();
  (void)got.try_send(p ? id : -id);
}

// On a current-thread runtime a task that reported "ready" is already parked
// in its acquire by the time the reader resumes.
struct Parked {
  mpsc::Sender<int> ready_tx;
  mpsc::Receiver<int> ready_rx;
  mpsc::Sender<int> got_tx;
  mpsc::Receiver<int> got_rx;
  static Parked make() {
    auto [a, b] = mpsc::unbounded_channel<int>();
    auto [c, d] = mpsc::unbounded_channel<int>();
    return Parked{std::move(a), std::move(b), std::move(c), std::move(d)};
  }
};

TEST(Semaphore, ServesWaitersInArrivalOrderAndDoesNotStarveLargeRequests) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    Semaphore sem(0);
    auto p = Parked::make();
    // Requests in order: 1, 3 (large), 1, 1.
    const std::vector<std::size_t> wants = {1, 3, 1, 1};
    for (int i = 0; i < 4; ++i) h.spawn("waiter", waiter(sem, wants[i], i, p.ready_tx, p.got_tx));
    for (int i = 0; i < 4; ++i) (void)co_await p.ready_rx.recv();

    // Permits are available but others wait: no barging.
    sem.add_permits(1);
    EXPECT_EQ((co_await p.got_rx.recv()).value(), 0);
    sem.add_permits(2);
    co_await yield();
    // The large request heads the queue: the small ones behind it wait.
    EXPECT_EQ(p.got_rx.try_recv().error(), Errc::empty);
    EXPECT_EQ(sem.try_acquire(1).error(), Errc::no_permits);
    sem.add_permits(1);
    EXPECT_EQ((co_await p.got_rx.recv()).value(), 1);
    sem.add_permits(2);
    EXPECT_EQ((co_await p.got_rx.recv()).value(), 2);
    EXPECT_EQ((co_await p.got_rx.recv()).value(), 3);
    EXPECT_EQ(sem.available_permits(), 0u);
  }(rt.handle()));
}

TEST(Semaphore, CancelledAcquireHoldsNoPermitAndPassesItsTurnOn) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    Semaphore sem(1);
    auto held = sem.try_acquire(1);
    auto p = Parked::make();
    // The head waiter wants 2; behind it one wants 1.
    auto head = h.spawn("head", waiter(sem, 2, 1, p.ready_tx, p.got_tx));
    h.spawn("next", waiter(sem, 1, 2, p.ready_tx, p.got_tx));
    for (int i = 0; i < 2; ++i) (void)co_await p.ready_rx.recv();

    held->release();  // one permit free, the head needs two: nobody moves
    co_await yield();
    EXPECT_EQ(p.got_rx.try_recv().error(), Errc::empty);
    head.abort();  // the head leaves; its turn passes to the next waiter
    EXPECT_TRUE((co_await head.join()).error().is_cancelled());
    EXPECT_EQ((co_await p.got_rx.recv()).value(), 2);
    EXPECT_EQ(sem.available_permits(), 0u);
  }(rt.handle()));
}

TEST(Semaphore, AbortRacingGrantsLosesNoPermit) {
  auto rt = make_runtime(4);
  Semaphore sem(2);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(rt.handle().spawn("churn", [](Semaphore sem) -> Task<void> {
      for (;;) {
        auto p = co_await sem.acquire(1 + std::size_t(sem.available_permits() % 2));
        co_await yield();
      }
    }(sem)));
  }
  for (int round = 0; round < 200; ++round) std::this_thread::yield();
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().error().is_cancelled());
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  auto rt = make_runtime();
  Semaphore sem(0);
  auto h = rt.handle().spawn("closed", [](Semaphore sem) -> Task<std::error_code> {
    auto p = co_await sem.acquire(1);
    co_return p ? std::error_code() : p.error();
  }(sem));
  rt.block_on([](Semaphore sem, JoinHandle<std::error_code> h) -> Task<void> {
    while (!h.is_finished()) {
      sem.close();
      co_await yield();
    }
    EXPECT_EQ(*co_await h.join(), Errc::closed);
    EXPECT_EQ((co_await sem.acquire(1)).error(), Errc::closed);
  }(sem, h));
  EXPECT_EQ(sem.try_acquire(1).error(), Errc::closed);
  EXPECT_EQ(sem.blocking_acquire(1).error(), Errc::closed);
}

TEST(Locks, MutexSerialisesTasksAndSynchronousCallers) {
  auto rt = make_runtime(3);
  Mutex<int> counter(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt.handle().spawn("inc", [](Mutex<int>& m) -> Task<void> {
      for (int k = 0; k < 100; ++k) {
        auto g = co_await m.lock();
        int v = *g;
        co_await yield();  // a suspension while holding the lock
        *g = v + 1;
      }
    }(counter)));
  }
  std::thread plain([&] {
    for (int k = 0; k < 100; ++k) {
      auto g = counter.blocking_lock();
      ++*g;
    }
  });
  plain.join();
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().has_value());
  EXPECT_EQ(*counter.blocking_lock(), 900);
}

TEST(Locks, BlockingLockOnAWorkerKeepsTheOtherTasksRunning) {
  // One worker: the holder can only release if a stand-in worker runs it
  // while the blocking caller waits.
  auto rt = make_runtime(1);
  Mutex<int> m(0);
  auto [tx, rx] = oneshot::channel<int>();
  auto holder = rt.handle().spawn("holder", [](Mutex<int>& m, oneshot::Receiver<int> rx) -> Task<void> {
    auto g = co_await m.lock();
    *g = (co_await rx.recv()).value();
  }(m, std::move(rx)));
  rt.block_on([](Mutex<int>& m) -> Task<void> {
    while (m.try_lock()) co_await yield();  // until the holder has it
  }(m));
  auto sync_caller = rt.handle().spawn("sync", [](Mutex<int>& m) -> Task<int> { co_return *m.blocking_lock(); }(m));
  ASSERT_TRUE(std::move(tx).send(7));
  EXPECT_EQ(sync_caller.blocking_join().value(), 7);
  EXPECT_TRUE(holder.blocking_join().has_value());
}

TEST(Locks, RwLockWriterWaitsForReadersAndHoldsBackLaterOnes) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    RwLock<int> lock(1);
    auto r1 = lock.try_read();
    EXPECT_TRUE(r1.has_value());
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto writer = h.spawn("writer", [](RwLock<int>& l, mpsc::Sender<int> tx) -> Task<void> {
      (void)tx.try_send(0);
      auto w = co_await l.write();
      *w = 2;
      (void)tx.try_send(1);
    }(lock, tx));
    EXPECT_EQ(*co_await rx.recv(), 0);  // the writer is queued
    EXPECT_FALSE(lock.try_read().has_value());  // later readers wait behind it
    co_await yield();
    EXPECT_EQ(rx.try_recv().error(), Errc::empty);
    r1.reset();
    EXPECT_EQ(*co_await rx.recv(), 1);
    EXPECT_TRUE((co_await writer.join()).has_value());
    EXPECT_EQ(*lock.blocking_read(), 2);
  }(rt.handle()));
}

}  // namespace
}  // namespace zelto::runtime
