/*
 * Checks the conversion from byte to conflict strategy over the whole range of a byte, so both the
 * accepted values and the rejection of all others are pinned.
 */
#include "zql/resolver/records/modification.h"

#include <gtest/gtest.h>

namespace zelto::zql::resolver::modification {
namespace {

TEST(ConflictStrategy, BytesMapToTheirStrategiesAndNothingElse) {
  const std::optional<ConflictStrategy> expected[] = {
      ConflictStrategy::Fail, ConflictStrategy::UpdateAll, ConflictStrategy::UpdateDifferent,
      ConflictStrategy::InsertIfAbsent, ConflictStrategy::InsertInitialIfAbsent};
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned byte = 0; byte < 256; ++byte) {
    auto got = conflict_strategy_from_byte(static_cast<std::uint8_t>(byte));
    if (byte < 5) {
      EXPECT_EQ(got, expected[byte]) << byte;
    } else {
      EXPECT_EQ(got, std::nullopt) << byte;
    }
  }
}

}  // namespace
}  // namespace zelto::zql::resolver::modification
