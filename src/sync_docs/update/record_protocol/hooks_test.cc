// The record hooks on a real session metadata: what writing, reading and acknowledging each kind
// of record leaves in it, and the assumptions a received update is checked against.
#include "sync_docs/update/record_protocol/hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/record/record_test_util.h"

namespace zelto::sync_docs::update {
namespace {

using metadata::Party;
using metadata::Summaries;
using metadata::Transaction;
using protocol::ProtocolVersion;
using record::test_util::doc_id;
using record::test_util::VecSink;
using runtime::Task;
using subscription::LegacyBuilderQuery;
using subscription::Query;
using subscription::SyncQuerySet;
using types::Priority;

// Adding one to this marker has no result in 64 bits, so it drives the overflow branch where no
// next marker can be named.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A summary with a single entry, at epoch 0 of the site. Tests give each party its own site, so an
// expected value such as (1:3) against (2:4) shows at once whose summary survived.
crdt::Summary summary(std::uint64_t site, std::uint64_t counter) {
  crdt::Summary s;
  s.set(crdt::ActorId::from_siteid64_epoch64(site, 0), counter);
  return s;
}

// One collection with one query. The default priority 600 falls in the tier with bit 0x04, which
// is why that bit turns up in the id subscription changes expected from diffs below. A different
// collection or expression gives a set that counts as changed.
SyncQuerySet queries_on(std::string collection, std::string expr, std::uint16_t priority = 600) {
  SyncQuerySet set;
  set.queries[collection].insert_or_assign(Query(LegacyBuilderQuery(std::move(expr))),
                                           subscription::SubscriptionEntry{{}, Priority{priority}, {}});
  return set;
}

// Both answers ignore the collection and document, so flipping a flag in the middle of a test
// refuses every later record that asks for that permission.
struct Permission final : auth::PermissionsCheck {
  bool read = true, write = true;
  bool read_allowed(std::string_view, types::DocumentIdView) const override { return read; }
  bool write_allowed(std::string_view, types::DocumentIdView) const override { return write; }
};

// The document-store half as a recorder of what it was handed.
struct Forwarder final : StoreForwarder {
  // Kept in order of arrival. The forwarder lives as long as the fixture, so a test that loops
  // over cases has to clear this between them.
  std::vector<AssumedEpochInfo> epochs;
  int readied = 0;
  std::vector<std::pair<std::string, bool>> diffs;  // document, covered
  int traces = 0;
  // Plays a store task that has stopped: awaited diffs then answer TaskEnded, traces answer false,
  // and diffs are no longer taken by the plain call.
  bool ended = false;

  error::Result<void> send_assumed_epoch(AssumedEpochInfo info) override {
    epochs.push_back(info);
    return {};
  }
  Task<error::Result<void>> ready_record_sender() override {
    ++readied;
    co_return error::Result<void>{};
  }
  // The diff is recorded before the answer is chosen, so a test sees it even after the task ended.
  // `ended` is looked at first and hides whether the diff was covered.
  Task<DiffDisposition> send_diff(record::DiffRecord diff, bool covered) override {
    diffs.emplace_back(diff.doc_id.to_owned().to_string(), covered);
    co_return ended ? DiffDisposition::TaskEnded : covered ? DiffDisposition::Redundant : DiffDisposition::Forwarded;
  }
  Task<bool> send_trace(record::PropagationTraceRecord) override {
    ++traces;
    co_return !ended;
  }
  // With `plain`, diffs that need no wait are handed on as plain calls, counted in `here`.
  bool plain = false;
  int here = 0;
  // Closed once the task has ended, because send_diff_here returns nothing and so could not report
  // that. Such diffs then go through send_diff, which can.
  bool takes_diff_here(const record::DiffRecord&) const override { return plain && !ended; }
  // The plain call has no covered argument, so it is entered as not covered. It shares `diffs`
  // with the awaited call, which lets one set of expectations serve both roads.
  void send_diff_here(record::DiffRecord&& diff) override {
    ++here;
    diffs.emplace_back(diff.doc_id.to_owned().to_string(), false);
  }
};

class HooksFixture : public ::testing::Test {
 protected:
  HooksFixture() : backend_(backend_in_memory::Backend::create()), session_(backend_, inst_.registry()) {}

  // Drives a task to its end and hands back its result, so the test bodies can stay ordinary
  // functions instead of coroutines.
  template <class T>
  T run(Task<T> t) {
    return inst_.run(std::move(t));
  }
  // Throws because the ASSERT macros only work in functions returning void. The exception fails
  // the running test with the store's error text. Tests that loop take a fresh transaction for
  // each case and leave it uncommitted, so that no case sees what the one before it wrote.
  Transaction write() {
    auto t = run(session_.write_transaction());
    if (!t) throw std::runtime_error("write transaction: " + t.error().debug());
    return std::move(*t);
  }
  void commit(Transaction& txn) { ASSERT_TRUE(run(txn.commit()).has_value()); }

  // Summaries of both parties and id subscriptions of both parties for cars/a, and a valid scan
  // continuity that summarised something.
  void seed(Transaction& txn) {
    // The local summary is (1:3) and the remote one (2:4). Different sites make a clear or merge
    // on the wrong side visible.
    const std::vector<metadata::SummariesEntry> entries{{"cars", doc_id("a"), Summaries{summary(1, 3), summary(2, 4)}}};
    ASSERT_TRUE(run(metadata::set_summaries_batch(session_, txn, entries)).has_value());
    metadata::IdSubChanges changes;
    // Each party's pair holds the tier bits to add and then the bits to remove, so both parties
    // end up with 0x04 and nothing is taken away.
    changes[{"cars", doc_id("a")}] = metadata::IdSubChange{{0x04, 0}, {0x04, 0}};
    ASSERT_TRUE(run(metadata::apply_id_sub_changes_batch(session_, txn, changes)).has_value());
    // Without a stored continuity, continuity_valid would be false from the start and the
    // invalidation checks would prove nothing.
    auto continuity = std::make_shared<metadata::ScanContinuity>();
    continuity->scan_marker.set_summaries_mark(7);
    continuity->scans_performed.push_back(metadata::ScanMarkKind::summaries());
    ASSERT_TRUE(run(metadata::set_last_scan_continuity(txn, metadata::ScanSeqNumber{3}, continuity, true)).has_value());
  }
  // Reads through the transaction the hook wrote in, so changes show before any commit.
  Summaries summaries_of(Transaction& txn, const std::string& id = "a") {
    return *run(metadata::get_summary(txn, "cars", doc_id(id)));
  }
  // The id-subscription word of cars/id (0 when none is stored).
  metadata::IdSubs id_subs_of(Transaction& txn, const std::string& id = "a") {
    // A check that ends the test cannot be used here since the function returns a value, so a
    // failed read is reported by EXPECT and then treated as no subscription.
    const auto all = run(metadata::get_all_id_subscriptions(txn, "cars"));
    EXPECT_TRUE(all.has_value());
    if (!all) return 0;
    for (const auto& [doc, word] : *all) {
      if (doc == doc_id(id)) return word;
    }
    return 0;
  }
  // A failed read and a stored null both count as not valid.
  bool continuity_valid(Transaction& txn) {
    auto c = run(metadata::get_sending_update_scan_continuity(txn));
    return c.has_value() && *c != nullptr;
  }

  // Members are built in this order. The session is constructed from the backend and from this
  // instance's registry, so both must stand before it.
  backend_sqlite3::testing::Instance inst_;
  std::shared_ptr<store_backend::Backend> backend_;
  metadata::SessionMetadata session_;
};

// Debug events of the hooks while `f` runs.
std::vector<std::string> debug_messages(const std::function<void()>& f) {
  // The capturing sink is added to the sinks already installed, so normal log output continues.
  // The inner block restores the earlier sinks before the events are read.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    f();
  }
  std::vector<std::string> out;
  for (const auto& e : sink->events()) {
    // Other code that runs inside `f` may log too, so only events with the hooks' own target are
    // kept.
    if (e.target == "zelto::sync_docs::update::record_protocol") out.push_back(e.message);
  }
  return out;
}

// ---------------------------------------------------------------- writing

class HooksWrite : public HooksFixture {
 protected:
  // The last acknowledged local epoch is passed in through the context here, unlike in the
  // acknowledgement tests, where the hook finds it in the metadata.
  error::Result<NackReport> tx(Transaction& txn, record::Record r, ProtocolVersion v,
                               std::optional<std::uint64_t> acked = std::nullopt) {
    return run(on_update_tx(std::move(r), WriteHookContext{*writer_, txn, v, acked}));
  }
  // Finalizing consumes the writer, so start() has to run again before another record is written.
  // Only after it are the bytes a whole file that can be read back.
  std::vector<record::Record> written() {
    auto size = std::move(*writer_).finalize();
    EXPECT_TRUE(size.has_value());
    return record::test_util::read_all(sink_.bytes);
  }
  // The file is always written in a record version this build writes; the hooks' behaviour
  // follows the version in their context.
  void start() {
    // Replaces the writer of an earlier case but leaves the sink as it is. A caller that loops
    // clears the bytes first, or the new file would follow the old one.
    writer_.emplace(sink_, ProtocolVersion::V25, record::EncodingOptions{}, false, record::UpdateFlavor::DiffSync);
  }

  // The writer writes into this sink, so the sink is declared first and thereby destroyed last.
  VecSink sink_;
  std::optional<record::RecordWriter> writer_;
};

// Writing epoch 5 counts as a change when the acknowledged epoch is another one or when there is
// none. In V22 a change clears the local summary and local id subscriptions and invalidates the
// scan continuity; in V23 it only invalidates the continuity. With 5 already acknowledged nothing
// is cleared in either V22 or V27.
TEST_F(HooksWrite, SenderEpochClearsByVersionAndAckedEpoch) {
  struct Case {
    ProtocolVersion version;
    std::optional<std::uint64_t> acked;
    bool clears_local, invalidates;
    std::string message;
  };
  const std::vector<Case> cases{
      {ProtocolVersion::V22, std::nullopt, true, true, "local epoch changed from None to 5"},
      {ProtocolVersion::V22, 4, true, true, "local epoch changed from Some(4) to 5"},
      {ProtocolVersion::V23, 4, false, true, "local epoch changed from Some(4) to 5"},
      {ProtocolVersion::V22, 5, false, false, "no change in local epoch 5"},
      {ProtocolVersion::V27, 5, false, false, "no change in local epoch 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.version)) + " acked " + (c.acked ? std::to_string(*c.acked) : "-"));
    auto txn = write();
    seed(txn);
    sink_.bytes.clear();
    start();
    error::Result<NackReport> r = NackReport::NoReport;
    // Only the hook call runs under capture, so log events from seeding cannot end up as the first
    // message.
    const auto messages = debug_messages([&] { r = tx(txn, record::SenderEpochRecord{5}, c.version, c.acked); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, NackReport::Nackable);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), c.message);

    const auto s = summaries_of(txn);
    EXPECT_EQ(s.l.has_value(), !c.clears_local);
    EXPECT_EQ(s.r, summary(2, 4));  // the remote party is never touched here
    // The word holds one byte per party. Clearing the local byte must leave the remote 0x04 in
    // place, so both halves are checked.
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Local), c.clears_local ? 0 : 0x04);
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Remote), 0x04);
    EXPECT_EQ(continuity_valid(txn), !c.invalidates);

    // The record reaches the file whether or not metadata was cleared, and reads back with the
    // same epoch.
    const auto records = written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].get_if<record::SenderEpochRecord>(), record::SenderEpochRecord{5});
  }
}

// The first flag clears the local summaries and the second the local id subscriptions as soon as
// the record is written; the remote side stays as seeded. Even with all flags off the report is
// NotNackable, so the kind of record decides it and not its flags.
TEST_F(HooksWrite, DiscardFlagsClearAckedLocalMetadataAndAlwaysForbidNacks) {
  struct Case {
    discard_filter::MetadataDiscardFlags flags;
    bool clears_summaries, clears_id_subs;
  };
  const std::vector<Case> cases{
      {{false, false, false}, false, false},
      {{true, false, false}, true, false},
      {{false, true, false}, false, true},
      {{true, true, true}, true, true},
      {{false, false, true}, false, false},  // what the sender dropped is cleared on the ack
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.debug());
    auto txn = write();
    seed(txn);
    sink_.bytes.clear();
    start();
    // The Everything filter covers the seeded cars/a without naming it, which leaves the flags as
    // the only difference between the cases.
    auto r = tx(txn, record::DiscardDocMetadataRecord{{discard_filter::Everything{}, c.flags}}, ProtocolVersion::V25);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, NackReport::NotNackable);
    const auto s = summaries_of(txn);
    EXPECT_EQ(s.l.has_value(), !c.clears_summaries);
    EXPECT_EQ(s.r, summary(2, 4));
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Local), c.clears_id_subs ? 0 : 0x04);
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Remote), 0x04);
    EXPECT_EQ(written().size(), 1u);
  }
}

// Requests for two documents are pending, and writing one subscriptions record removes both. The
// hook gives NoReport, so this record leaves an already combined nack flag as it was.
TEST_F(HooksWrite, SubscriptionsDropPendingSummaryRequests) {
  auto txn = write();
  const std::vector<metadata::DocKey> requests{{"cars", doc_id("a")}, {"cars", doc_id("b")}};
  ASSERT_TRUE(run(metadata::set_summary_requests_batch(session_, txn, requests)).has_value());
  start();
  auto r = tx(txn, record::SubscriptionsRecord{queries_on("cars", "true")}, ProtocolVersion::V25);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, NackReport::NoReport);
  EXPECT_TRUE(run(metadata::get_unsatisfied_summary_requests(txn))->empty());
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(HooksWrite, AFailedWriteEndsTheHookWithTheRecordError) {
  auto txn = write();
  // Lets no write through, so the first record already fails.
  sink_.fail_after = 0;
  start();
  // The acknowledged epoch equals the one written, so there is no epoch change to handle and the
  // error comes from the write itself.
  auto r = tx(txn, record::SenderEpochRecord{5}, ProtocolVersion::V25, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "BadUpdateFile(IoError(\"disk full\"))");
  // The writer is poisoned: the next record fails too, whatever its kind.
  EXPECT_FALSE(tx(txn, record::SummaryRequestRecord{"cars", doc_id("a")}, ProtocolVersion::V25).has_value());
}

// An empty flag means that no record had a say, which differs from false. NoReport never alters
// the flag, and one NotNackable settles it: Nackable, NoReport, NotNackable goes true, true,
// false. In the reverse order a later Nackable cannot raise it again.
TEST(HooksNackReports, FirstReportSetsLaterOnesAnd) {
  struct Case {
    std::vector<NackReport> reports;
    std::optional<bool> flag;
  };
  using N = NackReport;
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{N::NoReport, N::NoReport}, std::nullopt},
      {{N::Nackable}, true},
      {{N::Nackable, N::NoReport, N::NotNackable}, false},
      {{N::NotNackable, N::Nackable}, false},
  };
  for (const auto& c : cases) {
    std::optional<bool> flag;
    for (auto r : c.reports) combine_nack_report(flag, r);
    EXPECT_EQ(flag, c.flag);
  }
}

// ---------------------------------------------------------------- assumptions

TEST(HooksAssumptions, FurtherSessionSyncNamesTheNextMarkerOrResets) {
  // The last initiated sync is 4, so the one needed next is 5. It is shown as Anticipated because
  // it has not been initiated yet.
  auto e = AssumedBasisInfo{.assumed = 4, .actual_initiated = 4}.into_further_session_sync_needed();
  ASSERT_NE(e.outdated_assumption(), nullptr) << e.debug();
  EXPECT_EQ(e.outdated_assumption()->kind(), error::OutdatedSessionStateAssumption::Kind::LocalSessionBasis);
  EXPECT_EQ(e.message(),
            "The received update was based on an outdated assumption of the local session basis - assumed local "
            "session sync: 4, actual local session sync: Anticipated(5)");

  // There is no marker after the largest one, so the outcome is a demand for a reset and not an
  // outdated assumption that names a wrapped marker.
  auto overflow = AssumedBasisInfo{.assumed = 4, .actual_initiated = kMaxU64}.into_further_session_sync_needed();
  ASSERT_NE(overflow.reset_required(), nullptr) << overflow.debug();
  EXPECT_EQ(*overflow.reset_required(), error::ResetRequired::monotonic_overflow("session sync marker"));
}

// An epoch mismatch is reported in terms of what the assumption rested on. With 7 assumed and 8 in
// the store, no basis gives an error about the epoch, while basis 4 gives an error about the
// session basis that names sync 5 as the next one.
TEST(HooksAssumptions, AssumedEpochCheck) {
  const AssumedBasisInfo basis{.assumed = 4, .actual_initiated = 4};
  struct Case {
    AssumedEpochInfo info;
    std::uint64_t store_epoch;
    std::optional<std::string> error;  // none: passes
  };
  const std::vector<Case> cases{
      {{7, std::nullopt}, 7, std::nullopt},
      {{7, basis}, 7, std::nullopt},  // equal passes whatever the basis
      {{7, std::nullopt}, 8,
       "The received update was based on an outdated assumption of the local epoch - assumed local: 7, actual local: 8"},
      {{7, basis}, 8,
       "The received update was based on an outdated assumption of the local session basis - assumed local session "
       "sync: 4, actual local session sync: Anticipated(5)"},
  };
  for (const auto& c : cases) {
    auto r = check_assumed_epoch(c.info, c.store_epoch);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.info.debug();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.info.debug();
    // Both sorts of mismatch share this kind, so only the message below tells them apart.
    EXPECT_EQ(r.error().kind(), error::Error::Kind::OutdatedSessionStateAssumption);
    EXPECT_EQ(r.error().message(), *c.error);
  }
  EXPECT_EQ((AssumedEpochInfo{7, basis}).debug(),
            "AssumedEpochInfo { epoch: 7, basis_info: Some(AssumedBasisInfo { assumed: 4, actual_initiated: 4 }) }");
  EXPECT_EQ((AssumedEpochInfo{7, std::nullopt}).debug(), "AssumedEpochInfo { epoch: 7, basis_info: None }");
}

// ---------------------------------------------------------------- reading and integrating

class HooksRead : public HooksFixture {
 protected:
  // By the plain call first when the forwarder takes diffs so, as integration does.
  error::Result<void> rx(Transaction& txn, record::Record r, ProtocolVersion v = ProtocolVersion::V25) {
    // The context is made anew for each record but works on the fixture's state, so pending
    // summaries, counters and flags build up over calls as they do within one batch.
    RxHookContext ctx{txn, v, permission_, local_, store_, state_};
    if (store_.plain) {
      // An empty result means the plain call declined the record. It must then have left the
      // record whole, because the same record is moved into the awaited hook next.
      if (auto done = on_update_rx_here(r, ctx)) return std::move(*done);
    }
    return run(on_update_rx(std::move(r), ctx));
  }
  void set_sync_meta(Transaction& txn, const metadata::SessionSyncMeta& m) {
    ASSERT_TRUE(run(metadata::set_session_sync_meta(txn, m)).has_value());
  }

  Permission permission_;
  SyncQuerySet local_ = queries_on("cars", "true");
  Forwarder store_;
  // Nothing here is reset between records. Tests that loop over cases assign a fresh state, since
  // a trigger or an invalidation reason set by one case would otherwise show up in the next.
  ProcessingRecordsState state_;
};

// A new remote epoch, or a first one, clears the summaries of both parties but only the remote id
// subscriptions, and drops the scan continuity. V21 and V22 also ask for a session sync, V20
// clears without asking, and V23 does neither.
TEST_F(HooksRead, RemoteEpochChangeByVersion) {
  struct Case {
    ProtocolVersion version;
    std::optional<std::uint64_t> stored;
    bool clears, triggers;
  };
  const std::vector<Case> cases{
      {ProtocolVersion::V22, 4, true, true},
      {ProtocolVersion::V21, std::nullopt, true, true},
      {ProtocolVersion::V20, 4, true, false},
      {ProtocolVersion::V23, 4, false, false},
      {ProtocolVersion::V22, 5, false, false},  // no change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.version)));
    auto txn = write();
    seed(txn);
    // A case without a stored epoch leaves it unset, which counts as a change: going from none to
    // 5 clears just as going from 4 to 5 does.
    if (c.stored) {
      ASSERT_TRUE(run(metadata::set_remote_epoch(txn, *c.stored)).has_value());
    }
    state_ = {};
    ASSERT_TRUE(rx(txn, record::SenderEpochRecord{5}, c.version).has_value());
    // The received epoch is stored in each case, also where nothing is cleared.
    EXPECT_EQ(*run(metadata::get_remote_epoch(txn)), 5u);
    const auto s = summaries_of(txn);
    EXPECT_EQ(s.is_empty(), c.clears);
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Remote), c.clears ? 0 : 0x04);
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Local), 0x04);
    EXPECT_EQ(continuity_valid(txn), !c.clears);
    EXPECT_EQ(state_.triggers_session_sync, c.triggers);
    EXPECT_EQ(state_.continuity_invalidation_reasons.has_value(), c.clears);
  }
}

// The record carries the hash of the subscriptions the sender believes this side has. V17 lets a
// wrong hash pass; V18 compares it with the hash of the local set and reports both hashes when
// they differ.
TEST_F(HooksRead, AssumedSubscriptionsHashCheckedFromVersion18) {
  const auto actual = *local_.get_record_hash();
  const auto wrong = *queries_on("boats", "true").get_record_hash();
  auto txn = write();
  EXPECT_TRUE(rx(txn, record::AssumedRecipientSubscriptionsRecord{wrong}, ProtocolVersion::V17).has_value());
  EXPECT_TRUE(rx(txn, record::AssumedRecipientSubscriptionsRecord{actual}, ProtocolVersion::V18).has_value());
  auto r = rx(txn, record::AssumedRecipientSubscriptionsRecord{wrong}, ProtocolVersion::V18);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().outdated_assumption(), nullptr);
  EXPECT_EQ(r.error().outdated_assumption()->kind(), error::OutdatedSessionStateAssumption::Kind::LocalSubscriptions);
  EXPECT_EQ(r.error().outdated_assumption()->assumed(), wrong.debug());
  EXPECT_EQ(r.error().outdated_assumption()->actual(), actual.debug());
}

// The basis holds if it is the last initiated sync, no later one is required, and the local
// subscriptions are those acknowledged. An older basis is answered with the marker initiated
// since. Otherwise the next marker is named: last 4 gives 5, last 3 with 5 required gives 5 and
// not 4, and with nothing initiated it is the required marker or 0.
TEST_F(HooksRead, SessionBasisCheck) {
  using metadata::LastInitiatedSessionSync;
  using message::SessionSyncMarker;
  struct Case {
    std::string name;
    // A required marker matters only when it lies above the last initiated one: 2 after 4 changes
    // nothing, while 5 after 3 makes a new sync necessary.
    std::optional<std::uint64_t> last_initiated, must_send;
    std::uint64_t assumed;
    std::optional<SyncQuerySet> last_sent;  // with acknowledgement level 2
    std::optional<std::string> actual;      // none: the basis holds
  };
  const std::vector<Case> cases{
      {"basis is the last initiated", 4, std::nullopt, 4, local_, std::nullopt},
      {"nothing sent counts as acknowledged empty", 4, std::nullopt, 4, std::nullopt, "Anticipated(5)"},
      {"subscriptions changed since", 4, 2, 4, queries_on("boats", "true"), "Anticipated(5)"},
      {"an older basis", 4, std::nullopt, 3, local_, "Initiated(4)"},
      {"nothing initiated", std::nullopt, 2, 2, local_, "Anticipated(2)"},
      {"nothing initiated nor required", std::nullopt, std::nullopt, 0, local_, "Anticipated(0)"},
      {"a sync is required after the last", 3, 5, 3, local_, "Anticipated(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto txn = write();
    metadata::SessionSyncMeta meta;
    // The 11 is the local epoch belonging to that sync, and is the epoch expected to reach the
    // store side below.
    if (c.last_initiated) meta.last_initiated = LastInitiatedSessionSync{SessionSyncMarker(*c.last_initiated), 11, {}, {}};
    if (c.must_send) meta.must_send_state = SessionSyncMarker(*c.must_send);
    set_sync_meta(txn, meta);
    // Level 2 stands for subscriptions acknowledged in full. Where nothing is stored, the hook
    // compares against an empty set, which differs from the cars query held locally.
    if (c.last_sent) {
      ASSERT_TRUE(run(metadata::set_local_subscriptions(txn, *c.last_sent)).has_value());
      ASSERT_TRUE(run(metadata::set_local_subscriptions_acked(txn, 2)).has_value());
    }
    store_.epochs.clear();
    auto r = rx(txn, record::AssumedRecipientBasisRecord{c.assumed});
    if (!c.actual) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(r.error().outdated_assumption(), nullptr) << r.error().debug();
      EXPECT_EQ(r.error().outdated_assumption()->kind(), error::OutdatedSessionStateAssumption::Kind::LocalSessionBasis);
      EXPECT_EQ(r.error().outdated_assumption()->assumed(), std::to_string(c.assumed));
      EXPECT_EQ(r.error().outdated_assumption()->actual(), *c.actual);
    }
    // The epoch of a confirmed basis goes to the store side with the basis it rests on.
    if (c.last_initiated && c.assumed == *c.last_initiated && c.must_send.value_or(0) <= *c.last_initiated) {
      ASSERT_EQ(store_.epochs.size(), 1u);
      EXPECT_EQ(store_.epochs[0], (AssumedEpochInfo{11, AssumedBasisInfo{c.assumed, *c.last_initiated}}));
    } else {
      EXPECT_TRUE(store_.epochs.empty());
    }
  }
}

// Both roads of a record: the awaited hook, and the plain call where nothing needs a wait.
class HooksReadBothRoads : public HooksRead, public ::testing::WithParamInterface<bool> {
 protected:
  // rx looks at this switch for each record, so setting it before the body runs puts the whole
  // test on one road.
  void SetUp() override { store_.plain = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Roads, HooksReadBothRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "plain" : "awaited"; });

// The stages are a diff of an unknown document, the same diff repeated, and a diff following a
// summary in one batch. Apart from the count of plain calls, the expectations are the same on both
// roads.
TEST_P(HooksReadBothRoads, DiffsAreCheckedMergedAndJudgedAgainstTheLocalSummary) {
  auto txn = write();
  seed(txn);  // cars/a: l = (1:3), r = (2:4)
  const auto diff = record::test_util::sample_diff();
  const auto diff_summary = *diff.summary();

  ASSERT_TRUE(rx(txn, record::DiffRecord{"cars", doc_id("b"), diff}).has_value());
  ASSERT_EQ(store_.diffs.size(), 1u);
  EXPECT_FALSE(store_.diffs[0].second);
  // The same diff again is covered by the pending local summary.
  ASSERT_TRUE(rx(txn, record::DiffRecord{"cars", doc_id("b"), diff}).has_value());
  ASSERT_EQ(store_.diffs.size(), 2u);
  EXPECT_TRUE(store_.diffs[1].second);
  EXPECT_EQ(state_.num_diffs, 2u);
  EXPECT_EQ(state_.num_redundant_diffs, 1u);
  // The sender is readied once per awaited diff, also for a covered one.
  EXPECT_EQ(store_.readied, 2);

  // Taking empties the pending set, so the next stage starts again from the stored summaries.
  auto pending = state_.pending_summaries.take();
  ASSERT_EQ(pending.size(), 1u);
  // The sender evidently has the diff and the local peer is about to, so both sides gain its
  // summary.
  EXPECT_EQ(pending[0].summaries, (Summaries{diff_summary, diff_summary}));
  const auto& change = state_.pending_id_sub_changes.at({"cars", doc_id("b")});
  // The bit is that of priority 600, taken from the local cars query. A received diff says nothing
  // about the remote's id subscriptions, so that side stays unchanged.
  EXPECT_EQ(change.local, (metadata::PartyIdSubChange{0x04, 0}));
  EXPECT_EQ(change.remote, (metadata::PartyIdSubChange{}));

  // A summary and a diff of one document in one batch: the diff builds on the received summary.
  ASSERT_TRUE(rx(txn, record::SummaryRecord{"cars", doc_id("a"), summary(3, 1)}).has_value());
  ASSERT_TRUE(rx(txn, record::DiffRecord{"cars", doc_id("a"), diff}).has_value());
  pending = state_.pending_summaries.take();
  ASSERT_EQ(pending.size(), 1u);
  // The received summary replaces the stored remote one, so (2:4) is gone and the remote side is
  // (3:1) merged with the diff. The local side starts from the stored (1:3).
  auto l = summary(1, 3), r = summary(3, 1);
  l.merge(diff_summary);
  r.merge(diff_summary);
  EXPECT_EQ(pending[0].summaries, (Summaries{l, r}));
  // Only that last diff found its document pending without a wait, and was not covered.
  EXPECT_EQ(store_.here, GetParam() ? 1 : 0);
  EXPECT_EQ(store_.diffs.size(), 3u);
  EXPECT_EQ(state_.num_diffs, 3u);
}

// A refused diff must leave no trace: nothing is sent to the store and the pending summaries stay
// as they were. The first refusal is for want of write permission, the second for a diff that
// builds on something the local peer lacks.
TEST_P(HooksReadBothRoads, DiffRefusals) {
  auto txn = write();
  // Pending documents, which the plain road takes.
  const Summaries before{summary(1, 1), std::nullopt};
  if (GetParam()) {
    state_.pending_summaries.put("cars", doc_id("b"), before);
    // Known, but with no summary on either side, so a diff that builds on earlier content has
    // nothing to rest on.
    state_.pending_summaries.put("cars", doc_id("c"), Summaries{});
  }
  permission_.write = false;
  auto r = rx(txn, record::DiffRecord{"cars", doc_id("b"), record::test_util::sample_diff()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Error::Kind::BadUpdateFile);
  EXPECT_EQ((*r.error().wrapped())->message(),
            "The received update contained diffs for which the remote did not have write permission - cars/\"b\"");
  EXPECT_TRUE(store_.diffs.empty());
  if (GetParam()) {
    // The entry was there beforehand on this road, so it has to come through unmerged. On the
    // awaited road the set has to stay empty.
    EXPECT_EQ(*state_.pending_summaries.find("cars", doc_id("b")), before);
  } else {
    EXPECT_TRUE(state_.pending_summaries.empty());
  }

  // With the everything subscription a diff must build on what the local peer has.
  permission_.write = true;
  local_ = SyncQuerySet{};
  local_.everything = subscription::QueryScanStatus::New();
  auto base = record::test_util::sample_diff(1);
  auto doc = crdt::v5::document::Document::from_actor_and_value(
      crdt::testing::actor(1), types::Value(types::Value::Object({{"a", types::Value(std::int64_t{1})}})));
  ASSERT_TRUE(doc.has_value());
  // Taken relative to (9:9), which the local peer does not have. Applying it would leave a gap, so
  // the whole session has to be reset.
  auto later = crdt::document::DocumentDiff::from_v5(crdt::CRDTVersion::V6, doc->diff(summary(9, 9)));
  auto refused = rx(txn, record::DiffRecord{"cars", doc_id("c"), later});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().reset_required(), nullptr) << refused.error().debug();
  EXPECT_TRUE(refused.error().reset_required()->is<error::ResetRequired::InvalidReferenceDiff>());
  EXPECT_TRUE(store_.diffs.empty());
  // A diff from nothing needs nothing, and adds no local id subscription under everything.
  ASSERT_TRUE(rx(txn, record::DiffRecord{"cars", doc_id("c"), base}).has_value());
  EXPECT_FALSE(state_.pending_id_sub_changes.contains({"cars", doc_id("c")}));
  // Of the three diffs only the accepted one is counted; the two refusals ended before the plain
  // handover.
  EXPECT_EQ(store_.here, GetParam() ? 1 : 0);
}

// Requests count only under an enclosed marker that matches the awaited one, here 5. Request a
// comes before any marker and b under the outdated 4, so only c is kept. V20 rejects this record
// kind as a bad update file, while V21 accepts it.
TEST_F(HooksRead, SummaryRequests) {
  auto txn = write();
  auto r = rx(txn, record::SummaryRequestsExpectedRecord{3}, ProtocolVersion::V20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Error::Kind::BadUpdateFile);
  EXPECT_EQ((*r.error().wrapped())->message(), "Summary requests are not supported in this protocol version");
  ASSERT_TRUE(rx(txn, record::SummaryRequestsExpectedRecord{3}, ProtocolVersion::V21).has_value());
  EXPECT_EQ(state_.summary_requests_expected, 3u);

  metadata::SessionSyncMeta meta;
  meta.await_summary_requests = message::SessionSyncMarker(5);
  set_sync_meta(txn, meta);
  // Before any enclosed marker nothing is accepted; an outdated one drops them; a current one takes them.
  ASSERT_TRUE(rx(txn, record::SummaryRequestRecord{"cars", doc_id("a")}).has_value());
  ASSERT_TRUE(rx(txn, record::SummaryRequestsEnclosedRecord{4}).has_value());
  ASSERT_TRUE(rx(txn, record::SummaryRequestRecord{"cars", doc_id("b")}).has_value());
  ASSERT_TRUE(rx(txn, record::SummaryRequestsEnclosedRecord{5}).has_value());
  ASSERT_TRUE(rx(txn, record::SummaryRequestRecord{"cars", doc_id("c")}).has_value());
  // A request for a document the remote may not read is dropped quietly; the call still succeeds
  // and the rest of the update goes on.
  permission_.read = false;
  ASSERT_TRUE(rx(txn, record::SummaryRequestRecord{"cars", doc_id("d")}).has_value());
  EXPECT_EQ(state_.pending_summary_requests, (std::vector<metadata::DocKey>{{"cars", doc_id("c")}}));
  EXPECT_EQ(state_.summary_requests_enclosed, 5u);
}

// For cars/a the adds give 0x01, 0x02 and 0x10. Removing priority 400 then takes 0x02 out of the
// added bits and puts it among the removed ones, which leaves 0x11 and 0x02. A bit is thus never
// pending on both sides.
TEST_P(HooksReadBothRoads, IdSubscriptionsByTierAndInvalidatedIds) {
  auto txn = write();
  state_.continuity = true;
  ASSERT_TRUE(rx(txn, record::AddSubscriptionIdRecord{"cars", doc_id("a"), Priority{399}}).has_value());
  ASSERT_TRUE(rx(txn, record::AddSubscriptionIdRecord{"cars", doc_id("a"), Priority{400}}).has_value());
  ASSERT_TRUE(rx(txn, record::AddSubscriptionIdRecord{"cars", doc_id("a"), Priority{700}}).has_value());
  ASSERT_TRUE(rx(txn, record::RemoveSubscriptionIdRecord{"cars", doc_id("a"), Priority{400}}).has_value());
  // After an overflow the subscription change of cars/b is still recorded; only the list of
  // invalidated ids stops growing.
  state_.invalidated_id_overflow = true;
  ASSERT_TRUE(rx(txn, record::AddSubscriptionIdRecord{"cars", doc_id("b"), Priority{900}}).has_value());
  EXPECT_EQ(state_.pending_id_sub_changes.at({"cars", doc_id("a")}).remote, (metadata::PartyIdSubChange{0x11, 0x02}));
  EXPECT_EQ(state_.pending_id_sub_changes.at({"cars", doc_id("b")}).remote, (metadata::PartyIdSubChange{0x10, 0}));
  // All three belong to cars/a, so this list is not merged per document as the id subscription
  // changes are.
  EXPECT_EQ(state_.pending_invalidated_ids.size(), 3u);  // none after the overflow

  struct Tier {
    std::uint16_t code;
    std::uint8_t bit;
  };
  // The priorities 399, 600 and 800 each have a bit of their own. Others below 600 share 0x02 and
  // others above it share 0x10, so 1 gives 0x02 and not the bit of 399.
  for (const auto& t : std::vector<Tier>{{399, 0x01}, {400, 0x02}, {599, 0x02}, {600, 0x04}, {601, 0x10},
                                         {700, 0x10}, {800, 0x08}, {900, 0x10}, {1, 0x02}}) {
    EXPECT_EQ(id_sub_tier_bit(Priority{t.code}), t.bit) << t.code;
  }
}

// The flags are named from the sender's side, so the first two clear what is remote here and the
// third what is local. Losing the local summary also asks for a session sync. Clearing either
// summary invalidates the scan continuity, while clearing id subscriptions does not.
TEST_F(HooksRead, DiscardFiltersClearWhatTheirFlagsName) {
  struct Case {
    discard_filter::MetadataDiscardFlags flags;
    bool remote_summary_cleared, remote_id_subs_cleared, local_summary_cleared, triggers, invalidates;
  };
  const std::vector<Case> cases{
      {{false, false, false}, false, false, false, false, false},
      {{true, false, false}, true, false, false, false, true},
      {{false, true, false}, false, true, false, false, false},
      {{false, false, true}, false, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.debug());
    auto txn = write();
    seed(txn);
    state_ = {};
    ASSERT_TRUE(rx(txn, record::DiscardDocMetadataRecord{{discard_filter::Everything{}, c.flags}}).has_value());
    const auto s = summaries_of(txn);
    EXPECT_EQ(!s.r.has_value(), c.remote_summary_cleared);
    EXPECT_EQ(!s.l.has_value(), c.local_summary_cleared);
    EXPECT_EQ(metadata::party_byte(id_subs_of(txn), Party::Remote) == 0, c.remote_id_subs_cleared);
    EXPECT_EQ(state_.triggers_session_sync, c.triggers);
    EXPECT_EQ(state_.continuity_invalidation_reasons.has_value(), c.invalidates);
  }
}

// A stopped store task is not a fault of the update, so the hook accepts the trace and the diff
// and goes on with the records that follow.
TEST_F(HooksRead, TracesGoToTheStoreAndAnEndedTaskIsNoError) {
  auto txn = write();
  store_.ended = true;
  store::propagation::PropagationTraceInfo trace;
  ASSERT_TRUE(rx(txn, record::PropagationTraceRecord{trace}).has_value());
  ASSERT_TRUE(rx(txn, record::DiffRecord{"cars", doc_id("b"), record::test_util::sample_diff()}).has_value());
  EXPECT_EQ(store_.traces, 1);
  EXPECT_EQ(state_.num_redundant_diffs, 0u);
  ASSERT_TRUE(rx(txn, record::AssumedRecipientEpochRecord{9}).has_value());
  // An epoch record on its own rests on no session basis, so the pair is handed on with none.
  EXPECT_EQ(store_.epochs, (std::vector<AssumedEpochInfo>{{9, std::nullopt}}));
  ASSERT_TRUE(rx(txn, record::EndSessionSyncRecord{6}).has_value());
  EXPECT_EQ(state_.end_session_sync, 6u);
}

// Received subscriptions carry no scan progress of their own. Storing them as they come would lose
// the ScannedSince(9) kept here and start the scan over, so equal sets are skipped and changed
// ones take over the progress of the queries they keep.
TEST_F(HooksRead, RemoteSubscriptionsStoredOnlyWhenChangedWithTheirScanProgress) {
  auto txn = write();
  auto scanned = queries_on("cars", "true");
  scanned.queries["cars"].begin()->second.scan_status = subscription::QueryScanStatus::ScannedSince(9);
  ASSERT_TRUE(run(metadata::set_remote_subscriptions(txn, scanned)).has_value());

  // The same queries (their statuses are not compared): nothing is written.
  ASSERT_TRUE(rx(txn, record::SubscriptionsRecord{queries_on("cars", "true")}).has_value());
  EXPECT_EQ(**run(metadata::get_remote_subscriptions(txn)), scanned);

  // A query added: stored, and the kept query keeps its scan progress.
  auto grown = queries_on("cars", "true");
  grown.queries["boats"].insert_or_assign(Query(LegacyBuilderQuery("true")), subscription::SubscriptionEntry{});
  ASSERT_TRUE(rx(txn, record::SubscriptionsRecord{grown}).has_value());
  const auto stored = **run(metadata::get_remote_subscriptions(txn));
  EXPECT_EQ(stored.queries.at("cars").begin()->second.scan_status, subscription::QueryScanStatus::ScannedSince(9));
  // The added query has no earlier progress to take over and has to be scanned from the beginning.
  EXPECT_TRUE(stored.queries.at("boats").begin()->second.scan_status.is_new());
}

// ---------------------------------------------------------------- acknowledgement

class HooksAck : public HooksFixture {
 protected:
  // Summaries and id subscription changes are gathered in the state, while epochs, the
  // acknowledgement level and clears go straight to the transaction.
  error::Result<void> ack(Transaction& txn, const record::Record& r, ProtocolVersion v = ProtocolVersion::V25) {
    return run(on_update_ack(r, AckHookContext{txn, v, state_}));
  }
  AcknowledgementState state_;
};

// An acknowledged epoch change clears the remote summaries in V17, V20 and V22, but not in V16 or
// V23. Having no earlier acknowledged epoch counts as a change in V17 and not in V20. The local
// summary stays, as clearing that belongs to the write hook.
TEST_F(HooksAck, SenderEpochClearsRemoteSummariesByVersion) {
  struct Case {
    ProtocolVersion version;
    std::optional<std::uint64_t> acked;
    bool clears;
  };
  const std::vector<Case> cases{
      {ProtocolVersion::V17, 4, true},           {ProtocolVersion::V17, std::nullopt, true},
      {ProtocolVersion::V16, 4, false},          {ProtocolVersion::V23, 4, false},
      {ProtocolVersion::V20, std::nullopt, false}, {ProtocolVersion::V20, 4, true},
      {ProtocolVersion::V22, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.version)));
    auto txn = write();
    seed(txn);
    if (c.acked) {
      ASSERT_TRUE(run(metadata::set_acked_local_epoch(txn, *c.acked)).has_value());
    }
    ASSERT_TRUE(ack(txn, record::SenderEpochRecord{5}, c.version).has_value());
    // The new epoch is stored in each case, including those that clear nothing.
    EXPECT_EQ(*run(metadata::get_acked_local_epoch(txn)), 5u);
    const auto s = summaries_of(txn);
    EXPECT_EQ(s.r.has_value(), !c.clears);
    EXPECT_EQ(s.l, summary(1, 3));
  }
}

// An acknowledgement confirms what this side sent, so the parties are swapped compared with
// reading: a sent summary belongs to the local side, and sent id subscriptions change the local
// bits.
TEST_F(HooksAck, SummariesDiffsAndIdSubscriptions) {
  auto txn = write();
  seed(txn);
  const auto diff = record::test_util::sample_diff();
  const auto ds = *diff.summary();
  ASSERT_TRUE(ack(txn, record::SummaryRecord{"cars", doc_id("a"), summary(1, 8)}).has_value());
  ASSERT_TRUE(ack(txn, record::DiffRecord{"cars", doc_id("b"), diff}).has_value());
  ASSERT_TRUE(ack(txn, record::AddSubscriptionIdRecord{"cars", doc_id("b"), Priority{800}}).has_value());
  ASSERT_TRUE(ack(txn, record::RemoveSubscriptionIdRecord{"cars", doc_id("b"), Priority{399}}).has_value());
  // Set before the last diff only, so cars/b still gains a remote id subscription from its diff
  // and cars/c does not.
  state_.remote_subscribes_everything = true;
  ASSERT_TRUE(ack(txn, record::DiffRecord{"cars", doc_id("c"), diff}).has_value());

  const auto pending = state_.pending_summaries.take();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].summaries, (Summaries{summary(1, 8), summary(2, 4)}));  // l merged, r kept
  EXPECT_EQ(pending[1].summaries, (Summaries{ds, ds}));
  EXPECT_EQ(pending[2].summaries, (Summaries{ds, ds}));
  const auto& b = state_.pending_id_sub_changes.at({"cars", doc_id("b")});
  EXPECT_EQ(b.remote, (metadata::PartyIdSubChange{0x04, 0}));
  // Adding priority 800 gives 0x08, and removing 399 puts 0x01 among the removed bits.
  EXPECT_EQ(b.local, (metadata::PartyIdSubChange{0x08, 0x01}));
  EXPECT_FALSE(state_.pending_id_sub_changes.contains({"cars", doc_id("c")}));  // remote takes everything
}

// Equal sets give level 2, equal queries with other priorities level 1, and other queries 0. The
// higher of this and the stored level is kept, so a stored 1 against a new 0 stays 1. Having no
// local subscriptions compares as an empty set.
TEST_F(HooksAck, LocalSubscriptionsAcknowledgementOnlyRises) {
  const auto local = queries_on("cars", "true", 600);
  struct Case {
    std::string name;
    std::optional<SyncQuerySet> local;
    SyncQuerySet acked;
    std::uint8_t stored, expected;
  };
  const std::vector<Case> cases{
      {"identical", local, local, 0, 2},
      {"priorities differ", local, queries_on("cars", "true", 800), 0, 1},
      {"queries differ", local, queries_on("cars", "false"), 0, 0},
      {"never falls", local, queries_on("cars", "false"), 2, 2},
      {"stays in part", local, queries_on("cars", "false"), 1, 1},
      {"none stored, empty acked", std::nullopt, SyncQuerySet{}, 0, 2},
      {"none stored, something acked", std::nullopt, local, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto txn = write();
    ASSERT_TRUE(run(metadata::set_local_subscriptions_acked(txn, c.stored)).has_value());
    // The hook takes the local set from the state and not from the metadata, so each case has to
    // put it there before acknowledging.
    state_.local_subscriptions = c.local;
    ASSERT_TRUE(ack(txn, record::SubscriptionsRecord{c.acked}).has_value());
    EXPECT_EQ(*run(metadata::get_local_subscriptions_acked(txn)), c.expected);
  }
}

TEST_F(HooksAck, MarkersKeepTheLastAndDiscardClearsRemoteSummaries) {
  auto txn = write();
  seed(txn);
  // The markers do not rise steadily: the last one acknowledged wins, not the highest. After 3, 7,
  // 5 the state holds 5, and with the offsets of one and two the other fields hold 6 and 7.
  for (std::uint64_t m : {3, 7, 5}) {
    ASSERT_TRUE(ack(txn, record::EndSessionSyncRecord{m}).has_value());
    ASSERT_TRUE(ack(txn, record::SummaryRequestsExpectedRecord{m + 1}).has_value());
    ASSERT_TRUE(ack(txn, record::SummaryRequestsEnclosedRecord{m + 2}).has_value());
  }
  EXPECT_EQ(state_.acked_end_session_sync, 5u);
  EXPECT_EQ(state_.acked_summary_requests_expected, 6u);
  EXPECT_EQ(state_.acked_summary_requests_enclosed, 7u);

  // The first two flags did their work when the record was written, so acknowledging them changes
  // no summary. Only the third flag waits for the acknowledgement, and it then removes just the
  // remote side.
  ASSERT_TRUE(ack(txn, record::DiscardDocMetadataRecord{{discard_filter::Everything{}, {true, true, false}}}).has_value());
  EXPECT_TRUE(summaries_of(txn).r.has_value());
  ASSERT_TRUE(ack(txn, record::DiscardDocMetadataRecord{{discard_filter::Everything{}, {false, false, true}}}).has_value());
  EXPECT_EQ(summaries_of(txn), (Summaries{summary(1, 3), std::nullopt}));
}

}  // namespace
}  // namespace zelto::sync_docs::update
