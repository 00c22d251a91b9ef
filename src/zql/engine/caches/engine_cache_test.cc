#include "zql/engine/caches/engine_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::zql::engine::caches::cache {
namespace {

using runtime::Flavor;
using runtime::Handle;
using runtime::Task;
using runtime::testing::make_runtime;
using runtime::testing::yield;

using Cache = EngineCache<std::uint64_t, std::string>;

std::shared_ptr<std::string> text(std::string s) { return std::make_shared<std::string>(std::move(s)); }

// Runs `body` on the runtime's workers and waits for it. What a blocking caller's own task spawns
// runs on the caller's thread; the concurrency tests need their walkers and writers on several
// threads at once (a walker that spins until told to stop would otherwise keep the one thread).
void run_on_workers(runtime::Runtime& rt, Task<void> body) {
  auto handle = rt.handle().spawn("body", std::move(body));
  rt.block_on([](runtime::JoinHandle<void> joined) -> Task<void> {
    auto done = co_await joined.join();
    EXPECT_TRUE(done);
  }(std::move(handle)));
}

// Keys of `cache` from `from` upwards: `n` of them in bucket `bucket`, or outside it when `inside`
// is false.
std::vector<std::uint64_t> keys_by_bucket(const Cache& cache, std::size_t bucket, bool inside, std::size_t n,
                                          std::uint64_t from = 0) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = from; out.size() < n; ++k) {
    if ((cache.bucket_index(k) == bucket) == inside) out.push_back(k);
  }
  return out;
}

// Every entry of one walk, awaiting a turn of the other tasks between steps.
Task<std::vector<std::uint64_t>> walk(const Cache& cache) {
  std::vector<std::uint64_t> seen;
  auto it = co_await cache.begin_async();
  for (;;) {
    auto item = co_await it.next();
    if (!item) break;
    seen.push_back(item->first);
    co_await yield();
  }
  EXPECT_FALSE(it.has_position());
  co_return seen;
}

TEST(EngineCacheTest, InsertIfAbsentRemoveAndGet) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Cache cache(32);
    EXPECT_EQ(cache.len(), 0u);
    auto first = text("first");
    {
      auto awaited1 = co_await cache.insert(7, first);
      EXPECT_TRUE(awaited1);
    }
    // A present key keeps its value; the offered one is let go.
    auto second = text("second");
    {
      auto awaited2 = co_await cache.insert(7, second);
      EXPECT_FALSE(awaited2);
    }
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(cache.len(), 1u);
    auto got = co_await cache.get(7);
    EXPECT_TRUE(got);
    if (!(got)) co_return;
    EXPECT_EQ(got->get(), first.get());
    {
      auto awaited3 = co_await cache.get(8);
      EXPECT_FALSE(awaited3);
    }

    {

      auto awaited4 = co_await cache.remove(8);

      EXPECT_FALSE(awaited4);

    }
    EXPECT_EQ(cache.len(), 1u);
    auto removed = co_await cache.remove(7);
    EXPECT_TRUE(removed);
    if (!(removed)) co_return;
    EXPECT_EQ(**removed, "first");
    EXPECT_EQ(cache.len(), 0u);
    {
      auto awaited5 = co_await cache.get(7);
      EXPECT_FALSE(awaited5);
    }
    // The removed value lives on with its holders.
    EXPECT_EQ(*first, "first");
  }());
}

TEST(EngineCacheTest, WalkOverEmptyCacheHoldsNothing) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Cache cache(64);
    auto it = co_await cache.begin_async();
    EXPECT_FALSE(it.has_position());
    {
      auto awaited6 = co_await it.next();
      EXPECT_FALSE(awaited6);
    }
    // No bucket is held: inserts anywhere complete while the cursor lives.
    for (std::uint64_t k = 0; k < 200; ++k) {
      const bool inserted = co_await cache.insert(k, text("v"));
      EXPECT_TRUE(inserted);
    }
    {
      auto awaited7 = co_await it.next();
      EXPECT_FALSE(awaited7);
    }
  }());
}

TEST(EngineCacheTest, WalkSeesEveryEntryOnceInBucketOrderAcrossGrowth) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Cache cache(4);
    const std::size_t initial_buckets = cache.bucket_count();
    std::set<std::uint64_t> want;
    for (std::uint64_t k = 0; k < 1000; ++k) {
      {
        auto awaited8 = co_await cache.insert(k * 7919, text(std::to_string(k)));
        EXPECT_TRUE(awaited8);
      }
      want.insert(k * 7919);
    }
    EXPECT_GT(cache.bucket_count(), initial_buckets);
    EXPECT_EQ(cache.len(), 1000u);
    for (std::uint64_t k = 0; k < 1000; ++k) {
      auto v = co_await cache.get(k * 7919);
      EXPECT_TRUE(v && **v == std::to_string(k)) << k;
    }

    auto seen = co_await walk(cache);
    EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()), want);
    EXPECT_EQ(seen.size(), want.size());
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_LE(cache.bucket_index(seen[i - 1]), cache.bucket_index(seen[i]));
    }
  }());
}

// The cursor owns its bucket's exclusive lock between steps, also while its caller awaits: work
// on that bucket waits, work on every other bucket goes on; dropping the cursor frees the bucket.
TEST(EngineCacheTest, CursorHoldsOnlyItsBucketUntilItMovesOnOrIsDropped) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([](Handle h) -> Task<void> {
    Cache cache(32);
    const auto held = keys_by_bucket(cache, 0, true, 3);
    const auto other = keys_by_bucket(cache, 0, false, 40);
    for (auto k : held) co_await cache.insert(k, text("held"));
    // Only bucket 0 holds entries, so the cursor stands there.
    auto first = co_await cache.begin_async();
    std::optional<Cache::Iter> it(std::move(first));
    EXPECT_FALSE(first.has_position());
    EXPECT_TRUE(it->has_position());
    if (!(it->has_position())) co_return;
    auto step = co_await it->next();
    EXPECT_TRUE(step);
    if (!(step)) co_return;
    EXPECT_EQ(cache.bucket_index(step->first), 0u);

    const std::uint64_t same_bucket = keys_by_bucket(cache, 0, true, 1, held.back() + 1)[0];
    auto blocked_insert = h.spawn("insert", cache.insert(same_bucket, text("late")));
    auto blocked_get = h.spawn("get", cache.get(held[0]));
    for (auto k : other) {
      auto other_insert = h.spawn("other", cache.insert(k, text("other")));
      auto ok = co_await other_insert.join();
      EXPECT_TRUE(ok && *ok) << k;
    }
    co_await yield();
    EXPECT_FALSE(blocked_insert.is_finished());
    EXPECT_FALSE(blocked_get.is_finished());
    // Growth fell due and began without waiting for the cursor; the cursor's old bucket alone is
    // still to come over.
    EXPECT_EQ(cache.bucket_count(), 32u);
    EXPECT_TRUE(cache.growing());

    it.reset();
    auto inserted = co_await blocked_insert.join();
    EXPECT_TRUE(inserted && *inserted);
    auto got = co_await blocked_get.join();
    EXPECT_TRUE(got && *got && ***got == "held");
    // With the cursor gone its bucket comes over at the next touch (the walk), which ends the
    // growth.
    EXPECT_EQ(cache.len(), held.size() + other.size() + 1);
    auto all = co_await walk(cache);
    EXPECT_EQ(all.size(), held.size() + other.size() + 1);
    EXPECT_FALSE(cache.growing());
  }(rt.handle()));
}

// Entries inserted behind the walk are not seen, ahead of it they are; removed ahead, not seen.
TEST(EngineCacheTest, ChangesDuringAWalkShowOnlyAheadOfIt) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Cache cache(64);
    const std::size_t last = cache.bucket_count() - 1;
    const auto in_first = keys_by_bucket(cache, 0, true, 2);
    const auto in_last = keys_by_bucket(cache, last, true, 3);
    co_await cache.insert(in_first[0], text("a"));
    co_await cache.insert(in_last[0], text("b"));
    auto it = co_await cache.begin_async();
    auto a = co_await it.next();
    EXPECT_TRUE(a);
    if (!(a)) co_return;
    EXPECT_EQ(a->first, in_first[0]);
    // The cursor now stands in the last bucket, having passed the first.
    co_await cache.insert(in_first[1], text("behind"));
    auto middle = keys_by_bucket(cache, last, false, 1, in_first[1] + 1)[0];
    co_await cache.insert(middle, text("passed"));
    auto b = co_await it.next();
    EXPECT_TRUE(b);
    if (!(b)) co_return;
    EXPECT_EQ(b->first, in_last[0]);
    {
      auto awaited9 = co_await it.next();
      EXPECT_FALSE(awaited9);
    }

    // A second walk stands in the first bucket while an entry ahead is removed and one added.
    auto it2 = co_await cache.begin_async();
    co_await cache.remove(in_last[0]);
    co_await cache.insert(in_last[1], text("ahead"));
    std::set<std::uint64_t> seen;
    for (;;) {
      auto e = co_await it2.next();
      if (!e) break;
      seen.insert(e->first);
    }
    EXPECT_EQ(seen, (std::set<std::uint64_t>{in_first[0], in_first[1], middle, in_last[1]}));
  }());
}

// Writers on many tasks and threads insert and remove while walks run and await between steps:
// the walks end, see each lasting entry exactly once and nothing twice, and the count settles
// on the entries present.
TEST(EngineCacheTest, WalksEndAndStayExactUnderConcurrentWriters) {
  auto rt = make_runtime(4);
  run_on_workers(rt, [](Handle h) -> Task<void> {
    Cache cache(32);
    std::set<std::uint64_t> lasting;
    for (std::uint64_t k = 0; k < 300; ++k) {
      co_await cache.insert(k, text("lasting"));
      lasting.insert(k);
    }
    std::vector<runtime::JoinHandle<void>> writers;
    for (std::uint64_t w = 0; w < 6; ++w) {
      writers.push_back(h.spawn("writer", [](Cache& c, std::uint64_t w) -> Task<void> {
        const std::uint64_t base = 1'000'000 * (w + 1);
        for (std::uint64_t round = 0; round < 400; ++round) {
          const std::uint64_t k = base + round;
          auto v = text("churn");
          {
            auto awaited10 = co_await c.insert(k, v);
            EXPECT_TRUE(awaited10);
          }
          if (round % 3 != 0) {
            auto removed = co_await c.remove(k);
            EXPECT_TRUE(removed && removed->get() == v.get());
          }
          if (round % 16 == 0) co_await yield();
        }
      }(cache, w)));
    }
    std::vector<runtime::JoinHandle<std::vector<std::uint64_t>>> walks;
    for (int i = 0; i < 4; ++i) walks.push_back(h.spawn("walk", walk(cache)));
    for (auto& w : walks) {
      auto seen = co_await w.join();
      EXPECT_TRUE(seen);
      if (!(seen)) co_return;
      std::set<std::uint64_t> distinct(seen->begin(), seen->end());
      EXPECT_EQ(distinct.size(), seen->size()) << "an entry seen twice";
      for (auto k : lasting) EXPECT_TRUE(distinct.contains(k)) << k;
    }
    for (auto& w : writers) {
      auto joined = co_await w.join();
      EXPECT_TRUE(joined);
    }
    auto settled = co_await walk(cache);
    EXPECT_EQ(settled.size(), 300u + 6u * 134u);
    EXPECT_EQ(cache.len(), settled.size());
  }(rt.handle()));
}

// Walkers that never pause keep some bucket locked nearly all the time; growth still happens, and
// each walk sees every lasting entry exactly once while the array doubles under it.
TEST(EngineCacheTest, GrowthGoesOnUnderContinuousWalks) {
  auto rt = make_runtime(4);
  run_on_workers(rt, [](Handle h) -> Task<void> {
    Cache cache(1);
    for (std::uint64_t k = 0; k < 8; ++k) co_await cache.insert(k, text("lasting"));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<runtime::JoinHandle<std::uint64_t>> walkers;
    for (int i = 0; i < 3; ++i) {
      walkers.push_back(h.spawn("walker", [](Cache& c, std::shared_ptr<std::atomic<bool>> stop) -> Task<std::uint64_t> {
        std::uint64_t faults = 0;
        while (!stop->load()) {
          std::set<std::uint64_t> seen;
          auto it = co_await c.begin_async();
          for (;;) {
            auto e = co_await it.next();
            if (!e) break;
            if (!seen.insert(e->first).second) ++faults;
          }
          for (std::uint64_t k = 0; k < 8; ++k) faults += seen.contains(k) ? 0 : 1;
        }
        co_return faults;
      }(cache, stop)));
    }
    std::vector<runtime::JoinHandle<void>> writers;
    for (std::uint64_t w = 0; w < 3; ++w) {
      writers.push_back(h.spawn("writer", [](Cache& c, std::uint64_t w) -> Task<void> {
        for (std::uint64_t k = 0; k < 2000; ++k) co_await c.insert(1'000'000 * (w + 1) + k, text("x"));
      }(cache, w)));
    }
    for (auto& w : writers) co_await w.join();
    stop->store(true);
    for (auto& w : walkers) {
      auto faults = co_await w.join();
      EXPECT_TRUE(faults && *faults == 0);
    }
    EXPECT_GE(cache.bucket_count(), 1024u);
    auto all = co_await walk(cache);
    EXPECT_EQ(all.size(), 6008u);
  }(rt.handle()));
}

TEST(EngineCacheTest, CloneSharesValuesAndHashKeys) {
  auto rt = make_runtime(0, Flavor::current_thread);
  Cache cache(8);
  std::vector<std::shared_ptr<std::string>> values;
  rt.block_on([](Cache& c, std::vector<std::shared_ptr<std::string>>& vs) -> Task<void> {
    for (std::uint64_t k = 0; k < 50; ++k) {
      vs.push_back(text(std::to_string(k)));
      co_await c.insert(k, vs.back());
    }
  }(cache, values));
  Cache copy = cache.clone();
  EXPECT_EQ(copy.len(), 50u);
  EXPECT_EQ(copy.hash_keys(), cache.hash_keys());
  EXPECT_NE(Cache(8).hash_keys(), cache.hash_keys());
  rt.block_on([](Cache& c, Cache& copy, std::vector<std::shared_ptr<std::string>>& vs) -> Task<void> {
    for (std::uint64_t k = 0; k < 50; ++k) {
      auto v = co_await copy.get(k);
      EXPECT_TRUE(v && v->get() == vs[k].get()) << k;
    }
    // The two maps are separate from here on.
    co_await copy.remove(0);
    {
      auto awaited11 = co_await c.get(0);
      EXPECT_TRUE(awaited11);
    }
    auto seen = co_await walk(copy);
    EXPECT_EQ(seen.size(), 49u);
  }(cache, copy, values));
}

}  // namespace
}  // namespace zelto::zql::engine::caches::cache
