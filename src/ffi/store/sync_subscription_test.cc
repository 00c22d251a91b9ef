// The local subscription set's handles and priorities, and the host's priority choices; the
// exported functions are exercised by the C host in tests/c_api.
#include "ffi/store/sync_subscription.h"

#include <gtest/gtest.h>

namespace zelto::ffi {
namespace {

TEST(SyncPriority, ChoicesMapToCodesAndStoredCodesReadBack) {
  struct Case {
    FfiSyncPriority_t choice;
    std::uint16_t code;
  };
  for (const Case& c : {Case{FFI_SYNC_PRIORITY_HIGH, 400}, Case{FFI_SYNC_PRIORITY_NORMAL, 600},
                        Case{FFI_SYNC_PRIORITY_LOW, 800}, Case{FFI_SYNC_PRIORITY_BACKGROUND, 900}}) {
    EXPECT_EQ(priority_code(c.choice), c.code);
    EXPECT_EQ(priority_of_code(c.code), c.choice);
  }
  for (FfiSyncPriority_t bad : {-1, 4, 0x7fffffff}) EXPECT_FALSE(priority_code(bad).has_value()) << bad;
  // Codes hosts cannot choose: System reads as Normal, others by their range.
  struct Read {
    std::uint16_t code;
    FfiSyncPriority_t read;
  };
  for (const Read& r : {Read{0, FFI_SYNC_PRIORITY_NORMAL}, Read{399, FFI_SYNC_PRIORITY_NORMAL},
                        Read{500, FFI_SYNC_PRIORITY_NORMAL}, Read{799, FFI_SYNC_PRIORITY_NORMAL},
                        Read{850, FFI_SYNC_PRIORITY_BACKGROUND}, Read{65535, FFI_SYNC_PRIORITY_BACKGROUND}}) {
    EXPECT_EQ(priority_of_code(r.code), r.read) << r.code;
  }
}

TEST(LocalSubscriptionSet, EqualStatementsShareAnEntryThatGoesWithItsLastHandle) {
  LocalSubscriptionsManager set;
  const std::optional<std::vector<std::uint8_t>> args = std::vector<std::uint8_t>{0xa0};
  auto low = set.modify([&](LocalSubscriptions& s) {
    return s.add_subscription_impl("cars", "SELECT * FROM cars", args, SubscriptionKind::User, 800);
  });
  auto before = set.snapshot();
  auto high = set.modify([&](LocalSubscriptions& s) {
    return s.add_subscription_impl("cars", "SELECT * FROM cars", args, SubscriptionKind::User, 400);
  });
  auto other = set.modify([&](LocalSubscriptions& s) {
    return s.add_subscription_impl("cars", "SELECT * FROM cars", std::nullopt, SubscriptionKind::User, 600);
  });
  EXPECT_NE(low.id, high.id);
  // A snapshot never sees later changes.
  EXPECT_EQ(before->entries().size(), 1u);
  EXPECT_EQ(before->entries()[0].handles.size(), 1u);
  auto now = set.snapshot();
  ASSERT_EQ(now->entries().size(), 2u);
  EXPECT_EQ(now->entries()[0].handles.size(), 2u);
  EXPECT_EQ(now->entries()[0].effective_priority, 400);
  EXPECT_EQ(now->user_subscriptions().size(), 3u);
  // Removing the handle that carried the effective priority recomputes it.
  EXPECT_TRUE(set.cancel_subscription(high.id));
  EXPECT_FALSE(set.cancel_subscription(high.id));
  EXPECT_FALSE(set.snapshot()->is_user_subscription(high.id));
  EXPECT_TRUE(set.snapshot()->is_user_subscription(low.id));
  EXPECT_EQ(set.snapshot()->entries()[0].effective_priority, 800);
  EXPECT_TRUE(set.cancel_subscription(low.id));
  ASSERT_EQ(set.snapshot()->entries().size(), 1u);
  EXPECT_TRUE(set.snapshot()->is_user_subscription(other.id));
  // Fresh ids are version-4 UUIDs.
  EXPECT_EQ(other.id.bytes[6] >> 4, 4);
  EXPECT_EQ(other.id.bytes[8] >> 6, 2);
}

}  // namespace
}  // namespace zelto::ffi
