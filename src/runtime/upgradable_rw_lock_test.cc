/*
 * Drives the lock through scripted contention and checks who gets in, and when. Most tests run on
 * one thread with a Queue: add() spawns a holder that asks for the lock and, once granted, reports
 * its id on a channel and parks until release(id). A settle() belongs between a release and
 * granted(), because a woken holder reports only when it gets a turn. The last test churns many
 * tasks and watches for broken exclusion.
 */
#include "runtime/upgradable_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;
using testing::yield;

using Lock = UpgradableRwLock<int>;
enum class Way { read, upgradable, write };

// Takes the lock one way, reports `id` on `got`, then holds it until `release` fires.
Task<void> holder(std::shared_ptr<Lock> lock, Way way, int id, mpsc::Sender<int> got,
                  oneshot::Receiver<int> release) {
  // The guard lives in its branch, so the lock is given back right after the release signal. The
  // id is sent with the guard held, so a reported id means a real grant.
  if (way == Way::read) {
    auto g = co_await lock->read();
    (void)got.try_send(id);
    (void)co_await release.recv();
  } else if (way == Way::upgradable) {
    auto g = co_await lock->upgradable_read();
    (void)got.try_send(id);
    (void)co_await release.recv();
  } else {
    auto g = co_await lock->write();
    (void)got.try_send(id);
    (void)co_await release.recv();
  }
}

// The queue of a current-thread runtime: every spawned holder parks before the test goes on.
struct Queue {
  Handle h;
  std::shared_ptr<Lock> lock;
  mpsc::Sender<int> got_tx;
  mpsc::Receiver<int> got_rx;
  std::vector<oneshot::Sender<int>> releases;
  std::vector<JoinHandle<void>> tasks;

  static Queue make(Handle h) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    return Queue{h, Lock::make(0), std::move(tx), std::move(rx), {}, {}};
  }
  // Starts holder number `releases.size()`.
  Task<void> add(Way way) {
    auto [tx, rx] = oneshot::channel<int>();
    int id = static_cast<int>(releases.size());
    releases.push_back(std::move(tx));
    auto task = holder(lock, way, id, got_tx, std::move(rx));
    tasks.push_back(h.spawn("holder", std::move(task)));
    // Gives the holder its turn to ask for the lock before the next add(), so arrival order is the
    // order of the add() calls.
    co_await yield();
  }
  void release(int id) { (void)std::move(releases[id]).send(0); }
  // Lets the runtime run everything it can.
  static Task<void> settle() {
    // One release can set off a chain in which each link needs its own turn: a holder drops its
    // guard, the upgrader wakes, downgrades and ends, and only then the queued writer reports.
    for (int i = 0; i < 4; ++i) co_await yield();
  }
  // The ids granted since the last call.
  std::vector<int> granted() {
    std::vector<int> out;
    for (;;) {
      auto v = got_rx.try_recv();
      if (!v) break;
      out.push_back(*v);
    }
    return out;
  }
};

TEST(UpgradableRwLock, ServesEveryWayInArrivalOrder) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    auto q = Queue::make(h);
    co_await q.add(Way::write);       // 0
    co_await q.add(Way::read);        // 1
    co_await q.add(Way::upgradable);  // 2
    co_await q.add(Way::upgradable);  // 3: only one upgradable at a time
    co_await q.add(Way::read);        // 4: behind 3, though a read would fit
    co_await q.add(Way::write);       // 5
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{0}));
    EXPECT_FALSE(q.lock->try_read().has_value());

    q.release(0);  // the reader and the first upgradable go in together
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{1, 2}));
    q.release(1);
    co_await q.settle();
    // Only a plain read has left; 2 still holds the upgradable claim that 3 needs, so nobody
    // moves.
    EXPECT_EQ(q.granted(), (std::vector<int>{}));
    q.release(2);  // the second upgradable and the reader behind it
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{3, 4}));
    // Others wait: no barging, even for a read that would fit.
    EXPECT_FALSE(q.lock->try_read().has_value());
    q.release(3);
    q.release(4);
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{5}));
    q.release(5);
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{}));
    // The write lock needs all claims gone, so this shows that none of the six holders left one
    // behind.
    EXPECT_TRUE(q.lock->try_write().has_value());
  }(rt.handle()));
}

TEST(UpgradableRwLock, UpgradeWaitsForReadersAndGoesBeforeTheQueue) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    auto q = Queue::make(h);
    co_await q.add(Way::read);  // 0
    auto up = co_await q.lock->upgradable_read();
    co_await q.add(Way::write);  // 1: waits for both
    std::atomic<bool> upgraded = false;
    // The guard and the flag go in as parameters, which the coroutine frame keeps; captures would
    // die with the temporary closure at the end of this statement. The flag refers into the test's
    // own frame, so the task is joined below before that frame ends.
    auto upgrader = h.spawn("upgrade", [](Lock::UpgradableGuard g, std::atomic<bool>& upgraded) -> Task<void> {
      auto w = co_await Lock::upgrade(std::move(g));
      w.get_mut() = 7;
      upgraded = true;
      auto r = Lock::downgrade(std::move(w));
      EXPECT_EQ(*r, 7);
    }(std::move(up), upgraded));
    co_await yield();
    co_await q.add(Way::read);  // 2: a new reader waits for the pending upgrade
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{0}));
    EXPECT_FALSE(upgraded.load());
    q.release(0);
    // The upgrade goes before the writer queued ahead of it; the writer then waits for the
    // downgraded read and the reader behind it waits for the writer.
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{1}));
    EXPECT_TRUE(upgraded.load());
    auto upgraded_end = co_await upgrader.join();
    EXPECT_TRUE(upgraded_end.has_value());
    q.release(1);
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{2}));
    q.release(2);
  }(rt.handle()));
}

TEST(UpgradableRwLock, DowngradesLetWaitingReadersIn) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    auto q = Queue::make(h);
    auto w = q.lock->try_write();
    // ASSERT_ macros use a plain return, which a coroutine may not contain, so the failure is
    // recorded by hand and the coroutine left with co_return.
    if (!w) {
      ADD_FAILURE() << "the write lock of a new lock";
      co_return;
    }
    co_await q.add(Way::read);        // 0
    co_await q.add(Way::upgradable);  // 1
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{}));
    auto r = Lock::downgrade(std::move(*w));
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{0, 1}));
    // A clone is one more reader: the write lock needs both gone.
    auto r2 = Lock::clone(r);
    q.release(0);
    q.release(1);
    co_await q.settle();
    (void)q.granted();
    {
      // Moving the guard into a local of this block gives its read back at the closing brace; r is
      // left empty and its own destructor releases nothing.
      auto dropped = std::move(r);
    }
    EXPECT_FALSE(q.lock->try_write().has_value());
    {
      auto dropped = std::move(r2);
    }
    // An upgradable read turned plain still keeps writers out, but lets another upgradable in.
    auto u = q.lock->try_upgradable_read();
    if (!u) {
      ADD_FAILURE() << "the upgradable read beside a plain one";
      co_return;
    }
    auto plain = Lock::downgrade(std::move(*u));
    // This temporary guard is gone at the end of the statement, so in the next check only `plain`
    // stands in the writer's way.
    EXPECT_TRUE(q.lock->try_upgradable_read().has_value());
    EXPECT_FALSE(q.lock->try_write().has_value());
  }(rt.handle()));
}

TEST(UpgradableRwLock, CancelledWaiterTakesNothingAndPassesItsTurnOn) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    auto q = Queue::make(h);
    co_await q.add(Way::read);   // 0
    co_await q.add(Way::write);  // 1: at the head of the queue
    co_await q.add(Way::read);   // 2: behind the writer
    co_await q.settle();
    EXPECT_EQ(q.granted(), (std::vector<int>{0}));
    q.tasks[1].abort();
    auto cancelled = co_await q.tasks[1].join();
    EXPECT_TRUE(!cancelled && cancelled.error().is_cancelled());
    co_await q.settle();
    // Removing the queued writer runs the grant step again, and reader 2, now at the head, fits
    // beside reader 0, which still holds its read.
    EXPECT_EQ(q.granted(), (std::vector<int>{2}));
    q.release(0);
    q.release(2);
    co_await q.settle();
    (void)q.granted();
    EXPECT_TRUE(q.lock->try_write().has_value());
  }(rt.handle()));
}

TEST(UpgradableRwLock, GuardsKeepTheLockAlive) {
  auto lock = Lock::make(5);
  std::weak_ptr<Lock> weak = lock;
  auto r = lock->try_read();
  lock.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(**r, 5);
  r.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(UpgradableRwLock, ManyThreadsKeepExclusionAndLoseNoClaim) {
  auto rt = make_runtime(4);
  auto lock = Lock::make(0);
  std::atomic<int> inside_writers = 0;
  std::atomic<int> inside_readers = 0;
  std::atomic<bool> broken = false;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(rt.handle().spawn(
        "churn", [](std::shared_ptr<Lock> lock, int i, std::atomic<int>& writers, std::atomic<int>& readers,
                    std::atomic<bool>& broken) -> Task<void> {
          for (int k = 0; k < 200; ++k) {
            switch ((i + k) % 3) {
              case 0: {
                auto g = co_await lock->read();
                // Counted in after the guard is taken and out before it is dropped, so a nonzero
                // counter means a guard of that kind is held and a clash is no false alarm.
                readers.fetch_add(1);
                if (writers.load() != 0) broken = true;
                co_await yield();
                readers.fetch_sub(1);
                break;
              }
              case 1: {
                auto u = co_await lock->upgradable_read();
                // Two tasks cannot block each other by both waiting to upgrade, since only one
                // upgradable read is held at a time.
                auto w = co_await Lock::upgrade(std::move(u));
                if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
                // A plain int with nothing but the lock around it: two writers at once could lose
                // a count, which the total below would show.
                ++w.get_mut();
                co_await yield();
                writers.fetch_sub(1);
                break;
              }
              default: {
                auto w = co_await lock->write();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
                ++w.get_mut();
                // Must come before the downgrade: from then on waiting readers may enter, and one
                // that still saw the writer counted would set `broken`.
                writers.fetch_sub(1);
                auto r = Lock::downgrade(std::move(w));
                co_await yield();
                break;
              }
            }
          }
        }(lock, i, inside_writers, inside_readers, broken)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.blocking_join().has_value());
  EXPECT_FALSE(broken.load());
  auto w = lock->try_write();
  ASSERT_TRUE(w.has_value());
  // Two of three turns add one. Over three neighbouring values of i the read case falls 67, 66 and
  // 67 times, 200 in all, so the 12 tasks read in 800 of their 2400 turns and write in 1600.
  EXPECT_EQ(**w, 12 * 200 * 2 / 3);
}

}  // namespace
}  // namespace zelto::runtime
