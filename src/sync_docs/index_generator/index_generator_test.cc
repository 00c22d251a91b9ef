/*
 * Checks the generator against a known sequence, from an all-zero start, and for two instances
 * seeded on their own.
 */
#include "sync_docs/index_generator/index_generator.h"

#include <gtest/gtest.h>

namespace zelto::sync_docs::index_generator {
namespace {

// The published reference sequence of xoshiro256++ for the state {1, 2, 3, 4}.
TEST(IndexGenerator, FollowsTheReferenceSequence) {
  RngIndexGenerator g({1, 2, 3, 4});
  const std::uint64_t expected[] = {41943041ULL,
                                    58720359ULL,
                                    3588806011781223ULL,
                                    3591011842654386ULL,
                                    9228616714210784205ULL,
                                    9973669472204895162ULL,
                                    14011001112246962877ULL,
                                    12406186145184390807ULL,
                                    15849039046786891736ULL,
                                    10450023813501588000ULL};
  // Each call steps the state, so the values have to be compared in this order.
  for (std::uint64_t e : expected) EXPECT_EQ(g.new_initial_index(), e);
}

TEST(IndexGenerator, AnAllZeroStateStillMoves) {
  RngIndexGenerator g({0, 0, 0, 0});
  // The OR is non-zero as soon as one draw is, and the order in which the three calls run does not
  // matter. The replaced state {1, 0, 0, 0} gives 8388609 first.
  EXPECT_NE(g.new_initial_index() | g.new_initial_index() | g.new_initial_index(), 0u);
}

TEST(IndexGenerator, IndependentlySeededGeneratorsDiffer) {
  RngIndexGenerator a, b;
  // Two random 64-bit values are equal about once in 2^64 runs, so this won't fail by chance in
  // practice.
  EXPECT_NE(a.new_initial_index(), b.new_initial_index());
}

}  // namespace
}  // namespace zelto::sync_docs::index_generator
