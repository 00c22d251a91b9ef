#include "runtime/short_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace zelto::runtime {
namespace {

TEST(ShortRwLock, TryFormsRefuseWhatTheHolderExcludes) {
  enum class Held { None, Shared, Exclusive };
  struct Case {
    const char* name;
    Held held;
    bool try_lock;
    bool try_lock_shared;
  };
  const Case cases[] = {
      {"free", Held::None, true, true},
      {"a reader inside", Held::Shared, false, true},
      {"a writer inside", Held::Exclusive, false, false},
  };
  for (const auto& c : cases) {
    ShortRwLock lock;
    if (c.held == Held::Shared) lock.lock_shared();
    if (c.held == Held::Exclusive) lock.lock();
    // Each try runs on a thread of its own, as another holder would.
    bool exclusive = false, shared = false;
    std::thread([&] {
      if ((exclusive = lock.try_lock())) lock.unlock();
      if ((shared = lock.try_lock_shared())) lock.unlock_shared();
    }).join();
    EXPECT_EQ(exclusive, c.try_lock) << c.name;
    EXPECT_EQ(shared, c.try_lock_shared) << c.name;
    if (c.held == Held::Shared) lock.unlock_shared();
    if (c.held == Held::Exclusive) lock.unlock();
    // Let go, it is free again.
    EXPECT_TRUE(lock.try_lock()) << c.name;
    lock.unlock();
  }
}

// Writers change two fields together and readers never see them apart; every write counts.
TEST(ShortRwLock, WritersExcludeEachOtherAndTheReaders) {
  constexpr int kWriters = 3, kReaders = 3, kRounds = 20000;
  ShortRwLock lock;
  long first = 0, second = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock hold(lock);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock hold(lock);
        if (first != second) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
}

// A thread kept out waits until the holder lets go, then gets in: a reader behind a writer (which
// parks) and a writer behind a reader (which yields).
TEST(ShortRwLock, OneKeptOutGetsInOnceTheHolderLeaves) {
  struct Case {
    const char* name;
    bool holder_writes;
  };
  for (const Case c : {Case{"reader behind a writer", true}, Case{"writer behind a reader", false}}) {
    ShortRwLock lock;
    if (c.holder_writes) {
      lock.lock();
    } else {
      lock.lock_shared();
    }
    std::atomic<bool> inside{false};
    std::thread other([&] {
      if (c.holder_writes) {
        std::shared_lock hold(lock);
        inside = true;
      } else {
        std::unique_lock hold(lock);
        inside = true;
      }
    });
    bool early = false;
    for (int i = 0; i < 2000 && !early; ++i) {
      early = inside.load();
      std::this_thread::yield();
    }
    EXPECT_FALSE(early) << c.name;
    if (c.holder_writes) {
      lock.unlock();
    } else {
      lock.unlock_shared();
    }
    other.join();
    EXPECT_TRUE(inside.load()) << c.name;
  }
}

}  // namespace
}  // namespace zelto::runtime
