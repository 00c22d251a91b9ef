/*
 * Exercises the set operations by building small sets, running one operation and comparing the
 * result with an expected value built the same way. The builder fills the set's public maps and
 * converts to the set, and its entries default to New, priority 600 and unrestricted, so a case
 * spells out only what differs. The static operations take their set by value, which lets one
 * const input serve several calls. Table cases run under a trace that names the failing case.
 */
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/subscription/query_test_support.h"

#include <gtest/gtest.h>

namespace zelto::sync_docs::subscription {
namespace {

using S = QueryScanStatus;
using U = ItemChangeAnalysis;
constexpr auto q = &subscription::test_queries::older;
using subscription::test_queries::zql;

// The fixed default priority makes queries added without an entry equal across sets; a case
// changes a priority by passing another number, such as 400.
SubscriptionEntry entry(S status = S::New(), std::uint16_t priority = 600,
                        AppliedRestriction r = AppliedRestriction::Unrestricted) {
  return {status, types::Priority{priority}, r};
}

// A small builder: set().on("cars", q("a")).on("cars", q("b"), entry(...)).
struct Builder {
  SyncQuerySet set;
  Builder& on(const std::string& collection, Query query, SubscriptionEntry e = entry()) {
    // Adding a query again replaces its entry, and operator[] creates the collection on first use.
    set.queries[collection].insert_or_assign(std::move(query), e);
    return *this;
  }
  Builder& everything(S status = S::New()) {
    set.everything = status;
    return *this;
  }
  Builder& pending(const std::string& collection, S status) {
    set.pending_id_sub_scans[collection] = status;
    return *this;
  }
  // Implicit, so that a chain can initialise a SyncQuerySet directly. It copies the set out, which
  // is needed because the chain yields a reference to a temporary Builder that ends with the full
  // expression.
  operator SyncQuerySet() const { return set; }
};
Builder set() { return {}; }

// map::at throws for a missing collection or query, so the test fails instead of comparing a
// default entry. The reference points into `s`, which must outlive it.
const SubscriptionEntry& at(const SyncQuerySet& s, const std::string& collection, const Query& query) {
  return s.queries.at(collection).at(query);
}

TEST(QueryScanStatus, DebugForms) {
  EXPECT_EQ(S::New().debug(), "New");
  EXPECT_EQ(S::ScannedSince(42).debug(), "ScannedSince(42)");
  EXPECT_EQ(S().debug(), "New");
}

TEST(SyncQuerySet, AllStatusesInOrder) {
  SyncQuerySet s = set()
                       .everything(S::ScannedSince(1))
                       .on("b", q("x"), entry(S::ScannedSince(3)))
                       .on("a", q("y"), entry(S::ScannedSince(2)))
                       .on("a", q("x"), entry(S::New()))
                       .pending("z", S::ScannedSince(9));
  // Map order wins over the order of insertion: x under a (New), y under a (2), then x under b
  // (3), between the everything status and the pending scan.
  const std::vector<S> expected = {S::ScannedSince(1), S::New(), S::ScannedSince(2), S::ScannedSince(3),
                                   S::ScannedSince(9)};
  EXPECT_EQ(s.all_statuses(), expected);
}

// Whether the queries or their priorities changed decides whether a session's basis changed;
// statuses, restrictions and pending scans never count.
TEST(SyncQuerySet, AnalyzeDifference) {
  const SyncQuerySet base = set().on("cars", q("a")).on("cars", q("b")).on("boats", zql("SELECT * FROM boats"));
  struct Case {
    const char* name;
    SyncQuerySet other;
    U queries;
    U priorities;
  };
  const Case cases[] = {
      {"same", base, U::Unchanged, U::Unchanged},
      {"statuses, restrictions and pending scans differ",
       set()
           .on("cars", q("a"), entry(S::ScannedSince(4), 600, AppliedRestriction::Suppressed))
           .on("cars", q("b"), entry(S::ScannedSince(5)))
           .on("boats", zql("SELECT * FROM boats"))
           .pending("cars", S::New()),
       U::Unchanged, U::Unchanged},
      {"one priority differs",
       set().on("cars", q("a"), entry(S::New(), 400)).on("cars", q("b")).on("boats", zql("SELECT * FROM boats")),
       U::Unchanged, U::Updated},
      {"everything added", Builder{base}.everything(), U::Updated, U::Unchanged},
      {"query added", Builder{base}.on("cars", q("c")), U::Updated, U::Unchanged},
      {"query removed", set().on("cars", q("a")).on("boats", zql("SELECT * FROM boats")), U::Updated, U::Unchanged},
      {"query replaced", set().on("cars", q("a")).on("cars", q("c")).on("boats", zql("SELECT * FROM boats")),
       U::Updated, U::Unchanged},
      {"collection renamed", set().on("cars", q("a")).on("cars", q("b")).on("ships", zql("SELECT * FROM boats")),
       U::Updated, U::Unchanged},
      {"collection added", Builder{base}.on("ships", q("a")), U::Updated, U::Unchanged},
      {"replaced and a remaining priority changed",
       set().on("cars", q("a"), entry(S::New(), 900)).on("cars", q("c")).on("boats", zql("SELECT * FROM boats")),
       U::Updated, U::Updated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = base.analyze_difference(c.other);
    // Both directions are run because the analysis walks only the calling set. For the removed
    // query, base fails to find b, while in reverse each lookup succeeds and only the cars counts,
    // 1 against 2, reveal the change.
    auto backward = c.other.analyze_difference(base);
    EXPECT_EQ(forward.queries, c.queries);
    EXPECT_EQ(forward.priorities, c.priorities);
    EXPECT_EQ(backward, forward);
  }
}

TEST(SyncQuerySet, WithScanStatusFrom) {
  const SyncQuerySet previous = set()
                                    .everything(S::ScannedSince(7))
                                    .on("cars", q("a"), entry(S::ScannedSince(10), 600, AppliedRestriction::Suppressed))
                                    .on("cars", q("b"), entry(S::ScannedSince(11)))
                                    .pending("boats", S::ScannedSince(3));

  // No previous set: the new one as it is.
  const SyncQuerySet fresh = set().on("cars", q("a"));
  EXPECT_EQ(SyncQuerySet::with_scan_status_from(fresh, nullptr), fresh);

  // Same queries and priorities: the previous set with everything it advanced.
  const SyncQuerySet same = set().everything().on("cars", q("a")).on("cars", q("b"));
  // The analysis sees an everything query on both sides, not that one is New and the other at 7,
  // so `previous` comes back with its statuses, its Suppressed mark and its pending scan.
  EXPECT_EQ(SyncQuerySet::with_scan_status_from(same, &previous), previous);

  // A priority changed: a copy of the new set that keeps every status and restriction.
  const SyncQuerySet reprioritised = set().everything().on("cars", q("a"), entry(S::New(), 400)).on("cars", q("b"));
  const SyncQuerySet carried = SyncQuerySet::with_scan_status_from(reprioritised, &previous);
  // The query a takes priority 400 from the new set, but commit 10 and the Suppressed mark from
  // `previous`.
  EXPECT_EQ(carried, SyncQuerySet(set()
                                      .everything(S::ScannedSince(7))
                                      .on("cars", q("a"), entry(S::ScannedSince(10), 400, AppliedRestriction::Suppressed))
                                      .on("cars", q("b"), entry(S::ScannedSince(11)))
                                      .pending("boats", S::ScannedSince(3))));

  // Queries changed: new queries start New, the everything query goes when the new set has none.
  const SyncQuerySet changed = set().on("cars", q("b")).on("cars", q("c")).on("boats", q("b"));
  // Progress is matched by collection and query together: b under cars keeps commit 11, while the
  // same query under boats starts New.
  EXPECT_EQ(SyncQuerySet::with_scan_status_from(changed, &previous),
            SyncQuerySet(set()
                             .on("cars", q("b"), entry(S::ScannedSince(11)))
                             .on("cars", q("c"))
                             .on("boats", q("b"))
                             .pending("boats", S::ScannedSince(3))));

  // An everything query new to this set stays New.
  SyncQuerySet no_everything = previous;
  no_everything.everything.reset();
  const SyncQuerySet gains = set().everything().on("cars", q("a"));
  // The added everything query counts as a change by itself, so the call does not simply return
  // `no_everything`.
  EXPECT_EQ(SyncQuerySet::with_scan_status_from(gains, &no_everything).everything, S::New());
}

// Removing a query narrows what the remote's id subscriptions cover, so the collection must be
// scanned again; adding one does not.
TEST(SyncQuerySet, NarrowedCollectionsAreScannedAgain) {
  // The pending scan of planes at 2 shows both outcomes: it is kept while planes keeps its query,
  // and replaced by New once that query is gone.
  const SyncQuerySet previous = set()
                                    .on("cars", q("a"), entry(S::ScannedSince(5)))
                                    .on("cars", q("b"), entry(S::ScannedSince(5)))
                                    .on("boats", q("a"), entry(S::ScannedSince(5)))
                                    .on("planes", q("a"), entry(S::ScannedSince(5)))
                                    .pending("planes", S::ScannedSince(2));
  struct Case {
    const char* name;
    SyncQuerySet next;
    // The complete map expected, so a collection marked without need fails the case too.
    std::map<std::string, S, std::less<>> pending;
  };
  const Case cases[] = {
      {"unchanged", previous, {{"planes", S::ScannedSince(2)}}},
      {"query added", Builder{previous}.on("cars", q("c")), {{"planes", S::ScannedSince(2)}}},
      {"one of two removed",
       set().on("cars", q("a")).on("boats", q("a")).on("planes", q("a")).pending("planes", S::ScannedSince(2)),
       {{"cars", S::New()}, {"planes", S::ScannedSince(2)}}},
      {"collection gone, its pending scan replaced",
       set().on("cars", q("a")).on("cars", q("b")).on("boats", q("a")).pending("planes", S::ScannedSince(2)),
       {{"planes", S::New()}}},
      {"query replaced and collection gone", set().on("cars", q("a")).on("cars", q("c")).on("planes", q("a")),
       {{"boats", S::New()}, {"cars", S::New()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pending scans of `previous` are not read here. The last case builds its set without any, so
    // planes, which kept its query, is absent from the result; carrying them over is the work of
    // with_scan_status_from.
    auto out = SyncQuerySet::reset_collections_with_narrowed_id_sub_scope(c.next, previous);
    EXPECT_EQ(out.pending_id_sub_scans, c.pending);
    EXPECT_EQ(out.queries, c.next.queries);
  }
}

TEST(SyncQuerySet, ResetAfterRefusedUpdate) {
  const SyncQuerySet s = set()
                             .everything(S::ScannedSince(150))
                             .on("cars", q("a"), entry(S::ScannedSince(99)))
                             .on("cars", q("b"), entry(S::ScannedSince(100)))
                             .on("cars", q("c"), entry(S::New()))
                             .pending("boats", S::ScannedSince(150))
                             .pending("ships", S::ScannedSince(20));
  // The bound is inclusive: 100 and 150 go back to New, while 99 and 20 stay. The everything
  // status and the pending scans follow the same rule as the queries.
  EXPECT_EQ(SyncQuerySet::maybe_reset_scanned_since(s, 100),
            SyncQuerySet(set()
                             .everything(S::New())
                             .on("cars", q("a"), entry(S::ScannedSince(99)))
                             .on("cars", q("b"), entry(S::New()))
                             .on("cars", q("c"), entry(S::New()))
                             .pending("boats", S::New())
                             .pending("ships", S::ScannedSince(20))));
  // One above the highest commit in the set, 150, so no status is reset.
  EXPECT_EQ(SyncQuerySet::maybe_reset_scanned_since(s, 151), s);
}

TEST(SyncQuerySet, AdvanceAfterScan) {
  const SyncQuerySet s = set()
                             .everything(S::New())
                             .on("cars", q("a"), entry(S::ScannedSince(40)))
                             .on("cars", q("b"), entry(S::New(), 400))
                             .pending("boats", S::ScannedSince(50))
                             .pending("ships", S::New())
                             .pending("planes", S::ScannedSince(100));
  // The boats scan at 50 is below 100 and is erased. The ships scan first turns from New into 100,
  // so it is no longer below the commit, and planes at 100 stays likewise. The query at 40 remains
  // although it is below 100, since only pending scans are erased.
  EXPECT_EQ(SyncQuerySet::maybe_mark_new_as_scanned_at(s, 100),
            SyncQuerySet(set()
                             .everything(S::ScannedSince(100))
                             .on("cars", q("a"), entry(S::ScannedSince(40)))
                             .on("cars", q("b"), entry(S::ScannedSince(100), 400))
                             .pending("ships", S::ScannedSince(100))
                             .pending("planes", S::ScannedSince(100))));
  // Nothing New and no pending scan older than the commit: unchanged.
  const SyncQuerySet settled = set().on("cars", q("a"), entry(S::ScannedSince(40))).pending("boats", S::ScannedSince(60));
  // The pending scan stands exactly at the commit, 60; an inclusive comparison would erase it.
  EXPECT_EQ(SyncQuerySet::maybe_mark_new_as_scanned_at(settled, 60), settled);
}

TEST(SyncQuerySet, ReconcileRemoteRestrictions) {
  // Not listed in legacy_queries below, so it can be restricted only through the statement it
  // carries, the second entry of zql_queries.
  const std::string wrapped = "zql('SELECT * FROM cars WHERE w = 1')";
  const SyncQuerySet s = set()
                             .on("cars", zql("SELECT * FROM cars"), entry(S::ScannedSince(5)))
                             .on("cars", q("a"), entry(S::ScannedSince(6)))
                             .on("cars", q(wrapped), entry(S::ScannedSince(7)))
                             .on("cars", q("kept"), entry(S::ScannedSince(8), 600, AppliedRestriction::Suppressed))
                             .on("boats", q("a"), entry(S::ScannedSince(9), 600, AppliedRestriction::Suppressed));
  RemoteSubscriptionRestrictions r;
  r.zql_queries = {"SELECT * FROM cars", "SELECT * FROM cars WHERE w = 1"};
  // These are matched as whole queries, so ordering, limit and offset count as well as the text.
  r.legacy_queries["cars"] = {LegacyBuilderQuery("a"), LegacyBuilderQuery("kept")};

  // Imposing keeps the status; lifting makes the query New, since its documents were left out.
  auto out = SyncQuerySet::reconcile_remote_restrictions(s, r);
  // Newly suppressed are the statement, a under cars and the wrapper; kept was suppressed before
  // and is not counted. The one lifted is a under boats.
  EXPECT_EQ(out.newly_suppressed, 3u);
  EXPECT_EQ(out.lifted, 1u);
  constexpr auto kS = AppliedRestriction::Suppressed;
  EXPECT_EQ(at(out.set, "cars", zql("SELECT * FROM cars")), entry(S::ScannedSince(5), 600, kS));
  EXPECT_EQ(at(out.set, "cars", q("a")), entry(S::ScannedSince(6), 600, kS));
  EXPECT_EQ(at(out.set, "cars", q(wrapped)), entry(S::ScannedSince(7), 600, kS));
  EXPECT_EQ(at(out.set, "cars", q("kept")), entry(S::ScannedSince(8), 600, kS));
  // An older query listed under another collection does not restrict this one.
  EXPECT_EQ(at(out.set, "boats", q("a")), entry(S::New()));

  // Applying the same again changes nothing.
  auto again = SyncQuerySet::reconcile_remote_restrictions(out.set, r);
  // Both counts are unsigned, so a zero sum means that each is zero.
  EXPECT_EQ(again.newly_suppressed + again.lifted, 0u);
  EXPECT_EQ(again.set, out.set);

  // No restrictions at all lift every suppressed query.
  auto lifted = SyncQuerySet::reconcile_remote_restrictions(out.set, {});
  EXPECT_EQ(lifted.newly_suppressed, 0u);
  // The three suppressed by the first call plus kept; a under boats was lifted then and is not
  // counted again.
  EXPECT_EQ(lifted.lifted, 4u);
  // With no everything status and no pending scans, these are the five query statuses: four reset
  // by this call, and the one under boats New since the first.
  for (const auto& status : lifted.set.all_statuses()) EXPECT_TRUE(status.is_new());
}

}  // namespace
}  // namespace zelto::sync_docs::subscription
