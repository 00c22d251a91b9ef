// The compiled-subscription and compiled-permission caches of update creation: when they compile
// and when they answer from the entry, what a failure leaves, and what they log.
#include "sync_docs/documents_peer/session_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/test_sink.h"
#include "sync_docs/diagnostics/metrics.h"
#include "time/virtual_time.h"
#include "sync_docs/subscription/query_test_support.h"

namespace zelto::sync_docs::update {
namespace {

using protocol::ProtocolVersion;
using subscription::LegacyBuilderQuery;
using subscription::Query;
using subscription::QueryScanStatus;
using subscription::SubscriptionEntry;
using subscription::SyncQuerySet;
using subscription::test_queries::older;
using subscription::test_queries::zql;

// Entries start with scan status New; a test that needs another status changes it afterwards, as
// the key test does with ScannedSince(4).
SubscriptionEntry fresh() { return SubscriptionEntry{QueryScanStatus::New(), types::Priority{600}, {}}; }

// Leaves remote_query unset, so setting it to true is enough to make a permission that differs
// from this one in a single scalar.
auth::Permission reads_everything() {
  auth::Permission p;
  p.read.everything = true;
  p.write.everything = true;
  return p;
}
// The rule is stored as plain text and compiled only later, which lets tests build a permission
// with a broken rule such as "color == ". The write side keeps its defaults.
auth::Permission reads(std::string collection, std::string rule) {
  auth::Permission p;
  p.read.queries_by_collection[std::move(collection)] = {std::move(rule)};
  return p;
}

// The base query set of these tests. It has one query on each of two collections, so erasing boats
// still leaves something to compile.
SyncQuerySet cars_and_boats() {
  SyncQuerySet set;
  set.queries["cars"].emplace(older("color == 'red'"), fresh());
  set.queries["boats"].emplace(older("true"), fresh());
  return set;
}

// Sorted so that comparisons with a literal list do not depend on the order in which the set
// yields its names.
std::vector<std::string> collection_names(const compiler::StoreQuerySet& set) {
  std::vector<std::string> out;
  for (const auto& name : set.collection_names()) out.push_back(*name);
  std::sort(out.begin(), out.end());
  return out;
}

// Debug and info events of the cache while it lives.
class Events {
 public:
  // The Debug threshold matters: a hit logged at trace is not captured, so counting events is how
  // the tests tell a debug hit from a trace hit. scope_ is built from sink_, so sink_ has to be
  // declared first.
  Events()
      : sink_(std::make_shared<logging::CaptureSink>(logging::Level::Debug)),
        scope_(logging::installed_sinks_and(sink_)) {}

  // Matches the whole message, not a part of it: asking for "remote subscriptions" does not also
  // count "compiling remote subscriptions".
  std::vector<logging::CaptureSink::Record> named(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target.starts_with("zelto_sync_docs::update") && e.message == message) out.push_back(e);
    }
    return out;
  }
  std::size_t count(std::string_view message) const { return named(message).size(); }

 private:
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks scope_;
};

// A missing field yields a visible marker, so a failed comparison shows that the field was absent
// and not merely different.
std::string field_text(const logging::CaptureSink::Record& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return logging::format_value(f.value);
  }
  return "<absent>";
}

namespace dm = diagnostics::sync_metrics;

TEST(FiltersSessionCache, EqualInputsCompileOnceWhateverTheProtocolVersion) {
  time::VirtualTime vt;
  Events events;
  backend_sqlite3::testing::MetricsCapture metrics;
  SessionCache cache;
  auto set = cars_and_boats();
  auto permission = reads_everything();

  auto first = cache.compile_local_subscriptions_memoized(set, permission, {}, ProtocolVersion::V27);
  // Only the protocol version differs from the call above, so this must be a hit.
  auto second = cache.compile_local_subscriptions_memoized(set, permission, {}, ProtocolVersion::V16);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(events.count("compiling local subscriptions"), 1u);
  EXPECT_EQ(collection_names(*first), (std::vector<std::string>{"boats", "cars"}));
  EXPECT_EQ(collection_names(*second), collection_names(*first));
  // The remote cache is a cache of its own.
  ASSERT_TRUE(cache.compile_remote_subscriptions_memoized(set, permission, {}, ProtocolVersion::V27).has_value());
  EXPECT_EQ(events.count("compiling remote subscriptions"), 1u);
  EXPECT_EQ(events.count("compiling local subscriptions"), 1u);
  // Two misses, the first local and the first remote request; the one hit is the second local
  // request. Both caches feed the same counters.
  EXPECT_EQ(metrics.counter(dm::SUBSCRIPTION_CACHE_MISSES.info().key, {}), 2u);
  EXPECT_EQ(metrics.counter(dm::SUBSCRIPTION_CACHE_HITS.info().key, {}), 1u);
}

TEST(FiltersSessionCache, AnyChangedKeyPartCompilesAgain) {
  struct Case {
    const char* name;
    SyncQuerySet set;
    auth::Permission permission;
    std::vector<std::string_view> excluded;
    // Whether the case's inputs must miss against an entry made from the base set,
    // reads_everything() and {"secret"}.
    bool compiles;
  };
  auto base_set = cars_and_boats();
  auto scanned = base_set;
  // Changes only the entry stored under the query, not the query. It still has to miss, because
  // the scan status is part of what is compiled.
  scanned.queries["cars"].begin()->second.scan_status = QueryScanStatus::ScannedSince(4);
  auto narrowed = base_set;
  narrowed.queries.erase("boats");
  auto everything = base_set;
  everything.everything = QueryScanStatus::New();
  auto remote_query = reads_everything();
  remote_query.remote_query = true;

  // Each row but the first changes one part of the key. The rows on excluded names cover a
  // different name, a longer list and an empty one, so both the content and the length of the list
  // are checked.
  const std::vector<Case> cases = {
      {"the same inputs", base_set, reads_everything(), {"secret"}, false},
      {"a query removed", narrowed, reads_everything(), {"secret"}, true},
      {"a query's scan status", scanned, reads_everything(), {"secret"}, true},
      {"the everything query added", everything, reads_everything(), {"secret"}, true},
      {"a permission's rules", base_set, reads("cars", "true"), {"secret"}, true},
      {"a permission's scalar setting", base_set, remote_query, {"secret"}, true},
      {"another excluded collection", base_set, reads_everything(), {"other"}, true},
      {"one more excluded collection", base_set, reads_everything(), {"secret", "other"}, true},
      {"no excluded collection", base_set, reads_everything(), {}, true},
  };
  for (const auto& c : cases) {
    time::VirtualTime vt;
    // A new cache for each case keeps the comparison against the base inputs; a shared one would
    // compare each case with the previous case.
    SessionCache cache;
    std::vector<std::string_view> base_excluded = {"secret"};
    ASSERT_TRUE(cache.compile_remote_subscriptions_memoized(base_set, reads_everything(), base_excluded,
                                                            ProtocolVersion::V27));
    // Created after the base compilation, so that one is not counted and the expected count is
    // exactly 1 or 0.
    Events events;
    ASSERT_TRUE(cache.compile_remote_subscriptions_memoized(c.set, c.permission, c.excluded, ProtocolVersion::V27))
        << c.name;
    EXPECT_EQ(events.count("compiling remote subscriptions"), c.compiles ? 1u : 0u) << c.name;
    // The entry now holds the new inputs: asking again is a hit.
    ASSERT_TRUE(cache.compile_remote_subscriptions_memoized(c.set, c.permission, c.excluded, ProtocolVersion::V27));
    EXPECT_EQ(events.count("compiling remote subscriptions"), c.compiles ? 1u : 0u) << c.name;
  }
}

TEST(FiltersSessionCache, FailedCompilationIsReturnedAndKeepsThePreviousEntry) {
  time::VirtualTime vt;
  Events events;
  SessionCache cache;
  auto good = cars_and_boats();
  auto bad = good;
  // The text is a statement that writes and not a query to subscribe to, so the compiler rejects
  // it as a QueryError. The cars and boats queries beside it stay valid.
  bad.queries["planes"].emplace(zql("INSERT INTO planes DOCUMENTS ({'_id': 1})"), fresh());
  auto permission = reads_everything();

  ASSERT_TRUE(cache.compile_local_subscriptions_memoized(good, permission, {}, ProtocolVersion::V27));
  auto failed = cache.compile_local_subscriptions_memoized(bad, permission, {}, ProtocolVersion::V27);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get_if<compiler::QueryError>(), nullptr) << failed.error().display();
  auto warned = events.named("unable to compile local subscriptions");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_NE(field_text(warned[0], "query").find("INSERT INTO planes"), std::string::npos);

  // Goes back to the first inputs. Had the failure dropped or replaced the entry, this would
  // compile a third time and the count below would be 3.
  auto again = cache.compile_local_subscriptions_memoized(good, permission, {}, ProtocolVersion::V27);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(collection_names(*again), (std::vector<std::string>{"boats", "cars"}));
  EXPECT_EQ(events.count("compiling local subscriptions"), 2u);  // the first and the failed one

  // A failure on an empty cache leaves it empty.
  CompiledSubscriptionsCache empty;
  EXPECT_FALSE(empty.compile_subscriptions_partitioned_memoized(bad, permission, {}, "local", ProtocolVersion::V27));
  EXPECT_FALSE(empty.has_entry());
}

TEST(FiltersSessionCache, PermissionRulesThatDoNotCompileFailTheSubscriptions) {
  time::VirtualTime vt;
  Events events;
  SessionCache cache;
  // The query set is valid and only the rule is broken, as "color == " lacks its right operand.
  // The failure therefore has to come from the permission and name the rule's collection.
  auto failed = cache.compile_remote_subscriptions_memoized(cars_and_boats(), reads("cars", "color == "), {},
                                                            ProtocolVersion::V27);
  ASSERT_FALSE(failed.has_value());
  const auto* perm = failed.error().get_if<compiler::PermissionCompileError>();
  ASSERT_NE(perm, nullptr) << failed.error().display();
  EXPECT_EQ(perm->collection, "cars");
  auto warned = events.named("unable to compile permissions for remote subscriptions");
  ASSERT_EQ(warned.size(), 1u);
  // The quotes are part of the expected text: the collection is logged as a plain string value,
  // while fields wrapped in Display, such as the excluded_collections list, come out without them.
  EXPECT_EQ(field_text(warned[0], "collection"), "\"cars\"");
  EXPECT_FALSE(cache.remote_subscriptions.has_entry());
}

TEST(FiltersSessionCache, RemoteSubscriptionsToExcludedCollectionsAreReported) {
  struct Case {
    const char* name;
    SyncQuerySet set;
    std::string_view kind;
    std::vector<std::string_view> excluded;
    std::optional<std::string> message;  // none: nothing reported
    std::string names;
  };
  SyncQuerySet everything;
  everything.everything = QueryScanStatus::New();
  // Written out in full because Events::named compares whole messages, and the count of
  // collections is part of the message.
  const char* kTwo =
      "remote peer subscribes to 2 collection(s) excluded by sync scopes; changes in these collections will not be "
      "replicated to the remote peer";
  const char* kOne =
      "remote peer subscribes to 1 collection(s) excluded by sync scopes; changes in these collections will not be "
      "replicated to the remote peer";
  // In the second case boats has a query and private has none, so one of the two excluded names is
  // reported. In the third, the repeated name is dropped before counting, which gives 1 and not 2.
  const std::vector<Case> cases = {
      {"everything names every excluded collection", everything, "remote", {"__presence", "private"}, kTwo,
       "[__presence, private]"},
      {"queries name the excluded collections they are on", cars_and_boats(), "remote", {"boats", "private"}, kOne,
       "[boats]"},
      {"a name excluded twice counts once", everything, "remote", {"private", "private"}, kOne, "[private]"},
      {"no excluded collection subscribed", cars_and_boats(), "remote", {"private"}, std::nullopt, ""},
      {"the local kind never reports", everything, "local", {"__presence", "private"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    time::VirtualTime vt;
    Events events;
    CompiledSubscriptionsCache cache;
    // Calls the subscriptions cache directly because the kind varies by case, whereas the
    // SessionCache methods each fix their own.
    ASSERT_TRUE(cache.compile_subscriptions_partitioned_memoized(c.set, reads_everything(), c.excluded, c.kind,
                                                                 ProtocolVersion::V27))
        << c.name;
    std::vector<logging::CaptureSink::Record> infos;
    // Looks for both messages whatever the case expects, so a report with the wrong count is
    // caught and fails the message comparison, and a local case cannot pass by logging the other
    // one.
    for (const char* m : {kOne, kTwo}) {
      for (auto& e : events.named(m)) infos.push_back(e);
    }
    if (!c.message) {
      EXPECT_TRUE(infos.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(infos.size(), 1u) << c.name;
    EXPECT_EQ(infos[0].message, *c.message) << c.name;
    EXPECT_EQ(infos[0].level, logging::Level::Info) << c.name;
    EXPECT_EQ(field_text(infos[0], "excluded_collections"), c.names) << c.name;
  }
}

TEST(FiltersSessionCache, HitsLogAtDebugOncePerInterval) {
  time::VirtualTime vt;
  Events events;
  CompiledSubscriptionsCache subs;
  CompiledPermissionCache perms;
  auto set = cars_and_boats();
  auto permission = reads_everything();
  // An ASSERT inside the lambda returns from the lambda only; the test goes on and the counts
  // after the call show the damage.
  auto both = [&] {
    ASSERT_TRUE(subs.compile_subscriptions_partitioned_memoized(set, permission, {}, "remote", ProtocolVersion::V27));
    ASSERT_TRUE(perms.compile_permission_memoized(permission, "remote"));
  };
  both();  // compiles: the subscriptions log their result, the permission only its compilation
  EXPECT_EQ(events.count("remote subscriptions"), 1u);
  EXPECT_EQ(events.count("compiling remote permission"), 1u);
  EXPECT_EQ(events.count("remote permission"), 0u);

  // One second short of the interval: both caches hit, but log at trace, which the sink does not
  // record.
  vt.advance(std::chrono::seconds(kCompilationLogIntervalSecs - 1));
  both();
  EXPECT_EQ(events.count("remote subscriptions"), 1u);
  EXPECT_EQ(events.count("remote permission"), 0u);

  // Now exactly 1800 seconds since the compilations, enough because the bound is inclusive. The
  // first call logs at debug and restarts the interval, so the second falls back to trace. The
  // subscriptions reach 2, counting the line after their compilation, and the permission 1.
  vt.advance(std::chrono::seconds(1));
  both();
  both();
  EXPECT_EQ(events.count("remote subscriptions"), 2u);
  EXPECT_EQ(events.count("remote permission"), 1u);
  EXPECT_EQ(events.count("compiling remote permission"), 1u);
}

TEST(FiltersSessionCache, PermissionCacheSharesOneCompilationPerDistinctPermission) {
  time::VirtualTime vt;
  Events events;
  backend_sqlite3::testing::MetricsCapture metrics;
  CompiledPermissionCache cache;
  auto a = reads("cars", "true");
  auto b = reads("boats", "true");

  const auto kX = types::DocumentId::from_trusted_str("x");
  auto first = cache.compile_permission_memoized(a, "local");
  auto second = cache.compile_permission_memoized(a, "local");
  ASSERT_TRUE(first && second);
  // Equal addresses show that the hit shares the compiled object and does not build an equal one.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_TRUE((*first)->read_allowed("cars", kX.view()));
  EXPECT_FALSE((*first)->read_allowed("boats", kX.view()));

  // Alternating between two permissions compiles on every change.
  ASSERT_TRUE(cache.compile_permission_memoized(b, "local"));
  auto back = cache.compile_permission_memoized(a, "local");
  ASSERT_TRUE(back);
  // first still holds the old object, so its address cannot have been reused, and a different
  // pointer proves a new compilation.
  EXPECT_NE(back->get(), first->get());
  // The compilations are a, b and a again; the single hit is the second request for a.
  EXPECT_EQ(events.count("compiling local permission"), 3u);
  EXPECT_EQ(metrics.counter(dm::PERMISSION_CACHE_MISSES.info().key, {}), 3u);
  EXPECT_EQ(metrics.counter(dm::PERMISSION_CACHE_HITS.info().key, {}), 1u);
}

TEST(FiltersSessionCache, UncompilablePermissionIsUnexpectedFailureAndKeepsTheEntry) {
  time::VirtualTime vt;
  Events events;
  CompiledPermissionCache cache;
  auto good = reads("cars", "true");
  auto bad = reads("cars", "color == ");

  auto kept = cache.compile_permission_memoized(good, "remote");
  ASSERT_TRUE(kept);
  auto failed = cache.compile_permission_memoized(bad, "remote");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), error::Error::Kind::UnexpectedFailure);
  EXPECT_FALSE(failed.error().message().empty());
  auto warned = events.named("unable to compile remote permission");
  ASSERT_EQ(warned.size(), 1u);
  // Looks for the logged error text inside the returned message and not for equality, so the error
  // type may put words around it.
  EXPECT_NE(failed.error().message().find(field_text(warned[0], "error")), std::string::npos)
      << failed.error().message();

  auto again = cache.compile_permission_memoized(good, "remote");
  ASSERT_TRUE(again);
  // The same pointer as before the failure shows that the entry survived. The count of 2 below is
  // the good permission and the bad one.
  EXPECT_EQ(again->get(), kept->get());
  EXPECT_EQ(events.count("compiling remote permission"), 2u);
}

}  // namespace
}  // namespace zelto::sync_docs::update
