// The bookkeeping of local subscriptions: which adds share a subscription, what each cancel or
// removal by query returns, and the effective priority and references left after each step.
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/subscription/query_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zelto::sync_docs::local_subscriptions {
namespace {

using subscription::LegacyBuilderQuery;
using subscription::test_queries::older;
using subscription::test_queries::zql;

// A scenario's query: "zql:" and "zql~:" (undeclared fields read as their latest variant) are
// ZQL statements, anything else an older-language expression.
Query query_of(const std::string& text) {
  // Neither prefix begins the other, so the order of these tests is free; what differs is the
  // length cut off, 4 characters here and 5 for the second form.
  if (text.starts_with("zql:")) return zql(text.substr(4));
  if (text.starts_with("zql~:")) return zql(text.substr(5), {}, true);
  return older(text);
}
// Gives a new string object on every call, so two adds to "cars" can share a subscription only
// because the set compares the text of names and not their pointers.
CollectionName name(std::string n) { return std::make_shared<const std::string>(std::move(n)); }

// One step of a scenario. Handles are named by the test; a removal by query drops one user
// reference and one user handle, and returns whether it matched a subscription.
struct Step {
  // Picks the branch of the runner and with it the fields that count: an Add ignores returns, a
  // Cancel reads only handle and returns, and a RemoveByQuery reads collection, expr and returns.
  enum Op { Add, Cancel, RemoveByQuery } op;
  std::string handle;  // Add: the name given to the new handle; Cancel: the handle
  std::string collection;
  std::string expr;  // an older-language query on the collection
  bool is_user = true;
  std::uint16_t priority = 600;
  bool returns = false;  // Cancel and RemoveByQuery
};

// What a subscription holds after the scenario, by (collection, expr).
struct Left {
  std::uint64_t user_refs;
  std::uint64_t internal_refs;
  std::uint16_t effective;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Complete as well as correct: a subscription that is not listed here fails the size check, so
  // an empty map means the set must end up empty.
  std::map<std::pair<std::string, std::string>, Left> left;
  // Handles whose subscription still exists and which is_user_subscription reports.
  std::vector<std::string> user_handles;
};

Step add(std::string h, std::string coll, std::string expr, std::uint16_t p, bool user = true) {
  return {Step::Add, std::move(h), std::move(coll), std::move(expr), user, p, false};
}
Step cancel(std::string h, bool returns) { return {Step::Cancel, std::move(h), "", "", true, 0, returns}; }
Step remove(std::string coll, std::string expr, bool returns) {
  return {Step::RemoveByQuery, "", std::move(coll), std::move(expr), true, 0, returns};
}

TEST(LocalSubscriptions, ReferencesAndEffectivePriorityFollowEveryStep) {
  // Traced for the removal followed by a cancel: a at 600 and b at 800 make user_refs 2. The
  // removal takes a, the Normal handle, although b is less urgent, and leaves 1 reference at 800.
  // The cancel of b then finds a count of 1, returns true and empties the set. Had the removal
  // taken b, the cancel would have met an unknown handle and returned false.
  const std::vector<Scenario> scenarios = {
      {"two adds share one subscription; cancelling the urgent one restores the other's priority",
       {add("low", "cars", "a", 800), add("high", "cars", "a", 400), cancel("high", false)},
       {{{"cars", "a"}, {1, 0, 800}}},
       {"low"}},
      {"cancelling a handle that is not the effective priority leaves it",
       {add("low", "cars", "a", 800), add("high", "cars", "a", 400), cancel("low", false)},
       {{{"cars", "a"}, {1, 0, 400}}},
       {"high"}},
      {"the same query on two collections is two subscriptions",
       {add("c", "cars", "a", 600), add("b", "boats", "a", 600)},
       {{{"cars", "a"}, {1, 0, 600}}, {{"boats", "a"}, {1, 0, 600}}},
       {"c", "b"}},
      {"an internal and a user add share; the last user reference going returns true",
       {add("sys", "cars", "a", 399, false), add("u", "cars", "a", 400), cancel("u", true)},
       {{{"cars", "a"}, {0, 1, 399}}},
       {}},
      {"System wins while its handle lives and is recomputed away when it goes",
       {add("u", "cars", "a", 800), add("sys", "cars", "a", 399, false), cancel("sys", true)},
       {{{"cars", "a"}, {1, 0, 800}}},
       {"u"}},
      {"a second cancel of one handle returns false",
       {add("a", "cars", "a", 600), add("b", "cars", "a", 600), cancel("a", false), cancel("a", false)},
       {{{"cars", "a"}, {1, 0, 600}}},
       {"b"}},
      {"an unknown handle is not an error", {cancel("never", false)}, {}, {}},
      {"a removal by query and a cancel take both references and every handle",
       {add("a", "cars", "a", 600), add("b", "cars", "a", 800), remove("cars", "a", true), cancel("b", true)},
       {},
       {}},
      {"removal by query drops one user reference of many, and a Normal handle with it",
       {add("a", "cars", "a", 400), add("b", "cars", "a", 600), remove("cars", "a", true)},
       {{{"cars", "a"}, {1, 0, 400}}},
       {"a"}},
      {"without a Normal handle, removal by query takes the least urgent one",
       {add("a", "cars", "a", 400), add("b", "cars", "a", 800), add("c", "cars", "a", 900), remove("cars", "a", true)},
       {{{"cars", "a"}, {2, 0, 400}}},
       {"a", "b"}},
      {"removal by query of what is not subscribed changes nothing",
       {add("a", "cars", "a", 600), remove("cars", "b", false), remove("boats", "a", false)},
       {{{"cars", "a"}, {1, 0, 600}}},
       {"a"}},
      {"removal by query never takes an internal reference",
       {add("sys", "cars", "a", 399, false), add("u", "cars", "a", 600), remove("cars", "a", true),
        remove("cars", "a", true)},
       {{{"cars", "a"}, {0, 1, 399}}},
       {}},
      {"a ZQL removal takes the statement made under other options when no exact one exists",
       {add("latest", "cars", "zql~:SELECT * FROM cars", 600), add("other", "cars", "zql:SELECT * FROM boats", 600),
        remove("cars", "zql:SELECT * FROM cars", true), remove("cars", "zql:SELECT * FROM cars", false)},
       {{{"cars", "zql:SELECT * FROM boats"}, {1, 0, 600}}},
       {"other"}},
      {"an exact ZQL statement is preferred",
       {add("latest", "cars", "zql~:SELECT * FROM cars", 600), add("plain", "cars", "zql:SELECT * FROM cars", 600),
        remove("cars", "zql:SELECT * FROM cars", true)},
       {{{"cars", "zql~:SELECT * FROM cars"}, {1, 0, 600}}},
       {"latest"}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    LocalSubscriptions set;
    std::map<std::string, SubscriptionHandle> handles;
    for (const auto& st : sc.steps) {
      switch (st.op) {
        case Step::Add:
          handles[st.handle] = set.add_subscription_impl(name(st.collection), query_of(st.expr), st.is_user,
                                                         Priority{st.priority});
          break;
        case Step::Cancel: {
          auto it = handles.find(st.handle);
          // A name that no add has given stands for an unknown handle, made up on the spot. A
          // cancelled name keeps its old handle in the map, which is how the second cancel of one
          // handle is tried.
          EXPECT_EQ(set.cancel_subscription(it == handles.end() ? SubscriptionHandle::new_random() : it->second),
                    st.returns)
              << "cancel " << st.handle;
          break;
        }
        case Step::RemoveByQuery:
          // Only a match is checked, not whether a reference went. With one internal and one user
          // reference, a second removal still gives the id though user_refs is already 0.
          EXPECT_EQ(set.remove_user_reference_by_query(st.collection, query_of(st.expr)).has_value(), st.returns)
              << "remove " << st.expr;
          break;
      }
    }
    // Stops the test on a mismatch: equal sizes together with the lookup of every expected key
    // below rule out a stray subscription.
    ASSERT_EQ(set.subscriptions().size(), sc.left.size());
    // The index is counted separately from the set, since a query left behind there would still be
    // found by the next add of it and lead to the panic.
    std::size_t indexed = 0;
    for (const auto& [collection, queries] : set.by_collection()) {
      EXPECT_FALSE(queries.empty()) << *collection;
      indexed += queries.size();
    }
    EXPECT_EQ(indexed, sc.left.size());
    for (const auto& [key, want] : sc.left) {
      // The lookup is exact, options included, so the scenario that prefers the exact ZQL
      // statement proves that the one made with "zql~:" is the survivor.
      auto id = set.find_id_by_query(key.first, query_of(key.second));
      ASSERT_TRUE(id.has_value()) << key.first << " " << key.second;
      const auto* s = set.find_by_id(*id);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(*s->collection, key.first);
      EXPECT_EQ(s->user_refs, want.user_refs) << key.first;
      EXPECT_EQ(s->internal_refs, want.internal_refs) << key.first;
      EXPECT_EQ(s->effective_priority.code, want.effective) << key.first;
    }
    // Every handle record points at a live subscription.
    for (const auto& [h, record] : set.handles()) EXPECT_NE(set.find_by_id(record.subscription_id), nullptr);
    std::size_t users = 0;
    for (const auto& [label, h] : handles) {
      // Names not listed are checked too: cancelled, removed and internal handles must all give
      // false.
      const bool want = std::find(sc.user_handles.begin(), sc.user_handles.end(), label) != sc.user_handles.end();
      EXPECT_EQ(set.is_user_subscription(h), want) << label;
      users += want ? 1 : 0;
    }
    // Counted in handles, not subscriptions: two names on one subscription give two entries.
    EXPECT_EQ(set.user_subscriptions().size(), users);
  }
}

TEST(LocalSubscriptions, AHandleKeepsTheIdAndPriorityItWasAddedWith) {
  LocalSubscriptions set;
  auto low = set.add_subscription_impl(name("cars"), zql("SELECT * FROM cars"), true, Priority{800});
  auto high = set.add_subscription_impl(name("cars"), zql("SELECT * FROM cars"), true, Priority{400});
  EXPECT_NE(low, high);
  // Two statements built apart but equal in content are one query to the index, hence one id
  // behind two handles.
  EXPECT_EQ(set.subscription_id_for_handle(low), set.subscription_id_for_handle(high));
  EXPECT_EQ(set.handle_priority(low)->code, 800);
  // The shared subscription reports 400, the more urgent of the two, while the handle's own record
  // still holds 800.
  EXPECT_EQ(set.find_by_handle(low)->effective_priority.code, 400);
  // Fresh handles are version-4 UUIDs, as the C interface hands them out.
  auto bytes = low.to_ffi();
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[6] >> 4, 4);
  EXPECT_EQ(bytes[8] >> 6, 2);
  // The operands run left to right, so low goes while high still holds a reference and gives
  // false; high is then the last one and gives true.
  EXPECT_TRUE(set.cancel_subscription(low) == false && set.cancel_subscription(high));
  EXPECT_FALSE(set.handle_priority(low).has_value());
  EXPECT_EQ(set.find_by_handle(high), nullptr);
  // The entry for "cars" must go with its last query, not stay behind with an empty map.
  EXPECT_TRUE(set.by_collection().empty());
}

TEST(LocalSubscriptions, CollectionsAndTheirQueriesAreIndexedInOrder) {
  LocalSubscriptions set;
  // Byte order of names; older-language queries before ZQL ones, then by their own order.
  (void)set.add_subscription_impl(name("b"), zql("SELECT * FROM b"), true, Priority{});
  (void)set.add_subscription_impl(name("B"), older("x"), true, Priority{});
  (void)set.add_subscription_impl(name("b"), older("z"), true, Priority{});
  (void)set.add_subscription_impl(name("b"), older("y"), false, Priority{399});
  // Walking the two nested maps gives the order under test. "B" is byte 0x42 and "b" is 0x62, so
  // it leads; within "b", y and z come before the ZQL query although that was added first.
  std::vector<std::string> seen;
  for (const auto& [collection, queries] : set.by_collection()) {
    for (const auto& [query, id] : queries) seen.push_back(*collection + ":" + query.debug());
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].substr(0, 2), "B:");
  EXPECT_NE(seen[1].find("\"y\""), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("\"z\""), std::string::npos) << seen[2];
  EXPECT_EQ(seen[3], "b:SELECT * FROM b");
}

}  // namespace
}  // namespace zelto::sync_docs::local_subscriptions
