/*
 * Compares the persistent map with std::map under random changes, and checks that earlier copies
 * and cursors keep their contents while the map moves on. The `contents` overloads flatten both
 * kinds of map into pairs in key order, from the start or from a lower bound, so that they compare
 * directly.
 */
#include "backend_in_memory/persistent_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace zelto::backend_in_memory {
namespace {

using Map = PersistentMap<int, int, std::less<>>;

std::vector<std::pair<int, int>> contents(const Map& m, std::optional<int> from = std::nullopt) {
  std::vector<std::pair<int, int>> out;
  for (auto c = from ? m.lower_bound(*from) : m.begin(); c.valid(); c.next()) out.emplace_back(c.key(), c.value());
  return out;
}
std::vector<std::pair<int, int>> contents(const std::map<int, int>& m, std::optional<int> from = std::nullopt) {
  return {from ? m.lower_bound(*from) : m.begin(), m.end()};
}

// Random inserts, replacements and erases against std::map; every earlier copy keeps its state.
TEST(PersistentMapTest, MatchesAnOrderedMapAndKeepsEveryCopy) {
  // A fixed seed repeats the same sequence of operations on each run.
  std::mt19937 rng(11);
  // Both ranges are inclusive: 4000 steps over 301 keys make replacements and erases of present
  // keys frequent, and `op` below 3 picks an erase three times in ten.
  std::uniform_int_distribution<int> key(0, 300), op(0, 9);
  Map m;
  std::map<int, int> oracle;
  std::vector<std::pair<Map, std::map<int, int>>> snapshots;
  for (int i = 0; i < 4000; ++i) {
    int k = key(rng);
    if (op(rng) < 3) {
      EXPECT_EQ(m.erase(k), oracle.erase(k) == 1);
    } else {
      m.insert_or_assign(k, i);
      oracle[k] = i;
    }
    if (i % 250 == 0) snapshots.emplace_back(m, oracle);
  }
  EXPECT_EQ(m.size(), oracle.size());
  EXPECT_EQ(contents(m), contents(oracle));
  // Covers both ends: -1 lies before every key, and 301 lies past them, where the cursor must
  // start out invalid.
  for (int k : {-1, 0, 17, 150, 299, 300, 301}) {
    EXPECT_EQ(contents(m, k), contents(oracle, k)) << k;
    EXPECT_EQ(m.contains(k), oracle.contains(k)) << k;
    if (auto* v = m.find(k)) {
      EXPECT_EQ(*v, oracle[k]);
    }
  }
  for (const auto& [snap, snap_oracle] : snapshots) {
    EXPECT_EQ(snap.size(), snap_oracle.size());
    EXPECT_EQ(contents(snap), contents(snap_oracle));
  }
}

TEST(PersistentMapTest, ACursorKeepsReadingItsState) {
  Map m;
  for (int i = 0; i < 100; ++i) m.insert_or_assign(i, i);
  auto c = m.lower_bound(10);
  // From here the cursor alone keeps the old tree alive.
  m.clear();
  // Negated values tell the trees apart: key 10 reads 10 in the old one and -10 in the new.
  for (int i = 0; i < 100; ++i) m.insert_or_assign(i, -i);
  int n = 0;
  for (; c.valid(); c.next(), ++n) EXPECT_EQ(c.value(), 10 + n);
  EXPECT_EQ(n, 90);
  EXPECT_FALSE(Map().begin().valid());
  EXPECT_FALSE(m.erase(1000));
}

TEST(PersistentMapTest, SortedInsertionStaysShallowEnoughForLargeMaps) {
  // Keys in order would make an unbalanced tree a list; this must neither take long nor
  // exhaust the stack when the map is destroyed.
  Map m;
  for (int i = 0; i < 50000; ++i) m.insert_or_assign(i, i);
  EXPECT_EQ(m.size(), 50000u);
  EXPECT_EQ(*m.find(12345), 12345);
}

}  // namespace
}  // namespace zelto::backend_in_memory
