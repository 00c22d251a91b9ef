// The query set a session sends, made from the local subscriptions: every subscription once, in
// collection and query order, New and unrestricted at its effective priority, and nothing else.
#include "sync_docs/local_subscriptions/local_subscriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_docs/subscription/query_set.h"
#include "sync_docs/subscription/query_test_support.h"

namespace zelto::sync_docs::local_subscriptions {
namespace {

using subscription::AppliedRestriction;
using subscription::LegacyBuilderQuery;
using subscription::test_queries::older;
using subscription::test_queries::zql;

CollectionName coll_name(std::string n) { return std::make_shared<const std::string>(std::move(n)); }

// (collection, query debug form, priority) in the order the set holds them.
using Row = std::tuple<std::string, std::string, std::uint16_t>;

std::vector<Row> rows_of(const subscription::SyncQuerySet& set) {
  std::vector<Row> out;
  EXPECT_FALSE(set.everything.has_value());
  EXPECT_TRUE(set.pending_id_sub_scans.empty());
  for (const auto& [collection, queries] : set.queries) {
    EXPECT_FALSE(queries.empty()) << collection;
    for (const auto& [query, entry] : queries) {
      EXPECT_TRUE(entry.scan_status.is_new());
      EXPECT_EQ(entry.applied_restriction, AppliedRestriction::Unrestricted);
      out.emplace_back(collection, query.debug(), entry.priority.code);
    }
  }
  return out;
}

TEST(ToSyncQueries, EachSubscriptionOnceInOrderAtItsEffectivePriority) {
  LocalSubscriptions set;
  EXPECT_TRUE(rows_of(set.to_sync_queries()).empty());

  (void)set.add_subscription_impl(coll_name("people"), zql("SELECT * FROM people"), true, Priority{900});
  auto cars_low = set.add_subscription_impl(coll_name("cars"), older("make == 'x'"), true, Priority{800});
  auto cars_high = set.add_subscription_impl(coll_name("cars"), older("make == 'x'"), true, Priority{400});
  auto presence = set.add_subscription_impl(coll_name("__presence"), older("true"), false, Priority{399});
  (void)set.add_subscription_impl(coll_name("cars"), zql("SELECT * FROM cars"), true, Priority{600});
  const auto make = LegacyBuilderQuery("make == 'x'").debug();
  const auto truth = LegacyBuilderQuery("true").debug();
  EXPECT_EQ(rows_of(set.to_sync_queries()), (std::vector<Row>{{"__presence", truth, 399},
                                                              {"cars", make, 400},
                                                              {"cars", "SELECT * FROM cars", 600},
                                                              {"people", "SELECT * FROM people", 900}}));

  // The urgent reference going lowers the priority; the last query of a collection takes it out.
  EXPECT_FALSE(set.cancel_subscription(cars_high));
  EXPECT_TRUE(set.cancel_subscription(presence));
  EXPECT_EQ(rows_of(set.to_sync_queries()), (std::vector<Row>{{"cars", make, 800},
                                                              {"cars", "SELECT * FROM cars", 600},
                                                              {"people", "SELECT * FROM people", 900}}));
  EXPECT_TRUE(set.cancel_subscription(cars_low));
  EXPECT_EQ(rows_of(set.to_sync_queries()),
            (std::vector<Row>{{"cars", "SELECT * FROM cars", 600}, {"people", "SELECT * FROM people", 900}}));
}

}  // namespace
}  // namespace zelto::sync_docs::local_subscriptions
