// The propagation tracker on a virtual clock: admission tokens, the two-phase promotion and its
// recovery, the limits on active traces, and which traces a diff carries.
#include "lume_peer_store/propagation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "configuration/store.h"
#include "crdt/causal/summary.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/test_instance.h"

namespace zelto::lume_peer_store::propagation::propagation_test {
namespace {

using namespace std::chrono_literals;
using types::DocumentId;

// The tests find log events by comparing the whole message, so these strings must match the
// tracker's text to the character. A reworded message makes its count drop to zero, which a check
// that expects zero would not notice.
constexpr std::string_view kCommitted = "committed a traced document change";
constexpr std::string_view kRolledBack = "rolled back a traced document change";
constexpr std::string_view kDuplicate = "propagation trace not extended; change already traced";
constexpr std::string_view kDiscarded = "recovered inconsistent propagation trace retention state";
constexpr std::string_view kCapacity =
    "expiring the oldest propagation trace because the active trace limit was exceeded";
constexpr std::string_view kRateLimited =
    "Not establishing a requested propagation trace because the admission rate limit was reached";

// The dots in these tests share this one actor, so a single counter describes a summary: {kActor,
// 5} holds dot 5 and {kActor, 4} does not.
const crdt::ActorId kActor = crdt::ActorId::from_siteid64_epoch64(1, 1);
const base::PeerPubkey kSender(std::vector<std::uint8_t>{1, 2, 3});

DocumentId doc(std::string_view s) { return DocumentId::from_trusted_str(s); }
crdt::Dot dot(std::uint64_t counter) { return crdt::Dot(kActor, counter); }
// Each call allocates its own collection name, so two keys for the same change hold different
// pointers. The key comparison in the diff test therefore needs equality by the name's text.
DocChangeKey key(std::string_view d, std::uint64_t counter, std::string coll = "cars") {
  return DocChangeKey{std::make_shared<const std::string>(std::move(coll)), doc(d), dot(counter)};
}
std::string doc_of(const DocChangeKey& k) { return k.doc_id.to_string(); }

// The tracker and the tests share params_, so a parameter set in mid-test reaches a tracker that
// already exists. Time moves only when a test advances inst_.vt, which makes token refills and
// ages exact.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    params_ = std::make_shared<configuration::ParameterStore>(*inst_.params);
    tracker_ = std::make_shared<PropagationTracker>(params_);
  }

  template <class T>
  void set(std::string_view name, T value) {
    // A failed ASSERT returns from this helper only. The calling test is marked failed but runs on
    // with the old value.
    ASSERT_TRUE(params_->set<T>(name, std::move(value)).has_value()) << name;
  }
  void auto_trace(std::vector<std::string> collections) {
    set<configuration::StringList>("propagation_trace_auto_trace_collections", std::move(collections));
  }
  // The transaction is tied to whatever tracker_ holds at this moment, so a test that replaces the
  // tracker must do so before calling this.
  UncommittedTraceTracker txn(bool user = true) { return DeferredTraceTracker(tracker_, user).activate(); }
  bool trace(UncommittedTraceTracker& t, std::string_view d, std::uint64_t counter = 1) {
    return t.try_trace("cars", doc(d), dot(counter), {});
  }
  // Builds a trace as if a peer had sent it. Such a trace goes in through add(), needs no
  // auto-traced collection and takes no admission token.
  static PropagationTrace received(std::string_view d, std::uint64_t counter, const base::PeerPubkey& from = kSender) {
    return PropagationTrace::extend_from_trace_info({key(d, counter), std::nullopt}, {}, from);
  }
  // Stages the transaction's traces under `id` and confirms them.
  void commit(UncommittedTraceTracker t, std::uint64_t id) {
    // Settles a promotion left over from an earlier id. With one still open, stage() would discard
    // the new traces.
    tracker_->reconcile(id);
    // stage() consumes the transaction and returns empty when no trace was staged, for example
    // because they were duplicates or too old. There is then nothing to confirm.
    if (auto staged = std::move(t).stage(id)) staged->confirm(id);
  }
  // Keeps the tracker's own order, which the limit test relies on: it expects the older trace
  // first.
  std::vector<std::string> active() {
    std::vector<std::string> out;
    for (const auto& k : tracker_->active()) out.push_back(doc_of(k));
    return out;
  }
  // Counts over everything captured since the fixture was built, so tests that loop over cases
  // compare with a count taken beforehand.
  std::size_t count(std::string_view message) const {
    auto events = sink_->events();
    return std::ranges::count_if(events, [&](const auto& e) { return e.message == message; });
  }
  std::vector<logging::CaptureSink::Record> lines(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  // Order matters here. Members are destroyed from last to first, so the sinks are uninstalled
  // first and the tracker goes before the parameters and the instance.
  testing::VirtualInstance inst_;
  std::shared_ptr<configuration::ParameterStore> params_;
  std::shared_ptr<PropagationTracker> tracker_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks_{{sink_}};
};

// ---------------------------------------------------------------- which changes are traced

TEST_F(TrackerTest, OneTracePerDocumentAndOnlyForUserTransactionsOfAutoTracedCollections) {
  auto_trace({"cars"});
  auto t = txn();
  EXPECT_TRUE(t.can_trace_collection("cars"));
  EXPECT_FALSE(t.can_trace_collection("boats"));
  EXPECT_TRUE(trace(t, "a", 1));
  EXPECT_FALSE(trace(t, "a", 2));  // a second change of the same document
  EXPECT_FALSE(t.try_trace("boats", doc("a"), dot(3), {}));

  // The collection is still auto-traced; only the user flag differs, and that alone refuses the
  // trace.
  auto other = txn(/*user=*/false);
  EXPECT_FALSE(other.can_trace_collection("cars"));
  EXPECT_FALSE(trace(other, "b"));
}

TEST_F(TrackerTest, RequestsLimitTheirDocumentsAndCount) {
  auto t = txn();
  t.request({"cars", std::nullopt, 0});                  // can never trace: ignored
  t.request({"cars", std::vector<DocumentId>{}, std::nullopt});  // likewise
  EXPECT_TRUE(t.requests().empty());
  // No collection is auto-traced in this test, so only requests admit anything. This budget of 2
  // falls to 1 with "a" and to 0 with "b", after which "c" is refused.
  t.request({"cars", std::nullopt, 2});
  t.request({"boats", std::vector<DocumentId>{doc("A")}, std::nullopt});
  EXPECT_TRUE(trace(t, "a"));
  EXPECT_TRUE(t.can_trace_collection("cars"));
  EXPECT_TRUE(trace(t, "b"));
  EXPECT_FALSE(t.can_trace_collection("cars"));
  EXPECT_FALSE(trace(t, "c"));
  // A used-up request stays in the list with a budget of 0. It sits at index 0 because the two
  // ignored requests were not stored.
  EXPECT_EQ(t.requests()[0].max_traces, std::optional<std::uint64_t>(0));

  EXPECT_TRUE(t.can_trace_document("boats", doc("A")));
  EXPECT_FALSE(t.can_trace_document("boats", doc("B")));
  EXPECT_FALSE(t.try_trace("boats", doc("B"), dot(1), {}));
  // Budgets belong to a request: the spent one for "cars" does not stop "boats", which is limited
  // by document only.
  EXPECT_TRUE(t.try_trace("boats", doc("A"), dot(1), {}));
}

// ---------------------------------------------------------------- admission

TEST_F(TrackerTest, TwelvePerMinuteAtOnceThenOneEveryFiveSeconds) {
  auto_trace({"cars"});
  auto t = txn();
  // The default rate of 12 per minute gives 12 tokens at the start and refills 0.2 per second.
  // After 4 s there is 0.8 of a token, too little; after 6 s there is 1.2, which pays for one
  // trace and leaves 0.2.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(trace(t, "d" + std::to_string(i))) << i;
  EXPECT_FALSE(trace(t, "late"));
  EXPECT_EQ(count(kRateLimited), 0u);  // auto-traced changes are refused quietly
  inst_.vt.advance(4s);
  EXPECT_FALSE(trace(t, "late"));
  inst_.vt.advance(2s);  // 1.2 tokens
  // The same document was refused twice above, so a refusal does not mark it as traced.
  EXPECT_TRUE(trace(t, "late"));
  EXPECT_FALSE(trace(t, "later"));
}

TEST_F(TrackerTest, ARequestedTraceRefusedForTokensIsReportedOncePerTransaction) {
  set<double>("propagation_trace_max_established_per_minute", 1.0);
  for (int round = 0; round < 2; ++round) {
    auto t = txn();
    t.request({"cars", std::nullopt, std::nullopt});
    // The clock stands still, so the single token serves only "a" of the first round. Later
    // refusals in the same transaction add no line, which leaves one report per round.
    EXPECT_EQ(trace(t, "a"), round == 0);
    EXPECT_FALSE(trace(t, "b"));
    EXPECT_FALSE(trace(t, "c"));
    EXPECT_EQ(count(kRateLimited), std::size_t(round + 1));
    // Confirming spends the token. If the first round were rolled back instead, the token would
    // return and "a" would be admitted in the second round.
    commit(std::move(t), 10 + round);
  }
  ASSERT_EQ(lines(kRateLimited).size(), 2u);
  EXPECT_EQ(lines(kRateLimited)[0].fields.size(), 2u);
}

TEST_F(TrackerTest, LoweringTheRateCapsTheTokensLeft) {
  auto_trace({"cars"});
  {
    auto t = txn();
    EXPECT_TRUE(trace(t, "a"));
    EXPECT_TRUE(trace(t, "b"));
    commit(std::move(t), 1);  // 10 left
  }
  // 12 tokens less 2 confirmed leaves 10, and the new rate caps that at 2. Without the cap "e"
  // would still be admitted.
  set<double>("propagation_trace_max_established_per_minute", 2.0);
  auto t = txn();
  EXPECT_TRUE(trace(t, "c"));
  EXPECT_TRUE(trace(t, "d"));
  EXPECT_FALSE(trace(t, "e"));
}

TEST_F(TrackerTest, ARateOfZeroStopsLocalTracesButNotReceivedOnes) {
  auto_trace({"cars"});
  set<double>("propagation_trace_max_established_per_minute", 0.0);
  auto t = txn();
  EXPECT_FALSE(trace(t, "a"));
  t.add(received("b", 1));
  commit(std::move(t), 1);
  EXPECT_EQ(active(), std::vector<std::string>{"\"b\""});
}

TEST_F(TrackerTest, TokensComeBackOnRollbackButNotAfterConfirmation) {
  auto_trace({"cars"});
  set<double>("propagation_trace_max_established_per_minute", 1.0);
  {
    // The inner scope matters: the rollback happens when the transaction is destroyed. The clock
    // does not move in this test, so each later success proves that the one token was handed back.
    auto dropped = txn();
    EXPECT_TRUE(trace(dropped, "a"));
  }  // rolled back with the transaction
  EXPECT_EQ(count(kRolledBack), 1u);
  {
    auto reverted = txn();
    EXPECT_TRUE(trace(reverted, "a"));
    tracker_->reconcile(3);
    auto staged = std::move(reverted).stage(3);
    ASSERT_TRUE(staged.has_value());
    // A staged trace is already tracked, though it is not active until confirmed.
    EXPECT_EQ(tracker_->tracked_count(), 1u);
    staged->revert(3);
  }
  EXPECT_EQ(count(kRolledBack), 2u);
  EXPECT_EQ(tracker_->tracked_count(), 0u);
  auto confirmed = txn();
  EXPECT_TRUE(trace(confirmed, "a"));
  // Id 3 is used again, as the promotion staged under it was reverted.
  commit(std::move(confirmed), 3);
  EXPECT_EQ(count(kCommitted), 1u);
  auto next = txn();
  EXPECT_FALSE(trace(next, "b"));
}

// ---------------------------------------------------------------- settling the promotion

TEST_F(TrackerTest, ReconcileSettlesAnUnfinishedPromotionByTheNextId) {
  struct Case {
    std::uint64_t next_id;
    std::string_view logged;
    std::size_t active;
  };
  // The promotion is staged under 7. A next id of 8 means that 7 was committed, so the trace is
  // kept; a next id of 7 means that the id is being handed out again, so the earlier attempt did
  // not commit and is rolled back.
  for (const Case c : {Case{8, kCommitted, 1}, Case{7, kRolledBack, 0}}) {
    SCOPED_TRACE(c.next_id);
    // Each case needs a fresh tracker, since the trace kept by the first would make the same
    // change a duplicate in the second.
    auto tracker = std::make_shared<PropagationTracker>(params_);
    tracker_ = tracker;
    auto before = count(c.logged);
    auto t = txn();
    t.add(received("a", 1));
    tracker->reconcile(7);
    auto staged = std::move(t).stage(7);
    ASSERT_TRUE(staged.has_value());
    tracker->reconcile(c.next_id);
    EXPECT_EQ(count(c.logged), before + 1);
    EXPECT_EQ(tracker->active().size(), c.active);
    // Late settling of the same promotion changes nothing.
    staged->confirm(7);
    staged->revert(7);
    EXPECT_EQ(tracker->active().size(), c.active);
  }
}

TEST_F(TrackerTest, StagingBesideAnUnsettledPromotionDiscardsTheNewTraces) {
  auto first = txn();
  first.add(received("a", 1));
  auto staged = std::move(first).stage(1);
  ASSERT_TRUE(staged.has_value());
  auto second = txn();
  second.add(received("b", 1));
  // There is no reconcile(2) before this, so promotion 1 is still open. Only the newcomer is
  // discarded; the first can still be confirmed below.
  EXPECT_FALSE(std::move(second).stage(2).has_value());
  EXPECT_EQ(count(kDiscarded), 1u);
  staged->confirm(1);
  EXPECT_EQ(active(), std::vector<std::string>{"\"a\""});
}

TEST_F(TrackerTest, AChangeAlreadyTrackedIsNotTracedAgain) {
  struct Case {
    const char* what;
    bool first_received;
    bool field_expected;
  };
  for (const Case c : {Case{"tracked locally", false, false}, Case{"tracked from a peer", true, true}}) {
    SCOPED_TRACE(c.what);
    tracker_ = std::make_shared<PropagationTracker>(params_);
    auto_trace({"cars"});
    auto first = txn();
    if (c.first_received) {
      first.add(received("a", 5));
    } else {
      ASSERT_TRUE(trace(first, "a", 5));
    }
    commit(std::move(first), 1);
    const auto before = lines(kDuplicate).size();
    auto second = txn();
    // The sender differs but the document and dot are the same, so a duplicate is recognised by
    // its key and not by its origin.
    second.add(received("a", 5, base::PeerPubkey(std::vector<std::uint8_t>{9})));
    tracker_->reconcile(2);
    EXPECT_FALSE(std::move(second).stage(2).has_value());
    auto dup = lines(kDuplicate);
    ASSERT_EQ(dup.size(), before + 1);
    EXPECT_EQ(dup.back().spans, std::vector<std::string>{"doc_trace"});
    // The earlier sender can be named only if the first trace came from a peer; a local one has
    // none.
    const bool has_field = std::ranges::any_of(dup.back().fields, [](const auto& f) { return f.name == "previous.remote.peer_id"; });
    EXPECT_EQ(has_field, c.field_expected);
    EXPECT_EQ(tracker_->active().size(), 1u);
  }
}

// ---------------------------------------------------------------- limits

TEST_F(TrackerTest, TheOldestActiveTraceMakesRoomForANewOne) {
  set<std::uint64_t>("propagation_trace_max_count", 2);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto t = txn();
    t.add(received(std::string(1, char('a' + i)), 1));
    commit(std::move(t), i + 1);
    // Gives each trace a distinct age, so that "a" is clearly the oldest when "c" exceeds the
    // limit of 2.
    inst_.vt.advance(1ms);
  }
  EXPECT_EQ(active(), (std::vector<std::string>{"\"b\"", "\"c\""}));
  auto expired = lines(kCapacity);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].fields.at(0).name, "max_count");
  EXPECT_EQ(std::get<std::uint64_t>(expired[0].fields.at(0).value), 2u);
  // Lowering the limit trims at the next maintenance.
  set<std::uint64_t>("propagation_trace_max_count", 1);
  // No promotion is open, so this call serves only to run the maintenance.
  tracker_->reconcile(9);
  EXPECT_EQ(active(), std::vector<std::string>{"\"c\""});
}

TEST_F(TrackerTest, TracesExpireByAgeWhereverTheyAre) {
  set<configuration::Seconds>("propagation_trace_ttl_secs", configuration::Seconds{10});
  auto_trace({"cars"});
  // Active: expires at the next maintenance check.
  auto t = txn();
  t.add(received("a", 1));
  commit(std::move(t), 1);
  inst_.vt.advance(9s);
  crdt::Summary has{{kActor, 1}};
  EXPECT_EQ(tracker_->traces_for_diff(1, "cars", doc("a"), has, {}).size(), 1u);
  // The age is now exactly 10 s, which already counts as expired: the limit itself is outside the
  // lifetime.
  inst_.vt.advance(1s);
  EXPECT_TRUE(tracker_->traces_for_diff(1, "cars", doc("a"), has, {}).empty());
  EXPECT_EQ(tracker_->tracked_count(), 0u);

  // Pending: too old at staging, so nothing is staged.
  auto old = txn();
  old.add(received("b", 1));
  // The age runs from the trace's creation and not from staging, so waiting in an open transaction
  // uses up the lifetime.
  inst_.vt.advance(10s);
  EXPECT_FALSE(std::move(old).stage(2).has_value());
  EXPECT_EQ(tracker_->tracked_count(), 0u);
}

TEST_F(TrackerTest, AStagedTraceThatExpiresKeepsItsTokenWithThePromotion) {
  set<configuration::Seconds>("propagation_trace_ttl_secs", configuration::Seconds{10});
  set<double>("propagation_trace_max_established_per_minute", 1.0);
  auto_trace({"cars"});
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    inst_.vt.advance(60s);  // the token is back in any case
    auto t = txn();
    ASSERT_TRUE(trace(t, "a", confirm ? 1 : 2));
    auto staged = std::move(t).stage(5);
    ASSERT_TRUE(staged.has_value());
    // The bucket holds 1/6 of a token now. Confirming leaves it there, so "b" is refused;
    // reverting gives the whole token back, so "b" is admitted.
    inst_.vt.advance(10s);  // a sixth of a token comes back meanwhile
    (void)tracker_->lock_and_maybe_maintain();  // removes the expired staged trace
    EXPECT_EQ(tracker_->tracked_count(), 0u);
    if (confirm) {
      staged->confirm(5);
    } else {
      staged->revert(5);
    }
    // Confirming does not bring back a trace that expired while staged.
    EXPECT_TRUE(tracker_->active().empty());
    auto next = txn();
    EXPECT_EQ(trace(next, "b"), !confirm) << "a confirmed promotion spends the token";
  }
}

// ---------------------------------------------------------------- diffs

TEST_F(TrackerTest, ADiffCarriesTheTracesItsSummaryAddsWithinItsTransaction) {
  auto t = txn();
  t.add(received("a", 5));
  tracker_->reconcile(7);
  auto staged = std::move(t).stage(7);
  ASSERT_TRUE(staged.has_value());
  const crdt::Summary with{{kActor, 5}};
  const crdt::Summary without{{kActor, 4}};
  struct Case {
    const char* what;
    std::uint64_t txn;
    std::string_view collection;
    std::string_view document;
    // Held by reference, so the summaries named in the table must outlive it; the reference
    // summaries are built in place and therefore held by value.
    const crdt::Summary& diff;
    crdt::Summary reference;
    std::size_t expected;
  };
  // The trace is staged under 7 with dot 5. It is carried when the transaction is 7 or later, the
  // diff holds the dot, the peer's summary lacks it, and collection and document match. Each row
  // that expects 0 breaks one of these conditions.
  const Case cases[] = {
      {"tentative, in range", 7, "cars", "a", with, {}, 1},
      {"an earlier read transaction", 6, "cars", "a", with, {}, 0},
      {"a diff without the dot", 7, "cars", "a", without, {}, 0},
      {"a peer that has it already", 7, "cars", "a", with, {{kActor, 5}}, 0},
      {"a peer that lacks it", 8, "cars", "a", with, {{kActor, 4}}, 1},
      {"another document", 7, "cars", "b", with, {}, 0},
      {"another collection", 7, "boats", "a", with, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = tracker_->traces_for_diff(c.txn, c.collection, doc(c.document), c.diff, c.reference);
    ASSERT_EQ(found.size(), c.expected);
    if (!found.empty()) {
      EXPECT_EQ(found[0]->key(), key("a", 5));
    }
  }
  staged->confirm(7);
  EXPECT_EQ(tracker_->traces_for_diff(9, "cars", doc("a"), with, {}).size(), 1u);
}

TEST_F(TrackerTest, NothingHappensOnceTheTrackerIsGone) {
  auto_trace({"cars"});
  auto t = txn();
  ASSERT_TRUE(trace(t, "a"));
  tracker_->reconcile(1);
  auto staged = std::move(t).stage(1);
  ASSERT_TRUE(staged.has_value());
  auto next = txn();
  ASSERT_TRUE(trace(next, "b"));
  // Drops the fixture's reference while a staged promotion and an open transaction remain. Neither
  // may keep the tracker alive: confirming must then do nothing and staging must return empty.
  tracker_.reset();
  staged->confirm(1);
  EXPECT_FALSE(std::move(next).stage(2).has_value());
}

}  // namespace
}  // namespace zelto::lume_peer_store::propagation::propagation_test
