/*
 * Checks which keys a single unlocked shard keeps after chosen reads and inserts, then how the
 * sharded cache splits its capacity and behaves under concurrent inserts. The single-shard tests
 * use one thread, so the order of calls fixes each eviction and exact key sets can be expected.
 */
#include "utils/clock_pro_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelto::utils::cache {
namespace {

using Shard = ClockProShard<int, int>;

// for_each skips remembered keys and sets no reference bit, so looking here does not change what a
// later insert evicts.
std::set<int> resident(const Shard& c) {
  std::set<int> keys;
  c.for_each([&](int k, int) { keys.insert(k); });
  return keys;
}

void add(Shard& c, int key) {
  c.get_or_insert(key, [&] { return key * 10; });
}

TEST(ClockProShard, ColdEntriesLeaveInArrivalOrderAndReadOnesArePromoted) {
  Shard c(4);
  for (int k : {1, 2, 3, 4}) add(c, k);
  EXPECT_EQ(c.hot_count(), 0u);
  // 1 and 2 are read again during their test period: the cold hand promotes them instead of
  // evicting them, and takes 3, then 4.
  ASSERT_NE(c.get(1), nullptr);
  ASSERT_NE(c.get(2), nullptr);
  add(c, 5);
  EXPECT_EQ(resident(c), (std::set<int>{1, 2, 4, 5}));
  EXPECT_EQ(c.hot_count(), 2u);
  add(c, 6);
  EXPECT_EQ(resident(c), (std::set<int>{1, 2, 5, 6}));
  // 3 and 4 are remembered; 3 coming back is made hot at once.
  EXPECT_EQ(c.ghost_count(), 2u);
  // The remembered node of 3 goes first, then make_room evicts the unread 5. Storing 3 brings the
  // hot count to 3, the target for capacity 4, so nothing is demoted.
  auto [value, inserted] = c.get_or_insert(3, [] { return 33; });
  EXPECT_TRUE(inserted);
  EXPECT_EQ(value, 33);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.hot_count(), 3u);
  EXPECT_TRUE(c.contains(3));
}

TEST(ClockProShard, AScanOfOneTimeKeysLeavesTheWorkingSetInPlace) {
  Shard c(8);
  for (int round = 0; round < 3; ++round) {
    for (int k : {1, 2, 3}) {
      add(c, k);
      c.get(k);
    }
    // In round 0 the insert of 105 finds the shard full: the cold hand makes 1, 2 and 3 hot, as
    // they were read in their test period, and evicts 100.
    for (int k = 100 + round * 100; k < 150 + round * 100; ++k) add(c, k);
  }
  for (int k : {1, 2, 3}) EXPECT_TRUE(c.contains(k)) << k;
  EXPECT_EQ(c.size(), 8u);
  EXPECT_LE(c.ghost_count(), 4u);
}

TEST(ClockProShard, CapacityChangesEvictByTheReplacementOrder) {
  Shard c(8);
  for (int k = 1; k <= 8; ++k) add(c, k);
  for (int k : {7, 8}) c.get(k);
  add(c, 9);  // the cold hand meets 1 first, unread: it goes
  EXPECT_FALSE(c.contains(1));

  // Five evictions, 2 to 6, leave 7, 8 and 9. The remembered target drops to 3 * 50 / 100 = 1
  // before they start, so older remembered keys are forgotten on the way.
  c.set_capacity(3);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_LE(c.ghost_count(), 1u);
  // The entries that were read survive the shrink.
  EXPECT_TRUE(c.contains(7));
  EXPECT_TRUE(c.contains(8));

  c.set_capacity(5);
  for (int k = 20; k < 24; ++k) add(c, k);
  EXPECT_EQ(c.size(), 5u);

  c.set_capacity(0);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.ghost_count(), 0u);
  auto [value, inserted] = c.get_or_insert(42, [] { return 1; });
  EXPECT_TRUE(inserted);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(c.size(), 0u);
}

TEST(ClockProShard, RemoveForgetsResidentAndRememberedKeys) {
  Shard c(2);
  add(c, 1);
  add(c, 2);
  add(c, 3);  // 1 becomes a remembered key
  EXPECT_FALSE(c.remove(1));
  EXPECT_EQ(c.ghost_count(), 0u);
  EXPECT_TRUE(c.remove(2));
  EXPECT_FALSE(c.remove(2));
  EXPECT_EQ(resident(c), (std::set<int>{3}));
  // Erasing the last node leaves all three hands at the list's end; the next insert must set them
  // again.
  EXPECT_TRUE(c.remove(3));
  EXPECT_EQ(c.size(), 0u);
  add(c, 4);
  EXPECT_EQ(resident(c), (std::set<int>{4}));
}

TEST(ShardedClockProCache, ShardsShareTheCapacityRoundedUp) {
  struct Case {
    // per_shard_bound covers the whole cache: 4 shards of ceil(10 / 4) = 3 entries give 12.
    std::size_t capacity, shards, per_shard_bound;
  };
  for (const auto& c : {Case{10, 4, 12}, Case{8, 8, 8}, Case{1, 4, 4}, Case{SIZE_MAX, 3, SIZE_MAX}}) {
    ShardedClockProCache<int, int> cache(c.capacity, c.shards);
    EXPECT_EQ(cache.shard_count(), c.shards);
    for (int k = 0; k < 200; ++k) cache.get_or_insert(k, [k] { return k; });
    EXPECT_LE(cache.size(), std::min<std::size_t>(c.per_shard_bound, 200)) << c.capacity << "/" << c.shards;
  }
}

TEST(ShardedClockProCache, ConcurrentUseKeepsOneValuePerKey) {
  ShardedClockProCache<int, std::shared_ptr<int>> cache(256, 4);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<int>>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        int key = i % 32;
        // Two threads may both miss under the shared lock; the second lookup under the exclusive
        // lock hands the later one the pointer already stored.
        seen[t].push_back(cache.get_or_insert(key, [key] { return std::make_shared<int>(key); }).first);
        if (i % 7 == 0) cache.get(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 32 keys fit in any shard, so nothing was ever evicted: every thread got the same value for a key.
  for (int key = 0; key < 32; ++key) {
    auto v = cache.get(key);
    ASSERT_TRUE(v.has_value());
    // A thread's first 32 pushes use keys 0 to 31 in order, so index key holds that key's pointer.
    for (const auto& s : seen) EXPECT_EQ(s[key], *v);
  }
  EXPECT_TRUE(cache.remove_if(5, [](const auto& v) { return *v == 5; }));
  EXPECT_FALSE(cache.remove_if(6, [](const auto& v) { return *v == 5; }));
  EXPECT_FALSE(cache.get(5).has_value());
  cache.set_capacity(8);
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace zelto::utils::cache
