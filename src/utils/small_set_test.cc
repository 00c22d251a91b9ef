/*
 * Pins the observable behaviour of SmallSet with two instantiations, one holding 8 numbers inline
 * and one holding a single TestDot, so that spilling is reached with few inserts. Contents are
 * read back through indexing or through items(), which copies the set in iteration order. The last
 * test checks reserve_hint on its own, without a set.
 */
#include "utils/small_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>


namespace zelto::utils::smallset {
namespace {

using ::testing::ElementsAre;

// Ordered like the CRDT dot: counter first, then the actor's bytes.
struct TestDot {
  std::uint64_t counter = 0;
  std::array<std::uint8_t, 2> actor{};
  auto operator<=>(const TestDot&) const = default;
};

using U64Set = SmallSet<std::uint64_t, 8>;
using DotSet = SmallSet<TestDot, 1>;

std::vector<std::uint64_t> items(const U64Set& s) { return {s.begin(), s.end()}; }

TEST(SmallSet, InsertKeepsOrderAndRefusesDuplicates) {
  DotSet dots;
  TestDot d{3, {1, 2}};
  EXPECT_TRUE(dots.insert(d));
  EXPECT_FALSE(dots.insert(d));
  EXPECT_EQ(dots.size(), 1u);
  EXPECT_TRUE(dots.insert(TestDot{3, {0, 9}}));
  EXPECT_TRUE(dots.insert(TestDot{1, {9, 9}}));
  // The order is now {1,{9,9}}, {3,{0,9}}, {3,{1,2}}: the counter decides first, and the actor
  // bytes break the tie at 3.
  EXPECT_EQ(dots[0].counter, 1u);
  EXPECT_EQ(dots[1].actor[0], 0);
  EXPECT_TRUE(dots.contains(d));
  EXPECT_FALSE(dots.contains(TestDot{2, {1, 2}}));

  U64Set numbers;
  for (std::uint64_t v : {5, 1, 9, 1, 3, 9}) numbers.insert(v);
  EXPECT_THAT(items(numbers), ElementsAre(1, 3, 5, 9));
  // 4 falls between two members, 0 below the smallest and 10 above the largest.
  EXPECT_FALSE(numbers.contains(4));
  EXPECT_FALSE(numbers.contains(0));
  EXPECT_FALSE(numbers.contains(10));
}

TEST(SmallSet, SpillsToThePowerOfTwoAboveTheLength) {
  DotSet dots;
  dots.insert(TestDot{1, {}});
  EXPECT_FALSE(dots.spilled());
  dots.insert(TestDot{2, {}});
  EXPECT_TRUE(dots.spilled());
  EXPECT_EQ(dots.capacity(), 2u);
  dots.insert(TestDot{0, {}});
  EXPECT_EQ(dots.capacity(), 4u);

  U64Set numbers;
  for (std::uint64_t v = 0; v < 8; ++v) numbers.insert(v);
  EXPECT_FALSE(numbers.spilled());
  // The ninth element exceeds the 8 inline places, and the next power of two is 16.
  numbers.insert(100);
  EXPECT_TRUE(numbers.spilled());
  EXPECT_EQ(numbers.capacity(), 16u);
  EXPECT_EQ(numbers.size(), 9u);
}

TEST(SmallSet, ExtendSortsOnceAndDropsDuplicates) {
  U64Set set{7};
  set.extend(std::vector<std::uint64_t>{3, 1, 3, 2});
  EXPECT_THAT(items(set), ElementsAre(1, 2, 3, 7));
  // 7 is already a member and 0 comes twice, so the set grows by one.
  const std::uint64_t more[] = {7, 0, 0};
  set.extend_from_slice(more);
  EXPECT_THAT(items(set), ElementsAre(0, 1, 2, 3, 7));
}

TEST(SmallSet, ReservationForAnnouncedCountsIsBounded) {
  struct Case {
    std::size_t announced, reserved;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 2}, Case{4096, 4096}, Case{1'000'000, 4096}}) {
    EXPECT_EQ(reserve_hint(c.announced), c.reserved) << c.announced;
  }
}

}  // namespace
}  // namespace zelto::utils::smallset
