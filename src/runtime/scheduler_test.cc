// How the workers share tasks: every task runs, whoever spawned or woke it and whatever it does
// on the way; parked workers cost no CPU; workers start when there is work for them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;
using testing::yield;

// CPU time of every thread of the process.
std::chrono::microseconds process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(us(u.ru_utime) + us(u.ru_stime));
}

// CPU time of the calling thread.
std::chrono::microseconds thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(us(u.ru_utime) + us(u.ru_stime));
}

// Keeps the calling thread busy for `amount` of its own CPU time: a window measured in work, not
// in waiting, in which the other threads' CPU shows whether they spin.
void busy_for(std::chrono::microseconds amount) {
  const auto start = thread_cpu();
  while (thread_cpu() - start < amount) {
  }
}

// How many tasks have done their part; the test thread waits for a count on it, not on a clock.
struct Ran {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void fetch_add(int k) {
    {
      std::lock_guard lk(mu);
      n += k;
    }
    cv.notify_all();
  }
  int load() {
    std::lock_guard lk(mu);
    return n;
  }
  // True once `expected` tasks have counted; the bound only ends a wait for a task left unrun.
  bool reaches(int expected) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return n >= expected; });
  }
};

constexpr int kTasks = 400;

// Each workload starts kTasks tasks that each add one to `ran` once they have done their part.
struct Workload {
  const char* name;
  std::function<void(Handle, std::shared_ptr<Ran>)> start;
};

Task<void> count(std::shared_ptr<Ran> ran) {
  ran->fetch_add(1);
  co_return;
}

std::vector<Workload> workloads() {
  return {
      {"tasks that never wait, spawned from outside",
       [](Handle h, std::shared_ptr<Ran> ran) {
         for (int i = 0; i < kTasks; ++i) h.spawn("plain", count(ran));
       }},
      {"tasks that never wait, spawned by a task on a worker",
       [](Handle h, std::shared_ptr<Ran> ran) {
         h.spawn("parent", [](Handle h, std::shared_ptr<Ran> ran) -> Task<void> {
           for (int i = 0; i < kTasks; ++i) h.spawn("child", count(ran));
           co_return;
         }(h, ran));
       }},
      {"tasks spawned from four threads at once",
       [](Handle h, std::shared_ptr<Ran> ran) {
         std::vector<std::thread> threads;
         for (int t = 0; t < 4; ++t) {
           threads.emplace_back([h, ran] {
             for (int i = 0; i < kTasks / 4; ++i) h.spawn("plain", count(ran));
           });
         }
         for (auto& t : threads) t.join();
       }},
      {"tasks that block in place",
       [](Handle h, std::shared_ptr<Ran> ran) {
         auto blocked = std::make_shared<Ran>();
         for (int i = 0; i < kTasks; ++i) {
           h.spawn("blocker", [](std::shared_ptr<Ran> ran, std::shared_ptr<Ran> blocked, int i) -> Task<void> {
             // Every eighth task holds its thread until all of them hold theirs: only stand-ins
             // taking over the blocked workers let the later ones run at all.
             if (i % 8 == 0) {
               block_in_place([&] {
                 blocked->fetch_add(1);
                 (void)blocked->reaches(kTasks / 8);
               });
             }
             co_await yield();
             ran->fetch_add(1);
           }(ran, blocked, i));
         }
       }},
      {"a wake storm: every task woken by one change",
       [](Handle h, std::shared_ptr<Ran> ran) {
         auto [tx, rx] = watch::channel<int>(0);
         auto parked = std::make_shared<Ran>();
         for (int i = 0; i < kTasks; ++i) {
           h.spawn("waiter", [](watch::Receiver<int> rx, std::shared_ptr<Ran> parked,
                                std::shared_ptr<Ran> ran) -> Task<void> {
             parked->fetch_add(1);
             (void)co_await rx.changed();
             ran->fetch_add(1);
           }(rx, parked, ran));
         }
         (void)parked->reaches(kTasks);
         (void)tx.send(1);
       }},
      {"a wake storm from a task, each woken task waking others",
       [](Handle h, std::shared_ptr<Ran> ran) {
         auto flags = std::make_shared<std::vector<Notify>>(kTasks);
         for (int i = 0; i < kTasks; ++i) {
           h.spawn("relay", [](std::shared_ptr<std::vector<Notify>> flags, int i,
                               std::shared_ptr<Ran> ran) -> Task<void> {
             co_await (*flags)[i].wait();
             for (int next : {2 * i + 1, 2 * i + 2}) {
               if (next < kTasks) (*flags)[next].notify();
             }
             ran->fetch_add(1);
           }(flags, i, ran));
         }
         h.spawn("first", [](std::shared_ptr<std::vector<Notify>> flags) -> Task<void> {
           (*flags)[0].notify();
           co_return;
         }(flags));
       }},
      {"a chain of hand-overs through channels",
       [](Handle h, std::shared_ptr<Ran> ran) {
         auto [first_tx, rx] = mpsc::channel<int>(1);
         for (int i = 0; i < kTasks; ++i) {
           auto [next_tx, next_rx] = mpsc::channel<int>(1);
           h.spawn("link", [](mpsc::Receiver<int> rx, mpsc::Sender<int> tx,
                              std::shared_ptr<Ran> ran) -> Task<void> {
             auto v = co_await rx.recv();
             ran->fetch_add(1);
             if (v) (void)co_await tx.send(*v + 1);
           }(std::move(rx), std::move(next_tx), ran));
           rx = std::move(next_rx);
         }
         h.spawn("start", [](mpsc::Sender<int> tx) -> Task<void> { (void)co_await tx.send(0); }(std::move(first_tx)));
       }},
  };
}

TEST(Scheduler, EveryTaskRunsWhateverItDoesAndWhoeverQueuedIt) {
  for (std::size_t workers : {1u, 2u, 4u}) {
    for (const auto& w : workloads()) {
      SCOPED_TRACE(std::string(w.name) + ", workers: " + std::to_string(workers));
      auto rt = make_runtime(workers);
      auto ran = std::make_shared<Ran>();
      w.start(rt.handle(), ran);
      EXPECT_TRUE(ran->reaches(kTasks));
      EXPECT_EQ(ran->load(), kTasks);
    }
  }
}

// Tasks that only finish when they all run at the same time, each holding its thread: a task
// queued behind a busy worker while another worker could run it would never run.
constexpr std::size_t kTogether = 4;

Task<bool> together(std::shared_ptr<Ran> arrived) {
  arrived->fetch_add(1);
  // Holds its thread while it waits, so the others need threads of their own.
  co_return arrived->reaches(static_cast<int>(kTogether));
}

TEST(Scheduler, TasksThatNeedEveryWorkerAtOnceGetThem) {
  auto rt = make_runtime(kTogether);
  for (int round = 0; round < 20; ++round) {
    auto l = std::make_shared<Ran>();
    std::vector<JoinHandle<bool>> hs;
    for (std::size_t i = 0; i < kTogether; ++i) hs.push_back(rt.handle().spawn("together", together(l)));
    for (auto& h : hs) ASSERT_EQ(h.blocking_join(), true) << "round " << round;
  }
  EXPECT_EQ(rt.handle().core().started_workers(), kTogether);
  // Spawned by a task, they queue on its worker; the others must take them from there.
  for (int round = 0; round < 20; ++round) {
    auto spawner = rt.handle().spawn("spawner", [](Handle h) -> Task<std::vector<JoinHandle<bool>>> {
      auto l = std::make_shared<Ran>();
      std::vector<JoinHandle<bool>> hs;
      for (std::size_t i = 0; i < kTogether; ++i) hs.push_back(h.spawn("together", together(l)));
      co_return hs;
    }(rt.handle()));
    auto hs = spawner.blocking_join();
    ASSERT_TRUE(hs.has_value());
    for (auto& h : *hs) ASSERT_EQ(h.blocking_join(), true) << "round " << round;
  }
}

TEST(Scheduler, WorkersStartWhenThereIsWorkForThem) {
  auto rt = make_runtime(4);
  // One waits on I/O from the start; a caller that drives its own call needs no other.
  EXPECT_EQ(rt.handle().core().started_workers(), 1u);
  EXPECT_EQ(rt.block_on([](Handle h) -> Task<int> {
              auto child = h.spawn("child", []() -> Task<int> { co_return 2; }());
              co_return (co_await child.join()).value() + 1;
            }(rt.handle())),
            3);
  EXPECT_EQ(rt.handle().core().started_workers(), 1u);
}

// Parked workers wait without spinning, after a burst of work as before any.
TEST(Scheduler, IdleWorkersUseNoCpu) {
  auto rt = make_runtime(4);
  auto ran = std::make_shared<Ran>();
  const auto all = workloads();
  for (const auto& w : all) w.start(rt.handle(), ran);
  ASSERT_TRUE(ran->reaches(static_cast<int>(all.size()) * kTasks));
  busy_for(std::chrono::milliseconds(50));  // the workers park meanwhile
  const auto others = [] { return process_cpu() - thread_cpu(); };
  const auto before = others();
  busy_for(std::chrono::milliseconds(200));
  const auto used = others() - before;
  // A spinning worker would use about as much as this thread's 200 ms.
  EXPECT_LT(used, std::chrono::milliseconds(40)) << used.count() << " us";
}

// CPU time of another thread of the process.
std::chrono::microseconds cpu_of(std::thread& t) {
  clockid_t clock{};
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(ts.tv_sec) +
                                                               std::chrono::nanoseconds(ts.tv_nsec));
}

// A thread blocked on a task of a runtime of its own looks for its next handler a moment before it
// sleeps, and then sleeps: waiting for long costs it no CPU, and what comes in the end still wakes it.
TEST(Scheduler, AThreadWaitingOnItsOwnRuntimeSleeps) {
  auto rt = make_runtime(0, Flavor::current_thread);
  auto [tx, rx] = oneshot::channel<int>();
  auto waiting = std::make_shared<Ran>();
  int got = 0;
  std::thread waiter([&, rx = std::move(rx)]() mutable {
    got = rt.block_on([](oneshot::Receiver<int> rx, std::shared_ptr<Ran> waiting) -> Task<int> {
      waiting->fetch_add(1);
      auto v = co_await rx.recv();
      co_return v ? *v : -1;
    }(std::move(rx), waiting));
  });
  ASSERT_TRUE(waiting->reaches(1));
  busy_for(std::chrono::milliseconds(20));  // the waiter's look ends meanwhile
  const auto before = cpu_of(waiter);
  busy_for(std::chrono::milliseconds(200));
  const auto used = cpu_of(waiter) - before;
  EXPECT_LT(used, std::chrono::milliseconds(40)) << used.count() << " us";
  ASSERT_TRUE(std::move(tx).send(7));
  waiter.join();
  EXPECT_EQ(got, 7);
}

// Values handed back and forth between a thread outside the runtime and a task, and between two
// tasks: each hand-over comes while the other side may be looking for work, parking or parked,
// and none may be missed.
TEST(Scheduler, HandOversAtEveryMomentOfAWorkerGoingIdleArrive) {
  constexpr int kRounds = 2000;
  for (std::size_t workers : {1u, 2u, 4u}) {
    SCOPED_TRACE("workers: " + std::to_string(workers));
    auto rt = make_runtime(workers);
    auto [task_tx, task_rx] = mpsc::channel<int>(1);
    auto [to_outside, outside_rx] = mpsc::channel<int>(1);
    std::optional<mpsc::Sender<int>> to_task(std::move(task_tx));
    auto echo = rt.handle().spawn("echo", [](mpsc::Receiver<int> rx, mpsc::Sender<int> tx) -> Task<int> {
      int n = 0;
      while (auto v = co_await rx.recv()) {
        ++n;
        if (!(co_await tx.send(*v + 1))) break;
      }
      co_return n;
    }(std::move(task_rx), std::move(to_outside)));
    int v = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Each round's value was taken before the reply came: the one slot is free.
      ASSERT_TRUE(to_task->try_send(v).has_value()) << "round " << i;
      auto back = outside_rx.blocking_recv();
      ASSERT_TRUE(back.has_value()) << "round " << i;
      v = *back;
    }
    EXPECT_EQ(v, kRounds);
    to_task.reset();
    EXPECT_EQ(echo.blocking_join(), kRounds);
  }
}

}  // namespace
}  // namespace zelto::runtime
