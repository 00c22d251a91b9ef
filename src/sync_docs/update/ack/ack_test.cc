/*
 * Acknowledges or refuses update files built by the tests and checks what the session metadata
 * holds afterwards. A typical test seeds metadata in one committed transaction, feeds records
 * through a file or its companion in a second, and reads the result back in a third, so what it
 * sees has gone through a commit. The file road serves as the reference for the companion road:
 * two sessions seeded alike take one road each and must end equal. Sessions and backends carry
 * state from one acknowledgement to the next, which is why table-driven tests replace them between
 * cases unless a case overwrites all it depends on.
 */
#include "sync_docs/update/ack/ack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "cbor/writer.h"
#include "sync_docs/metadata/database/test_backend.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/record/trailer_test_support.h"
#include "sync_docs/record/v14.h"
#include "sync_docs/update/ack/companion.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/packagers/hashes.h"

namespace zelto::sync_docs::update {
namespace {

using metadata::Transaction;
using protocol::ProtocolVersion;
using record::test_util::doc_id;
using record::test_util::sample_diff;
using record::test_util::sample_summary;
using Bytes = std::vector<std::uint8_t>;
using runtime::Task;
using Marker = message::SessionSyncMarker;
using subscription::QueryScanStatus;
using subscription::SyncQuerySet;

// Upper edge for sequence numbers and markers. Code that forms a neighbour of such a value has to
// guard it, since `kMax + 1` wraps to 0 in unsigned arithmetic.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A summary naming a single actor at a single count. Tests give different actors to different
// writes, so that after a merge the actors present tell which writes took part and a lost one
// shows up.
crdt::Summary ack_summary_of(std::uint32_t actor, std::uint64_t n) {
  crdt::Summary s;
  s.set(crdt::testing::actor(actor), n);
  return s;
}

// Member order matters here: the session is built from the backend and from the registry of
// `inst_`, so these are declared before it and destroyed after it.
class AckFixture : public ::testing::Test {
 protected:
  // Drives a coroutine to its end and returns its result, so test bodies stay ordinary functions
  // and the helpers below can hand them plain values.
  template <class T>
  T run(Task<T> t) {
    return inst_.run(std::move(t));
  }

  // Runs `body` in one write transaction and commits it when the body succeeds.
  template <class F>
  error::Result<void> in_txn(F body) {
    // The lambda captures nothing and takes the session and the body as parameters. Coroutine
    // parameters live in the coroutine's frame across its suspensions, whereas captures live in
    // the closure object; the body, with whatever it captured, is thus held for as long as its own
    // task runs.
    return run([](const metadata::SessionMetadata& s, F f) -> Task<error::Result<void>> {
      auto txn = co_await s.write_transaction();
      EXPECT_TRUE(txn.has_value());
      error::Result<void> r = co_await f(*txn);
      // A failed body skips the commit and the transaction is dropped with its writes.
      // DamagedFileLeavesMetadataUnchanged depends on this, as it looks for traces of a failed
      // acknowledgement in a later transaction.
      if (r) {
        auto committed = co_await txn->commit();
        EXPECT_TRUE(committed.has_value());
      }
      co_return r;
    }(session_, std::move(body)));
  }

  error::Result<void> ack_bytes(Bytes file, ProtocolVersion v = ProtocolVersion::V27) {
    // `mutable` is needed because the captured bytes are moved into the reader; in a const closure
    // the move would quietly become a copy. The body can therefore be run a single time, which is
    // how `in_txn` uses it.
    return in_txn([this, file = std::move(file), v](Transaction& txn) mutable -> Task<error::Result<void>> {
      auto verifying = record::VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(std::move(file)), std::nullopt);
      EXPECT_TRUE(verifying.has_value());
      co_return co_await acknowledge_sent_file(session_, txn, std::move(*verifying), v);
    });
  }
  // One version serves both for writing the file and for reading it back. Passing different ones
  // would have the records read under another version than they were encoded in.
  error::Result<void> ack(std::vector<record::Record> records, ProtocolVersion v = ProtocolVersion::V27) {
    return ack_bytes(record::test_util::finished_update_file(std::move(records), v).file, v);
  }

  // Reads through a committed-state transaction.
  template <class T>
  T read(std::function<Task<T>(Transaction&)> f) {
    // Opens a write transaction like `in_txn` but lets it go without a commit, so a read leaves
    // nothing behind. `T` is named by the caller, because it cannot be deduced from a lambda
    // passed where a `std::function` is expected.
    return run([](const metadata::SessionMetadata& s, std::function<Task<T>(Transaction&)> g) -> Task<T> {
      auto txn = co_await s.write_transaction();
      EXPECT_TRUE(txn.has_value());
      T out = co_await g(*txn);
      co_return out;
    }(session_, std::move(f)));
  }

  // A failed read marks the test as failed and yields empty summaries, so the test goes on to its
  // remaining checks instead of reading through an error.
  metadata::Summaries summaries(std::string_view coll, const types::DocumentId& id) {
    return read<metadata::Summaries>([coll, id](Transaction& t) -> Task<metadata::Summaries> {
      auto s = co_await metadata::get_summary(t, coll, id);
      EXPECT_TRUE(s.has_value());
      co_return s.value_or(metadata::Summaries{});
    });
  }
  // Callers index into the result, so they rely on the order in which the rows come back as well
  // as on their number.
  std::vector<std::pair<types::DocumentId, metadata::IdSubs>> id_subs(std::string_view coll) {
    using V = std::vector<std::pair<types::DocumentId, metadata::IdSubs>>;
    return read<V>([coll](Transaction& t) -> Task<V> {
      auto s = co_await metadata::get_all_id_subscriptions(t, coll);
      EXPECT_TRUE(s.has_value());
      co_return s.value_or(V{});
    });
  }
  // Two layers are unwrapped: the read may fail, and it may succeed with nothing stored. The
  // latter comes back as a default value, so callers cannot tell an absent row from one with no
  // marker set.
  metadata::SessionSyncMeta sync_meta() {
    return read<metadata::SessionSyncMeta>([](Transaction& t) -> Task<metadata::SessionSyncMeta> {
      auto m = co_await metadata::get_session_sync_meta(t);
      EXPECT_TRUE(m.has_value());
      co_return m->value_or(metadata::SessionSyncMeta{});
    });
  }
  std::optional<std::uint64_t> acked_epoch() {
    return read<std::optional<std::uint64_t>>([](Transaction& t) -> Task<std::optional<std::uint64_t>> {
      auto e = co_await metadata::get_acked_local_epoch(t);
      co_return e.value_or(std::nullopt);
    });
  }
  std::vector<metadata::InvalidatedId> invalidated() {
    using V = std::vector<metadata::InvalidatedId>;
    return read<V>([](Transaction& t) -> Task<V> {
      auto v = co_await metadata::get_invalidated_ids(t);
      EXPECT_TRUE(v.has_value());
      co_return v.value_or(V{});
    });
  }
  // Reads a continuity record by its raw key, below the typed getters. The tests use two keys:
  // after an acknowledgement "c" holds the continuity with the scan's number, and after a refusal
  // "m" holds the one whose scan was rejected. `string_view` is enough for the key because the
  // callers pass literals.
  std::optional<metadata::ScanContinuityRecord> stored_continuity(std::string_view key) {
    using V = std::optional<metadata::ScanContinuityRecord>;
    return read<V>([key](Transaction& t) -> Task<V> {
      auto v = co_await metadata::get_stored_scan_continuity(t.backend(), *t.documents_meta(), key);
      EXPECT_TRUE(v.has_value());
      co_return v.value_or(std::nullopt);
    });
  }

  // The update being sent performed a diff scan under sequence number `seq`.
  void set_sending_scan(std::uint64_t seq, bool diff_scan = true) {
    // The scan is stored as its own committed transaction before the file is acknowledged. The
    // file itself does not mention it: the acknowledgement finds the scan in the metadata.
    auto c = std::make_shared<metadata::ScanContinuity>();
    c->scan_marker.set_diff_mark(types::Priority{600}, 40);
    // The kind of scan decides whether invalidated ids are dropped. A diff scan under number 5
    // covers an id stored under 4; a summaries scan under the same number leaves it in place.
    c->scans_performed.push_back(diff_scan ? metadata::ScanMarkKind::diffs(types::Priority{600})
                                           : metadata::ScanMarkKind::summaries());
    ASSERT_TRUE(in_txn([seq, c](Transaction& t) -> Task<error::Result<void>> {
                  auto r = co_await metadata::set_last_scan_continuity(t, metadata::ScanSeqNumber{seq}, c, false);
                  // Metadata calls fail with an error type of their own, so the bodies convert it
                  // with `Error::from` before returning it as the result of the transaction.
                  if (!r) co_return std::unexpected(error::Error::from(std::move(r.error())));
                  co_return error::Result<void>();
                }).has_value());
  }
  // `after` is the sequence number the id is stored under, to be compared later with the number of
  // the acknowledged scan. A failing ASSERT in a void helper like this one ends the helper alone;
  // the calling test carries on with the failure recorded.
  void add_invalidated(std::string doc, std::uint64_t after) {
    ASSERT_TRUE(in_txn([this, doc, after](Transaction& t) -> Task<error::Result<void>> {
                  std::vector<metadata::InvalidatedId> ids{{"cars", doc_id(doc), types::Priority{600}}};
                  auto r = co_await metadata::add_invalidated_ids_batch(session_, t, ids, after);
                  if (!r) co_return std::unexpected(error::Error::from(std::move(r.error())));
                  EXPECT_FALSE(*r);
                  co_return error::Result<void>();
                }).has_value());
  }

  backend_sqlite3::testing::Instance inst_;
  // Kept beside the session so tests can replace it. Assigning a new backend does not touch
  // `session_`, which still refers to the old one, so the two are replaced together and in this
  // order.
  std::shared_ptr<metadata::testing::FaultyBackend> backend_ = std::make_shared<metadata::testing::FaultyBackend>();
  metadata::SessionMetadata session_{backend_, inst_.registry()};
};

class AckSendingUpdate : public AckFixture {};

// One file of every kind of record the acknowledgement acts on, with the session-sync bookkeeping
// it settles.
TEST_F(AckSendingUpdate, AdvancesEveryAcknowledgedRecord) {
  // The stored markers are picked to tell the last marker of a kind from an earlier one. With end
  // marker 4 instead of 6, 4 < 5 would keep `must_send_state`; with enclosed marker 1 instead of
  // 2, 1 < 2 would keep `send_summary_requests`.
  metadata::SessionSyncMeta before;
  before.must_send_state = Marker(5);
  before.last_initiated = metadata::LastInitiatedSessionSync{Marker(5), 1, std::nullopt, std::nullopt};
  before.send_summary_requests = Marker(2);
  before.await_summary_requests = Marker(4);
  ASSERT_TRUE(in_txn([before](Transaction& t) -> Task<error::Result<void>> {
                auto r = co_await metadata::set_session_sync_meta(t, before);
                if (!r) co_return std::unexpected(error::Error::from(std::move(r.error())));
                co_return error::Result<void>();
              }).has_value());

  auto diff = sample_diff(3);
  // Taken before the file is built because the metadata keeps the summary of an acknowledged diff,
  // not the diff; this is the value d2 is compared with below.
  auto diff_summary = diff.summary().value();
  ASSERT_TRUE(ack({record::SenderEpochRecord{7},
                   record::SummaryRecord{"cars", doc_id("d1"), sample_summary()},
                   record::DiffRecord{"cars", doc_id("d2"), diff},
                   record::AddSubscriptionIdRecord{"cars", doc_id("d3"), types::Priority{800}},
                   record::AddSubscriptionIdRecord{"cars", doc_id("d4"), types::Priority{399}},
                   record::RemoveSubscriptionIdRecord{"cars", doc_id("d4"), types::Priority{399}},
                   record::EndSessionSyncRecord{4},
                   record::EndSessionSyncRecord{6},  // only the last marker of a kind counts
                   record::SummaryRequestsExpectedRecord{3},
                   record::SummaryRequestsEnclosedRecord{1},
                   record::SummaryRequestsEnclosedRecord{2}})
                  .has_value());

  EXPECT_EQ(acked_epoch(), std::optional<std::uint64_t>(7));
  auto d1 = summaries("cars", doc_id("d1"));
  EXPECT_EQ(d1.l, std::optional<crdt::Summary>(sample_summary()));
  EXPECT_FALSE(d1.r.has_value());
  // The diff settles both fields of d2 with the same summary, unlike the bare summary record of d1
  // above, which left the second one unset.
  auto d2 = summaries("cars", doc_id("d2"));
  EXPECT_EQ(d2.l, std::optional<crdt::Summary>(diff_summary));
  EXPECT_EQ(d2.r, std::optional<crdt::Summary>(diff_summary));

  // d2: remote at 600 (0x04 in the high byte); d3: local, at 600 since priorities do not travel in
  // the file; d4 added then removed.
  auto subs = id_subs("cars");
  // An ASSERT, since the lines after it index two elements and would run past the end of a shorter
  // result.
  ASSERT_EQ(subs.size(), 2u) << "d4's add and remove cancel out";
  EXPECT_EQ(subs[0].first, doc_id("d2"));
  EXPECT_EQ(subs[0].second, 0x0400);
  EXPECT_EQ(subs[1].first, doc_id("d3"));
  EXPECT_EQ(subs[1].second, 0x0004);

  auto meta = sync_meta();
  EXPECT_FALSE(meta.must_send_state.has_value()) << "end marker 6 reaches must_send_state 5";
  EXPECT_EQ(meta.await_summary_requests, std::optional<Marker>(Marker(4))) << "the larger of 3 and 4";
  EXPECT_FALSE(meta.send_summary_requests.has_value()) << "enclosed 2 reaches 2";
}

// Three independent pairs of stored and incoming markers are tested. A case fills in the pair it
// is about, but the three fields are compared each time, so an effect that spills over into
// another pair is caught as well.
TEST_F(AckSendingUpdate, SessionSyncMarkersAgainstStoredState) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> must_send, end;
    std::optional<std::uint64_t> await, expected;
    std::optional<std::uint64_t> send, enclosed;
    std::optional<std::uint64_t> want_must_send, want_await, want_send;
  };
  // An end marker clears `must_send_state` once it reaches it: 4 against 5 keeps it, 5 against 5
  // clears it. An enclosed marker does the same to the send marker, so 2 against 3 keeps 3. An
  // expected marker raises the await marker to the larger of the two: 2 and 9 give 9. Marker 0 is
  // a value of its own, hence expected 0 with nothing stored must give 0 and not an empty field.
  const std::vector<Case> cases = {
      {"end below must_send keeps it", 5, 4, {}, {}, {}, {}, 5, {}, {}},
      {"end at must_send clears it", 5, 5, {}, {}, {}, {}, {}, {}, {}},
      {"no end keeps must_send", 5, {}, {}, {}, {}, {}, 5, {}, {}},
      {"expected raises await", {}, {}, 2, 9, {}, {}, {}, 9, {}},
      {"expected without await sets it", {}, {}, {}, 0, {}, {}, {}, 0, {}},
      {"enclosed below send keeps it", {}, {}, {}, {}, 3, 2, {}, {}, 3},
      {"largest markers", kMax, kMax, kMax, kMax, kMax, kMax, {}, kMax, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from defaults and written over what the previous case left, so markers of an earlier
    // case do not reach this one and the loop can share a single session.
    metadata::SessionSyncMeta m;
    // Keeps an absent number absent. Mapping it to `Marker(0)` would turn "nothing stored" into a
    // stored marker and change what the rules do.
    auto mk = [](std::optional<std::uint64_t> v) { return v ? std::optional<Marker>(Marker(*v)) : std::nullopt; };
    m.must_send_state = mk(c.must_send);
    m.await_summary_requests = mk(c.await);
    m.send_summary_requests = mk(c.send);
    // The end marker is never one this peer recalls initiating: the warning path still applies the rule.
    ASSERT_TRUE(in_txn([m](Transaction& t) -> Task<error::Result<void>> {
                  auto r = co_await metadata::set_session_sync_meta(t, m);
                  if (!r) co_return std::unexpected(error::Error::from(std::move(r.error())));
                  co_return error::Result<void>();
                }).has_value());
    // The epoch record gives the file content in cases without a marker, such as the one where no
    // end marker arrives, and it touches none of the three fields compared.
    std::vector<record::Record> recs{record::SenderEpochRecord{1}};
    if (c.end) recs.push_back(record::EndSessionSyncRecord{*c.end});
    if (c.expected) recs.push_back(record::SummaryRequestsExpectedRecord{*c.expected});
    if (c.enclosed) recs.push_back(record::SummaryRequestsEnclosedRecord{*c.enclosed});
    ASSERT_TRUE(ack(std::move(recs)).has_value());
    auto after = sync_meta();
    EXPECT_EQ(after.must_send_state, mk(c.want_must_send));
    EXPECT_EQ(after.await_summary_requests, mk(c.want_await));
    EXPECT_EQ(after.send_summary_requests, mk(c.want_send));
  }
}

// Two records of one document before a flush build on each other.
TEST_F(AckSendingUpdate, SummaryAndDiffOfOneDocumentMerge) {
  auto diff = sample_diff(1);
  // The expected value holds both parts: actor 7 at count 3 from the summary record, and what the
  // diff brings. If the second record started from the stored summary instead of the one still
  // queued, actor 7 would be missing, because nothing had been written for this document yet.
  crdt::Summary want = ack_summary_of(7, 3);
  want.merge(diff.summary().value());
  ASSERT_TRUE(ack({record::SummaryRecord{"cars", doc_id("d"), ack_summary_of(7, 3)},
                   record::DiffRecord{"cars", doc_id("d"), diff}})
                  .has_value());
  EXPECT_EQ(summaries("cars", doc_id("d")).l, std::optional<crdt::Summary>(want));
}

// A clearing record applies at its place in the file, whatever the batch size: what was queued
// before it is written first, so the clearing is not undone by it.
TEST_F(AckSendingUpdate, ClearingRecordIsNotUndoneByEntriesQueuedBeforeIt) {
  // The clearing sits between two ordinary records on purpose: one document is queued ahead of it
  // and another comes after it, so both sides of the cut are observed.
  record::DiscardDocMetadataRecord discard;
  discard.filter.flags.sender_discards_remote_summaries = true;
  ASSERT_TRUE(ack({record::DiffRecord{"cars", doc_id("d"), sample_diff(1)}, discard,
                   record::SummaryRecord{"cars", doc_id("e"), ack_summary_of(3, 3)}})
                  .has_value());
  auto d = summaries("cars", doc_id("d"));
  // The first field proves that the diff was written, while the second one, which the same diff
  // had set, is gone. Together they show that the diff was applied and then cleared, rather than
  // skipped.
  EXPECT_TRUE(d.l.has_value());
  EXPECT_FALSE(d.r.has_value());
  EXPECT_EQ(summaries("cars", doc_id("e")).l, std::optional<crdt::Summary>(ack_summary_of(3, 3)));
}

// Without a stored remote subscription a diff also adds an id subscription for its document, as
// AdvancesEveryAcknowledgedRecord shows for d2. With an everything subscription there is none to
// add, yet the summary of the diff has to be recorded all the same.
TEST_F(AckSendingUpdate, DiffUnderEverythingSubscriptionAddsNoIdSubscription) {
  SyncQuerySet remote;
  remote.everything = QueryScanStatus::New();
  ASSERT_TRUE(in_txn([remote](Transaction& t) -> Task<error::Result<void>> {
                auto r = co_await metadata::set_remote_subscriptions(t, remote);
                if (!r) co_return std::unexpected(error::Error::from(std::move(r.error())));
                co_return error::Result<void>();
              }).has_value());
  auto diff = sample_diff(2);
  ASSERT_TRUE(ack({record::DiffRecord{"cars", doc_id("d"), diff}}).has_value());
  EXPECT_TRUE(id_subs("cars").empty());
  EXPECT_EQ(summaries("cars", doc_id("d")).r, std::optional<crdt::Summary>(diff.summary().value()));
}

// Whether an acknowledged epoch change clears the remote summaries depends on the protocol.
TEST_F(AckSendingUpdate, SenderEpochClearsRemoteSummariesByProtocol) {
  struct Case {
    ProtocolVersion v;
    std::optional<std::uint64_t> acked;
    std::uint64_t epoch;
    bool clears;
  };
  // The rows differ in three ways. Versions 17, 18 and 22 clear when the acknowledged epoch goes
  // from 3 to 7, while 16, 23 and 27 do not. An epoch that stays at 7 clears nothing under version
  // 17. With no epoch acknowledged so far, version 17 clears and version 20 does not.
  const std::vector<Case> cases = {
      {ProtocolVersion::V16, 3, 7, false}, {ProtocolVersion::V17, 3, 7, true},
      {ProtocolVersion::V17, {}, 7, true}, {ProtocolVersion::V17, 7, 7, false},
      {ProtocolVersion::V18, 3, 7, true},  {ProtocolVersion::V20, {}, 7, false},
      {ProtocolVersion::V22, 3, 7, true},  {ProtocolVersion::V23, 3, 7, false},
      {ProtocolVersion::V27, 3, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "v" << static_cast<int>(c.v) << " acked "
                                    << (c.acked ? std::to_string(*c.acked) : "none"));
    // Fresh storage for each case, because an epoch left by an earlier row would stand in for the
    // "none" of a later one.
    backend_ = std::make_shared<metadata::testing::FaultyBackend>();
    session_ = metadata::SessionMetadata(backend_, inst_.registry());
    ASSERT_TRUE(in_txn([&](Transaction& t) -> Task<error::Result<void>> {
                  // Both fields are seeded, with different actors, so the checks can show that a
                  // clearing takes the second and leaves the first as it was.
                  std::vector<metadata::SummariesEntry> e{
                      {"cars", doc_id("x"), metadata::Summaries{ack_summary_of(1, 1), ack_summary_of(2, 2)}}};
                  {
                    auto done_ = co_await metadata::set_summaries_batch(session_, t, e);
                    EXPECT_TRUE(done_.has_value());
                  }
                  if (c.acked) {
                    auto done_ = co_await metadata::set_acked_local_epoch(t, *c.acked);
                    EXPECT_TRUE(done_.has_value());
                  }
                  co_return error::Result<void>();
                }).has_value());
    // Files of the older record versions are not written by this build: the record's effect is
    // run directly.
    ASSERT_TRUE(in_txn([&](Transaction& t) -> Task<error::Result<void>> {
                  // The state goes away with this body and is not flushed. The checks below still
                  // find the new epoch and the clearing, which means that this hook writes through
                  // the transaction rather than queueing its work in the state.
                  AcknowledgementState state;
                  co_return co_await on_update_ack(record::SenderEpochRecord{c.epoch}, AckHookContext{t, c.v, state});
                }).has_value());
    auto s = summaries("cars", doc_id("x"));
    EXPECT_EQ(s.l, std::optional<crdt::Summary>(ack_summary_of(1, 1)));
    // The first field stays in all rows, whatever the protocol; the second is present exactly when
    // the row does not clear. The epoch itself is recorded either way, including the row where it
    // did not change.
    EXPECT_EQ(s.r.has_value(), !c.clears);
    EXPECT_EQ(acked_epoch(), std::optional<std::uint64_t>(c.epoch));
  }
}

// The acknowledged level of the local subscriptions only rises.
TEST_F(AckSendingUpdate, LocalSubscriptionsLevel) {
  SyncQuerySet everything;
  everything.everything = QueryScanStatus::New();
  SyncQuerySet empty;
  struct Case {
    const char* name;
    // Empty here means that no set was stored at all, which differs from storing an empty set. The
    // first row shows that the two compare alike: nothing stored against an acknowledged empty set
    // reaches level 2.
    std::optional<SyncQuerySet> local;
    SyncQuerySet acked;
    std::uint8_t stored, want;
  };
  // When the acknowledged set equals the local one the level becomes 2, otherwise the stored level
  // stays: 0 stays 0, 1 stays 1 and 2 stays 2. The row with a different set and a stored 2 guards
  // against lowering it, which could happen if a mismatch wrote a level of its own.
  const std::vector<Case> cases = {
      {"nothing stored, empty acknowledged", std::nullopt, empty, 0, 2},
      {"nothing stored, everything acknowledged", std::nullopt, everything, 0, 0},
      {"nothing stored, level stays", std::nullopt, everything, 1, 1},
      {"same set", everything, everything, 0, 2},
      {"different set never lowers", everything, empty, 2, 2},
      {"different set", everything, empty, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend per case, so that "nothing stored" is true of the local subscriptions even
    // after cases that stored some.
    backend_ = std::make_shared<metadata::testing::FaultyBackend>();
    session_ = metadata::SessionMetadata(backend_, inst_.registry());
    ASSERT_TRUE(in_txn([&](Transaction& t) -> Task<error::Result<void>> {
                  if (c.local) {
                    auto done_ = co_await metadata::set_local_subscriptions(t, *c.local);
                    EXPECT_TRUE(done_.has_value());
                  }
                  {
                    auto done_ = co_await metadata::set_local_subscriptions_acked(t, c.stored);
                    EXPECT_TRUE(done_.has_value());
                  }
                  co_return error::Result<void>();
                }).has_value());
    ASSERT_TRUE(ack({record::SubscriptionsRecord{c.acked}}).has_value());
    EXPECT_EQ(read<std::uint8_t>([](Transaction& t) -> Task<std::uint8_t> {
                auto l = co_await metadata::get_local_subscriptions_acked(t);
                // 99 is a level no case wants, so a failed read shows up as a mismatch instead of
                // passing for level 0.
                co_return l.value_or(99);
              }),
              c.want);
  }
}

// The acknowledged scan covers the ids invalidated before it was made: those stored under a lower
// sequence number. One stored under its own number was invalidated after it and stays.
TEST_F(AckSendingUpdate, InvalidatedIdsBelowTheScanAreCleared) {
  // With 5, ids are stored under 4, 5 and 6, and the acknowledged scan removes the one under 4
  // alone. The other two values are the ends of the range: 0 has no lower neighbour and the
  // maximum no higher one. The guards below skip these neighbours, since `n - 1` or `n + 1` would
  // wrap around and store an id at the opposite end.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, kMax}) {
    SCOPED_TRACE(n);
    // Ids that survive one round would be counted in the next, so each round gets its own storage.
    backend_ = std::make_shared<metadata::testing::FaultyBackend>();
    session_ = metadata::SessionMetadata(backend_, inst_.registry());
    if (n > 0) add_invalidated("below", n - 1);
    add_invalidated("at", n);
    if (n < kMax) add_invalidated("above", n + 1);
    set_sending_scan(n);
    // A lone epoch record is enough: clearing the covered ids follows from the scan stored as
    // being sent, not from a record in the file.
    ASSERT_TRUE(ack({record::SenderEpochRecord{1}}).has_value());
    std::vector<types::DocumentId> left;
    for (const auto& id : invalidated()) left.push_back(id.doc_id);
    std::vector<types::DocumentId> want{doc_id("at")};
    if (n < kMax) want.push_back(doc_id("above"));
    // Compared without regard to order. The form with both end iterators also fails on a differing
    // count instead of reading past the shorter range.
    EXPECT_TRUE(std::is_permutation(left.begin(), left.end(), want.begin(), want.end()))
        << left.size() << " ids left";
    // The sending continuity became the synced one.
    auto synced = stored_continuity("c");
    ASSERT_TRUE(synced.has_value());
    EXPECT_EQ(synced->seq.value, n);
  }
}

// The id is stored under 1 and the scan has number 5, so a diff scan would have dropped it. The
// kind of scan is the one reason for it to stay.
TEST_F(AckSendingUpdate, SummariesOnlyScanKeepsInvalidatedIds) {
  add_invalidated("d", 1);
  set_sending_scan(5, /*diff_scan=*/false);
  ASSERT_TRUE(ack({record::SenderEpochRecord{1}}).has_value());
  EXPECT_EQ(invalidated().size(), 1u);
}

// A file that is not what was sent changes nothing: the acknowledgement fails and its transaction,
// dropped, takes every write with it.
TEST_F(AckSendingUpdate, DamagedFileLeavesMetadataUnchanged) {
  // One intact file is built and each case damages a copy of it. The same session is used
  // throughout, so the intact file acknowledged at the end also shows that the failed attempts
  // left nothing in its way.
  auto done = record::test_util::finished_update_file(
      {record::SenderEpochRecord{7}, record::SummaryRecord{"cars", doc_id("d1"), sample_summary()},
       record::AddSubscriptionIdRecord{"cars", doc_id("d3"), types::Priority{800}}});
  struct Case {
    const char* name;
    std::size_t at;
    bool verification_failure;  // else: any failure (the damage may break a record first)
  };
  // Damage in the trailer is the strictest case: the records read without trouble and their
  // effects are already in the transaction when the digest turns out wrong. Damage among the
  // records may stop the reading earlier with an error of another kind, so there just a failure is
  // asked for.
  const std::vector<Case> cases = {
      {"digest of the trailer", done.file.size() - 1, true},
      {"last record byte", static_cast<std::size_t>(done.records_len - 1), false},
      {"middle of the records", static_cast<std::size_t>(done.records_len / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = done.file;
    // Flips a single bit and keeps the length, so the damage is not given away by the size of the
    // file.
    bad[c.at] ^= 0x01;
    auto r = ack_bytes(bad);
    ASSERT_FALSE(r.has_value());
    if (c.verification_failure) {
      ASSERT_NE(r.error().reset_required(), nullptr) << r.error().message();
      EXPECT_NE(r.error().reset_required()->get_if<error::ResetRequired::DataVerificationFailure>(), nullptr)
          << r.error().message();
    }
    // Read in a new transaction: the epoch, the summary and the subscription stand for the three
    // records of the file, and none of them may have been kept.
    EXPECT_FALSE(acked_epoch().has_value());
    EXPECT_FALSE(summaries("cars", doc_id("d1")).l.has_value());
    EXPECT_TRUE(id_subs("cars").empty());
  }
  // The intact file is acknowledged.
  ASSERT_TRUE(ack_bytes(done.file).has_value());
  EXPECT_EQ(acked_epoch(), std::optional<std::uint64_t>(7));
}


// ---------------------------------------------------------------- the companion

// What an acknowledgement leaves in the session metadata, read back for comparison.
struct Stored {
  // Filled in the order of the document list given to `stored`. Two values are comparable when
  // they were read with the same list.
  std::vector<metadata::Summaries> summaries;
  std::vector<std::vector<std::pair<types::DocumentId, metadata::IdSubs>>> id_subs;
  metadata::SessionSyncMeta sync_meta;
  std::optional<std::uint64_t> acked_epoch;
  std::uint8_t subscriptions_level = 0;
  std::vector<metadata::InvalidatedId> invalidated;
  // Holds the continuity itself and not a pointer to it, so equality compares contents. With
  // pointers, two sessions would differ even when they stored the same thing.
  std::optional<metadata::ScanContinuity> synced;
  // Defaulted, so a field added to this struct takes part in the comparison without a further
  // change.
  friend bool operator==(const Stored&, const Stored&) = default;
};

// A diff of its own actor, so that the merged summaries differ from document to document.
crdt::document::DocumentDiff diff_of(std::uint32_t actor, std::int64_t value, bool deleted = false) {
  using types::Value;
  // Actor and value come from the caller, so diffs of different records leave different summaries.
  // With one shared actor and value, a summary stored under the wrong document could go unnoticed.
  auto d = crdt::v5::document::Document::from_actor_and_value(crdt::testing::actor(actor),
                                                              Value(Value::Object({{"a", Value(value)}})));
  EXPECT_TRUE(d.has_value());
  if (deleted) {
    EXPECT_TRUE(d->delete_document(false).has_value());
  }
  // Diffed against an empty summary, that is, against a receiver that knows nothing, so the diff
  // carries the whole content of the document, including its deletion when one was made.
  return crdt::document::DocumentDiff::from_v5(crdt::CRDTVersion::V6, d->diff(crdt::Summary()));
}

// A finished update file of `records`, its hash trailer and its companion's bytes (none when the
// builder refused them).
struct FileAndCompanion {
  record::test_util::FinishedBytes done;
  // Ties the companion to its file. The reader is given the same bytes and refuses a companion
  // that was finished with others.
  Bytes hash_record;
  std::optional<Bytes> companion;
};
FileAndCompanion file_and_companion(std::vector<record::Record> records, ProtocolVersion version) {
  AckCompanionBuilder builder;
  // The builder is handed to the file writer and sees the records while they are written. It can
  // be finished after that and not before, as its ending includes the hash trailer, which depends
  // on the checksum of the complete file.
  auto done = record::test_util::finished_update_file(std::move(records), version, false, record::UpdateFlavor::DiffSync,
                                                      &builder);
  auto hash_record = record::encode_hash_trailer(done.checksum);
  auto bytes = std::move(builder).finish(hash_record);
  std::optional<Bytes> companion;
  // A refusal by the builder becomes an empty optional; the tests that need a companion check for
  // that themselves.
  if (bytes) companion = std::move(*bytes);
  return FileAndCompanion{std::move(done), std::move(hash_record), std::move(companion)};
}

// Works with several sessions side by side, one per road, so its helpers take the session as an
// argument instead of using the one of the base fixture.
class AckFromCompanion : public AckFixture {
 protected:
  // The counterpart of `in_txn` for a given session. Passing false for `commit` turns it into a
  // reader: the body runs, and the transaction is dropped even when the body succeeds.
  template <class F>
  error::Result<void> in(const metadata::SessionMetadata& s, F body, bool commit = true) {
    return run([](const metadata::SessionMetadata& s, F f, bool commit) -> Task<error::Result<void>> {
      auto txn = co_await s.write_transaction();
      EXPECT_TRUE(txn.has_value());
      error::Result<void> r = co_await f(*txn);
      if (r && commit) {
        auto committed = co_await txn->commit();
        EXPECT_TRUE(committed.has_value());
      }
      co_return r;
    }(s, std::move(body), commit));
  }

  // Stored summaries for the file to merge into, a diff scan under way, ids it covers and one it
  // does not, and a session sync the file ends.
  void prepare(const metadata::SessionMetadata& s) {
    ASSERT_TRUE(in(s, [&s](Transaction& t) -> Task<error::Result<void>> {
                  // The stored summaries use actors 9 and 8, which the generated diffs, with
                  // actors 1 to 7, do not use. After the acknowledgement these actors must still
                  // be there, so a road that overwrites where it should merge is told apart from
                  // one that merges.
                  std::vector<metadata::SummariesEntry> entries{
                      {"cars", doc_id("d1"), metadata::Summaries{ack_summary_of(9, 4), ack_summary_of(9, 2)}},
                      {"boats", doc_id("d2"), metadata::Summaries{std::nullopt, ack_summary_of(8, 1)}}};
                  if (auto w = co_await metadata::set_summaries_batch(s, t, entries); !w)
                    co_return std::unexpected(error::Error::from(std::move(w.error())));
                  // The scan has number 5. Of the two ids below, "old" is stored under 3 and is
                  // dropped once the file is acknowledged, while "new" is stored under 5, the
                  // scan's own number, and stays.
                  auto c = std::make_shared<metadata::ScanContinuity>();
                  c->scan_marker.set_diff_mark(types::Priority{600}, 40);
                  c->scans_performed.push_back(metadata::ScanMarkKind::diffs(types::Priority{600}));
                  if (auto w = co_await metadata::set_last_scan_continuity(t, metadata::ScanSeqNumber{5}, c, false); !w)
                    co_return std::unexpected(error::Error::from(std::move(w.error())));
                  std::vector<metadata::InvalidatedId> ids{{"cars", doc_id("old"), types::Priority{600}}};
                  if (auto w = co_await metadata::add_invalidated_ids_batch(s, t, ids, 3); !w)
                    co_return std::unexpected(error::Error::from(std::move(w.error())));
                  std::vector<metadata::InvalidatedId> later{{"cars", doc_id("new"), types::Priority{600}}};
                  if (auto w = co_await metadata::add_invalidated_ids_batch(s, t, later, 5); !w)
                    co_return std::unexpected(error::Error::from(std::move(w.error())));
                  metadata::SessionSyncMeta meta;
                  // A file with end marker 6 clears this, since 6 reaches 5. Files without an end
                  // marker leave it, so both outcomes occur among the cases.
                  meta.must_send_state = Marker(5);
                  meta.last_initiated = metadata::LastInitiatedSessionSync{Marker(6), 1, std::nullopt, std::nullopt};
                  if (auto w = co_await metadata::set_session_sync_meta(t, meta); !w)
                    co_return std::unexpected(error::Error::from(std::move(w.error())));
                  co_return error::Result<void>();
                }).has_value());
  }

  // Reads back through the getters whatever an acknowledgement may have changed. A document listed
  // twice is read twice, which does no harm as long as both sessions are read with the same list.
  Stored stored(const metadata::SessionMetadata& s, const std::vector<metadata::DocKey>& docs) {
    Stored out;
    EXPECT_TRUE(in(s, [&](Transaction& t) -> Task<error::Result<void>> {
                  std::vector<std::string> colls;
                  for (const auto& d : docs) {
                    out.summaries.push_back((co_await metadata::get_summary(t, d.first, d.second)).value());
                    // Id subscriptions are read per collection, so each collection is noted once,
                    // in the order of its first document. That keeps the lists of two sessions in
                    // the same order.
                    if (std::ranges::find(colls, d.first) == colls.end()) colls.push_back(d.first);
                  }
                  for (const auto& c : colls) out.id_subs.push_back((co_await metadata::get_all_id_subscriptions(t, c)).value());
                  out.sync_meta = (co_await metadata::get_session_sync_meta(t)).value().value_or(metadata::SessionSyncMeta{});
                  out.acked_epoch = (co_await metadata::get_acked_local_epoch(t)).value();
                  out.subscriptions_level = (co_await metadata::get_local_subscriptions_acked(t)).value();
                  out.invalidated = (co_await metadata::get_invalidated_ids(t)).value();
                  if (auto synced = (co_await metadata::get_synced_scan_continuity(t)).value()) out.synced = *synced;
                  co_return error::Result<void>();
                }, /*commit=*/false).has_value());
    return out;
  }

  // Read but not written by the tests here; it gives the comparison an untouched session.
  metadata::SessionMetadata other_{std::make_shared<metadata::testing::FaultyBackend>(), inst_.registry()};
};

// The companion stands for the file: over files of every shape, acknowledging it stores what
// reading the file stores record by record, batch by batch and window by window.
TEST_F(AckFromCompanion, StoresWhatTheFileStores) {
  struct Case {
    const char* name;
    // A function and not a list, because the records are needed twice: once to find the documents
    // to compare and once to be moved into the file.
    std::function<std::vector<record::Record>()> records;
  };
  const ProtocolVersion version = ProtocolVersion::V27;
  // The id repeats after `docs` records and the collection after 3, so a document, which is the
  // pair of both, comes back when both line up. With 30 ids, records 0 and 30 are both "d0" in
  // "cars". With 300 records over 300 ids no document is met twice.
  auto many = [](std::size_t n, std::size_t docs) {
    std::vector<record::Record> out;
    const char* colls[] = {"cars", "boats", "planes"};
    for (std::size_t i = 0; i < n; ++i) {
      const auto doc = "d" + std::to_string(i % docs);
      out.emplace_back(record::DiffRecord{colls[i % 3], doc_id(doc), diff_of(static_cast<std::uint32_t>(1 + i % 7),
                                                                              static_cast<std::int64_t>(i))});
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"several collections and every kind",
       [] {
         std::vector<record::Record> r;
         r.emplace_back(record::SenderEpochRecord{7});
         r.emplace_back(record::SummaryRecord{"cars", doc_id("d1"), sample_summary()});
         r.emplace_back(record::DiffRecord{"cars", doc_id("d1"), diff_of(3, 1)});
         r.emplace_back(record::DiffRecord{"boats", doc_id("d2"), diff_of(4, 2)});
         r.emplace_back(record::SummaryRequestRecord{"boats", doc_id("d9")});
         r.emplace_back(record::AddSubscriptionIdRecord{"planes", doc_id("d3"), types::Priority{800}});
         r.emplace_back(record::RemoveSubscriptionIdRecord{"cars", doc_id("d1"), types::Priority{399}});
         r.emplace_back(record::EndSessionSyncRecord{6});
         r.emplace_back(record::SummaryRequestsExpectedRecord{3});
         r.emplace_back(record::SummaryRequestsEnclosedRecord{2});
         return r;
       }},
      {"deletes",
       [] {
         std::vector<record::Record> r;
         r.emplace_back(record::DiffRecord{"cars", doc_id("d1"), diff_of(3, 1, /*deleted=*/true)});
         r.emplace_back(record::DiffRecord{"boats", doc_id("d2"), diff_of(5, 1, /*deleted=*/true)});
         r.emplace_back(record::RemoveSubscriptionIdRecord{"boats", doc_id("d2"), types::Priority{600}});
         return r;
       }},
      {"one diff", [] {
         std::vector<record::Record> r;
         r.emplace_back(record::DiffRecord{"cars", doc_id("d1"), diff_of(2, 1)});
         return r;
       }},
      {"many diffs", [&] { return many(300, 300); }},
      // The companion's entries are applied a window at a time, with the stored summaries of the
      // window's documents read ahead: none (a file of records without an effect), exactly one
      // window, and one entry past two windows with documents met again within a window and
      // across its edge.
      {"no entries",
       [] {
         std::vector<record::Record> r;
         r.emplace_back(record::AssumedRecipientEpochRecord{3});
         r.emplace_back(record::UpdateFilePriorityRecord{types::Priority{600}});
         return r;
       }},
      {"exactly one window", [&] { return many(kAckEntriesReadAhead, kAckEntriesReadAhead); }},
      {"one past two windows", [&] { return many(2 * kAckEntriesReadAhead + 1, kAckEntriesReadAhead / 2 + 3); }},
      // A clearing in the middle of a window: the documents read ahead before it are met again
      // after it, when the store holds their remote summaries no longer.
      {"clearing inside a window",
       [&] {
         record::DiscardDocMetadataRecord discard;
         discard.filter.flags.sender_discards_remote_summaries = true;
         auto r = many(kAckEntriesReadAhead + 40, 30);
         // Position 100 lies well inside the first window of 256. With 30 ids, the documents have
         // been met by then and come again after the clearing, when a summary read ahead for them
         // is out of date.
         r.insert(r.begin() + 100, record::Record(discard));
         return r;
       }},
      // A clearing while the next window's stored summaries are read ahead: documents first met
      // in that window hold their remote summaries no longer.
      {"clearing before the next window's documents",
       [&] {
         record::DiscardDocMetadataRecord discard;
         discard.filter.flags.sender_discards_remote_summaries = true;
         // 256 diffs and the clearing make 257 entries, so the two diffs appended below fall into
         // the second window. The generated records put "d1" in "boats" and "d2" in "planes"; "d1"
         // in "cars" and "d2" in "boats", both seeded by `prepare`, are therefore first met there,
         // after the clearing.
         auto r = many(kAckEntriesReadAhead, 30);
         r.insert(r.begin() + 100, record::Record(discard));
         r.emplace_back(record::DiffRecord{"cars", doc_id("d1"), diff_of(3, 1)});
         r.emplace_back(record::DiffRecord{"boats", doc_id("d2"), diff_of(4, 2)});
         return r;
       }},
      // Past the store's batch of 1000 entries twice, documents met again across the cuts, and an
      // epoch record in the middle, before which everything queued is written.
      {"spanning store batches",
       [&] {
         auto r = many(2600, 1300);
         // Position 1500 is halfway between the cuts at 1000 and 2000, so the epoch forces out a
         // batch that is not full and the ones after it are cut at other places.
         r.insert(r.begin() + 1500, record::Record(record::SenderEpochRecord{9}));
         return r;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each road gets its own storage, seeded alike. Sharing one would let the second road find the
    // work of the first already done.
    metadata::SessionMetadata by_file{std::make_shared<metadata::testing::FaultyBackend>(), inst_.registry()};
    metadata::SessionMetadata by_companion{std::make_shared<metadata::testing::FaultyBackend>(), inst_.registry()};
    prepare(by_file);
    prepare(by_companion);

    // The two seeded documents are on the list even when the file does not name them, so a change
    // to a document the file leaves out is seen too.
    std::vector<metadata::DocKey> docs{{"cars", doc_id("d1")}, {"boats", doc_id("d2")}};
    for (const auto& r : c.records()) {
      // Keys are copied out of the record's views, since the records go away after this loop while
      // the keys are used until the end of the case.
      if (const auto* d = r.get_if<record::DiffRecord>()) docs.push_back({std::string(d->coll.view()), d->doc_id.to_owned()});
    }
    auto [done, hash_record, bytes] = file_and_companion(c.records(), version);
    ASSERT_TRUE(bytes.has_value());
    auto companion = read_ack_companion(*bytes, hash_record);
    ASSERT_TRUE(companion.has_value()) << companion.error();

    ASSERT_TRUE(in(by_file, [&](Transaction& t) -> Task<error::Result<void>> {
                  auto file = record::VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(done.file), std::nullopt);
                  EXPECT_TRUE(file.has_value());
                  co_return co_await acknowledge_sent_file(by_file, t, std::move(*file), version);
                }).has_value());
    ASSERT_TRUE(in(by_companion, [&](Transaction& t) -> Task<error::Result<void>> {
                  co_return co_await acknowledge_from_companion(by_companion, t, *companion, version);
                }).has_value());
    const Stored want = stored(by_file, docs);
    // The file road is the expected value. A difference here means that the companion left out an
    // effect or applied it in another order.
    EXPECT_EQ(stored(by_companion, docs), want);
    EXPECT_NE(want, stored(other_, docs)) << "the case acknowledges something";
  }
}

// The companion is read again for its acknowledgement, a window of entries at a time: one that
// changed since its check fails the acknowledgement with why, found wherever it changed (in the
// first window, past it, at a window's edge), never taken for an end or applied in part unnoticed.
TEST_F(AckFromCompanion, ACompanionChangedSinceItsCheckFailsItsAcknowledgement) {
  const ProtocolVersion version = ProtocolVersion::V27;
  // Hands the hash trailer back through its argument. The tampered variants pass a throwaway for
  // it, because the acknowledgement takes its check from the good companion and just the entries
  // from the variant.
  auto companion_of = [&](std::size_t n, Bytes& hash_record) {
    std::vector<record::Record> records;
    for (std::size_t i = 0; i < n; ++i) {
      records.emplace_back(record::DiffRecord{"cars", doc_id("d" + std::to_string(i)),
                                              diff_of(static_cast<std::uint32_t>(1 + i % 5), static_cast<std::int64_t>(i))});
    }
    auto made = file_and_companion(std::move(records), version);
    hash_record = std::move(made.hash_record);
    EXPECT_TRUE(made.companion.has_value());
    return made.companion.value_or(Bytes{});
  };
  // 2 * 256 + 10 is 522, so the entries fill two windows and start a third. Changes can then be
  // placed in the first window, in a later one and right at an edge.
  constexpr std::size_t kEntries = 2 * kAckEntriesReadAhead + 10;
  Bytes hash_record;
  const Bytes good = companion_of(kEntries, hash_record);
  auto checked = read_ack_companion(good, hash_record);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  ASSERT_EQ(checked->num_entries(), kEntries);

  // A byte of the entry at `entry`'s body flipped: its frame still holds, its record does not read.
  auto damaged_at = [&](std::size_t entry) {
    Bytes out = good;
    // Skips the five bytes of the header. Each entry is then a length of four bytes, least
    // significant first, followed by its body, so stepping over one adds 4 plus its length.
    std::size_t at = 5;
    for (std::size_t i = 0; i < entry; ++i) at += 4 + (out[at] | out[at + 1] << 8 | out[at + 2] << 16 | out[at + 3] << 24);
    // The first byte of the body, just behind the length. In CBOR 0xff is a break, which cannot
    // begin a record; the length is unchanged, so the entries after it are still found where they
    // were.
    out[at + 4] = 0xff;
    return out;
  };
  Bytes unused;
  struct Case {
    const char* name;
    Bytes again;
    std::size_t readable;  // bytes the second reading gives before it fails; all when none
    const char* why;
  };
  // One variant ends after 259 entries, inside the second window, and one after 512, exactly at an
  // edge, where the end arrives as a window of nothing and could pass for a regular end. The
  // damaged entry 516 lies in the third window, so two windows have been applied before it is
  // found.
  const std::vector<Case> cases = {
      {"fewer entries, ending in the second window", companion_of(kAckEntriesReadAhead + 3, unused), 0,
       "fewer entries than when it was checked"},
      {"fewer entries, ending at a window's edge", companion_of(2 * kAckEntriesReadAhead, unused), 0,
       "fewer entries than when it was checked"},
      {"more entries", companion_of(kEntries + 1, unused), 0, "more entries than when it was checked"},
      {"an entry of the first window damaged", damaged_at(3), 0, "an entry no longer reads"},
      {"an entry past two windows damaged", damaged_at(2 * kAckEntriesReadAhead + 4), 0, "an entry no longer reads"},
      {"the reading failing in the third window", good, good.size() - 40, "cannot be read: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metadata::SessionMetadata s{std::make_shared<metadata::testing::FaultyBackend>(), inst_.registry()};
    // The reader shares ownership of the bytes, so it stays valid after it has been moved into the
    // cursor.
    auto bytes = std::make_shared<const Bytes>(c.again);
    const std::size_t readable = c.readable ? c.readable : bytes->size();
    CompanionRead read = [bytes, readable, at = std::size_t{0}](std::span<std::uint8_t> into) mutable
        -> std::expected<std::size_t, std::string> {
      // Giving 0 bytes means the end, so a read that fails has to be an error. Where the whole
      // companion is readable this branch is not taken, and the minimum below gives 0 at the end.
      if (at == readable && readable < bytes->size()) return std::unexpected("disk gone");
      const std::size_t n = std::min(into.size(), readable - at);
      std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
      at += n;
      return n;
    };
    // Counts come from the companion that was checked, entries from the second reading. Their
    // disagreement is what is to be noticed.
    auto acked = in(s, [&](Transaction& t) -> Task<error::Result<void>> {
      co_return co_await acknowledge_from_companion(s, t, *checked, AckCompanion::entries(std::move(read)), version);
    });
    ASSERT_FALSE(acked.has_value());
    EXPECT_NE(acked.error().message().find(std::string("acknowledgement companion: ") + c.why), std::string::npos)
        << acked.error().message();
  }
}

// The companion of a file of a sender epoch and one diff, and the file's hash record.
struct SmallCompanion {
  Bytes hash_record;
  Bytes bytes;
};
// The smallest companion with both forms of entry: the epoch is kept as the record it is, the diff
// as its summary. It takes the builder's result with `value()`, so a refusal ends the test instead
// of handing on an empty companion.
SmallCompanion small_companion() {
  AckCompanionBuilder builder;
  std::vector<record::Record> records;
  records.emplace_back(record::SenderEpochRecord{7});
  records.emplace_back(record::DiffRecord{"cars", doc_id("d1"), diff_of(3, 1)});
  auto done = record::test_util::finished_update_file(std::move(records), ProtocolVersion::V27, false,
                                                      record::UpdateFlavor::DiffSync, &builder);
  auto hash_record = record::encode_hash_trailer(done.checksum);
  Bytes bytes = std::move(builder).finish(hash_record).value();
  return {std::move(hash_record), std::move(bytes)};
}

// A companion is trusted only whole and only for its own file; anything else is refused with a
// reason, never trusted in part.
TEST_F(AckFromCompanion, RefusesWhatIsNotItsFilesWholeCompanion) {
  const auto [hash_record, good] = small_companion();
  // The same length and a single bit apart, as the trailer of another file would be. The companion
  // itself is intact in that case, so the refusal rests on the binding alone.
  auto other = hash_record;
  other.back() ^= 0x01;
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes bound_to;
  };
  std::vector<Case> cases = {
      {"empty", {}, hash_record},
      {"cut short", Bytes(good.begin(), good.end() - 1), hash_record},
      {"of another file", good, other},
  };
  // Positions 0 and 4 are the first and last byte of the header, the third lies in the middle and
  // the fourth belongs to the digest at the end. A change has to be noticed in each of these
  // parts.
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x40;
    cases.push_back({"a byte changed", bad, hash_record});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_ack_companion(c.bytes, c.bound_to).has_value());
  }
  auto read = read_ack_companion(good, hash_record);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->num_records(), 2u);
  ASSERT_EQ(read->num_entries(), 2u);
  auto entries = read->entries();
  auto epoch = entries.next();
  // `next` has three outcomes: an error, an entry, or success without an entry, which is the end.
  // The outer check rules out the error and the inner one the end, so both are asked before the
  // entry is used.
  ASSERT_TRUE(epoch.has_value() && epoch->has_value());
  EXPECT_FALSE((*epoch)->diff);
  EXPECT_EQ((*epoch)->record.kind(), record::RecordKind::SenderEpoch);
  auto diff = entries.next();
  ASSERT_TRUE(diff.has_value() && diff->has_value());
  EXPECT_TRUE((*diff)->diff);
  auto end = entries.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  // Checked, then cut short before it is read again: the second reading fails, never ends early.
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  auto again = AckCompanion::entries(companion_read_of(cut));
  std::optional<std::string> failed;
  // Two entries and the end need three calls at most, so four are enough to reach a failure, and
  // the bound keeps a cursor that does not stop from hanging the test.
  for (int i = 0; i < 4 && !failed; ++i) {
    auto e = again.next();
    if (!e) failed = e.error();
    else if (!e->has_value()) break;
  }
  EXPECT_TRUE(failed.has_value()) << "a companion cut short read to its end";
}

// A companion checked ahead of its use is taken only while its bytes are still the ones checked:
// their count and their XXH3-128 digest, which is that of `xxhsum -H2` over the companion.
TEST_F(AckFromCompanion, ACheckAheadHoldsOnlyForTheBytesItChecked) {
  const auto [hash_record, good] = small_companion();
  auto read = read_ack_companion(good, hash_record);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Holds the size and the digest, which is what a later comparison needs; the companion does not
  // have to be parsed again for it.
  const AckCompanion::Checked checked = read->checked();
  EXPECT_EQ(checked.size, good.size());
  test_support::TempDir dir("zelto-companion-digest");
  test_support::write_file(dir / "c", good);
  // Runs the `xxhsum` tool, which has to be installed where the test runs. Comparing with a
  // separate program shows that the digest is the standard one and does not merely agree with
  // itself.
  const std::string out = test_support::run_checked("xxhsum -H2 " + test_support::shell_quote((dir / "c").string()));
  // The digest is kept least significant byte first.
  std::vector<std::uint8_t> digest(checked.digest.rbegin(), checked.digest.rend());
  // 32 hexadecimal digits are the 16 bytes of the digest; the tool prints the file name after
  // them, which is cut off here.
  EXPECT_EQ(out.substr(0, 32), test_support::hex(digest));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  // These two and the longer one below differ in size. The changed bytes added in the loop keep
  // the size, so they have to be found by the digest.
  std::vector<Case> changed = {{"empty", {}}, {"cut short", Bytes(good.begin(), good.end() - 1)}};
  Bytes longer = good;
  longer.push_back(0);
  changed.push_back({"one byte more", longer});
  for (std::size_t at : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    changed.push_back({"a byte changed", bad});
  }
  // The result is a bool inside an expected. Comparing it with true or false also fails when it
  // holds an error, so no separate check for that is needed.
  EXPECT_EQ(same_companion_bytes(companion_read_of(good), checked), true);
  for (const auto& c : changed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_companion_bytes(companion_read_of(c.bytes), checked), false);
  }
  // A reading that fails must come back as an error and not as false: false says that the bytes
  // were read and are different, which nobody can know here.
  auto failing = [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> { return std::unexpected("disk gone"); };
  auto refused = same_companion_bytes(failing, checked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("disk gone"), std::string::npos);
}

// Each entry is checked to be exactly one record the builder keeps, whatever road reads it: a
// companion whose digest holds over an entry that is anything else is refused all the same.
TEST_F(AckFromCompanion, AnEntryIsExactlyOneKeptRecord) {
  auto encoded = [](const record::Record& r) {
    Bytes out;
    cbor::Writer w(out);
    EXPECT_TRUE(record::v14::encode_record(r, {}, w).has_value());
    return out;
  };
  auto with = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Bytes epoch = encoded(record::Record(record::SenderEpochRecord{7}));
  const Bytes summary = encoded(record::Record(record::SummaryRecord{"cars", doc_id("d1"), sample_summary()}));
  const Bytes assumed = encoded(record::Record(record::AssumedRecipientEpochRecord{3}));
  // In CBOR 0x81 opens an array of one element. A diff is kept as such an array around its summary
  // record, which tells it from a summary record that stands alone.
  const Bytes as_diff{0x81};
  // No file is behind these bytes. They serve as long as the companion is built and checked with
  // the same ones, so the binding does not interfere with what the cases test.
  const Bytes hash_record(20, 0x5a);
  // The builder's layout around the entries given, its digest computed afresh.
  auto companion = [&](const std::vector<Bytes>& entries) {
    Bytes out{'Z', 'A', 'C', 'K', 2};
    for (const auto& e : entries) {
      // The length goes in front of the body, least significant byte first: a body of 300 bytes
      // gives 44, 1, 0, 0, since 300 is 256 + 44.
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(e.size() >> (8 * i)));
      out.insert(out.end(), e.begin(), e.end());
    }
    // A length of zero ends the list of entries. The hash record and the entry count follow, and
    // behind them the digest of everything before it.
    out.insert(out.end(), 4, 0);
    {
      cbor::Writer w(out);
      w.bytes(hash_record);
      w.u64(entries.size());
    }
    tlv::packagers::hashes::Xxh3_128 digest;
    digest.update(out);
    const auto d = digest.finalize_fixed();
    out.insert(out.end(), d.begin(), d.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes entry;
    bool read;
  };
  // The refused entries are wrong in ways the length and the digest do not reveal: bytes left
  // over, a record that stops early, a kind that has no effect, or the diff form around something
  // other than one summary.
  const std::vector<Case> cases = {
      {"a record kept alone", epoch, true},
      {"a diff as its summary", with(as_diff, summary), true},
      {"a summary kept alone", summary, true},
      {"a record without an effect", assumed, false},
      {"a diff of a record that is not a summary", with(as_diff, epoch), false},
      {"a byte after the record", with(epoch, {0x00}), false},
      {"a byte after the diff's summary", with(with(as_diff, summary), {0x00}), false},
      {"two records in one entry", with(epoch, epoch), false},
      {"a record cut short", Bytes(summary.begin(), summary.end() - 2), false},
      {"a diff's array cut short", as_diff, false},
      {"a break where the record begins", Bytes{0xff}, false},
      {"an array of two", with(with(Bytes{0x82}, summary), summary), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is placed between two good ones. A reader that ran past the end of a short entry
    // would find valid bytes there, and one that stopped early would leave some over, so both
    // mistakes come to light.
    auto checked = read_ack_companion(companion({epoch, c.entry, summary}), hash_record);
    ASSERT_EQ(checked.has_value(), c.read) << (checked ? "" : checked.error());
    if (!c.read) {
      // The exact reason matters: it shows that the entry was refused and not the digest, which
      // was computed over the damaged content.
      EXPECT_EQ(checked.error(), "an entry does not read");
      continue;
    }
    auto entries = checked->entries();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(entries.next().has_value());
    auto end = entries.next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

// A bulk's companion passes through the builder to its sink as the records are written: the
// builder holds about a chunk whatever the file's size, and the companion read back as a stream,
// in reads of odd sizes, has every entry in file order.
TEST_F(AckFromCompanion, ABulksCompanionIsNeverHeldWhole) {
  // Keeps what it receives, so the companion can be read back, and counts the calls, so the test
  // can tell many small writes from one large write at the end.
  struct Counting final : record::UpdateSink {
    std::expected<void, blob_storage::IoError> write_all(std::span<const std::uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      ++writes;
      return {};
    }
    std::expected<void, blob_storage::IoError> flush() override { return {}; }
    Bytes bytes;
    std::size_t writes = 0;
  } sink;
  constexpr std::size_t kRecords = 20'000;
  AckCompanionBuilder builder(sink);
  std::size_t most_held = 0;
  for (std::size_t i = 0; i < kRecords; ++i) {
    builder.record_written(record::Record(record::SummaryRecord{"cars", doc_id("d" + std::to_string(i)), sample_summary()}));
    // Measured after each record, so the highest value during the writing is caught and not just
    // what is left at the end.
    most_held = std::max(most_held, builder.held_bytes());
  }
  const Bytes hash_record(20, 0x5a);
  ASSERT_TRUE(std::move(builder).finish_into_sink(hash_record));
  EXPECT_GT(sink.bytes.size(), 8 * AckCompanionBuilder::kSinkChunk) << "the case is larger than the chunk";
  EXPECT_LE(most_held, 2 * AckCompanionBuilder::kSinkChunk);
  // Holds when the average write is smaller than two chunks: a companion of 10 chunks must arrive
  // in more than 5 writes.
  EXPECT_GT(sink.writes, sink.bytes.size() / (2 * AckCompanionBuilder::kSinkChunk));

  // Reads of a few bytes each cut every frame and entry somewhere.
  auto trickle = [&](std::size_t most) {
    // Each reader made here has its own position, so the check and the later reading both start at
    // the beginning. It refers to the sink without copying it and gives 0 bytes at the end.
    return [&, most, at = std::size_t{0}](std::span<std::uint8_t> into) mutable -> std::expected<std::size_t, std::string> {
      const std::size_t n = std::min({into.size(), most, sink.bytes.size() - at});
      std::copy_n(sink.bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
      at += n;
      return n;
    };
  };
  // 7 and 13 are not multiples of the four bytes of a length and differ from each other, so the
  // lengths and bodies are cut at different places in the two readings.
  auto checked = check_ack_companion(trickle(7), hash_record);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->num_records(), kRecords);
  EXPECT_EQ(checked->num_entries(), kRecords);
  auto entries = AckCompanion::entries(trickle(13));
  for (std::size_t i = 0; i < kRecords; ++i) {
    auto e = entries.next();
    ASSERT_TRUE(e.has_value() && e->has_value()) << "entry " << i;
    const auto* summary = (*e)->record.get_if<record::SummaryRecord>();
    ASSERT_NE(summary, nullptr);
    // Document ids follow the loop counter, so this finds an entry that is lost, doubled or out of
    // order at the first place where it occurs.
    ASSERT_EQ(summary->doc_id.to_owned(), doc_id("d" + std::to_string(i)));
  }
  auto end = entries.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  auto failing = [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::string> { return std::unexpected("disk gone"); };
  auto refused = check_ack_companion(failing, hash_record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("disk gone"), std::string::npos);
}

// Records of `docs` documents, one diff each, a third of them met again: more summaries and
// id-subscription changes than the store writes in one batch, so that batches are written while
// the acknowledgement goes on.
std::vector<record::Record> batches_of_diffs(std::size_t docs) {
  std::vector<record::Record> out;
  for (std::size_t i = 0; i < docs + docs / 3; ++i) {
    // Beyond the first `docs` records the ids go up in steps of three. With 1200 documents there
    // are 1600 records: record 1200 is "d0" again, record 1201 is "d3", and record 1599 is
    // "d1197".
    const std::size_t doc = i < docs ? i : (i - docs) * 3;
    out.emplace_back(record::DiffRecord{"cars", doc_id("d" + std::to_string(doc)),
                                        diff_of(static_cast<std::uint32_t>(1 + i % 5), static_cast<std::int64_t>(i))});
  }
  return out;
}

// Summary records of 1000 documents, a batch of the store, then some of the last of them again
// within the next windows, while that batch may still be being written; then diffs.
std::vector<record::Record> a_batch_met_again() {
  std::vector<record::Record> out;
  auto summary = [&](std::size_t doc, std::uint32_t actor) {
    // The count is `doc + 1`, so no summary has count 0 and a summary written to the wrong
    // document does not match.
    out.emplace_back(record::SummaryRecord{"cars", doc_id("d" + std::to_string(doc)), ack_summary_of(actor, doc + 1)});
  };
  for (std::size_t doc = 0; doc < 1000; ++doc) summary(doc, 1);
  // These 30 records move the repetition on. With windows of 256 they cross the edge at 1024, so
  // the documents from "d960" on, first met in the window before that edge, are met again at
  // record 1030, in the next one.
  for (std::size_t doc = 1000; doc < 1030; ++doc) summary(doc, 1);
  // Actor 2 joins actor 1 of the first round, so both must be stored in the end. Starting from
  // what the store held before the unfinished batch would lose actor 1.
  for (std::size_t doc = 960; doc < 1000; ++doc) summary(doc, 2);
  const auto diffs = batches_of_diffs(1200);
  out.insert(out.end(), diffs.begin(), diffs.end());
  return out;
}

// A batch write may still be going on while the next entries are read and applied; the writes are
// the same rows in the same order as when each is awaited where it is made, and so is what is
// stored, by the companion and by the file, across a clearing that takes the hooks' road.
TEST_F(AckFromCompanion, BatchWritesLeftGoingWriteWhatAwaitedWritesWrite) {
  const ProtocolVersion version = ProtocolVersion::V27;
  auto records = a_batch_met_again();
  records.insert(records.begin() + 2000, record::Record(record::SenderEpochRecord{9}));
  auto [done, hash_record, bytes] = file_and_companion(records, version);
  ASSERT_TRUE(bytes.has_value());
  auto companion = read_ack_companion(*bytes, hash_record);
  ASSERT_TRUE(companion.has_value()) << companion.error();
  std::vector<metadata::DocKey> docs{{"cars", doc_id("d1")}, {"boats", doc_id("d2")}};
  // Every seventh document is enough for the bulk of them. The range from 960 to 1029 is read in
  // full on the next line, as it holds the documents met again and their neighbours at the cut.
  for (std::size_t i = 0; i < 1200; i += 7) docs.push_back({"cars", doc_id("d" + std::to_string(i))});
  for (std::size_t i = 960; i < 1030; ++i) docs.push_back({"cars", doc_id("d" + std::to_string(i))});

  struct Run {
    std::vector<std::pair<Bytes, std::size_t>> writes;
    Stored stored;
  };
  auto acknowledge = [&](bool by_companion, bool writes_wait) {
    auto backend = std::make_shared<metadata::testing::FaultyBackend>();
    metadata::SessionMetadata s{backend, inst_.registry()};
    // The faults are set after this, so the writes of the seeding are neither delayed nor recorded
    // and the lists of two runs hold what the acknowledgement wrote.
    prepare(s);
    backend->faults().batch_writes_wait = writes_wait;
    backend->faults().record_batch_writes = true;
    EXPECT_TRUE(in(s, [&](Transaction& t) -> Task<error::Result<void>> {
                  if (by_companion) co_return co_await acknowledge_from_companion(s, t, *companion, version);
                  auto file = record::VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(done.file), std::nullopt);
                  EXPECT_TRUE(file.has_value());
                  co_return co_await acknowledge_sent_file(s, t, std::move(*file), version);
                }).has_value());
    // The recorded writes are moved out and the recording is stopped before the metadata is read
    // back, so the list covers the acknowledgement and its commit alone.
    Run out{std::move(backend->faults().batch_writes_made), {}};
    backend->faults().record_batch_writes = false;
    out.stored = stored(s, docs);
    return out;
  };
  // The simplest run is the reference: the file road, with each write finished where it is made.
  // The runs below differ from it in the waiting writes and, for one of them, in the road.
  const Run want = acknowledge(/*by_companion=*/false, /*writes_wait=*/false);
  EXPECT_GE(want.writes.size(), 4u) << "the case writes several batches";
  for (const bool by_companion : {false, true}) {
    SCOPED_TRACE(by_companion ? "companion" : "file");
    const Run got = acknowledge(by_companion, /*writes_wait=*/true);
    // Comparing the writes is stricter than comparing the stored state: two runs could end with
    // the same rows and still have written them in another order or divided them differently.
    EXPECT_EQ(got.writes, want.writes);
    EXPECT_EQ(got.stored, want.stored);
  }
}

// The same on a store whose batch writes run on the transaction's own thread while the
// acknowledgement, on a worker of the runtime, goes on: the rows it lends stay where they are
// until the write has read them.
TEST_F(AckFromCompanion, BatchWritesLeftGoingOnTheStoresThreadWriteWhatTheFileWrites) {
  const ProtocolVersion version = ProtocolVersion::V27;
  const auto records = a_batch_met_again();
  auto [done, hash_record, bytes] = file_and_companion(records, version);
  ASSERT_TRUE(bytes.has_value());
  auto companion = read_ack_companion(*bytes, hash_record);
  ASSERT_TRUE(companion.has_value()) << companion.error();
  std::vector<metadata::DocKey> docs;
  for (std::size_t i = 0; i < 1200; i += 5) docs.push_back({"cars", doc_id("d" + std::to_string(i))});
  for (std::size_t i = 960; i < 1030; ++i) docs.push_back({"cars", doc_id("d" + std::to_string(i))});

  // Neither session is seeded here, so both start from nothing and the real store can be compared
  // with the test backend directly.
  metadata::SessionMetadata by_file{std::make_shared<metadata::testing::FaultyBackend>(), inst_.registry()};
  ASSERT_TRUE(in(by_file, [&](Transaction& t) -> Task<error::Result<void>> {
                auto file = record::VerifyingUpdateFile::open(std::make_unique<tlv::io::VecRead>(done.file), std::nullopt);
                EXPECT_TRUE(file.has_value());
                co_return co_await acknowledge_sent_file(by_file, t, std::move(*file), version);
              }).has_value());

  // Declared before the backend, so the directory is removed after the backend that uses it has
  // been destroyed.
  backend_sqlite3::testing::TempDir dir("zelto-ack-store");
  auto backend = run(backend_sqlite3::builder::Builder(dir.path(), inst_.registry()).rebuildable().build());
  ASSERT_TRUE(backend.has_value());
  metadata::SessionMetadata on_store{*backend, inst_.registry()};
  // Spawned: a task of a worker hands its long requests to the transaction's thread, where one
  // run by the test's own thread would make them itself.
  auto acked = run([](const metadata::SessionMetadata& s, const AckCompanion& c, ProtocolVersion v,
                      runtime::Handle h) -> Task<error::Result<void>> {
    // The spawned task gets the session and the companion by reference. That holds because the
    // outer task waits for it to end and the test in turn waits for the outer one, so both objects
    // outlive it.
    auto job = h.spawn("ack", [](const metadata::SessionMetadata& s, const AckCompanion& c,
                                 ProtocolVersion v) -> Task<error::Result<void>> {
      auto txn = co_await s.write_transaction();
      auto failed = [](const char* what) { return std::unexpected(error::Error::unexpected_failure(error::dyn_error(what))); };
      if (!txn) co_return failed("no write transaction");
      auto r = co_await acknowledge_from_companion(s, *txn, c, v);
      if (!r) co_return r;
      if (!(co_await txn->commit())) co_return failed("the commit failed");
      co_return r;
    }(s, c, v));
    // Two failures are kept apart: the task may not have ended properly, or it ended with a failed
    // acknowledgement. The first gets a message of its own, the second is passed on as it is.
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error("the ack task did not end")));
    co_return std::move(*joined);
  }(on_store, *companion, version, inst_.handle()));
  ASSERT_TRUE(acked.has_value()) << acked.error().message();
  EXPECT_EQ(stored(on_store, docs), stored(by_file, docs));
}

// A batch write that fails while the acknowledgement went on fails it with its own failure, ahead
// of anything found after it (a companion changed since its check, found in entries read while the
// write went on); and a change found with no write failing is still reported as such.
TEST_F(AckFromCompanion, AFailedBatchWriteComesBeforeWhatFollowsIt) {
  const ProtocolVersion version = ProtocolVersion::V27;
  // The first `keep` records of batches_of_diffs(docs).
  auto companion_of = [&](std::size_t docs, Bytes& hash_record, std::size_t keep = SIZE_MAX) {
    auto records = batches_of_diffs(docs);
    // Cutting the list keeps its beginning equal to that of the good companion, so the two agree
    // up to the place where the shorter one ends.
    if (keep < records.size()) records.erase(records.begin() + static_cast<std::ptrdiff_t>(keep), records.end());
    auto made = file_and_companion(std::move(records), version);
    hash_record = std::move(made.hash_record);
    EXPECT_TRUE(made.companion.has_value());
    return made.companion.value_or(Bytes{});
  };
  Bytes hash_record;
  // 2400 documents give 3200 records, enough for several batches. The shorter companion below
  // comes from 1500 documents and has 2000, so its end is found after batches have been written.
  const Bytes good = companion_of(2400, hash_record);
  auto checked = read_ack_companion(good, hash_record);
  ASSERT_TRUE(checked.has_value()) << checked.error();
  Bytes unused;
  const Bytes fewer = companion_of(1500, unused);
  // Ends a few entries past the first batch: found in the window the batch's writes go on beside.
  const Bytes ends_past_a_batch = companion_of(2400, unused, 1010);
  // Counted in a run without faults instead of being written down, so the case in which the last
  // write fails stays right when the size of a batch changes. More than 4 keeps it apart from the
  // cases of writes 1 to 3.
  int all_writes = 0;
  {
    auto backend = std::make_shared<metadata::testing::FaultyBackend>();
    metadata::SessionMetadata s{backend, inst_.registry()};
    ASSERT_TRUE(in(s, [&](Transaction& t) -> Task<error::Result<void>> {
                  co_return co_await acknowledge_from_companion(s, t, *checked, version);
                }).has_value());
    all_writes = backend->faults().batch_writes;
    ASSERT_GT(all_writes, 4);
  }
  struct Case {
    const char* name;
    bool writes_wait;
    int fail_batch_write;  // 0: none
    const Bytes* again;
    const char* why;
  };
  // In the cases that have both faults the failed write must win, although the missing entries may
  // be noticed before its result is asked for. The last row takes the fault away and shows that
  // the short companion is then reported as such.
  const std::vector<Case> cases = {
      {"the first write fails, the companion read again is shorter", true, 1, &fewer, "injected failure"},
      {"the same, the write done before the next entries", false, 1, &fewer, "injected failure"},
      {"the second write fails", true, 2, &good, "injected failure"},
      {"the second write fails, the companion read again ends just after it", true, 2, &ends_past_a_batch,
       "injected failure"},
      {"the third write fails", true, 3, &good, "injected failure"},
      {"the last write fails, at the end", true, all_writes, &good, "injected failure"},
      {"no write fails, the companion read again is shorter", true, 0, &fewer,
       "acknowledgement companion: fewer entries than when it was checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend starts counting its writes from zero, so the number of the write to fail
    // refers to this acknowledgement.
    auto backend = std::make_shared<metadata::testing::FaultyBackend>();
    metadata::SessionMetadata s{backend, inst_.registry()};
    backend->faults().batch_writes_wait = c.writes_wait;
    backend->faults().fail_batch_write = c.fail_batch_write;
    auto acked = in(s, [&](Transaction& t) -> Task<error::Result<void>> {
      co_return co_await acknowledge_from_companion(s, t, *checked, AckCompanion::entries(companion_read_of(*c.again)),
                                                    version);
    });
    ASSERT_FALSE(acked.has_value());
    EXPECT_NE(acked.error().message().find(c.why), std::string::npos) << acked.error().message();
    // The failing write is counted as well, so when write 2 fails the count must be 2; a 3 would
    // mean that the acknowledgement went on writing after the failure.
    if (c.fail_batch_write) EXPECT_EQ(backend->faults().batch_writes, c.fail_batch_write) << "nothing written after it";
  }
}

class AckNack : public AckFixture {};

TEST_F(AckNack, ResetsScansSinceTheLastScanAndInvalidatesTheSendingContinuity) {
  // The refused scan has number 9. The local status, scanned since 9, came from it and must fall
  // back to new; the remote status, scanned since 3, is older and must stay.
  SyncQuerySet local;
  local.everything = QueryScanStatus::ScannedSince(9);
  SyncQuerySet remote;
  remote.everything = QueryScanStatus::ScannedSince(3);
  ASSERT_TRUE(in_txn([&](Transaction& t) -> Task<error::Result<void>> {
                {
                    auto done_ = co_await metadata::set_local_subscriptions(t, local);
                    EXPECT_TRUE(done_.has_value());
                  }
                {
                    auto done_ = co_await metadata::set_remote_subscriptions(t, remote);
                    EXPECT_TRUE(done_.has_value());
                  }
                co_return error::Result<void>();
              }).has_value());
  set_sending_scan(9);
  // Taken before the refusal and compared afterwards: refusing one file must not disturb what
  // earlier acknowledgements established.
  auto synced_before = stored_continuity("c");

  ASSERT_TRUE(in_txn([](Transaction& t) -> Task<error::Result<void>> {
                co_return co_await nack_sending_update(t, "remote refused");
              }).has_value());

  auto l = read<std::optional<SyncQuerySet>>([](Transaction& t) -> Task<std::optional<SyncQuerySet>> {
    co_return (co_await metadata::get_local_subscriptions(t)).value_or(std::nullopt);
  });
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->everything, std::optional<QueryScanStatus>(QueryScanStatus::New()));
  auto r = read<std::optional<SyncQuerySet>>([](Transaction& t) -> Task<std::optional<SyncQuerySet>> {
    co_return (co_await metadata::get_remote_subscriptions(t)).value_or(std::nullopt);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->everything, std::optional<QueryScanStatus>(QueryScanStatus::ScannedSince(3)));

  auto sending = stored_continuity("m");
  ASSERT_TRUE(sending.has_value());
  EXPECT_EQ(sending->seq.value, 9u);
  // The sequence number is kept while the continuity itself is dropped, so the record still says
  // which scan it was but no longer claims any progress for it.
  EXPECT_EQ(sending->continuity, nullptr);
  EXPECT_EQ(stored_continuity("c"), synced_before);
}

// No scan is stored as being sent here, so there is no number to compare the statuses with. The
// refusal must then succeed, leave the whole set as it was and not create a continuity record
// under "m".
TEST_F(AckNack, WithoutScanNumberChangesNoSubscriptions) {
  SyncQuerySet local;
  local.everything = QueryScanStatus::ScannedSince(9);
  ASSERT_TRUE(in_txn([&](Transaction& t) -> Task<error::Result<void>> {
                {
                    auto done_ = co_await metadata::set_local_subscriptions(t, local);
                    EXPECT_TRUE(done_.has_value());
                  }
                co_return error::Result<void>();
              }).has_value());
  ASSERT_TRUE(in_txn([](Transaction& t) -> Task<error::Result<void>> {
                co_return co_await nack_sending_update(t, "remote refused");
              }).has_value());
  auto l = read<std::optional<SyncQuerySet>>([](Transaction& t) -> Task<std::optional<SyncQuerySet>> {
    co_return (co_await metadata::get_local_subscriptions(t)).value_or(std::nullopt);
  });
  EXPECT_EQ(l, std::optional<SyncQuerySet>(local));
  EXPECT_FALSE(stored_continuity("m").has_value());
}

}  // namespace
}  // namespace zelto::sync_docs::update
