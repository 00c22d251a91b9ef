// The query an older subscription is kept as, and how the set adds and removes it by equality;
// the exported functions are exercised by the C host in tests/c_api.
#include "ffi/store/legacy/subscription.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelto::ffi::legacy {
namespace {

SubscriptionComponents components(std::int32_t limit, std::uint32_t offset) {
  SubscriptionComponents c;
  c.collection = "cars";
  c.query = "color == $args.color";
  c.args_cbor = std::vector<std::uint8_t>{0xa1, 0x65, 'c', 'o', 'l', 'o', 'r', 0x63, 'r', 'e', 'd'};
  c.ordering = {{"make", true}, {"year", false}};
  c.limit = limit;
  c.offset = offset;
  return c;
}

TEST(LegacySubscriptionQuery, ArgumentsAreSubstitutedAndTheOffsetFoldsIntoTheLimit) {
  auto q = query_from_components(components(10, 5));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->query, "color == \"red\"");
  EXPECT_EQ(q->ordering, (std::vector<std::pair<std::string, bool>>{{"make", true}, {"year", false}}));
  EXPECT_EQ(q->limit, 15u);
}

TEST(LegacySubscriptionQuery, LimitsComputeWithoutOverflow) {
  struct Case {
    std::int32_t limit;
    std::uint32_t offset;
    std::optional<std::uint64_t> want;
  };
  const auto max_sum = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + std::numeric_limits<std::uint32_t>::max();
  for (const Case& c : {Case{-1, 0, std::nullopt}, Case{-1, 7, std::nullopt},
                        Case{std::numeric_limits<std::int32_t>::min(), 1, std::nullopt}, Case{0, 0, 0u},
                        Case{std::numeric_limits<std::int32_t>::max(), 1, std::uint64_t{1} << 31},
                        Case{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
                             max_sum}}) {
    EXPECT_EQ(subscription_limit(c.limit, c.offset), c.want) << c.limit << " + " << c.offset;
  }
}

TEST(LegacySubscriptionQuery, ArgumentsThatAreNotAMapAreRefused) {
  auto c = components(-1, 0);
  c.args_cbor = std::vector<std::uint8_t>{0x81, 0x01};
  auto q = query_from_components(c);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().code(), FfiErrorCode::ZqlInvalidQueryArgs);
}

TEST(LegacySubscriptionSet, AnEqualQueryIsOneEntryAndEachRemovalTakesOneHandle) {
  LocalSubscriptionsManager set;
  auto q = *query_from_components(components(10, 5));
  for (int i = 0; i < 2; ++i) {
    set.modify([&](LocalSubscriptions& s) { (void)s.add_legacy_subscription_impl("cars", q, 600); });
  }
  // The same text in another collection, or with another limit, is another subscription.
  auto other_limit = q;
  other_limit.limit = 10;
  set.modify([&](LocalSubscriptions& s) { (void)s.add_legacy_subscription_impl("boats", q, 600); });
  set.modify([&](LocalSubscriptions& s) { (void)s.add_legacy_subscription_impl("cars", other_limit, 600); });
  ASSERT_EQ(set.snapshot()->entries().size(), 3u);
  EXPECT_EQ(set.snapshot()->entries()[0].handles.size(), 2u);
  // Never mistaken for a ZQL statement.
  EXPECT_FALSE(set.snapshot()->find_id_by_query("cars", "", std::nullopt).has_value());

  auto remove_once = [&] {
    return set.modify([&](LocalSubscriptions& s) {
      auto id = s.find_id_by_legacy_query("cars", q);
      return id && s.remove_subscription_by_id(*id);
    });
  };
  EXPECT_TRUE(remove_once());
  ASSERT_EQ(set.snapshot()->entries().size(), 3u);
  EXPECT_EQ(set.snapshot()->entries()[0].handles.size(), 1u);
  EXPECT_TRUE(remove_once());
  EXPECT_EQ(set.snapshot()->entries().size(), 2u);
  EXPECT_FALSE(remove_once());
  EXPECT_TRUE(set.snapshot()->find_id_by_legacy_query("cars", other_limit).has_value());
}

}  // namespace
}  // namespace zelto::ffi::legacy
