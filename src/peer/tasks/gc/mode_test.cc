/*
 * Checks how modes gain evicted items, which pairs of requests merge, and how the random share is
 * rounded. The merge cases are tables compared through the debug text, with an empty optional
 * standing for a pair that must stay apart. Two small helpers build evicted items and flatten them
 * to strings, so that order and content can be compared in one expectation.
 */
#include "peer/tasks/gc/mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelto::peer::tasks::gc {
namespace {

EvictedItem item(std::string collection, std::string id) {
  return {std::move(collection), types::DocumentId::from_trusted_str(id)};
}

// Joins collection and id with a slash. The id's text form carries its own quotes, which is why
// the expected strings read cars/"a" with the quotes escaped.
std::vector<std::string> ids(const EvictedItems& items) {
  std::vector<std::string> out;
  for (const auto& [collection, id] : items.items()) out.push_back(collection + "/" + id.to_string());
  return out;
}

TEST(GcMode, EvictionCleanupAddsItemsToNoneAndListsButNotToAll) {
  const GCMode none = GCMode::all_apps();
  const GCMode one = none.with_eviction_cleanup({item("cars", "a")});
  EXPECT_EQ(one.evicted_items.kind(), EvictedItems::Kind::List);
  // Starts from a mode that already has a list, so this takes the joining path: one old item and
  // two new ones, in that order.
  const GCMode two = one.with_eviction_cleanup({item("cars", "b"), item("boats", "c")});
  EXPECT_EQ(ids(two.evicted_items), (std::vector<std::string>{"cars/\"a\"", "cars/\"b\"", "boats/\"c\""}));
  EXPECT_EQ(ids(one.evicted_items), (std::vector<std::string>{"cars/\"a\""})) << "a shared list is never changed";
  // Once everything is assumed evicted, a further item must leave the kind at All and the item
  // list empty.
  const GCMode all = two.assuming_everything_evicted().with_eviction_cleanup({item("cars", "d")});
  EXPECT_EQ(all.evicted_items.kind(), EvictedItems::Kind::All);
  EXPECT_TRUE(all.evicted_items.items().empty());
  EXPECT_EQ(all.debug(), "GCMode { scope: AllApps, evicted_items: All }");
  // The ids are given as b, a and expected as a, b, because the scope keeps them in an ordered
  // set.
  const GCMode specific{GCScope::specific_apps({"b", "a"}), two.evicted_items};
  EXPECT_EQ(specific.debug(), "GCMode { scope: SpecificApps({\"a\", \"b\"}), evicted_items: List(3 items) }");
}

TEST(GcMode, MergesWhatRunsAsOneSweepAndNothingElse) {
  const auto list_a = EvictedItems::list({item("c", "a")});
  const auto list_b = EvictedItems::list({item("c", "b")});
  struct Case {
    const char* name;
    EvictedItems group;
    EvictedItems task;
    std::optional<std::string> merged;  // the merged debug form, or none when incompatible
  };
  // Unequal kinds appear in both orders, since the merge must not depend on which side is the
  // group.
  const std::vector<Case> items_cases = {
      {"none+none", EvictedItems::none(), EvictedItems::none(), "None"},
      {"none+list", EvictedItems::none(), list_a, std::nullopt},
      {"none+all", EvictedItems::none(), EvictedItems::all(), std::nullopt},
      {"list+none", list_a, EvictedItems::none(), std::nullopt},
      {"all+none", EvictedItems::all(), EvictedItems::none(), std::nullopt},
      {"all+list", EvictedItems::all(), list_a, "All"},
      {"all+all", EvictedItems::all(), EvictedItems::all(), "All"},
      {"list+all", list_a, EvictedItems::all(), "All"},
      {"list+list", list_a, list_b, "List(2 items)"},
  };
  for (const auto& c : items_cases) {
    auto merged = merge(c.group, c.task);
    // Presence is compared first and fatally: past this line a merged value implies an expected
    // one, so reading the expected text below is valid.
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.name;
    if (merged) {
      EXPECT_EQ(merged->debug(), *c.merged) << c.name;
    }
  }
  EXPECT_EQ(ids(*merge(list_a, list_b)), (std::vector<std::string>{"c/\"a\"", "c/\"b\""})) << "the group's items first";

  struct ScopeCase {
    const char* name;
    GCScope group;
    GCScope task;
    std::optional<std::string> merged;
  };
  // The overlapping sets share "b", which must come out once: two ids and two ids make three.
  const std::vector<ScopeCase> scope_cases = {
      {"all+specific", GCScope::all_apps(), GCScope::specific_apps({"a"}), "AllApps"},
      {"random+all", GCScope::random_selection(), GCScope::all_apps(), "AllApps"},
      {"specific+specific", GCScope::specific_apps({"a", "b"}), GCScope::specific_apps({"b", "c"}),
       "SpecificApps({\"a\", \"b\", \"c\"})"},
      {"random+random", GCScope::random_selection(), GCScope::random_selection(), "RandomSelection"},
      {"specific+random", GCScope::specific_apps({"a"}), GCScope::random_selection(), std::nullopt},
      {"random+specific", GCScope::random_selection(), GCScope::specific_apps({"a"}), std::nullopt},
  };
  for (const auto& c : scope_cases) {
    auto merged = merge(c.group, c.task);
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.name;
    if (merged) {
      EXPECT_EQ(merged->debug(), *c.merged) << c.name;
    }
  }

  // A mode merges only when both halves do.
  const GCMode specific_a{GCScope::specific_apps({"a"}), list_a};
  // The two lists could be joined, but a specific set and a random share cannot, so the whole mode
  // is refused.
  EXPECT_FALSE(merge(specific_a, GCMode{GCScope::random_selection(), list_b}));
  // The reverse case: both scopes are AllApps, while one side has no eviction clean-up and the
  // other has a list.
  EXPECT_FALSE(merge(GCMode::all_apps(), GCMode::all_apps().with_eviction_cleanup({item("c", "a")})));
  // The wider value wins in both halves at once: AllApps over one application, All over a list.
  EXPECT_EQ(merge(specific_a, GCMode::all_apps().assuming_everything_evicted())->debug(),
            "GCMode { scope: AllApps, evicted_items: All }");
}

TEST(GcMode, RandomSelectionSizeRoundsUpAndStaysWithinTheApplications) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double fraction;
    std::size_t apps;
    std::size_t chosen;
  };
  // The rows cover rounding (0.5 of 5 is 2.5, so 3), no applications, the exact bounds 0 and 1,
  // values beyond them, and the two special values. 2.5 of 7 would be 18 after rounding and must
  // be held to 7.
  for (const auto& c : std::vector<Case>{{0.04, 30, 2},
                                         {0.04, 1, 1},
                                         {0.04, 0, 0},
                                         {0.5, 5, 3},
                                         {1.0, 7, 7},
                                         {0.0, 7, 0},
                                         {2.5, 7, 7},
                                         {-0.5, 7, 0},
                                         {nan, 7, 0},
                                         {inf, 7, 7}}) {
    EXPECT_EQ(random_selection_size(c.fraction, c.apps), c.chosen) << c.fraction << " of " << c.apps;
  }
}

}  // namespace
}  // namespace zelto::peer::tasks::gc
