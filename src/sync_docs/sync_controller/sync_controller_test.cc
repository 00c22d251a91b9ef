// The controller against a real session metadata database: directives applied to the stored
// session-sync record (what is written back, what is counted, which reset a step ends with),
// the directives inferred across every protocol version, the session-sync decision at resume and
// the analysis of the local basis.
#include "sync_docs/sync_controller/sync_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/key.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/database/test_backend.h"
#include "sync_docs/metadata/records/session_state.h"

namespace zelto::sync_docs::sync_controller {
namespace {

using backend_sqlite3::testing::MetricsCapture;
using metadata::LastInitiatedSessionSync;
using metadata::SessionSyncMeta;
using U = ItemChangeAnalysis;
using Opt = std::optional<std::uint64_t>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Lets the case tables write {} for "no marker", which differs from marker 0, a valid one.
std::optional<SessionSyncMarker> M(Opt v) { return v ? std::optional(SessionSyncMarker(*v)) : std::nullopt; }

// The first three arguments are markers in the order send, await, integrated. Apart from its
// marker, the last initiated sync has fixed contents, so two records built from the same arguments
// compare equal.
SessionSyncMeta meta(Opt must_send, Opt must_await, Opt last_integrated, Opt last_initiated = std::nullopt) {
  SessionSyncMeta m;
  m.must_send_state = M(must_send);
  m.must_await_state = M(must_await);
  m.last_integrated_complete = M(last_integrated);
  if (last_initiated) m.last_initiated = LastInitiatedSessionSync{SessionSyncMarker(*last_initiated), 3, 1000, {}};
  return m;
}

// An unchecked cast, so that tests can sweep plain version numbers.
ProtocolVersion V(std::uint32_t v) { return static_cast<ProtocolVersion>(v); }

// Runs the controller over a session handle and a backend that can be told to fail. Tests set a
// starting record with store(), act through apply(), and check with stored(), which opens a second
// handle on the same backend and so does not depend on what session_ holds in memory.
class SyncControllerDirectives : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so fresh() can use inst_. A test that never
  // calls store() starts with no record at all.
  SyncControllerDirectives() { fresh(); }

  template <class T>
  T run(runtime::Task<T> t) {
    return inst_.run(std::move(t));
  }
  // A new, empty session database.
  void fresh() {
    backend_ = std::make_shared<metadata::testing::FaultyBackend>();
    // The backend must be replaced first, because the new handle is opened over it; emplace also
    // destroys the previous handle.
    session_.emplace(backend_, inst_.registry());
  }
  // With nullopt an empty transaction is committed and no record exists, which is not the same as
  // a stored record without markers. A failing ASSERT here leaves store() but does not stop the
  // calling test.
  void store(const std::optional<SessionSyncMeta>& m) {
    fresh();
    auto txn = std::move(*run(session_->write_transaction()));
    if (m) {
      ASSERT_TRUE(run(metadata::set_session_sync_meta(txn, *m)));
    }
    ASSERT_TRUE(run(txn.commit()));
  }
  // What a fresh handle reads from the database.
  std::optional<SessionSyncMeta> stored() {
    metadata::SessionMetadata fresh(backend_, inst_.registry());
    auto txn = std::move(*run(fresh.read_transaction()));
    return *run(metadata::get_session_sync_meta(txn));
  }
  // Applies and commits on success; rolls back on failure.
  error::Result<bool> apply(std::vector<ProgressDirective> directives, ProtocolVersion version) {
    // Opening can already fail, for instance on a record that cannot be decoded. Converting that
    // error gives callers one error type for both stages.
    auto opened = run(session_->write_transaction());
    if (!opened) return std::unexpected(error::Error::from(std::move(opened.error())));
    auto txn = std::move(*opened);
    auto r = run(SyncController::apply_directives(txn, directives, version));
    // There is no explicit rollback: after an error `txn` is destroyed uncommitted when this
    // function returns.
    if (r) {
      EXPECT_TRUE(run(txn.commit()));
    }
    return r;
  }

  // Members are destroyed in reverse order, so the session handle goes before the backend and
  // before the instance whose registry it was given.
  backend_sqlite3::testing::Instance inst_;
  std::shared_ptr<metadata::testing::FaultyBackend> backend_;
  std::optional<metadata::SessionMetadata> session_;
};

std::uint64_t remote_syncs(const MetricsCapture& m) {
  return m.counter(metrics::Key(metrics::kStatic, kRemoteSessionSyncsMetric), {{"required_by", "remote"}});
}
// apply_one counts nothing itself for a basis request, so a rise here comes from the metadata
// calls it makes.
std::uint64_t local_syncs(const MetricsCapture& m) {
  return m.counter(metrics::Key(metrics::kStatic, metadata::kLocalSessionSyncsMetric), {{"required_by", "local"}});
}

// Each case applies one directive to one starting record. `after` is the whole record, so a marker
// that should have stayed untouched is checked as well.
TEST_F(SyncControllerDirectives, EachDirectiveAgainstTheStoredRecord) {
  struct Case {
    const char* name;
    std::optional<SessionSyncMeta> before;
    ProgressDirective directive;
    std::uint32_t version;
    bool changed;
    SessionSyncMeta after;
    std::uint64_t remote_counted, local_counted;
  };
  // The versions matter where the gates do: an expectation of 5 while awaiting 7 passes at 25 but
  // would reset at 24. Raising the await from 7 to 9 counts one remote sync although `changed` is
  // false. The unmarked request gives 7 after an initiated 6, and changes nothing once 7 is owed.
  const Case cases[] = {
      {"expectation already integrated", meta({}, {}, 5), expect_session_sync(SessionSyncMarker(5)), 27, false,
       meta({}, {}, 5), 0, 0},
      {"expectation behind the awaited marker, with SendSessionBasis", meta({}, 7, {}),
       expect_session_sync(SessionSyncMarker(5)), 25, false, meta({}, 7, {}), 0, 0},
      {"expectation ahead of the awaited marker", meta({}, 7, {}), expect_session_sync(SessionSyncMarker(9)), 24,
       false, meta({}, 9, {}), 1, 0},
      {"first expectation on a fresh session", std::nullopt, expect_session_sync(SessionSyncMarker(0)), 13, false,
       meta({}, 0, {}), 1, 0},
      {"expectation equal to the awaited marker", meta({}, 4, 2), expect_session_sync(SessionSyncMarker(4)), 24, false,
       meta({}, 4, 2), 0, 0},
      {"basis below what must be sent", meta(4, {}, {}), send_session_basis(SessionSyncMarker(3)), 27, false,
       meta(4, {}, {}), 0, 0},
      {"basis on an empty record", std::nullopt, send_session_basis(SessionSyncMarker(3)), 27, true, meta(3, {}, {}),
       0, 1},
      {"basis older than the last initiated sync", meta({}, {}, {}, 6), send_session_basis(SessionSyncMarker(5)), 27,
       false, meta({}, {}, {}, 6), 0, 0},
      {"unmarked basis after an initiated sync", meta({}, {}, {}, 6), send_session_basis_unmarked(), 25, true,
       meta(7, {}, {}, 6), 0, 1},
      {"unmarked basis already required", meta(7, {}, {}, 6), send_session_basis_unmarked(), 25, false,
       meta(7, {}, {}, 6), 0, 0},
      {"unmarked basis on a fresh session", std::nullopt, send_session_basis_unmarked(), 13, true, meta(0, {}, {}), 0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.before);
    // Created after store() and anew for each case, so the expected counts cover just the one
    // directive.
    MetricsCapture metrics;
    auto r = apply({c.directive}, V(c.version));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(stored(), c.after);
    EXPECT_EQ(remote_syncs(metrics), c.remote_counted);
    EXPECT_EQ(local_syncs(metrics), c.local_counted);
  }
}

// The failing directive comes second, so the test shows that an error discards the whole list and
// not merely the directive that caused it.
TEST_F(SyncControllerDirectives, ResetsEndTheStepAndWriteNothing) {
  struct Case {
    const char* name;
    SessionSyncMeta before;
    ProgressDirective directive;
    std::uint32_t version;
    const char* label;
    const char* message;
  };
  // The first two cases await 7 and get a lower expectation on versions where that resets. In the
  // third the last initiated marker is the largest value, so an unmarked request has no successor.
  // A null message means the text is not compared.
  const Case cases[] = {
      {"awaiting a newer sync without SendSessionBasis", meta({}, 7, {}), expect_session_sync(SessionSyncMarker(5)),
       24, "irrecoverable_session",
       "Session sync marker mismatch: remote expects 5, but local must_await_state requires 7. Cannot communicate need "
       "via directive."},
      {"the oldest version too", meta({}, 7, {}), expect_session_sync(SessionSyncMarker(6)), 13, "irrecoverable_session",
       nullptr},
      {"no marker after the largest", meta({}, {}, {}, kMax), send_session_basis_unmarked(), 27, "monotonic_overflow",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.before);
    // A directive that succeeds comes first: its change must not survive the failure.
    auto r = apply({send_session_basis(SessionSyncMarker(kMax - 1)), c.directive}, V(c.version));
    // In the first two cases the leading directive has raised must_send_state in memory by now. In
    // the third the last initiated marker already covers it, so it succeeds without a rise.
    ASSERT_FALSE(r);
    // The kind is asserted first because the next line dereferences the reset.
    ASSERT_EQ(r.error().kind(), error::Error::Kind::ResetRequired);
    EXPECT_EQ(r.error().reset_required()->metric_label(), c.label);
    if (c.message) {
      EXPECT_THAT(r.error().message(), ::testing::EndsWith(c.message));
    }
    // The record is as it was because apply_directives returned before its write and apply() did
    // not commit.
    EXPECT_EQ(stored(), c.before);
  }
}

TEST_F(SyncControllerDirectives, ListsInOrderAndTheEmptyList) {
  // An empty list still writes the record back: a fresh session gets an empty one.
  MetricsCapture metrics;
  // No store() comes before this, so the database holds no record yet.
  auto r = apply({}, V(27));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(stored(), SessionSyncMeta{});

  // Each directive sees what the ones before it did; a raised await does not count as a change
  // but the basis request after it does.
  r = apply({expect_session_sync(SessionSyncMarker(2)), send_session_basis(SessionSyncMarker(4)),
             send_session_basis(SessionSyncMarker(3)), expect_session_sync(SessionSyncMarker(1))},
            V(27));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Traced: expecting 2 sets the await to 2; basis 4 sets must_send_state to 4; basis 3 is below
  // 4; expecting 1 is below the awaited 2, which version 27 tolerates, so 2 stays.
  EXPECT_EQ(stored(), meta(4, 2, {}));
  // The capture spans both apply() calls, and the empty list adds nothing to either count.
  EXPECT_EQ(remote_syncs(metrics), 1);
  EXPECT_EQ(local_syncs(metrics), 1);
}

TEST_F(SyncControllerDirectives, NothingReachesStorageWithoutTheCommit) {
  store(meta({}, {}, {}));
  // Set after store(), which needs a working commit of its own and also replaces the backend that
  // carries this switch.
  backend_->faults().fail_commit = true;
  // Opened by hand because apply() expects its commit to succeed.
  auto txn = std::move(*run(session_->write_transaction()));
  auto r = run(SyncController::apply_directives(txn, std::vector{send_session_basis_unmarked()}, V(27)));
  ASSERT_TRUE(r);
  auto committed = run(txn.commit());
  EXPECT_FALSE(committed);
  backend_->faults().fail_commit = false;
  // Had the change got through, must_send_state would be 0 here instead of absent.
  EXPECT_EQ(stored(), meta({}, {}, {}));
}

// The record is decoded when the write transaction warms up, so the session resets before the
// controller runs.
TEST_F(SyncControllerDirectives, AnUndecodableRecordResets) {
  // Writes through the backend directly, since the typed setter takes a record and could not store
  // these bytes. The lambda is a coroutine whose captures live in the closure object; run()
  // finishes the task before that temporary is destroyed at the end of the statement.
  run([&]() -> runtime::Task<void> {
    auto txn = std::move(*co_await backend_->write_transaction());
    auto entry = co_await txn->table_entry(metadata::kDocumentsMetaTable);
    auto table = co_await entry->or_create();
    store_backend::Metadata folder(*table);
    // ["y"] holds the session-sync record; a text is no record.
    const std::vector<std::uint8_t> text{0x61, 0x78};
    const std::vector<store_backend::Bytes> components{store_backend::to_bytes("y")};
    // EXPECT and not ASSERT, because a failing ASSERT executes a plain return, which a coroutine
    // does not allow.
    EXPECT_TRUE(co_await folder.put_raw(*txn, store_backend::Path(components), text));
    EXPECT_TRUE(co_await txn->commit());
  }());
  // session_ has opened no transaction before this one, so its first opening meets the planted
  // bytes.
  auto r = apply({send_session_basis_unmarked()}, V(27));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), error::Error::Kind::ResetRequired);
  // The label tells this failure from the resets that the controller itself raises.
  EXPECT_EQ(r.error().reset_required()->metric_label(), "malformed_metadata");
}

TEST(SyncControllerInference, EveryVersionWithAndWithoutTheNackFlag) {
  // The two markers differ, so a function that read the wrong one would return 12 for 11 or the
  // reverse.
  const auto both = meta(11, 12, {});
  for (std::uint32_t v = 13; v <= 27; ++v) {
    SCOPED_TRACE(v);
    for (bool nack : {false, true}) {
      // The boundaries are written out here and not taken from the gates, so moving a gate makes
      // this test fail.
      const bool expect = nack ? v >= 18 : v >= 21;
      EXPECT_EQ(SyncController::infer_expect_session_sync(both, V(v), nack),
                expect ? std::optional(expect_session_sync(SessionSyncMarker(11))) : std::nullopt)
          << "nack " << nack;
      // Nothing to expect without "must_send_state".
      EXPECT_EQ(SyncController::infer_expect_session_sync(meta({}, 12, 3), V(v), nack), std::nullopt);
    }
    EXPECT_EQ(SyncController::infer_send_session_basis(both, V(v)),
              v >= 25 ? std::optional(send_session_basis(SessionSyncMarker(12))) : std::nullopt);
    // An integrated marker of 3 does not stand in for an awaited one: nothing is awaited, so
    // nothing is requested.
    EXPECT_EQ(SyncController::infer_send_session_basis(meta(11, {}, 3), V(v)), std::nullopt);
  }
}

TEST(SyncControllerResume, SessionSyncDecisionAtResume) {
  constexpr std::uint64_t kMin = 60000;
  // Far enough from zero that subtracting 361 minutes in the tables below cannot wrap.
  constexpr std::uint64_t kNow = 1'000'000 * kMin;
  // Keeps the marker at 4 and varies the local time alone, including a sync whose time is unknown.
  auto initiated_at = [](std::optional<std::uint64_t> at) {
    auto m = meta({}, {}, {}, 4);
    m.last_initiated->local_time = at;
    return m;
  };
  struct Case {
    const char* name;
    std::uint32_t version;
    std::optional<SessionSyncMeta> stored;
    Opt last_received;
    std::uint64_t now;
    bool trigger;
    std::string_view reason;
  };
  // The cases follow the order of the checks: protocol, first sync, recent initiation, recent
  // update. With a limit of 360 minutes, 359 is recent and exactly 360 is not. An unknown
  // initiation time leaves the decision to the received update. A clock at 359 minutes has not
  // reached the limit, so even time 0 is recent.
  const Case cases[] = {
      {"older protocol never", 23, std::nullopt, {}, kNow, false, ""},
      {"nothing stored", 24, std::nullopt, {}, kNow, true, "initial sync"},
      {"nothing initiated", 27, meta(1, 2, 3), {}, kNow, true, "initial sync"},
      {"initiated 359 minutes ago", 24, initiated_at(kNow - 359 * kMin), {}, kNow, false,
       "initiated recent session sync"},
      {"initiated exactly 360 minutes ago", 24, initiated_at(kNow - 360 * kMin), {}, kNow, true,
       "no recent diff-bearing update"},
      {"initiated 361 minutes ago, nothing received", 24, initiated_at(kNow - 361 * kMin), {}, kNow, true,
       "no recent diff-bearing update"},
      {"initiated long ago, received recently", 25, initiated_at(kNow - 361 * kMin), kNow - kMin, kNow, false,
       "received recent diff-bearing update"},
      {"initiated long ago, received long ago", 25, initiated_at(kNow - 361 * kMin), kNow - 360 * kMin, kNow, true,
       "no recent diff-bearing update"},
      {"no time of initiation", 26, initiated_at(std::nullopt), kNow - 10 * kMin, kNow, false,
       "received recent diff-bearing update"},
      {"a clock earlier than the threshold", 26, initiated_at(0), {}, 359 * kMin, false,
       "initiated recent session sync"},
      {"an initiation in the future", 26, initiated_at(kNow + kMin), {}, kNow, false, "initiated recent session sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = SyncController::should_initiate_session_sync(V(c.version), c.stored, c.last_received, c.now, 360);
    EXPECT_EQ(d.trigger, c.trigger);
    EXPECT_EQ(d.reason, c.reason);
  }
  // A threshold too large to count in milliseconds makes everything recent rather than wrapping.
  EXPECT_FALSE(SyncController::should_initiate_session_sync(V(27), initiated_at(0), {}, kNow, kMax).trigger);
}

TEST(SyncControllerResume, ResumeMarkerPrefersTheAwaitedSync) {
  EXPECT_EQ(SyncController::resume_marker(std::nullopt), std::nullopt);
  // A marker this peer owes and one it initiated do not count: the resume marker concerns syncs
  // coming from the remote.
  EXPECT_EQ(SyncController::resume_marker(meta(1, {}, {}, 2)), std::nullopt);
  EXPECT_EQ(SyncController::resume_marker(meta({}, {}, 7)), M(7));
  EXPECT_EQ(SyncController::resume_marker(meta({}, 9, 7)), M(9));
}

// The query text is the same in each set, so two sets with different priorities share their key
// and differ in the priority alone: 600 against 800.
subscription::SyncQuerySet one_query(std::uint16_t priority = 600) {
  subscription::SyncQuerySet s;
  s.queries["cars"].insert_or_assign(subscription::Query(subscription::LegacyBuilderQuery("true")),
                                     subscription::SubscriptionEntry{{}, types::Priority{priority}, {}});
  return s;
}

TEST(SyncControllerBasis, LocalBasisChange) {
  struct Case {
    const char* name;
    std::uint64_t epoch;
    Opt acked_epoch;
    subscription::SyncQuerySet current;
    std::optional<metadata::LocalSubscriptionsWithAck> acked;
    LocalBasisChange expected;
  };
  // The number after the acknowledged set is its level. Equal sets give Updated twice at level 0,
  // Updated priorities at level 1 and no change at level 2, where the comparison decides. Epoch 0
  // without an acknowledgement is Initialized, so a zero epoch is not taken for an acknowledged
  // one.
  const Case cases[] = {
      {"nothing acknowledged, nothing subscribed", 5, {}, {}, std::nullopt, {U::Initialized, {U::Unchanged, U::Unchanged}}},
      {"nothing acknowledged, one query", 0, {}, one_query(), std::nullopt, {U::Initialized, {U::Updated, U::Unchanged}}},
      {"same epoch, fully acknowledged", 5, 5, one_query(), metadata::LocalSubscriptionsWithAck{one_query(), 2},
       {U::Unchanged, {U::Unchanged, U::Unchanged}}},
      {"new epoch, queries acknowledged", 6, 5, one_query(), metadata::LocalSubscriptionsWithAck{one_query(), 1},
       {U::Updated, {U::Unchanged, U::Updated}}},
      {"equal sets never acknowledged", 5, 5, one_query(), metadata::LocalSubscriptionsWithAck{one_query(), 0},
       {U::Unchanged, {U::Updated, U::Updated}}},
      {"priority moved, fully acknowledged", 5, 5, one_query(800), metadata::LocalSubscriptionsWithAck{one_query(), 2},
       {U::Unchanged, {U::Unchanged, U::Updated}}},
      {"query dropped, fully acknowledged", 5, 5, {}, metadata::LocalSubscriptionsWithAck{one_query(), 2},
       {U::Unchanged, {U::Updated, U::Unchanged}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer refers into the case itself, which outlives the call; null stands for nothing
    // stored.
    EXPECT_EQ(SyncController::analyze_local_basis_change(c.epoch, c.acked_epoch, c.current,
                                                         c.acked ? &*c.acked : nullptr),
              c.expected);
  }
}

// Problems come back as text, so a failed comparison prints whether the field was absent or held
// another type.
std::string text_field(const logging::CaptureSink::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) {
      const auto* s = std::get_if<std::string>(&f.value);
      return s ? *s : "(not a text)";
    }
  }
  return "(absent)";
}

TEST(SyncControllerResume, TheDecisionIsLoggedWithItsReason) {
  // Captured at Debug, the level of the "triggering" messages; the "not triggering" ones are
  // logged at Trace.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  SyncController::should_initiate_session_sync(V(27), std::nullopt, {}, 0, 360);
  // The last initiation lies near the start of the clock and now is 1,000,000,000 ms, well past
  // the 21,600,000 ms of 360 minutes, so this call triggers too.
  SyncController::should_initiate_session_sync(V(27), meta({}, {}, {}, 1), {}, 1'000'000'000, 360);
  // Removes the sink before its records are read, so later log calls cannot add to them.
  capture.reset();
  const auto events = sink->events();
  // Asserted, because the checks below index both events.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.message, "triggering session sync");
    EXPECT_EQ(e.target, "zelto_sync_docs::sync_controller");
  }
  EXPECT_EQ(text_field(events[0], "reason"), "initial sync");
  EXPECT_EQ(text_field(events[1], "reason"), "no recent diff-bearing update");
  // The idle threshold is the last field passed to the log call. The "initial sync" event has no
  // such field, as it is decided before the threshold matters.
  EXPECT_EQ(events[1].fields.back(), logging::field("idle_threshold", std::uint64_t{360}));
}

TEST(SyncControllerBasis, RequirementDebugForm) {
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((SessionSyncRequirement{SessionSyncMarker(5), true}).debug(),
            "SessionSyncRequirement { marker: 5, pending_offline_cleanup: true }");
}

}  // namespace
}  // namespace zelto::sync_docs::sync_controller
