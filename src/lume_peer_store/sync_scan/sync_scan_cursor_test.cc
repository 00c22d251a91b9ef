/*
 * Commits rows into small collections, builds a sync scan cursor over them and checks which
 * documents, tombstones and errors it yields. A fixture seeds three collections and turns a scan
 * into a list of strings, so a test can fill in the inputs and compare lists. Incremental scans
 * start at the commit id that a test's own write returned, which puts the seeded rows before the
 * start. Some checks go past the list, to the skip counter, the document cache and each document's
 * summary.
 */
#include "lume_peer_store/sync_scan/sync_scan_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/tables/store_caches.h"
#include "store/doc_id_filter.h"

namespace zelto::lume_peer_store::testing {
namespace {

using store::subscription::types::CollectionName;
using store::subscription::types::CompiledQuery;
using store::subscription::types::Query;
using store::subscription::types::ScanMode;
using sync_scan::StoreQuerySet;
using sync_scan::SubscriptionScanStart;
using sync_scan::SyncScanInputs;

CollectionName name(std::string_view n) { return std::make_shared<const std::string>(n); }

// The compile result is dereferenced at once, so only text that compiles may be passed.
std::optional<store::subscription::types::QueryRef> query(std::string_view text) {
  CompiledQuery c;
  c.expression = *store::query::Expression::compile_old_builder_query(text);
  return Query::from_compiled(std::move(c));
}

class SyncScanCursorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    commit_rows("a", {live_row("a1", 1), live_row("a2", 2)});
    commit_rows("b", {live_row("b1", 1)});
    commit_rows("c", {live_row("c1", 1)});
  }

  // The items as sorted "collection/id" (with " tombstone"), or "error".
  std::vector<std::string> scan(const SyncScanInputs& inputs) {
    // The transaction is declared before the cursor and so destroyed after it, on the early return
    // too; the cursor reads through it up to the last item.
    auto txn = read_txn();
    auto cursor = run(sync_scan::build_sync_scan_cursor(store(), txn, inputs));
    EXPECT_TRUE(cursor.has_value()) << cursor.error().message();
    if (!cursor) return {};
    std::vector<std::string> out;
    // The coroutine reaches its captures through the closure, a temporary that lives until this
    // statement ends, so run has to finish the task before it returns.
    run([&]() -> runtime::Task<void> {
      // An item has two layers: an empty optional ends the scan, while an item that holds an error
      // is one bad row, recorded before the loop asks for the next.
      while (auto item = co_await cursor->next()) {
        if (!*item) {
          out.push_back("error");
          continue;
        }
        std::string s = *(*item)->collection + "/" + (*item)->document.id().to_string();
        // A document whose deletion state cannot be read counts as live here and gets no suffix.
        if ((*item)->document.is_tombstone().value_or(false)) s += " tombstone";
        out.push_back(std::move(s));
      }
      co_return;
    }());
    return out;
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static std::string key(std::string_view collection, std::string_view id) {
    return std::string(collection) + "/" + string_id(id).to_string();
  }

  // A scan of the rows of collection a that the commits from `since` changed.
  SyncScanInputs changed_in_a(std::uint64_t since) {
    // The returned inputs point at this member and at nothing_, so the fixture has to outlive
    // them; a second call rebuilds the set that earlier inputs still point to.
    incremental_a_ = StoreQuerySet::new_nothing();
    incremental_a_.add_query(name("a"), std::nullopt, ScanMode::Incremental);
    SyncScanInputs inputs;
    inputs.subscriptions = &incremental_a_;
    inputs.additional = &nothing_;
    inputs.start = SubscriptionScanStart::from_commit(since);
    return inputs;
  }

  StoreQuerySet nothing_ = StoreQuerySet::new_nothing();
  StoreQuerySet incremental_a_ = StoreQuerySet::new_nothing();
};

TEST_P(SyncScanCursorTest, CandidateCollections) {
  auto subs = StoreQuerySet::new_nothing();
  subs.add_query(name("a"), query("x > 0"), ScanMode::Full);
  subs.add_query(name("b"), std::nullopt, ScanMode::Full);
  subs.add_query(name("no_table"), std::nullopt, ScanMode::Full);
  auto everything = StoreQuerySet::new_everything_with_scan_mode(ScanMode::Full);
  auto filter = store::doc_id_filter::DocIdFilter(*store::doc_id_filter::QuotientFilter::create(64, 1024, 0.001));
  // Copied before the insert below, so it stays empty while filter holds c1.
  auto empty_filter = filter;
  ASSERT_TRUE(filter.insert_new("c", string_id("c1").bytes()).has_value());

  const std::vector<std::string> ab = {key("a", "a1"), key("a", "a2"), key("b", "b1")};
  const std::vector<std::string> abc = {key("a", "a1"), key("a", "a2"), key("b", "b1"), key("c", "c1")};
  struct Case {
    std::string name;
    const StoreQuerySet* subs;
    const StoreQuerySet* additional;
    std::vector<std::string_view> excluded;
    std::vector<const store::doc_id_filter::DocIdFilter*> filters;
    std::vector<std::string> expected;
  };
  // When the subscriptions are everything, the id filters matter: filter holds a single id of c,
  // yet a, b and c are read whole and give four rows, while empty_filter alone gives none. An
  // exclusion wins even over an additional set that asks for everything, which is why the third
  // case loses c1. The lists must be in sorted order, as only the scan's side is sorted.
  const Case cases[] = {
      {"subscribed collections only", &subs, &nothing_, {}, {}, ab},
      {"excluded collection is left out", &subs, &nothing_, {"b"}, {}, {key("a", "a1"), key("a", "a2")}},
      {"additional everything scans every collection", &subs, &everything, {"c"}, {}, ab},
      {"additional everything scans every collection", &nothing_, &everything, {}, {}, abc},
      {"everything with an id filter scans every collection", &everything, &nothing_, {}, {&filter}, abc},
      {"everything with empty filters names nothing", &everything, &nothing_, {}, {&empty_filter}, {}},
  };
  for (const auto& c : cases) {
    SyncScanInputs inputs;
    inputs.subscriptions = c.subs;
    inputs.additional = c.additional;
    inputs.excluded.assign(c.excluded.begin(), c.excluded.end());
    inputs.id_filters = c.filters;
    EXPECT_EQ(sorted(scan(inputs)), c.expected) << c.name;
  }
}

TEST_P(SyncScanCursorTest, IncrementalCollectionsReadOnlyChangedRows) {
  // The start is inclusive: a3 and the tombstone of a1 carry exactly this commit id and are
  // expected below, while a2 from SetUp is older and must be missing.
  const auto since = commit_rows("a", {live_row("a3", 3), tombstone_row("a1")});
  commit_rows("b", {live_row("b2", 2)});
  commit_rows("c", {live_row("c2", 2)});

  auto subs = StoreQuerySet::new_nothing();
  subs.add_query(name("a"), query("x > 0"), ScanMode::Incremental);
  subs.add_query(name("c"), std::nullopt, ScanMode::Incremental);
  subs.add_query(name("b"), query("x > 0"), ScanMode::Incremental);
  // One full query beside the incremental one is enough to have b read whole, so the old b1 is
  // expected along with b2.
  subs.add_query(name("b"), query("x > 1"), ScanMode::Full);
  SyncScanInputs inputs;
  inputs.subscriptions = &subs;
  inputs.additional = &nothing_;
  inputs.start = SubscriptionScanStart::from_commit(since);
  // The incremental part comes first: the changed rows of a (the tombstone too) and c, then all
  // of b.
  const auto got = scan(inputs);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(sorted({got[0], got[1], got[2]}), sorted({key("a", "a1") + " tombstone", key("a", "a3"), key("c", "c2")}));
  EXPECT_EQ(sorted({got[3], got[4]}), sorted({key("b", "b1"), key("b", "b2")}));

  // No collection fully incremental: everything is read whole.
  auto full = StoreQuerySet::new_nothing();
  full.add_query(name("a"), std::nullopt, ScanMode::Full);
  inputs.subscriptions = &full;
  EXPECT_EQ(sorted(scan(inputs)), sorted({key("a", "a1") + " tombstone", key("a", "a2"), key("a", "a3")}));
}

// A changed row that does not decode is an error item that does not end the scan, reported and
// counted once; the rows the scan reads are not left in the store's document cache, which holds
// what the store's other readers read again.
TEST_P(SyncScanCursorTest, ChangedRowsReportDamagedRowsAndLeaveTheCacheAlone) {
  const Bytes bad_value = test_support::unhex("0102030405deadbeef");
  // Cutting the last byte leaves a key that no longer decodes as an id, so this row fails by its
  // key, while the row named bad has a good key and fails by its value.
  auto damaged_key = id_key("zzzz");
  damaged_key.pop_back();
  const auto since = commit_rows("a", {live_row("a3", 3), {id_key("bad"), bad_value, false},
                                       {damaged_key, live_value("k", 2), false}, tombstone_row("a1")});
  const SyncScanInputs inputs = changed_in_a(since);

  ErrorCapture capture;
  const auto before = skipped("a");
  EXPECT_EQ(sorted(scan(inputs)), sorted({"error", "error", key("a", "a1") + " tombstone", key("a", "a3")}));
  // Two damaged rows must give two counts and two events; a row reported again on a second path
  // would make it three or more.
  EXPECT_EQ(skipped("a") - before, 2u);
  EXPECT_EQ(capture.undecodable_events().size(), 2u);
  for (const char* id : {"a1", "a3", "bad"}) {
    EXPECT_FALSE(store().caches().documents.contains("a", string_id(id))) << id;
  }
}

// A changed row's deletion and summary are read in one pass over its stored member; both must be
// those of the document that wrote the row, a deleted one's included.
TEST_P(SyncScanCursorTest, ChangedRowsTellTheWritersSummaryAndDeletion) {
  auto deleted = live_document("a1", 0);
  ASSERT_TRUE(deleted.as_crdt_mut().delete_document().has_value());
  auto live = live_document("a3", 3);
  ASSERT_TRUE(live.as_crdt_mut().update_at("y", zelto::types::Value::u64(4)).has_value());
  // Keyed by the id text of the scanned documents, so at() below throws on a document that was not
  // written here. The pointers refer to the locals above, which outlive the scan.
  const std::map<std::string, const store::document::Document*> writers = {{string_id("a1").to_string(), &deleted},
                                                                            {string_id("a3").to_string(), &live}};
  const auto since = commit_rows("a", {{id_key("a3"), *live.serialize_latest_version_state(false), false},
                                       {id_key("a1"), *deleted.serialize_latest_version_state(false), true}});
  const SyncScanInputs inputs = changed_in_a(since);

  auto txn = read_txn();
  auto cursor = run(sync_scan::build_sync_scan_cursor(store(), txn, inputs));
  ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
  std::size_t seen = 0;
  run([&]() -> runtime::Task<void> {
    while (auto item = co_await cursor->next()) {
      // EXPECT is used because the plain return inside ASSERT is not allowed in a coroutine; the
      // next line skips a bad item instead.
      EXPECT_TRUE(item->has_value());
      if (!*item) continue;
      const auto& scanned = (*item)->document;
      const auto* writer = writers.at(scanned.id().to_string());
      ++seen;
      // Compares the whole results, so an unreadable deletion state does not pass for a live
      // document.
      EXPECT_EQ(scanned.is_tombstone(), writer->is_tombstone()) << scanned.id().to_string();
      auto summary = scanned.crdt().summary();
      auto expected = writer->crdt().summary();
      EXPECT_TRUE(summary.has_value() && expected.has_value());
      if (summary && expected) EXPECT_EQ(*summary, *expected) << scanned.id().to_string();
    }
    co_return;
  }());
  // Without this count the test would also pass on a scan that yields nothing.
  EXPECT_EQ(seen, 2u);
}

TEST_P(SyncScanCursorTest, PerSubscriptionFormYieldsEachDocumentOnce) {
  // Set before the cursor is built, because build_sync_scan_cursor picks the form by this
  // parameter.
  instance().set<bool>(sync_scan::kPerSubscriptionParameter, true);
  commit_rows("a", {tombstone_row("a2")});
  auto subs = StoreQuerySet::new_nothing();
  subs.add_query(name("a"), query("x > 0"), ScanMode::Full);
  subs.add_query(name("a"), query("x >= 1"), ScanMode::Full);
  auto additional = StoreQuerySet::new_nothing();
  additional.add_query(name("b"), std::nullopt, ScanMode::Full);
  auto filter = store::doc_id_filter::DocIdFilter(*store::doc_id_filter::QuotientFilter::create(64, 1024, 0.001));
  // No subscription names c, so c1 can be reached only through this filter.
  ASSERT_TRUE(filter.insert_new("c", string_id("c1").bytes()).has_value());
  SyncScanInputs inputs;
  inputs.subscriptions = &subs;
  inputs.additional = &additional;
  inputs.id_filters = {&filter};
  // a2 is a tombstone: no query stream yields it.
  EXPECT_EQ(sorted(scan(inputs)), sorted({key("a", "a1"), key("b", "b1"), key("c", "c1")}));
}

// The five tests run once for each backend, ten runs in all, with the same expectations for both.
INSTANTIATE_TEST_SUITE_P(Backends, SyncScanCursorTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing
