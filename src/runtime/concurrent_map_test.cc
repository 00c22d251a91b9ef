/*
 * Checks the bucketed hash map and set, then OnceCell and OnceFlag, first through plain return
 * values and then from several threads at once. No runtime is built: the map and set calls block
 * the calling thread, so ordinary std::threads can make them. The threaded tests join their
 * workers before the main thread reads what those left behind, so the final checks need no locking
 * of their own.
 */
#include "runtime/concurrent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/once_cell.h"

namespace zelto::runtime {
namespace {

TEST(ConcurrentHashMap, InsertReplaceGetAndRemove) {
  ConcurrentHashMap<std::uint64_t, std::string> map(4);
  EXPECT_EQ(map.insert_or_assign(1, "a"), std::nullopt);
  EXPECT_EQ(map.insert_or_assign(2, "b"), std::nullopt);
  // A replaced or removed value comes back to the caller.
  EXPECT_EQ(map.insert_or_assign(1, "c"), "a");
  EXPECT_EQ(map.get(1), "c");
  EXPECT_EQ(map.get(3), std::nullopt);
  // Three insertions leave two entries, since the second write to key 1 replaced its value.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.remove(2), "b");
  EXPECT_EQ(map.remove(2), std::nullopt);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.bucket_count(), 4u);
  EXPECT_LT(map.bucket_of(1), 4u);
}

TEST(ConcurrentHashMap, ThreadsChangingItAtOnceLoseNothing) {
  // With the default 16 buckets, the consecutive keys of four threads share buckets, so the
  // threads contend for the same locks.
  ConcurrentHashMap<std::uint64_t, std::uint64_t> map;
  constexpr std::uint64_t kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        // Ranges do not overlap: thread 1 owns 500 to 999. Nobody else touches a key, so its
        // removal must return exactly what was just stored.
        const std::uint64_t key = t * kEach + i;
        map.insert_or_assign(key, key);
        // Every other key goes again, through another thread's view of the same buckets.
        if (i % 2 == 1) { EXPECT_EQ(map.remove(key), key); }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(map.size(), kThreads * kEach / 2);
  for (std::uint64_t key = 0; key < kThreads * kEach; ++key) {
    // kEach is even, so a key has the parity of its i: the odd ones were removed and the even ones
    // remain, 1000 of 2000.
    EXPECT_EQ(map.get(key), key % 2 == 0 ? std::optional<std::uint64_t>(key) : std::nullopt) << key;
  }
}

// A duplicate insert and a second removal both answer false and leave the size as it was.
TEST(ConcurrentHashSet, InsertContainsAndRemove) {
  ConcurrentHashSet<std::string> set;
  EXPECT_TRUE(set.insert("a"));
  EXPECT_FALSE(set.insert("a"));
  EXPECT_TRUE(set.contains("a"));
  EXPECT_FALSE(set.contains("b"));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.remove("a"));
  EXPECT_FALSE(set.remove("a"));
  EXPECT_EQ(set.size(), 0u);
}

TEST(OnceCell, TheFirstValueStays) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.state(), OnceCell<std::string>::State::Empty);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(cell.get_or_init([]() -> std::string { ADD_FAILURE() << "made again"; return "third"; }), "first");
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.state(), OnceCell<std::string>::State::Ready);
}

TEST(OnceCell, ConcurrentInitialisersMakeOneValueAndAFailedOneLeavesTheCellEmpty) {
  OnceCell<std::unique_ptr<int>> cell;
  // The throwing lambda has no return statement, so its return type must be spelled out or it
  // would be void.
  EXPECT_THROW(cell.get_or_init([]() -> std::unique_ptr<int> { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cell.state(), OnceCell<std::unique_ptr<int>>::State::Empty);

  std::atomic<int> made{0};
  // Sized before the threads start and never resized, so each can write its own element without a
  // lock.
  std::vector<const int*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      seen[t] = cell.get_or_init([&] {
                      made.fetch_add(1);
                      return std::make_unique<int>(7);
                    })
                    .get();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  // Addresses are compared because two separately made values would both hold 7.
  for (const int* p : seen) EXPECT_EQ(p, cell.get()->get());
  EXPECT_EQ(**cell.get(), 7);
}

// The thread sanitizer's pthread_once, which std::call_once runs on, lets no exception leave the
// call: the next caller waits for ever.
#if defined(__SANITIZE_THREAD__)
#define ZELTO_TEST_ONCE_MAY_THROW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELTO_TEST_ONCE_MAY_THROW 0
#endif
#endif
#ifndef ZELTO_TEST_ONCE_MAY_THROW
#define ZELTO_TEST_ONCE_MAY_THROW 1
#endif

// A flag whose call threw is not done: the next caller runs its own, and what the one that ran wrote
// is seen by every caller that finds the flag done.
TEST(OnceFlag, RunsOnceAcrossThreadsAndAFailedCallLeavesItOpen) {
  OnceFlag flag;
  // An ordinary `if` keeps the throwing step compiled even where the macro is 0 and it is skipped.
  if (ZELTO_TEST_ONCE_MAY_THROW) {
    EXPECT_THROW(flag.call([] { throw std::runtime_error("no"); }), std::runtime_error);
  }

  std::atomic<int> ran{0};
  // Not atomic: the reads after flag.call() rely on the finished call happening before every other
  // caller's return. A thread let through too early could record 0.
  int written = 0;
  std::vector<int> seen(8, -1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      flag.call([&] {
        ran.fetch_add(1);
        written = 7;
      });
      seen[t] = written;
    });
  }
  for (auto& t : threads) t.join();
  flag.call([&] { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace zelto::runtime
