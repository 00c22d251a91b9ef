#include "multiplexer/virt/duplicate_keeper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zelto::multiplexer {
namespace {

using transports::ConnectionRole;

// A 65-byte key whose overlay address ends in `tail` (its last 10 bytes); `head` fills the bytes
// the address ignores.
base::PeerPubkey key(std::vector<std::uint8_t> tail, std::uint8_t head = 0x04) {
  std::vector<std::uint8_t> bytes(55, head);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return base::PeerPubkey::from_bytes(bytes);
}

TEST(DuplicateKeeper, BothEndsOfOneLegAgreeAndTheTwoLegsDiffer) {
  struct Case {
    std::vector<std::uint8_t> a, b;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},              // last word decides
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xff}, {0x00, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}},  // first word, high byte
      {{0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0}},     // low byte beats the next
  };
  for (const auto& c : cases) {
    const auto a = key(c.a), b = key(c.b);
    // Leg 1: a opened it. Leg 2: b opened it.
    const bool leg1_at_a = is_duplicate_keeper(a, b, ConnectionRole::Client);
    const bool leg1_at_b = is_duplicate_keeper(b, a, ConnectionRole::Server);
    const bool leg2_at_a = is_duplicate_keeper(a, b, ConnectionRole::Server);
    const bool leg2_at_b = is_duplicate_keeper(b, a, ConnectionRole::Client);
    EXPECT_EQ(leg1_at_a, leg1_at_b);
    EXPECT_EQ(leg2_at_a, leg2_at_b);
    EXPECT_NE(leg1_at_a, leg2_at_a);  // exactly one leg is kept
  }
  // The leg opened by the side with the smaller address is the one kept, seen from either end.
  const auto lo = key({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), hi = key({0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_FALSE(is_duplicate_keeper(lo, hi, true));
  EXPECT_TRUE(is_duplicate_keeper(lo, hi, false));
  EXPECT_TRUE(is_duplicate_keeper(hi, lo, true));
}

TEST(DuplicateKeeper, EqualAddressesGiveTheRoleFlag) {
  // Keys that differ only outside their last 10 bytes map to one address.
  const auto a = key({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0x04), b = key({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0x05);
  ASSERT_NE(a, b);
  EXPECT_TRUE(is_duplicate_keeper(a, b, true));
  EXPECT_FALSE(is_duplicate_keeper(a, b, false));
  EXPECT_TRUE(is_duplicate_keeper(a, b, ConnectionRole::Server));
  EXPECT_FALSE(is_duplicate_keeper(a, b, ConnectionRole::Client));
}

}  // namespace
}  // namespace zelto::multiplexer
