/*
 * Checks the two caches and the tuple comparison by watching which keys reach the computation,
 * since a key missing from that record was answered from the cache. Most cache tests pass a
 * Compute helper to `query`, then compare its record, the hit count and the cache's contents with
 * the expected ones. The entry-form test calls `entry` and `or_try_compute` directly, and the
 * tuple tests count comparisons or computations instead.
 */
#include "utils/caches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <tuple>
#include <vector>

namespace zelto::utils::cache {
namespace {

using ::testing::ElementsAre;

// A computation that records the keys it was asked for and can be told to fail.
struct Compute {
  std::vector<std::string> asked;
  bool fail = false;
  // Each call makes a new lambda that holds `this`, so all of them share `asked` and `fail`: a
  // test can switch `fail` between queries, and the Compute must outlive the lambdas.
  auto operator()() {
    return [this](const std::string& key) -> std::expected<std::string, std::string> {
      asked.push_back(key);
      if (fail) return std::unexpected("cannot compute " + key);
      return "value of " + key;
    };
  }
};

std::vector<std::string> keys_of(const resizable::Cache<std::string, std::string>& cache) {
  return {cache.keys().begin(), cache.keys().end()};
}

TEST(BoundedCache, CapacityZeroComputesEveryTimeAndStoresNothing) {
  resizable::Cache<std::string, std::string> cache(0, 7);
  Compute compute;
  for (int i = 0; i < 2; ++i) {
    auto v = cache.query(std::string("a"), compute());
    ASSERT_TRUE(v.has_value());
    // With nothing stored, the result owns its value and does not refer into the cache.
    EXPECT_FALSE(v->is_stored());
    EXPECT_EQ(**v, "value of a");
  }
  EXPECT_THAT(compute.asked, ElementsAre("a", "a"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.entry("a").is_disabled());
}

TEST(BoundedCache, EvictsInInsertionOrderEvenWhenTheOldestWasJustRead) {
  resizable::Cache<std::string, std::string> cache(2, 7);
  Compute compute;
  int hits = 0;
  auto hit = [&] { ++hits; };
  for (const char* k : {"A", "B", "A", "C", "A"}) {
    auto v = cache.query(std::string(k), compute(), hit);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->is_stored());
    EXPECT_EQ(**v, std::string("value of ") + k);
    // Holds after every step because a full cache evicts before it inserts.
    EXPECT_LE(cache.size(), 2u);
  }
  // The read of A after B did not protect A: C evicted it, and A's return evicted B.
  EXPECT_THAT(compute.asked, ElementsAre("A", "B", "C", "A"));
  // Only the third request is a hit; by the fifth, A has been evicted and is computed again.
  EXPECT_EQ(hits, 1);
  EXPECT_THAT(keys_of(cache), ElementsAre("C", "A"));
  EXPECT_FALSE(cache.contains("B"));
  EXPECT_TRUE(cache.contains("C"));
}

TEST(BoundedCache, AFailingComputationLeavesTheCacheUnchanged) {
  resizable::Cache<std::string, std::string> cache(2, 7);
  Compute compute;
  ASSERT_TRUE(cache.query(std::string("A"), compute()).has_value());
  ASSERT_TRUE(cache.query(std::string("B"), compute()).has_value());
  compute.fail = true;
  // The cache is full, so C's entry is vacant in the form that evicts. The eviction happens inside
  // `insert`, which is reached only after the computation succeeds, so A survives the failure.
  auto v = cache.query(std::string("C"), compute());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "cannot compute C");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_THAT(keys_of(cache), ElementsAre("A", "B"));
}

TEST(BoundedCache, EntryFormsFollowTheFillLevel) {
  resizable::Cache<int, int> cache(1, 0);
  auto e = cache.entry(1);
  ASSERT_TRUE(e.is_vacant());
  // The inserter's form was chosen when `entry(1)` ran (size 0 below capacity 1), so an entry has
  // to be used before anything else is inserted.
  auto stored = std::move(e).or_try_compute([](int k) -> std::expected<int, int> { return k * 10; });
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(**stored, 10);
  EXPECT_TRUE(cache.entry(1).is_occupied());
  // Full: the next key's inserter evicts exactly one entry.
  ASSERT_TRUE(std::move(cache.entry(2))
                  .or_try_compute([](int k) -> std::expected<int, int> { return k * 10; })
                  .has_value());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(2));
  EXPECT_FALSE(cache.contains(1));
}

TEST(SingleValueCache, RemembersOnlyTheLastKey) {
  single::Cache<std::string, std::string> cache;
  Compute compute;
  int hits = 0;
  auto hit = [&] { ++hits; };
  // Each key replaces the one before it, so alternating two keys never hits.
  for (const char* k : {"X", "Y", "X", "Y"}) ASSERT_TRUE(cache.query(std::string(k), compute(), hit));
  EXPECT_EQ(compute.asked.size(), 4u);
  EXPECT_EQ(hits, 0);

  compute.asked.clear();
  // The slot still holds Y here: the first pass computes X and the second finds it.
  for (int i = 0; i < 2; ++i) {
    auto v = cache.query(std::string("X"), compute(), hit);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, "value of X");
  }
  EXPECT_THAT(compute.asked, ElementsAre("X"));
  EXPECT_EQ(hits, 1);
}

TEST(SingleValueCache, AFailingComputationKeepsThePreviousPair) {
  single::Cache<std::string, std::string> cache;
  Compute compute;
  ASSERT_TRUE(cache.query(std::string("X"), compute()));
  compute.fail = true;
  auto v = cache.query(std::string("Y"), compute());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "cannot compute Y");
  ASSERT_NE(cache.key(), nullptr);
  EXPECT_EQ(*cache.key(), "X");
  // With failure off, a recomputation would succeed too, so only the empty record proves that X
  // was still stored.
  compute.fail = false;
  compute.asked.clear();
  ASSERT_TRUE(cache.query(std::string("X"), compute()));
  EXPECT_TRUE(compute.asked.empty());
}

// Counts comparisons, to see where tuple equality stops.
struct Counted {
  int value;
  // Shared by all instances, so it is reset before each measured call.
  static inline int comparisons = 0;
  friend bool operator==(const Counted& a, const Counted& b) {
    ++comparisons;
    return a.value == b.value;
  }
};

TEST(TupleRef, StopsAtTheFirstDifference) {
  Counted a{1}, b{2}, c{3};
  std::tuple<Counted, Counted, Counted> owned{Counted{9}, Counted{2}, Counted{3}};
  Counted::comparisons = 0;
  EXPECT_FALSE(tuple_ref_eq(std::tuple<const Counted&, const Counted&, const Counted&>(a, b, c), owned));
  // 1 against 9 already differs, so the fold over `&&` skips the other two pairs.
  EXPECT_EQ(Counted::comparisons, 1);

  std::get<0>(owned).value = 1;
  Counted::comparisons = 0;
  EXPECT_TRUE(tuple_ref_eq(std::tuple<const Counted&, const Counted&, const Counted&>(a, b, c), owned));
  EXPECT_EQ(Counted::comparisons, 3);
}

TEST(SingleValueCache, TupleKeysAreSearchedWithBorrowedParts) {
  using Key = std::tuple<std::string, std::string, int>;
  using Borrowed = std::tuple<const std::string&, const std::string&, const int&>;
  single::Cache<Key, int> cache;
  std::string peer = "peer", app = "app";
  int version = 3, computed = 0;
  // The computation receives the key in the type it was queried with, so it takes the borrowed
  // tuple, not `Key`.
  auto compute = [&](const Borrowed& k) -> std::expected<int, std::string> {
    ++computed;
    return static_cast<int>(std::get<0>(k).size()) + std::get<2>(k);
  };
  for (int i = 0; i < 2; ++i) {
    auto v = cache.query(Borrowed(peer, app, version), compute);
    ASSERT_TRUE(v.has_value());
    // The length of "peer" (4) plus version 3.
    EXPECT_EQ(**v, 7);
  }
  EXPECT_EQ(computed, 1);
  ASSERT_NE(cache.key(), nullptr);
  // The stored key owns copies of the parts, so changing `version` below leaves it at 3 and the
  // next lookup misses.
  EXPECT_EQ(*cache.key(), Key("peer", "app", 3));
  version = 4;  // a borrowed part changed: a different key
  ASSERT_TRUE(cache.query(Borrowed(peer, app, version), compute).has_value());
  EXPECT_EQ(computed, 2);
}

}  // namespace
}  // namespace zelto::utils::cache
