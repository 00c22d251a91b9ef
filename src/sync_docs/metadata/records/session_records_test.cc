// The per-document records and the scan continuities as operations of a session's metadata
// transactions: what they leave in the cache view, what a commit publishes, and what the
// write-transaction warm-up loads.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "cbor/codec.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/discard_filter/doc_filter.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/database/test_backend.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/records_test_support.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/summaries.h"
#include "test_support/hex.h"

namespace zelto::sync_docs::metadata {
namespace {

using store_backend::Bytes;
using testing::doc;

// Priorities that select a tier. In a stored subscription value kSys is bit 0x01, k400 is 0x02 and
// k600 is 0x04, with the local party in the low byte and the remote party in the next one.
constexpr Priority kSys{399}, k400{400}, k600{600}, k900{900};

class SessionRecords : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so inst_ and backend_ already exist when
  // session_ is built from them.
  SessionRecords() : backend_(std::make_shared<testing::FaultyBackend>()), session_(backend_, inst_.registry()) {}

  template <class T>
  T run(runtime::Task<T> t) {
    return inst_.run(std::move(t));
  }
  Transaction write() {
    auto t = run(session_.write_transaction());
    if (!t) throw std::runtime_error("write transaction: " + t.error().debug());
    return std::move(*t);
  }
  // The assertion ends only this helper, so a test goes on after a failed commit.
  void commit(Transaction& txn) { ASSERT_TRUE(run(txn.commit()).has_value()); }
  // The counter belongs to the backend and keeps growing, so tests compare two values of it and do
  // not rely on an absolute count.
  int reads() const { return backend_->faults().metadata_reads.load(); }
  // A record straight from the database, through a handle with an empty cache.
  std::optional<Bytes> stored(std::string_view letter) {
    SessionMetadata fresh(backend_, inst_.registry());
    auto txn = std::move(*run(fresh.read_transaction()));
    // Only the first character of the letter is used. The transaction is a separate one, so
    // callers commit before asking what is stored.
    return *run(get_single_raw(txn, letter[0]));
  }
  void put_rows(const std::vector<std::pair<store_backend::OwnedPath, Bytes>>& rows) {
    // Rows go into whatever backend_ points to at the time of the call, so a test that swaps the
    // backend must do so before planting rows. The coroutine body uses EXPECT because ASSERT
    // contains a plain return.
    run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await backend_->write_transaction());
      auto entry = co_await txn->table_entry(kDocumentsMetaTable);
      auto table = co_await entry->or_create();
      store_backend::Metadata meta(*table);
      for (const auto& [path, value] : rows) EXPECT_TRUE(co_await meta.put_raw(*txn, path, value));
      EXPECT_TRUE(co_await txn->commit());
    }());
  }

  backend_sqlite3::testing::Instance inst_;
  std::shared_ptr<testing::FaultyBackend> backend_;
  SessionMetadata session_;
};

// ---------------------------------------------------------------- warm-up

TEST_F(SessionRecords, WarmUpLoadsFiltersAndContinuitiesOncePerSession) {
  put_rows({{id_sub_path("cars", doc("a")), cbor::to_bytes(std::uint64_t{0x0104})}});
  {
    auto txn = write();
    // Looked at while the transaction is still open: what the warm-up loaded is published at once
    // and does not wait for the commit.
    const auto states = session_.cached()->states();
    EXPECT_TRUE(states[0].cached) << "id-subscription filters";
    EXPECT_TRUE(states[3].cached) << "scan continuities";
    EXPECT_TRUE(states[4].cached) << "session sync record";
    EXPECT_FALSE(states[1].cached) << "the summary-request filter waits for its first user";
    EXPECT_FALSE(states[2].cached) << "so does the invalidated-id count";
    auto filters = run(get_id_sub_filters(txn));
    ASSERT_TRUE(filters.has_value());
    // The planted 0x0104 splits into 0x04 in the low byte, the local k600 tier, and 0x01 in the
    // next byte, the remote kSys tier.
    EXPECT_TRUE((*filters)->tier(Party::Local, k600).contains("cars", doc("a").bytes()));
    EXPECT_TRUE((*filters)->tier(Party::Remote, kSys).contains("cars", doc("a").bytes()));
    ASSERT_TRUE(run(txn.commit()).has_value());
  }
  // The commit above changed nothing, so the cells published by the warm-up must still serve the
  // next transaction.
  const int before = reads();
  auto txn = write();
  EXPECT_EQ(reads(), before) << "a warmed session opens a write transaction without reading";
  EXPECT_TRUE(run(get_id_sub_filters(txn)).has_value());
  auto seq = run(get_last_scan_seq_number(txn));
  ASSERT_TRUE(seq.has_value());
  // No continuity is stored, and that absence is cached too: the call succeeds with nullopt and
  // the read count below stays the same.
  EXPECT_EQ(*seq, std::nullopt);
  EXPECT_EQ(reads(), before);
}

TEST_F(SessionRecords, WarmUpFailsOnAnUndecodableContinuityAndPublishesNothing) {
  put_rows({{{Bytes{'m'}}, test_support::unhex("82 07 a0")}});  // a continuity without its fields
  // Opened directly, since write() would throw and hide the error that is checked here.
  auto t = run(session_.write_transaction());
  ASSERT_FALSE(t.has_value());
  ASSERT_NE(t.error().metadata(), nullptr);
  EXPECT_EQ(t.error().metadata()->kind(), store_backend::MetadataError::Kind::Deserialization);
  EXPECT_NE(t.error().message().find("missing field `scan_marker`"), std::string::npos) << t.error().message();
  // The warm-up is all or nothing: one bad record leaves the other cells unpublished as well, so a
  // later attempt starts from an empty cache.
  for (const auto& cell : session_.cached()->states()) {
    EXPECT_FALSE(cell.cached);
    EXPECT_EQ(cell.generation, 0u);
  }
}

// ---------------------------------------------------------------- id subscriptions

TEST_F(SessionRecords, IdSubChangesReachTheNextTransactionsFiltersOnlyWhenCommitted) {
  IdSubChanges add;
  // The first pair holds the bits to add, local before remote, so this subscribes the local party
  // at k400 and leaves the remote party alone.
  add[{"cars", doc("a")}] = {{*tier_bit(k400), 0}, {}};
  {
    auto txn = write();
    ASSERT_TRUE(run(apply_id_sub_changes_batch(session_, txn, add)).has_value());
    // Dropped: rolled back.
  }
  {
    auto txn = write();
    auto filters = run(get_id_sub_filters(txn));
    // The first transaction changed only its own view, and dropping it must leave no trace in the
    // filters the next one is given.
    EXPECT_FALSE((*filters)->tier(Party::Local, k400).contains("cars", doc("a").bytes()));
    ASSERT_TRUE(run(apply_id_sub_changes_batch(session_, txn, add)).has_value());
    commit(txn);
  }
  auto txn = write();
  auto filters = run(get_id_sub_filters(txn));
  EXPECT_TRUE((*filters)->tier(Party::Local, k400).contains("cars", doc("a").bytes()));
  auto all = run(get_all_id_subscriptions(txn, "cars"));
  ASSERT_TRUE(all.has_value());
  // Exactly the k400 bit in the local byte, and only once, which shows that the dropped batch did
  // not reach the database either.
  EXPECT_EQ(*all, (std::vector<std::pair<types::DocumentId, IdSubs>>{{doc("a"), 0x02}}));
}

TEST_F(SessionRecords, ScopedClearingOfIdSubscriptions) {
  put_rows({{id_sub_path("cars", doc("in")), cbor::to_bytes(std::uint64_t{0x0104})},
            {id_sub_path("cars", doc("out")), cbor::to_bytes(std::uint64_t{0x0104})}});
  discard_filter::DocFilter only(10, 0.0001);
  // Only "in" is covered by the scope, so "out" shows what a scoped clearing must leave alone.
  only.insert("cars", doc("in").bytes());
  auto txn = write();
  ASSERT_TRUE(run(clear_remote_id_subscriptions_with_scope(txn, discard_filter::Scope(only))).has_value());
  auto all = *run(get_all_id_subscriptions(txn, "cars"));
  // Clearing the remote party turns 0x0104 into 0x04 for the covered document; the local bit stays
  // and so does the record.
  EXPECT_EQ(all, (std::vector<std::pair<types::DocumentId, IdSubs>>{{doc("in"), 0x04}, {doc("out"), 0x0104}}));
  auto filters = *run(get_id_sub_filters(txn));
  EXPECT_FALSE(filters->tier(Party::Remote, kSys).contains("cars", doc("in").bytes()));
  EXPECT_TRUE(filters->tier(Party::Remote, kSys).contains("cars", doc("out").bytes()));
  // The everything scope is no scope: every record, and the party's filters emptied.
  ASSERT_TRUE(run(clear_remote_id_subscriptions_with_scope(txn, discard_filter::Scope())).has_value());
  EXPECT_EQ(*run(get_all_id_subscriptions(txn, "cars")),
            (std::vector<std::pair<types::DocumentId, IdSubs>>{{doc("in"), 0x04}, {doc("out"), 0x04}}));
  // The filters handed out before are a snapshot: the clearing changed the view's own copy.
  auto now = *run(get_id_sub_filters(txn));
  // The view had to copy the filters before changing them because this test still holds the
  // earlier ones. Changing them in place would alter what other holders see.
  EXPECT_NE(now, filters);
  EXPECT_TRUE(now->tier(Party::Remote, kSys).is_empty());
  // Both documents keep their local k600 bit, so emptying the remote party's filters must not
  // touch the local tiers.
  EXPECT_EQ(now->tier(Party::Local, k600).len(), 2u);
  EXPECT_FALSE(filters->tier(Party::Remote, kSys).is_empty());
}

// ---------------------------------------------------------------- summaries

TEST_F(SessionRecords, ScopedClearingLeavesKeysItCannotDecode) {
  crdt::Summary remote;
  remote.set(crdt::ActorId::from_siteid64_epoch64(3, 0), 4);
  // Only the remote side is set, so clearing it leaves nothing worth keeping and the whole record
  // is removed. That is why counting the remaining records measures the clearing.
  const Bytes value = *encode_summaries(Summaries{std::nullopt, remote});
  const auto a = doc("a");
  const Bytes a_id(a.bytes().begin(), a.bytes().end());
  const store_backend::OwnedPath good{Bytes{'s'}, Bytes{'c'}, a_id};
  const store_backend::OwnedPath bad_collection{Bytes{'s'}, Bytes{0xFF}, a_id};
  // Two bytes do not form a document id, just as 0xFF above is not valid UTF-8 for a collection
  // name.
  const store_backend::OwnedPath bad_id{Bytes{'s'}, Bytes{'c'}, Bytes{1, 2}};
  discard_filter::DocFilter everything_in_c(10, 0.0001);
  everything_in_c.insert("c", a.bytes());
  struct Case {
    const char* name;
    std::optional<discard_filter::Scope> scope;
    std::size_t left;  // records left of the three
  };
  // With a scope, a key must be decoded before it can be matched, so the two bad keys stay and 2
  // records are left. Without a real scope nothing needs matching and the count drops to 0.
  const std::vector<Case> cases{
      {"with a scope", discard_filter::Scope(everything_in_c), 2},
      {"the everything scope", discard_filter::Scope(), 0},
      {"no scope", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Each case needs its full set of rows again. The fixture's session_ still refers to the old
    // backend, so a local handle is opened on the new one.
    backend_ = std::make_shared<testing::FaultyBackend>();
    put_rows({{good, value}, {bad_collection, value}, {bad_id, value}});
    SessionMetadata session(backend_, inst_.registry());
    auto txn = std::move(*run(session.write_transaction()));
    ASSERT_TRUE(run(clear_remote_summaries_with_scope(txn, c.scope)).has_value()) << c.name;
    EXPECT_EQ(run(get_summary(txn, "c", a))->r, std::nullopt) << c.name;
    std::size_t left = 0;
    for (const auto& path : {good, bad_collection, bad_id}) {
      // Read by raw path inside the same transaction: the bad keys cannot be named by collection
      // and document id, and the clearing is not committed.
      left += (*run(txn.documents_meta()->get_raw(txn.backend(), store_backend::Path(path)))).has_value();
    }
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// ---------------------------------------------------------------- summary requests

TEST_F(SessionRecords, SummaryRequestFilterFollowsTheRequests) {
  std::vector<DocKey> batch{{"cars", doc("a")}};
  {
    auto txn = write();
    // This first read finds no requests and caches that fact, which is different from an entry
    // that was never loaded.
    auto none = run(get_summary_request_filter(txn));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE((*none)->has_value());
    // The entry is cached now, so the batch goes into it as well as into the database.
    ASSERT_TRUE(run(set_summary_requests_batch(session_, txn, batch)).has_value());
    auto held = *run(get_summary_request_filter(txn));
    ASSERT_TRUE(held->has_value());
    EXPECT_TRUE((*held)->contains("cars", doc("a").bytes()));
    commit(txn);
  }
  auto txn = write();
  EXPECT_EQ(*run(get_unsatisfied_summary_requests(txn)), batch);
  ASSERT_TRUE(run(clear_all_summary_requests(txn)).has_value());
  // Taken after the clearing, so the reads it caused do not count. The clearing leaves the filter
  // known to be absent and the next lookup needs no database.
  const int before = reads();
  auto cleared = *run(get_summary_request_filter(txn));
  EXPECT_FALSE(cleared->has_value());
  EXPECT_EQ(reads(), before);
  EXPECT_TRUE(run(get_unsatisfied_summary_requests(txn))->empty());
}

TEST_F(SessionRecords, AFullSummaryRequestFilterIsDroppedFromTheView) {
  auto txn = write();
  // A cached filter at its smallest size stands for one that has reached its maximum.
  txn.cache().summary_request_filter.get_mut() = std::make_shared<SummaryRequestFilter>(testing::sized_filter(1));
  // Ids "0" to "63", far more than the one-element filter above can take, so the batch is certain
  // to run into the limit.
  std::vector<DocKey> many;
  for (int i = 0; i < 64; ++i) many.emplace_back("c", doc(std::to_string(i)));
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  // Held in an optional so that the capture can be ended right after the call, before the
  // assertions run.
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  auto r = run(set_summary_requests_batch(session_, txn, many));
  capture.reset();
  ASSERT_FALSE(r.has_value());
  // The pointer is null for other kinds of error, so it is checked before its fields are read. The
  // limit is taken from the error, which keeps the expected texts independent of the filter's real
  // size.
  const auto* full = r.error().capacity_exceeded();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->kind, IdFilterType::SummaryRequests);
  EXPECT_EQ(r.error().message(), "The maximum number (" + std::to_string(full->max_capacity) + ") of summary requests was exceeded");
  // The overflow is logged once for the batch and not once per document.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].message, "Exceeded max number of documents (" + std::to_string(full->max_capacity) +
                                           ") that can be subject to a summary request at any one time");
  // The requests are stored; the next reader rebuilds the filter from them.
  EXPECT_EQ(txn.cache().summary_request_filter.get(), nullptr);
  // The call reported an error, yet the 64 requests are in the database: the error concerns the
  // filter and does not undo the writes.
  EXPECT_EQ(run(get_unsatisfied_summary_requests(txn))->size(), many.size());
  auto rebuilt = *run(get_summary_request_filter(txn));
  ASSERT_TRUE(rebuilt->has_value());
  // The last document of the batch is present, so the rebuild covers requests that came after the
  // old filter was full.
  EXPECT_TRUE((*rebuilt)->contains("c", doc("63").bytes()));
}

// ---------------------------------------------------------------- invalidated ids

std::vector<InvalidatedId> ids(const std::string& prefix, int n, Priority p = k600) {
  std::vector<InvalidatedId> out;
  // Ids are the prefix followed by an index, so batches with different prefixes do not overlap and
  // their sizes add up.
  for (int i = 0; i < n; ++i) out.push_back({"c", doc(prefix + std::to_string(i)), p});
  return out;
}

TEST_F(SessionRecords, InvalidatedIdsOverflowAtTheCap) {
  // Set before the handles of this test are opened. With 1000 ids already stored, a batch of 24
  // reaches 1024 and still fits, while 25 gives 1025 and overflows.
  inst_.set<std::uint64_t>("replication_metadata_max_invalidated_ids", 1024);
  struct Case {
    int batch;
    bool overflows;
  };
  for (const auto& c : {Case{24, false}, Case{25, true}}) {
    backend_ = std::make_shared<testing::FaultyBackend>();
    SessionMetadata session(backend_, inst_.registry());
    auto txn = std::move(*run(session.write_transaction()));
    // The result holds whether the cap was exceeded, so a successful call that returns false means
    // the ids were kept.
    ASSERT_FALSE(*run(add_invalidated_ids_batch(session, txn, ids("old", 1000), 3)));
    commit(txn);
    // A fresh handle counts the stored ids from the database.
    SessionMetadata reopened(backend_, inst_.registry());
    auto next = std::move(*run(reopened.write_transaction()));
    auto overflowed = run(add_invalidated_ids_batch(reopened, next, ids("new", c.batch), 4));
    ASSERT_TRUE(overflowed.has_value());
    EXPECT_EQ(*overflowed, c.overflows) << c.batch;
    const auto stored = run(get_invalidated_ids(next))->size();
    // An overflow discards the earlier ids together with the new ones, so 0 remain and not the
    // 1000 from before.
    EXPECT_EQ(stored, c.overflows ? 0u : 1000u + c.batch) << c.batch;
  }
}

TEST_F(SessionRecords, ClearedInvalidatedIdsAreKnownEmptyWithoutReading) {
  auto txn = write();
  ASSERT_FALSE(*run(add_invalidated_ids_batch(session_, txn, ids("a", 3, k900), 5)));
  ASSERT_FALSE(*run(add_invalidated_ids_batch(session_, txn, ids("b", 2, kSys), 9)));
  // The bound is exclusive: the three ids recorded at 5 go, and the two recorded at 9 stay.
  ASSERT_TRUE(run(clear_invalidated_ids_until(txn, 9)).has_value());
  auto left = *run(get_invalidated_ids(txn));
  ASSERT_EQ(left.size(), 2u) << "ids invalidated after 9 stay";
  EXPECT_EQ(left[0].priority, kSys);
  // The cached count is adjusted by the clearing, from 5 to 2, so the overflow check can go on
  // using it without recounting.
  EXPECT_EQ(txn.cache().invalidated_id_count.get(), std::optional<std::uint64_t>(2));
  ASSERT_TRUE(run(clear_invalidated_ids(txn)).has_value());
  // A full clearing leaves a known count of zero, which lets the lookup below answer without
  // touching the database.
  const int before = reads();
  EXPECT_TRUE(run(get_invalidated_ids(txn))->empty());
  EXPECT_EQ(reads(), before);
}

// ---------------------------------------------------------------- scan continuities

std::shared_ptr<const ScanContinuity> continuity(std::vector<std::pair<Priority, std::uint64_t>> diffs,
                                                 std::optional<std::uint64_t> summaries,
                                                 std::vector<ScanMarkKind> scans = {}) {
  // Built as mutable and returned as a pointer to const, because records and cache entries share
  // it afterwards. An empty list of diffs leaves a marker that has at most a summaries mark.
  auto c = std::make_shared<ScanContinuity>();
  for (auto [p, v] : diffs) c->scan_marker.set_diff_mark(p, v);
  c->scan_marker.set_summaries_mark(summaries);
  c->scans_performed.assign(scans.begin(), scans.end());
  return c;
}

// Nullopt stands only for a missing record; bytes that do not decode are not reported as missing.
std::optional<ScanContinuityRecord> decoded(const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  return decode_scan_continuity_record(*raw).value();
}

TEST_F(SessionRecords, PromotionOnlyOfAValidSendingContinuity) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  auto messages = [&] {
    std::vector<std::string> out;
    // Filtered by target, because the Debug sink also receives events from other parts of the
    // code.
    for (const auto& e : sink->events())
      if (e.target == "zelto_sync_docs::metadata::scan_markers") out.push_back(e.message);
    return out;
  };
  const auto first = continuity({{k600, 5}}, 3, {ScanMarkKind::diffs(k600)});
  {
    auto txn = write();
    // With nothing stored, promotion succeeds and only logs that there is nothing to promote.
    ASSERT_TRUE(run(update_synced_scan_continuity(txn)).has_value());
    // With false the continuity goes into the sending record "m" alone. The synced record "c" is
    // written only by the promotion that follows.
    ASSERT_TRUE(run(set_last_scan_continuity(txn, {7}, first, false)).has_value());
    ASSERT_TRUE(run(update_synced_scan_continuity(txn)).has_value());
    EXPECT_EQ(**run(get_synced_scan_continuity(txn)), *first);
    commit(txn);
  }
  EXPECT_EQ(decoded(stored("c")), (ScanContinuityRecord{{7}, first}));
  {
    auto txn = write();
    ASSERT_TRUE(run(set_last_scan_continuity(txn, {8}, continuity({{k600, 9}}, 3), false)).has_value());
    // Drops the continuity of the sending record but keeps its number, so the promotion after it
    // has a record with nothing in it and must leave "c" alone.
    ASSERT_TRUE(run(invalidate_sending_update_scan_continuity_only(txn)).has_value());
    ASSERT_TRUE(run(update_synced_scan_continuity(txn)).has_value());
    EXPECT_EQ(*run(get_sending_update_scan_continuity(txn)), nullptr);
    commit(txn);
  }
  capture.reset();
  // Two messages for three promotions: the one that succeeded logs nothing under this target.
  EXPECT_EQ(messages(), (std::vector<std::string>{"no prior scan continuity to promote",
                                                  "sending update scan continuity previously invalidated; nothing to promote"}));
  EXPECT_EQ(decoded(stored("c")), (ScanContinuityRecord{{7}, first})) << "the synced record is unchanged";
  EXPECT_EQ(decoded(stored("m")), (ScanContinuityRecord{{8}, nullptr})) << "the number survives";
}

TEST_F(SessionRecords, InvalidatingContinuities) {
  {
    // No sending record: "c" goes, and no "m" is written.
    auto txn = write();
    ASSERT_TRUE(run(set_last_scan_continuity(txn, {1}, continuity({}, 1), true)).has_value());
    // With true the continuity was written to both records. Deleting "m" directly in the table
    // bypasses the cached view, so the next step needs a fresh handle to see a database that holds
    // only "c".
    ASSERT_TRUE(run(delete_scan_continuity(txn.write_backend(), txn.documents_meta_mut(), kSendingContinuityKey)).has_value());
    commit(txn);
  }
  {
    SessionMetadata fresh(backend_, inst_.registry());
    auto txn = std::move(*run(fresh.write_transaction()));
    ASSERT_TRUE(run(invalidate_scan_continuity(txn)).has_value());
    // Nullopt means no sending record at all, unlike a record whose continuity is null.
    // Invalidation must not create one just to mark it invalid.
    EXPECT_EQ(txn.cache().scan_continuities.get()->sending, std::nullopt);
    commit(txn);
  }
  EXPECT_EQ(stored("c"), std::nullopt);
  EXPECT_EQ(stored("m"), std::nullopt);

  {
    auto txn = write();
    ASSERT_TRUE(run(set_last_scan_continuity(txn, {4}, continuity({{k600, 2}}, 1), true)).has_value());
    ASSERT_TRUE(run(invalidate_scan_continuity(txn)).has_value());
    commit(txn);
  }
  EXPECT_EQ(stored("c"), std::nullopt);
  // When a sending record exists it is kept with a null continuity, so the number 4 is not lost,
  // while "c" is deleted outright.
  EXPECT_EQ(decoded(stored("m")), (ScanContinuityRecord{{4}, nullptr}));
}

TEST_F(SessionRecords, InvalidatingScanMarks) {
  struct Case {
    const char* name;
    std::vector<ScanMarkKind> kinds;
    std::shared_ptr<const ScanContinuity> expected;  // of both records
    bool ids_cleared;
  };
  // Removing the only mark leaves an empty marker, which is stored as a null continuity. Naming a
  // diff tier also clears the invalidated ids, even when that tier had no mark and the marker
  // stays as it was.
  const std::vector<Case> cases{
      {"summaries of a summaries-only marker", {ScanMarkKind::summaries()}, nullptr, false},
      {"one diff tier", {ScanMarkKind::diffs(k600)}, continuity({}, 5), true},
      {"a tier without a mark", {ScanMarkKind::diffs(k400)}, continuity({{k600, 2}}, 5), true},
  };
  for (const auto& c : cases) {
    backend_ = std::make_shared<testing::FaultyBackend>();
    SessionMetadata session(backend_, inst_.registry());
    auto txn = std::move(*run(session.write_transaction()));
    // The first case starts without diff marks so that removing the summaries mark empties the
    // marker; the others start with k600 at 2.
    const auto initial = c.name == std::string("summaries of a summaries-only marker") ? continuity({}, 5)
                                                                                         : continuity({{k600, 2}}, 5);
    ASSERT_TRUE(run(set_last_scan_continuity(txn, {3}, initial, true)).has_value());
    ASSERT_FALSE(*run(add_invalidated_ids_batch(session, txn, ids("x", 2), 1)));
    ASSERT_TRUE(run(invalidate_scan_marks(txn, c.kinds)).has_value()) << c.name;
    EXPECT_EQ(txn.cache().scan_continuities.get(), nullptr) << c.name << ": the cache entry is dropped";
    // Two ids were added above, so an empty list can only come from the invalidation itself.
    EXPECT_EQ(run(get_invalidated_ids(txn))->empty(), c.ids_cleared) << c.name;
    const ScanContinuityRecord want{{3}, c.expected};
    // Read from the table inside the open transaction, since the cache entry is gone and nothing
    // is committed yet. Both records keep the number 3 whatever happens to their marks.
    EXPECT_EQ(*run(get_stored_scan_continuity(txn.backend(), *txn.documents_meta(), "m")), want) << c.name;
    EXPECT_EQ(*run(get_stored_scan_continuity(txn.backend(), *txn.documents_meta(), "c")), want) << c.name;
    // The continuity handed out before is untouched: others share it.
    EXPECT_EQ(initial->scan_marker.summaries_mark(), 5u);
    commit(txn);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
