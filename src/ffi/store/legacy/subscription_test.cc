// The query an older subscription is kept as; the exported functions are exercised by the C host
// in tests/c_api.
#include "ffi/store/legacy/subscription.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelto::ffi::legacy {
namespace {

// Checks how components become the query that is kept: arguments substituted, offset folded into
// the limit, undecodable arguments refused. The tests share this builder, which varies only the
// limit and offset, and they need no running instance.
SubscriptionComponents components(std::int32_t limit, std::uint32_t offset) {
  SubscriptionComponents c;
  c.collection = "cars";
  c.query = "color == $args.color";
  c.args_cbor = std::vector<std::uint8_t>{0xa1, 0x65, 'c', 'o', 'l', 'o', 'r', 0x63, 'r', 'e', 'd'};
  c.ordering = {{"make", 1}, {"year", 2}};
  c.limit = limit;
  c.offset = offset;
  return c;
}

TEST(LegacySubscriptionQuery, ArgumentsAreSubstitutedAndTheOffsetFoldsIntoTheLimit) {
  auto q = query_from_components(components(10, 5));
  ASSERT_TRUE(q.has_value());
  // The placeholder is replaced by a quoted literal, so the kept text no longer depends on the
  // argument bytes.
  EXPECT_EQ(q->expr, "color == \"red\"");
  EXPECT_EQ(q->order_by, (std::vector<sync_docs::subscription::OrderingTerm>{{"make", 1}, {"year", 2}}));
  // 10 + 5 = 15, and the offset itself stays 0.
  EXPECT_EQ(q->limit, 15u);
  EXPECT_EQ(q->offset, 0u);
}

TEST(LegacySubscriptionQuery, LimitsComputeWithoutOverflow) {
  struct Case {
    std::int32_t limit;
    std::uint32_t offset;
    std::optional<std::uint64_t> want;
  };
  // The first operand is widened, so the expected value cannot wrap either.
  const auto max_sum = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + std::numeric_limits<std::uint32_t>::max();
  // Negative limits give none whatever the offset, while limit 0 with offset 0 must stay 0 and not
  // turn into none.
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
  // The code shows that decoding failed, before substitution could report a compilation error.
  EXPECT_EQ(q.error().code(), FfiErrorCode::ZqlInvalidQueryArgs);
}

}  // namespace
}  // namespace zelto::ffi::legacy
