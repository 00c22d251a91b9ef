// The subscribed summaries and id-subscription records of a session sync, on a real store and a
// session's metadata: which records one scan writes, what it consumes, and where it starts.
#include "sync_docs/update/create/subscribed_summaries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "auth/permissions/compiled_permission.h"
#include "backend_in_memory/backend.h"
#include "crdt/diff/versioned_diff.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "store/query/expression.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/update/create/id_sub_records.h"
#include "sync_docs/update/create/summaries_diffs.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::update {
namespace {

using lume_peer_store::testing::live_document;
using lume_peer_store::testing::live_row;
using lume_peer_store::testing::string_id;
using lume_peer_store::testing::tombstone_row;
using metadata::IdSubChange;
using metadata::IdSubChanges;
using metadata::PartyIdSubChange;
using record::UpdateFlavor;
namespace subs = store::subscription;

constexpr std::uint8_t kTier600 = 0x04;

std::optional<subs::types::QueryRef> query(std::string_view text) {
  subs::types::CompiledQuery c;
  c.expression = *store::query::Expression::compile_old_builder_query(text);
  return subs::types::Query::from_compiled(std::move(c));
}

// The local subscriptions: cars with x > 5.
subs::types::StoreQuerySet cars_above_five() {
  auto set = subs::types::StoreQuerySet::new_nothing();
  set.add_query(std::make_shared<const std::string>("cars"), query("x > 5"), subs::types::ScanMode::Incremental);
  return set;
}
subs::types::StoreQuerySet whole_cars() {
  auto set = subs::types::StoreQuerySet::new_nothing();
  set.add_query(std::make_shared<const std::string>("cars"), std::nullopt, subs::types::ScanMode::Incremental);
  return set;
}

// Reads every document but those named.
class ReadExcept final : public auth::PermissionsCheck {
 public:
  explicit ReadExcept(std::vector<std::string> denied) : denied_(std::move(denied)) {}
  bool read_allowed(std::string_view, types::DocumentIdView id) const override {
    return std::find(denied_.begin(), denied_.end(), id.to_string()) == denied_.end();
  }
  bool write_allowed(std::string_view, types::DocumentIdView) const override { return true; }

 private:
  std::vector<std::string> denied_;
};

// "summary cars/c1", "add cars/c1 600", "remove cars/c2 600"; other records by kind.
std::string describe(const record::Record& r) {
  auto key = [](std::string_view coll, const record::DocIdRef& id) {
    auto text = id.to_owned().to_string();
    if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    return std::string(coll) + "/" + text;
  };
  if (const auto* s = r.get_if<record::SummaryRecord>()) return "summary " + key(s->coll.view(), s->doc_id);
  if (const auto* a = r.get_if<record::AddSubscriptionIdRecord>())
    return "add " + key(a->coll.view(), a->doc_id) + " " + std::to_string(a->priority.code);
  if (const auto* m = r.get_if<record::RemoveSubscriptionIdRecord>())
    return "remove " + key(m->coll.view(), m->doc_id) + " " + std::to_string(m->priority.code);
  if (const auto* d = r.get_if<record::DiffRecord>()) return "diff " + key(d->coll.view(), d->doc_id);
  return std::string(record::kind_name(r.kind()));
}

class ScanSubscribedSummaries : public lume_peer_store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    session_.emplace(backend_in_memory::Backend::create(), instance().registry());
  }

  // Runs `body` in one metadata write transaction and commits it.
  void seed(const std::function<runtime::Task<void>(metadata::Transaction&)>& body) {
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      co_await body(*txn);
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
  }
  void local_id_subs(const std::vector<std::string>& ids, std::uint8_t remote_mask = 0) {
    IdSubChanges changes;
    for (const auto& id : ids)
      changes[{"cars", string_id(id)}] = IdSubChange{PartyIdSubChange{kTier600, 0}, PartyIdSubChange{remote_mask, 0}};
    seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::apply_id_sub_changes_batch(*session_, txn, changes)).has_value());
    });
  }
  void summary_requests(const std::vector<std::string>& ids) {
    std::vector<metadata::DocKey> keys;
    for (const auto& id : ids) keys.emplace_back("cars", string_id(id));
    seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::set_summary_requests_batch(*session_, txn, keys)).has_value());
      // Cached from here on, as update creation finds it.
      EXPECT_TRUE((co_await metadata::get_summary_request_filter(txn)).has_value());
    });
  }
  // Commits the documents {"x": x} into cars, keeping each to know its summary.
  std::uint64_t put_cars(const std::vector<std::pair<std::string, std::uint64_t>>& docs) {
    std::vector<lume_peer_store::testing::RawRow> rows;
    for (const auto& [id, x] : docs) {
      auto doc = live_document(id, x);
      rows.push_back({lume_peer_store::testing::id_key(id), *doc.serialize_latest_version_state(false), false});
      summaries_.insert_or_assign(id, *doc.crdt().summary());
    }
    return commit_rows("cars", rows);
  }
  // The remote has acknowledged the document of cars as it was put.
  void acked(const std::string& id) {
    std::vector<metadata::SummariesEntry> entries{
        {"cars", string_id(id), metadata::Summaries{summaries_.at(id), std::nullopt}}};
    seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::set_summaries_batch(*session_, txn, entries)).has_value());
    });
  }
  std::vector<std::string> pending_requests() {
    std::vector<std::string> out;
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->read_transaction();
      auto keys = co_await metadata::get_unsatisfied_summary_requests(*txn);
      EXPECT_TRUE(keys.has_value());
      for (const auto& [coll, id] : *keys) out.push_back(coll + "/" + id.to_query_compatible(true));
    }());
    return out;
  }

  struct Outcome {
    error::Result<std::optional<PerformedScans>> result = std::optional<PerformedScans>();
    std::vector<std::string> records;
  };
  struct Call {
    ScanFlavor flavor{UpdateFlavor::SessionSync, 0};
    subs::types::StoreQuerySet local = cars_above_five();
    std::optional<subs::types::StoreQuerySet> remote;
    metadata::ScanMarker marker;
    std::vector<std::string_view> collections{"cars"};
    const auth::PermissionsCheck* permission = nullptr;
    std::uint32_t id_sub_window = kIdSubWindow;
  };
  // One call in its own metadata transaction, committed when it succeeded.
  Outcome scan(const Call& c) {
    Outcome out;
    record::test_util::VecSink sink;
    lume_peer_store::sync::LumePeerSyncStore sync(store().retain());
    const auth::PermissionsCheck& permission =
        c.permission ? *c.permission : *auth::CompiledPermission::EVERYTHING();
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto store_txn = co_await sync.read_transaction();
      EXPECT_TRUE(store_txn.has_value());
      record::RecordWriter writer(sink, protocol::ProtocolVersion::V25, {}, false, UpdateFlavor::SessionSync);
      const std::vector<std::string_view> none;
      out.result = co_await send_subscribed_summaries_and_id_subs(
          time::Instant::now(), c.flavor, WriteHookContext{writer, *txn, protocol::ProtocolVersion::V25, std::nullopt},
          c.marker, sync, *store_txn, c.collections, c.local,
          c.remote ? &*c.remote : nullptr, none, permission, c.id_sub_window);
      EXPECT_TRUE(std::move(writer).finalize().has_value());
      if (out.result) { EXPECT_TRUE((co_await txn->commit()).has_value()); }
    }());
    if (!sink.bytes.empty())
      for (const auto& r : record::test_util::read_all(sink.bytes)) out.records.push_back(describe(r));
    return out;
  }
  // The diff scan of one update (the remote subscribes to nothing, so no diffs), committed.
  Outcome diff(const metadata::ScanMarker& marker, std::uint32_t id_sub_window, std::size_t* held = nullptr,
               const auth::PermissionsCheck* remote_permission = nullptr, bool remote_as_local = false) {
    Outcome out;
    record::test_util::VecSink sink;
    lume_peer_store::sync::LumePeerSyncStore sync(store().retain());
    const auto local = cars_above_five();
    const auto remote = remote_as_local ? cars_above_five() : subs::types::StoreQuerySet::new_nothing();
    const std::vector<std::string_view> collections{"cars"};
    const UpdateCreationOptions options;
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto store_txn = co_await sync.read_transaction();
      EXPECT_TRUE(store_txn.has_value());
      record::RecordWriter writer(sink, protocol::ProtocolVersion::V25, {}, false, UpdateFlavor::DiffSync);
      SummariesAndDiffsInputs in;
      in.writer = &writer;
      in.started = time::Instant::now();
      in.options = &options;
      in.txn = &*txn;
      in.scan_marker = &marker;
      in.store = &sync;
      in.store_txn = &*store_txn;
      in.local_subscriptions = &local;
      in.remote_subscriptions = &remote;
      in.local_permission = auth::CompiledPermission::EVERYTHING().get();
      in.remote_permission = remote_permission ? remote_permission : auth::CompiledPermission::EVERYTHING().get();
      in.local_collections = collections;
      in.id_sub_window = id_sub_window;
      auto done = co_await send_summaries_and_diffs(std::move(in));
      if (!done) {
        out.result = std::unexpected(std::move(done.error()));
        co_return;
      }
      out.result = std::optional<PerformedScans>(done->scans);
      if (held) *held = done->id_subs_held;
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
    if (!sink.bytes.empty())
      for (const auto& r : record::test_util::read_all(sink.bytes)) out.records.push_back(describe(r));
    return out;
  }

  std::optional<metadata::SessionMetadata> session_;
  std::map<std::string, crdt::Summary> summaries_;
};

// c1 enters the local queries, c2 leaves them holding a local id subscription, c3 keeps matching
// with one, c4 never matched, c5 holds one but is gone from the store.
class ScanSubscribedSummariesFlavors : public ScanSubscribedSummaries {
 protected:
  void SetUp() override {
    ScanSubscribedSummaries::SetUp();
    commit_rows("cars", {live_row("c1", 9), live_row("c2", 1), live_row("c3", 9), live_row("c4", 1)});
    local_id_subs({"c2", "c3", "c5"});
  }
};

TEST_P(ScanSubscribedSummariesFlavors, EnteringAndLeavingDocumentsGetTheirRecords) {
  struct Case {
    const char* name;
    ScanFlavor flavor;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"session sync mode 0",
       {UpdateFlavor::SessionSync, 0},
       {"add cars/c1 600", "summary cars/c1", "remove cars/c2 600", "remove cars/c5 600"}},
      // The remote learns of c1 by its summary; the id subscription is left to the later diff path.
      {"session sync mode 2", {UpdateFlavor::SessionSync, 2}, {"summary cars/c1", "remove cars/c2 600", "remove cars/c5 600"}},
      {"summary response",
       {UpdateFlavor::SummaryResponse, 0},
       {"add cars/c1 600", "summary cars/c1", "remove cars/c2 600", "remove cars/c5 600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    call.flavor = c.flavor;
    auto out = scan(call);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    EXPECT_EQ(out.records, c.records);
    ASSERT_TRUE(out.result->has_value());
    EXPECT_EQ((*out.result)->scan_start(), 0u);
  }
}

TEST_P(ScanSubscribedSummariesFlavors, SessionSyncWithoutSummariesScansOnlyForObsoleteIdSubs) {
  Call call;
  call.flavor = {UpdateFlavor::SessionSync, 1};
  // With local id subscriptions in the named collections the scan runs and may remove them.
  auto with = scan(call);
  ASSERT_TRUE(with.result.has_value()) << with.result.error().message();
  EXPECT_TRUE(with.result->has_value());
  EXPECT_EQ(with.records, (std::vector<std::string>{"summary cars/c1", "remove cars/c2 600", "remove cars/c5 600"}));

  // Without any in the named collections nothing is scanned or written.
  call.collections = {"boats"};
  for (auto f : {ScanFlavor{UpdateFlavor::SessionSync, 1}, ScanFlavor{UpdateFlavor::SessionSync, 2},
                 ScanFlavor{UpdateFlavor::SummaryRequests, 0}, ScanFlavor{UpdateFlavor::LegacyEpochReset, 0}}) {
    call.flavor = f;
    auto without = scan(call);
    ASSERT_TRUE(without.result.has_value()) << without.result.error().message();
    EXPECT_FALSE(without.result->has_value()) << int(f.flavor);
    EXPECT_TRUE(without.records.empty()) << int(f.flavor);
  }
}

TEST_P(ScanSubscribedSummariesFlavors, DocumentsTheRemoteMayNotReadGetNoRecordButLeaveTheCandidates) {
  // c2 is met by the scan (its id subscription) but unreadable: no removal, neither in the stream
  // nor after it; c1 is unreadable too.
  ReadExcept deny({"\"c1\"", "\"c2\""});
  Call call;
  call.permission = &deny;
  auto out = scan(call);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  EXPECT_EQ(out.records, (std::vector<std::string>{"remove cars/c5 600"}));
  // Unreadable documents still count as processed: c1, c2 and c3 were met.
  EXPECT_EQ(counter("zelto.replication.update_creation.documents_processed", {{"method", "send_subscribed_summaries"}}), 3u);
  EXPECT_EQ(counter("zelto.replication.update_creation.summary_count", {{"method", "send_subscribed_summaries"}}), 0u);
}

// Both scans at the edges of the id-subscription window (two keys): local id subscriptions of
// documents left before the marker (b*), changed after it (m*), deleted after it (t1), gone from
// the store without a trace (g1, as eviction leaves it), and one whose subscription is only the
// remote's (r1), spread over more windows than one.
class ScanWindows : public ScanSubscribedSummaries {
 protected:
  static constexpr std::uint32_t kWindow = 2;

  void SetUp() override {
    ScanSubscribedSummaries::SetUp();
    before_ = commit_rows("cars", {live_row("b1", 9), live_row("b2", 9), live_row("b3", 9), live_row("m1", 9),
                                   live_row("m2", 9), live_row("t1", 9), live_row("r1", 1)});
    local_id_subs({"b1", "b2", "b3", "g1", "m1", "m2", "t1"});
    IdSubChanges remote_only{{{"cars", string_id("r1")}, IdSubChange{PartyIdSubChange{}, PartyIdSubChange{kTier600, 0}}}};
    seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::apply_id_sub_changes_batch(*session_, txn, remote_only)).has_value());
    });
    // m1 still matches, m2 leaves the queries, m3 and r1 enter them, t1 is deleted.
    commit_rows("cars", {live_row("m1", 8), live_row("m2", 1), live_row("m3", 9), live_row("r1", 7), tombstone_row("t1")});
  }

  std::uint64_t before_ = 0;
};

TEST_P(ScanWindows, WhatIsSentAcrossWindowsAndTheMarker) {
  metadata::ScanMarker from_commit;
  from_commit.set_summaries_mark(before_);
  from_commit.set_diff_mark(types::Priority{600}, before_);
  // The records each scan writes in the stream, then (whole log only) the removals of the id
  // subscriptions whose documents are gone, in key order. A document leaves the store without a
  // trace only when it is evicted, which starts a new epoch and so a scan of the whole log; a
  // scan from the marker reads what changed and nothing of b1..b3 or g1.
  const std::vector<std::string> in_stream{"remove cars/m2 600", "add cars/m3 600", "summary cars/m3",
                                           "add cars/r1 600", "summary cars/r1", "remove cars/t1 600"};
  struct Case {
    const char* name;
    bool diff;
    bool whole_log;
    std::vector<std::string> records;
    // Documents the scan took: what changed, or the whole collection.
    std::uint64_t documents;
  };
  // The diff path sends r1, which the remote holds by id and has nothing of, as a diff.
  auto diffed = in_stream;
  std::replace(diffed.begin(), diffed.end(), std::string("summary cars/r1"), std::string("diff cars/r1"));
  auto gone = [](std::vector<std::string> records) {
    records.push_back("remove cars/g1 600");
    return records;
  };
  const Case cases[] = {
      {"session sync, whole log", false, true, gone(in_stream), 8},
      {"session sync, from the marker", false, false, in_stream, 5},
      {"diff sync, whole log", true, true, gone(diffed), 8},
      {"diff sync, from the marker", true, false, diffed, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const metadata::ScanMarker marker = c.whole_log ? metadata::ScanMarker{} : from_commit;
    const std::string method = c.diff ? "send_summaries_and_diffs" : "send_subscribed_summaries";
    const auto processed = counter("zelto.replication.update_creation.documents_processed", {{"method", method}});
    std::size_t held = 0;
    Outcome out;
    if (c.diff) {
      out = diff(marker, kWindow, &held);
    } else {
      Call call;
      call.marker = marker;
      call.id_sub_window = kWindow;
      out = scan(call);
    }
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    // The order within the stream is the scan's; the set of records is what matters there.
    auto got = out.records;
    auto want = c.records;
    if (c.whole_log) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "remove cars/g1 600");
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(counter("zelto.replication.update_creation.documents_processed", {{"method", method}}) - processed,
              c.documents);
    if (c.diff) { EXPECT_LE(held, kWindow); }
    if (c.diff && c.whole_log) { EXPECT_EQ(held, kWindow); }
  }
}

TEST_P(ScanWindows, AWholeLogDiffScanAsksTheStoreOnlyAboutTheDocumentsItDidNotRead) {
  // The denied documents hold local id subscriptions and are in the store, but the scan skips
  // them unread (the remote may not read them): the store still answers for them, and only g1,
  // which it does not hold, loses its id subscription. The removal walk's windows of two hold
  // (b1 b2) (b3 g1) (m1 m2) (t1). With the remote subscribed like the local peer the scan meets
  // and reads b1..b3 and m1, so a denied document there sits in a window beside one met. m2
  // leaves the queries, so its id subscription is removed in the stream unless it is denied.
  struct Case {
    std::vector<std::string> denied;
    bool remote_as_local;
  };
  const Case cases[] = {{{"b1", "m1"}, false}, {{"m2"}, false}, {{"b2"}, true}, {{"b1", "m2"}, true}, {{"b3"}, true}};
  for (const auto& [denied, remote_as_local] : cases) {
    std::vector<std::string> quoted;
    for (const auto& id : denied) quoted.push_back("\"" + id + "\"");
    SCOPED_TRACE(quoted.front() + (remote_as_local ? " remote as local" : ""));
    ReadExcept deny(quoted);
    auto out = diff(metadata::ScanMarker{}, kWindow, nullptr, &deny, remote_as_local);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
    ASSERT_FALSE(out.records.empty());
    EXPECT_EQ(out.records.back(), "remove cars/g1 600");
    EXPECT_EQ(std::ranges::count_if(out.records, [](const std::string& r) { return r.starts_with("remove cars/b"); }), 0);
    EXPECT_EQ(std::ranges::count(out.records, std::string("remove cars/m1 600")), 0);
    EXPECT_EQ(std::ranges::count(out.records, std::string("remove cars/m2 600")),
              std::ranges::count(denied, std::string("m2")) ? 0 : 1);
  }
}

TEST(MetDocuments, KnowsExactlyThePairsAdded) {
  MetDocuments met;
  met.add("ab", string_id("c"));
  met.add("cars", string_id("c1"));
  met.add("", string_id("x"));
  met.seal();
  struct Case {
    std::string_view collection;
    const char* id;
    bool met;
  };
  const Case cases[] = {
      {"ab", "c", true},     {"cars", "c1", true}, {"", "x", true},
      // The same bytes split elsewhere between collection and id, and near misses.
      {"a", "bc", false},    {"ab", "cc", false},  {"cars", "c2", false},
      {"car", "sc1", false}, {"x", "x", false},    {"cars", "c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(met.contains(c.collection, string_id(c.id)), c.met) << c.collection << "/" << c.id;
  EXPECT_EQ(met.size(), 3u);
  EXPECT_FALSE(MetDocuments{}.contains("cars", string_id("c1")));
}

// A diff scan over more documents than its summaries are read for at once: each document is
// judged by its own stored summary (an acknowledged one sends no summary), unreadable ones get no
// record, and every document is counted once.
TEST_P(ScanSubscribedSummaries, EachDocumentOfALongDiffScanIsJudgedByItsOwnStoredSummary) {
  constexpr int kDocs = 300;
  auto name = [](int i) { return fmt::format("d{:03}", i); };
  std::vector<std::pair<std::string, std::uint64_t>> docs;
  for (int i = 0; i < kDocs; ++i) docs.emplace_back(name(i), 9);
  put_cars(docs);
  std::vector<metadata::SummariesEntry> acked_entries;
  for (int i = 0; i < kDocs; i += 3) {
    acked_entries.push_back({"cars", string_id(name(i)), metadata::Summaries{summaries_.at(name(i)), std::nullopt}});
  }
  seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
    EXPECT_TRUE((co_await metadata::set_summaries_batch(*session_, txn, acked_entries)).has_value());
  });
  const std::vector<int> denied{0, 127, 128, 299};
  std::vector<std::string> denied_names;
  for (int i : denied) denied_names.push_back("\"" + name(i) + "\"");  // as the id prints
  const ReadExcept permission(denied_names);

  const auto processed = counter("zelto.replication.update_creation.documents_processed", {{"method", "send_summaries_and_diffs"}});
  auto out = diff(metadata::ScanMarker{}, kIdSubWindow, nullptr, &permission);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  std::vector<std::string> want;
  for (int i = 0; i < kDocs; ++i) {
    if (std::ranges::find(denied, i) != denied.end()) continue;
    want.push_back("add cars/" + name(i) + " 600");
    if (i % 3 != 0) want.push_back("summary cars/" + name(i));
  }
  auto got = out.records;
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
  EXPECT_EQ(counter("zelto.replication.update_creation.documents_processed", {{"method", "send_summaries_and_diffs"}}) - processed,
            static_cast<std::uint64_t>(kDocs));
}

// A session sync over more documents than their stored summaries and id-subscription words are
// read for at once: each document gets the records its own stored state calls for, in the order
// the scan meets them, across windows and with unreadable documents at their edges.
TEST_P(ScanSubscribedSummaries, EachDocumentOfALongSessionSyncGetsTheRecordsOfItsOwnStoredState) {
  constexpr int kDocs = 300;
  auto name = [](int i) { return fmt::format("d{:03}", i); };
  // Every fourth document has left the local queries (x = 1).
  auto matches = [](int i) { return i % 4 != 0; };
  auto acked_at = [](int i) { return i % 3 == 0; };
  auto holds_id_sub = [](int i) { return i % 5 == 0; };
  auto requested = [](int i) { return i % 7 == 0; };
  const std::vector<int> denied{0, 127, 128, 255, 299};
  std::vector<std::pair<std::string, std::uint64_t>> docs;
  for (int i = 0; i < kDocs; ++i) docs.emplace_back(name(i), matches(i) ? 9 : 1);
  put_cars(docs);
  std::vector<metadata::SummariesEntry> acked_entries;
  std::vector<std::string> subscribed, asked;
  for (int i = 0; i < kDocs; ++i) {
    if (acked_at(i)) {
      acked_entries.push_back({"cars", string_id(name(i)), metadata::Summaries{summaries_.at(name(i)), std::nullopt}});
    }
    if (holds_id_sub(i)) subscribed.push_back(name(i));
    if (requested(i)) asked.push_back(name(i));
  }
  seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
    EXPECT_TRUE((co_await metadata::set_summaries_batch(*session_, txn, acked_entries)).has_value());
  });
  local_id_subs(subscribed);
  summary_requests(asked);
  std::vector<std::string> denied_names;
  for (int i : denied) denied_names.push_back("\"" + name(i) + "\"");  // as the id prints
  const ReadExcept permission(denied_names);

  Call call;
  call.remote = whole_cars();
  call.permission = &permission;
  auto out = scan(call);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  std::vector<std::string> want;
  std::vector<std::string> left_pending;
  for (int i = 0; i < kDocs; ++i) {
    const std::string doc = "cars/" + name(i);
    if (std::ranges::find(denied, i) != denied.end()) {
      if (requested(i)) left_pending.push_back("cars/" + name(i));
      continue;
    }
    bool entered = false;
    if (matches(i) && !holds_id_sub(i)) {
      want.push_back("add " + doc + " 600");
      entered = true;
    } else if (!matches(i) && holds_id_sub(i)) {
      want.push_back("remove " + doc + " 600");
    }
    if ((entered || requested(i)) && !acked_at(i)) want.push_back("summary " + doc);
  }
  EXPECT_EQ(out.records, want);
  // Every request the scan met is consumed, whether or not its summary had changed.
  EXPECT_EQ(pending_requests(), left_pending);
  EXPECT_EQ(counter("zelto.replication.update_creation.documents_processed", {{"method", "send_subscribed_summaries"}}),
            static_cast<std::uint64_t>(kDocs));
}

TEST_P(ScanSubscribedSummaries, EverythingSubscriptionSendsChangedSummariesWithoutIdSubs) {
  put_cars({{"c1", 1}, {"c2", 2}});
  commit_rows("boats", {live_row("b1", 3)});
  acked("c1");
  local_id_subs({"c2"});
  Call call;
  call.local = subs::types::StoreQuerySet::new_everything_with_scan_mode(subs::types::ScanMode::Incremental);
  call.collections = {};
  auto out = scan(call);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  EXPECT_EQ(out.records, (std::vector<std::string>{"summary boats/b1", "summary cars/c2"}));
  EXPECT_EQ(counter("zelto.replication.update_creation.documents_processed", {{"method", "send_subscribed_summaries"}}), 3u);
  EXPECT_EQ(counter("zelto.replication.update_creation.summary_count", {{"method", "send_subscribed_summaries"}}), 2u);
}

TEST_P(ScanSubscribedSummaries, SummaryRequestsAreAnsweredAndConsumed) {
  // The remote subscribes to all of cars, so the scan meets every car. c3 matches locally and
  // is unchanged since acknowledged; c6 does not match but was asked for; c7 was not asked for.
  put_cars({{"c3", 9}, {"c6", 1}, {"c7", 2}});
  local_id_subs({"c3"});
  acked("c3");
  summary_requests({"c3", "c6"});
  Call call;
  call.remote = whole_cars();
  auto out = scan(call);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  // An unchanged summary is not sent, but its request is consumed all the same.
  EXPECT_EQ(out.records, (std::vector<std::string>{"summary cars/c6"}));
  EXPECT_TRUE(pending_requests().empty());
  // The cached filter forgot them too, so nothing later in the session answers them again.
  run([&]() -> runtime::Task<void> {
    auto txn = co_await session_->write_transaction();
    auto filter = co_await metadata::get_summary_request_filter(*txn);
    const bool cached = filter.has_value() && *filter && (*filter)->has_value();
    EXPECT_TRUE(cached);
    if (!cached) co_return;
    EXPECT_FALSE((**filter)->contains("cars", string_id("c3").bytes()));
    EXPECT_FALSE((**filter)->contains("cars", string_id("c6").bytes()));
  }());
}

TEST_P(ScanSubscribedSummaries, AFilterHitWithoutAStoredRequestSendsAndDeletesNothing) {
  commit_rows("cars", {live_row("c6", 1), live_row("c8", 1)});
  summary_requests({"c6", "c8"});
  // c6's request row goes away behind the cache: the cached filter still reports it.
  run([&]() -> runtime::Task<void> {
    auto txn = std::move(*co_await session_->backend()->write_transaction());
    auto table = co_await txn->open_table(metadata::kDocumentsMetaTable);
    store_backend::Metadata meta(**table);
    const auto id = string_id("c6");
    const store_backend::OwnedPath path{store_backend::Bytes{'S'}, store_backend::Bytes{'c', 'a', 'r', 's'},
                                        store_backend::Bytes(id.bytes().begin(), id.bytes().end())};
    EXPECT_TRUE(*co_await meta.del_single(*txn, store_backend::Path(path)));
    EXPECT_TRUE(co_await txn->commit());
  }());
  Call call;
  call.remote = whole_cars();
  auto out = scan(call);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  EXPECT_EQ(out.records, (std::vector<std::string>{"summary cars/c8"}));
  EXPECT_TRUE(pending_requests().empty());
}

TEST_P(ScanSubscribedSummaries, TheScanStartsAfterTheMarkerAndRefusesAStoreBehindIt) {
  const auto first = commit_rows("cars", {live_row("c1", 9)});
  const auto second = commit_rows("cars", {live_row("c2", 9)});
  local_id_subs({"c1"});
  Call call;
  call.marker.set_summaries_mark(first);
  auto out = scan(call);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  // c1 was covered by the marker; only c2 is new.
  EXPECT_EQ(out.records, (std::vector<std::string>{"add cars/c2 600", "summary cars/c2"}));
  ASSERT_TRUE(out.result->has_value());
  EXPECT_EQ((*out.result)->scan_start(), first + 1);
  auto range = (*out.result)->to_scan_range();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, first + 1);
  EXPECT_GE(range->end, second);

  // A marker beyond what the store has seen means the two went apart.
  call.marker.set_diff_mark(types::Priority{600}, range->end + 10);
  auto behind = scan(call);
  ASSERT_FALSE(behind.result.has_value());
  ASSERT_NE(behind.result.error().reset_required(), nullptr) << behind.result.error().message();
  EXPECT_NE(behind.result.error().message().find("Document database and metadata are out of sync, expected commit_id >= " +
                                                 std::to_string(range->end + 10) + ", got "),
            std::string::npos)
      << behind.result.error().message();
}

TEST_P(ScanSubscribedSummaries, AnUndecodableIdSubEntryResets) {
  commit_rows("cars", {live_row("c2", 1)});
  local_id_subs({"c2"});
  // The entry of c2 becomes a text where a 16-bit word belongs.
  run([&]() -> runtime::Task<void> {
    auto txn = std::move(*co_await session_->backend()->write_transaction());
    auto table = co_await txn->open_table(metadata::kDocumentsMetaTable);
    store_backend::Metadata meta(**table);
    auto path = metadata::id_sub_path("cars", string_id("c2"));
    const store_backend::Bytes text{0x61, 'x'};
    EXPECT_TRUE(co_await meta.put_raw(*txn, store_backend::Path(path), text));
    EXPECT_TRUE(co_await txn->commit());
  }());
  auto out = scan(Call{});
  ASSERT_FALSE(out.result.has_value());
  EXPECT_NE(out.result.error().reset_required(), nullptr) << out.result.error().message();
}

// Local id subscriptions of cars/l1 and boats/b1; cars/r1 is subscribed by the remote only.
class ScanIdSubRecords : public ScanSubscribedSummaries {
 protected:
  void SetUp() override {
    ScanSubscribedSummaries::SetUp();
    IdSubChanges changes;
    changes[{"cars", string_id("l1")}] = IdSubChange{PartyIdSubChange{kTier600, 0}, PartyIdSubChange{}};
    changes[{"boats", string_id("b1")}] = IdSubChange{PartyIdSubChange{kTier600 | 0x01, 0}, PartyIdSubChange{}};
    changes[{"cars", string_id("r1")}] = IdSubChange{PartyIdSubChange{}, PartyIdSubChange{kTier600, 0}};
    seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::apply_id_sub_changes_batch(*session_, txn, changes)).has_value());
    });
  }
};

TEST_P(ScanIdSubRecords, OneDocumentsChangeDependsOnMatchFlagsStoredMasksAndFlavor) {
  using F = UpdateFlavor;
  constexpr std::uint8_t kMatch = scan_match::kLocalQuery, kHit = scan_match::kLocalIdSubFilterHit;
  struct Case {
    ScanFlavor flavor;
    const char* doc;
    std::uint8_t flags;
    bool entered;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {{F::SessionSync, 0}, "n1", kMatch, true, {"add cars/n1 600"}},
      // The remote's mask is no local id subscription.
      {{F::SessionSync, 0}, "r1", kMatch | kHit, true, {"add cars/r1 600"}},
      {{F::SessionSync, 0}, "l1", kMatch | kHit, false, {}},
      {{F::SessionSync, 0}, "l1", kHit, false, {"remove cars/l1 600"}},
      // A filter hit without a stored entry is a false positive.
      {{F::SessionSync, 0}, "n1", kHit, false, {}},
      {{F::SessionSync, 1}, "n1", kMatch, true, {}},
      {{F::SessionSync, 2}, "n1", kMatch, true, {}},
      {{F::SessionSync, 2}, "l1", kHit, false, {"remove cars/l1 600"}},
      {{F::DiffSync, 0}, "n1", kMatch, true, {"add cars/n1 600"}},
      {{F::DiffSync, 0}, "l1", kHit, false, {"remove cars/l1 600"}},
      {{F::SummaryResponse, 0}, "l1", kHit, false, {"remove cars/l1 600"}},
      {{F::SummaryRequests, 0}, "n1", kMatch, true, {}},
      {{F::SummaryRequests, 0}, "l1", kHit, false, {}},
      {{F::LegacyEpochReset, 0}, "l1", kHit, false, {}},
      {{F::NoDiffs, 0}, "n1", kMatch, true, {}},
  };
  auto one = [&](const ScanFlavor& flavor, const subs::types::StoreQuerySet& local, const char* doc,
                 std::uint8_t flags) {
    std::pair<error::Result<bool>, std::vector<std::string>> out{false, {}};
    record::test_util::VecSink sink;
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      record::RecordWriter writer(sink, protocol::ProtocolVersion::V25, {}, false, flavor.flavor);
      out.first = co_await write_id_sub_change_records(
          flavor, WriteHookContext{writer, *txn, protocol::ProtocolVersion::V25, std::nullopt}, local, "cars",
          string_id(doc), flags);
      EXPECT_TRUE(std::move(writer).finalize().has_value());
    }());
    if (!sink.bytes.empty())
      for (const auto& r : record::test_util::read_all(sink.bytes)) out.second.push_back(describe(r));
    return out;
  };
  const auto local = cars_above_five();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.flavor.flavor) << "/" << int(c.flavor.session_sync_mode) << " " << c.doc
                                    << " " << int(c.flags));
    auto [entered, records] = one(c.flavor, local, c.doc, c.flags);
    ASSERT_TRUE(entered.has_value()) << entered.error().message();
    EXPECT_EQ(*entered, c.entered);
    EXPECT_EQ(records, c.records);
  }
  // No id subscriptions under the everything subscription, whatever the flags say.
  const auto everything = subs::types::StoreQuerySet::new_everything_with_scan_mode(subs::types::ScanMode::Full);
  for (auto [doc, flags] : {std::pair{"n1", kMatch}, std::pair{"l1", kHit}}) {
    auto [entered, records] = one({F::SessionSync, 0}, everything, doc, flags);
    ASSERT_TRUE(entered.has_value());
    EXPECT_FALSE(*entered) << doc;
    EXPECT_TRUE(records.empty()) << doc;
  }
}

TEST_P(ScanIdSubRecords, TheWalkGivesTheLocalIdSubsOfTheNamedCollectionsInKeyOrderAWindowAtATime) {
  // More in cars: ids of other lengths around l1, and a remote-only one, so that windows end
  // inside the records, on a remote-only one and at a collection's end.
  IdSubChanges more;
  for (const char* id : {"l", "l0", "l10", "l2", "m"})
    more[{"cars", string_id(id)}] = IdSubChange{PartyIdSubChange{kTier600, 0}, PartyIdSubChange{}};
  more[{"cars", string_id("l11")}] = IdSubChange{PartyIdSubChange{}, PartyIdSubChange{kTier600, 0}};
  seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
    EXPECT_TRUE((co_await metadata::apply_id_sub_changes_batch(*session_, txn, more)).has_value());
  });
  struct Walked {
    std::vector<std::string> keys;
    std::size_t most_held = 0;
  };
  auto walk = [&](std::vector<std::string_view> collections, std::uint32_t window) {
    Walked out;
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      LocalIdSubWalk w(*txn, collections, window);
      // Bounded: ten keys at most, one or more a call until the end.
      for (int calls = 0; calls < 20; ++calls) {
        auto next = co_await w.next();
        EXPECT_TRUE(next.has_value());
        if (!next || next->empty()) break;
        EXPECT_LE(next->size(), window);
        for (const auto& [coll, id] : *next) out.keys.push_back(coll + "/" + id.to_query_compatible(true));
      }
      out.most_held = w.most_held();
    }());
    return out;
  };
  // The order a set of every key gives: collections by name, then document ids.
  auto in_set_order = [](std::vector<std::pair<std::string, std::string>> keys) {
    std::set<metadata::DocKey> set;
    for (auto& [coll, id] : keys) set.emplace(coll, string_id(id));
    std::vector<std::string> out;
    for (const auto& [coll, id] : set) out.push_back(coll + "/" + id.to_query_compatible(true));
    return out;
  };
  std::vector<std::pair<std::string, std::string>> keys;
  for (const char* id : {"l1", "l", "l0", "l10", "l2", "m"}) keys.emplace_back("cars", id);
  const auto cars = in_set_order(keys);
  keys.emplace_back("boats", "b1");
  const auto all = in_set_order(keys);
  for (std::uint32_t window : {1u, 2u, 3u, 7u, 512u}) {
    SCOPED_TRACE(window);
    auto got = walk({"cars"}, window);
    EXPECT_EQ(got.keys, cars);
    EXPECT_LE(got.most_held, window);
    // Named twice and out of order, the collections are walked once each, by name.
    EXPECT_EQ(walk({"planes", "cars", "boats", "cars"}, window).keys, all);
  }
  EXPECT_TRUE(walk({}, 2).keys.empty());
  EXPECT_TRUE(walk({"planes"}, 2).keys.empty());
}

TEST(ScanSubscribedStart, OnePastTheMarkerWithoutWrapping) {
  metadata::ScanMarker m;
  EXPECT_EQ(subscribed_scan_start(m), std::nullopt);
  m.set_diff_mark(types::Priority{600}, 9);
  EXPECT_EQ(subscribed_scan_start(m), std::nullopt);
  m.set_summaries_mark(0);
  EXPECT_EQ(subscribed_scan_start(m), 1u);
  m.set_summaries_mark(UINT64_MAX);
  EXPECT_EQ(subscribed_scan_start(m), UINT64_MAX);
}

// A diff scan of a few thousand random documents (nested maps, counters, removed fields, deleted
// documents, some of which the remote holds an older state of) to a remote that subscribes to
// every car. Each diff in the file is the one the stored document gives, made from the document
// as read back from storage; a sink that fails part-way and a diff limit passed part-way end the
// scan with their own failure.
class ScanDiffFile : public ScanSubscribedSummaries {
 protected:
  void SetUp() override {
    ScanSubscribedSummaries::SetUp();
    std::mt19937_64 rng(20270103);
    std::vector<lume_peer_store::testing::RawRow> rows;
    std::vector<metadata::SummariesEntry> remote_holds;
    for (int i = 0; i < kDocs; ++i) {
      const std::string id = fmt::format("r{:04}", i);
      auto doc = store::document::Document::new_with(
          string_id(id), lume_peer_store::testing::test_actor(),
          *types::Value::from_json_str(fmt::format(R"({{"n": {}, "make": "m{}", "nested": {{"a": {{"b": {}}}, "s": "x{}"}}}})",
                                                   i, rng() % 7, rng() % 1000, rng())));
      ASSERT_TRUE(doc.has_value());
      if (rng() % 3 == 0) {
        remote_.insert_or_assign(id, *doc->crdt().summary());
        remote_holds.push_back({"cars", string_id(id), metadata::Summaries{std::nullopt, remote_.at(id)}});
      }
      for (int change = static_cast<int>(rng() % 4); change > 0; --change) {
        switch (rng() % 4) {
          case 0: ASSERT_TRUE(doc->update_at("nested.a.c", types::Value::u64(rng() % 100)).has_value()); break;
          case 1: ASSERT_TRUE(doc->remove("nested.s").has_value()); break;
          case 2: ASSERT_TRUE(doc->increment_pn_counter("count", 1.5).has_value()); break;
          default: ASSERT_TRUE(doc->update_at("make", types::Value::string(fmt::format("z{}", rng()))).has_value()); break;
        }
      }
      const bool deleted = rng() % 10 == 0;
      if (deleted) {
        ASSERT_TRUE(doc->as_crdt_mut().delete_document().has_value());
        deleted_.insert(id);
      }
      summaries_.insert_or_assign(id, *doc->crdt().summary());
      // As storage gives it back: its slim member, not decoded.
      auto tlv = doc->crdt().to_tlv(false);
      ASSERT_TRUE(tlv.has_value());
      const auto bytes = tlv::encode_to_vec(*tlv);
      auto stored = crdt::document::Document::from_tlv(*tlv::decode_lenient(bytes));
      ASSERT_TRUE(stored.has_value());
      stored_.insert_or_assign(id, std::move(*stored));
      rows.push_back({lume_peer_store::testing::id_key(id), *doc->serialize_latest_version_state(false), deleted});
    }
    commit_rows("cars", rows);
    seed([&](metadata::Transaction& txn) -> runtime::Task<void> {
      EXPECT_TRUE((co_await metadata::set_summaries_batch(*session_, txn, remote_holds)).has_value());
    });
  }

  struct Road {
    // The remote reads archived diffs: a document it has nothing of is sent as a complete diff.
    bool archived = false;
    std::optional<int> fail_after;
    std::optional<std::uint32_t> diff_limit;
  };
  struct File {
    error::Result<std::uint32_t> diffs = 0u;
    record::test_util::Bytes bytes;
  };
  // The diff scan's file, not committed.
  File make(const Road& road) {
    File out;
    record::test_util::VecSink sink;
    sink.fail_after = road.fail_after;
    lume_peer_store::sync::LumePeerSyncStore sync(store().retain());
    const auto local = whole_cars();
    const auto remote = whole_cars();
    const std::vector<std::string_view> collections{"cars"};
    UpdateCreationOptions options;
    options.protocol_version = protocol::ProtocolVersion::V27;
    options.initial_diff_limit = road.diff_limit;
    if (road.archived) options.protocol_flags.remote.insert(protocol::ProtocolFlag::AcceptsArkvDiffs);
    const metadata::ScanMarker marker;
    run([&]() -> runtime::Task<void> {
      auto txn = co_await session_->write_transaction();
      EXPECT_TRUE(txn.has_value());
      auto store_txn = co_await sync.read_transaction();
      EXPECT_TRUE(store_txn.has_value());
      record::RecordWriter writer(sink, options.protocol_version, options.encoding_options(), true, UpdateFlavor::DiffSync);
      SummariesAndDiffsInputs in;
      in.writer = &writer;
      in.started = time::Instant::now();
      in.options = &options;
      in.txn = &*txn;
      in.scan_marker = &marker;
      in.store = &sync;
      in.store_txn = &*store_txn;
      in.local_subscriptions = &local;
      in.remote_subscriptions = &remote;
      in.local_permission = auth::CompiledPermission::EVERYTHING().get();
      in.remote_permission = auth::CompiledPermission::EVERYTHING().get();
      in.local_collections = collections;
      auto done = co_await send_summaries_and_diffs(std::move(in));
      if (done) {
        out.diffs = done->num_diffs;
      } else {
        out.diffs = std::unexpected(std::move(done.error()));
      }
    }());
    out.bytes = std::move(sink.bytes);
    return out;
  }

  static constexpr int kDocs = 3000;
  std::map<std::string, crdt::document::Document> stored_;
  std::set<std::string> deleted_;
  // What the remote holds of the documents it was sent before.
  std::map<std::string, crdt::Summary> remote_;
};

TEST_P(ScanDiffFile, EachDiffIsTheOneTheStoredDocumentGives) {
  // The file read back: in the scan's order, at most one diff or summary a document, beside the id
  // subscriptions of the documents entering the local subscriptions. Complete diffs first: the
  // store's document cache keeps what a diff decoded, and a complete diff of a document read
  // undecoded takes its decoding over.
  for (const bool archived : {true, false}) {
    SCOPED_TRACE(archived ? "complete diffs where the remote has nothing" : "diffs against the remote's state");
    const File file = make(Road{archived, std::nullopt, std::nullopt});
    ASSERT_TRUE(file.diffs.has_value()) << file.diffs.error().message();
    std::vector<std::string> ids;
    std::uint32_t diffs = 0;
    std::uint32_t complete = 0;
    for (const auto& r : record::test_util::read_all(file.bytes)) {
      auto id_of = [](const record::DocIdRef& doc) {
        auto id = doc.to_owned().to_string();
        return id.substr(1, id.size() - 2);
      };
      if (const auto* d = r.get_if<record::DiffRecord>()) {
        ++diffs;
        const std::string id = id_of(d->doc_id);
        const auto& sent = d->doc_diff.get();
        const auto& doc = stored_.at(id);
        const auto held = remote_.find(id);
        const bool whole = archived && held == remote_.end();
        complete += whole ? 1 : 0;
        auto expected = whole ? doc.gen_complete_diff(crdt::CRDTVersion::V6)
                              : doc.gen_diff(held == remote_.end() ? crdt::Summary() : held->second, crdt::CRDTVersion::V6);
        ASSERT_TRUE(expected.has_value()) << id;
        auto sent_tlv = archived ? sent.to_arkv_tlv() : sent.to_cbor_tlv();
        auto expected_tlv = archived ? expected->to_arkv_tlv() : expected->to_cbor_tlv();
        ASSERT_TRUE(sent_tlv.has_value()) << id;
        ASSERT_TRUE(expected_tlv.has_value()) << id;
        EXPECT_TRUE(tlv::encode_to_vec(*sent_tlv) == tlv::encode_to_vec(*expected_tlv)) << id;
        auto summary = sent.summary();
        ASSERT_TRUE(summary.has_value()) << id;
        EXPECT_TRUE(*summary == summaries_.at(id)) << id;
        ids.push_back(id);
      } else if (const auto* m = r.get_if<record::SummaryRecord>()) {
        const std::string id = id_of(m->doc_id);
        EXPECT_TRUE(m->doc_summary.get() == summaries_.at(id)) << id;
        ids.push_back(id);
      } else {
        EXPECT_EQ(r.kind(), record::RecordKind::AddSubscriptionId) << r.debug();
      }
    }
    // Every live and deleted document goes as a diff but for those the remote holds as they are.
    EXPECT_GT(*file.diffs, static_cast<std::uint32_t>(kDocs / 2));
    EXPECT_EQ(diffs, *file.diffs);
    if (archived) EXPECT_GT(complete, static_cast<std::uint32_t>(kDocs / 2));
    EXPECT_TRUE(std::ranges::adjacent_find(ids, std::greater_equal<>()) == ids.end());
    // A document is left out only where the remote holds it as it is, or where it is deleted.
    std::size_t next = 0;
    for (const auto& [id, summary] : summaries_) {
      if (next < ids.size() && ids[next] == id) {
        ++next;
        continue;
      }
      const auto held = remote_.find(id);
      EXPECT_TRUE(deleted_.contains(id) || (held != remote_.end() && held->second == summary)) << id;
    }
    EXPECT_EQ(next, ids.size());
  }
}

TEST_P(ScanDiffFile, AFailurePartWayEndsTheScanWithIt) {
  for (const bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "complete diffs" : "diffs against the remote's state");
    const File disk_full = make(Road{archived, 5, std::nullopt});
    ASSERT_FALSE(disk_full.diffs.has_value());
    EXPECT_NE(disk_full.diffs.error().message().find("disk full"), std::string::npos) << disk_full.diffs.error().message();
    const File stopped = make(Road{archived, std::nullopt, 1700});
    ASSERT_FALSE(stopped.diffs.has_value());
    EXPECT_NE(stopped.diffs.error().interrupted(), nullptr) << stopped.diffs.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(InMemory, ScanSubscribedSummaries,
                         ::testing::Values(lume_peer_store::testing::BackendKind::InMemory),
                         lume_peer_store::testing::BackendKindName());
INSTANTIATE_TEST_SUITE_P(InMemory, ScanWindows, ::testing::Values(lume_peer_store::testing::BackendKind::InMemory),
                         lume_peer_store::testing::BackendKindName());
INSTANTIATE_TEST_SUITE_P(InMemory, ScanIdSubRecords, ::testing::Values(lume_peer_store::testing::BackendKind::InMemory),
                         lume_peer_store::testing::BackendKindName());
INSTANTIATE_TEST_SUITE_P(Backends, ScanDiffFile,
                         ::testing::Values(lume_peer_store::testing::BackendKind::InMemory,
                                           lume_peer_store::testing::BackendKind::Sqlite),
                         lume_peer_store::testing::BackendKindName());
INSTANTIATE_TEST_SUITE_P(InMemory, ScanSubscribedSummariesFlavors,
                         ::testing::Values(lume_peer_store::testing::BackendKind::InMemory),
                         lume_peer_store::testing::BackendKindName());

}  // namespace
}  // namespace zelto::sync_docs::update
