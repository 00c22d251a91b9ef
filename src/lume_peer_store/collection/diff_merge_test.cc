// The merge of received diffs into a collection, on both backends: a replica takes batches that
// are mostly new, mostly redundant, or that carry oversized documents; chunked loading keeps
// batch order; stored rows that do not decode are kept and refuse their diff.
#include "lume_peer_store/collection/diff_merge.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cbor/codec.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/write/write_policy.h"

namespace zelto::lume_peer_store::collection::diff_merge_test {
namespace {

using namespace ::zelto::lume_peer_store::testing;
using crdt::document::DocumentDiff;
using store::sync_store::DiffBatchEntry;
using types::Value;

constexpr store_write_transaction_context::TxnOriginator::ReplicationPayload kPeerPayload{};
constexpr std::uint8_t kChanged = 1, kRedundant = 2, kSuppressed = 3;

// A document of another peer and the diffs it sends.
struct PeerDoc {
  explicit PeerDoc(std::string_view id, Value value)
      : doc(*store::document::Document::new_with(string_id(id), crdt::ActorId::from_siteid64_epoch64(99, 5), value)) {}

  DocumentDiff complete() const { return *doc.crdt().gen_complete_diff(crdt::CRDTVersion::V6); }
  // Changes `x` and gives the diff of the change alone.
  DocumentDiff update(Value x) {
    auto before = *doc.crdt().summary();
    EXPECT_TRUE(doc.update_at("x", std::move(x)).has_value());
    return *doc.crdt().diff(before);
  }
  store::document::Document doc;
};

Value x_object(std::uint64_t x) {
  Value::Object o;
  o.insert_or_assign("x", Value::u64(x));
  return Value::object(std::move(o));
}
Value big_object(std::size_t bytes) {
  Value::Object o;
  o.insert_or_assign("x", Value::string(std::string(bytes, 'b')));
  return Value::object(std::move(o));
}

class DiffMergeTest : public StoreTest {
 protected:
  struct Diff {
    std::string collection;
    std::string id;
    DocumentDiff diff;
  };

  // Merges the batch through the store's replication interface and commits.
  store::error::Result<std::vector<std::uint8_t>> merge(const std::vector<Diff>& diffs) {
    return run([&]() -> runtime::Task<store::error::Result<std::vector<std::uint8_t>>> {
      store_write_transaction_context::WriteTransactionContext context(
          store_write_transaction_context::TxnOriginator::replication(kPeerPayload));
      auto txn = co_await store().write_transaction(std::move(context));
      EXPECT_TRUE(txn.has_value());
      std::vector<types::DocumentId> ids;
      for (const auto& d : diffs) ids.push_back(string_id(d.id));
      // The store takes the diffs it is lent.
      std::vector<Diff> lent = diffs;
      std::vector<DiffBatchEntry> batch;
      for (std::size_t i = 0; i < lent.size(); ++i) batch.push_back({lent[i].collection, ids[i].bytes(), &lent[i].diff});
      auto outcomes = co_await sync::insert_diffs_batch(store(), *txn, batch, nullptr);
      if (!outcomes) co_return outcomes;
      auto committed = co_await sync::commit(store(), std::move(*txn));
      EXPECT_TRUE(committed.has_value()) << committed.error().message();
      co_return outcomes;
    }());
  }

  std::string read(std::string_view coll, std::string_view id) {
    auto txn = read_txn();
    auto doc = run(collection(std::string(coll)).get_with_tombstone(txn, string_id(id)));
    EXPECT_TRUE(doc.has_value());
    if (!doc.has_value() || !*doc) return "absent";
    return describe(**doc);
  }

  void define_index_by_make();

  bool suppressed_mark(std::string_view coll, std::string_view id) {
    auto txn = read_txn();
    auto r = run(store().is_doc_suppressed(txn, coll, string_id(id)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
};

TEST_P(DiffMergeTest, ReplicaMergesNewRedundantAndSuppressedBatches) {
  std::vector<PeerDoc> peer;
  for (int i = 0; i < 8; ++i) peer.emplace_back("d" + std::to_string(i), x_object(i));

  // Mostly new: every document is created; one incremental diff in the batch builds on a
  // complete diff that comes before it.
  std::vector<Diff> fresh;
  for (int i = 0; i < 6; ++i) fresh.push_back({"items", "d" + std::to_string(i), peer[i].complete()});
  fresh.push_back({"items", "d0", peer[0].update(Value::u64(100))});
  auto first = merge(fresh);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{kChanged, kChanged, kChanged, kChanged, kChanged, kChanged, kChanged}));
  EXPECT_EQ(read("items", "d0"), "live:100");
  EXPECT_EQ(read("items", "d5"), "live:5");

  // Mostly redundant: the same complete diffs again, two new documents, one real update.
  std::vector<Diff> again;
  for (int i = 1; i < 6; ++i) again.push_back({"items", "d" + std::to_string(i), peer[i].complete()});
  again.push_back({"items", "d6", peer[6].complete()});
  again.push_back({"items", "d3", peer[3].update(Value::u64(33))});
  again.push_back({"items", "d7", peer[7].complete()});
  const auto redundant_before = counter("zelto.store.database.diffs_merged", {{"changed", "false"}, {"collection", "items"}});
  auto second = merge(again);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, (std::vector<std::uint8_t>{kRedundant, kRedundant, kRedundant, kRedundant, kRedundant, kChanged,
                                                kChanged, kChanged}));
  EXPECT_EQ(counter("zelto.store.database.diffs_merged", {{"changed", "false"}, {"collection", "items"}}) - redundant_before, 5u);
  EXPECT_EQ(read("items", "d3"), "live:33");
  EXPECT_EQ(read("items", "d7"), "live:7");

  // Suppressed: a document over the hard limit is dropped and marked, a diff building on the
  // dropped one is dropped quietly, and the small documents beside them are written.
  set_param<std::uint64_t>("document_size_soft_limit_bytes", 200);
  set_param<std::uint64_t>("document_size_hard_limit_bytes", 2000);
  PeerDoc big("big", big_object(4000));
  PeerDoc other("other", x_object(1));
  std::vector<Diff> mixed;
  mixed.push_back({"items", "big", big.complete()});
  mixed.push_back({"items", "other", other.complete()});
  mixed.push_back({"items", "d1", peer[1].update(Value::u64(11))});
  auto third = merge(mixed);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(*third, (std::vector<std::uint8_t>{kSuppressed, kChanged, kChanged}));
  EXPECT_EQ(read("items", "big"), "absent");
  EXPECT_TRUE(suppressed_mark("items", "big"));

  std::vector<Diff> follow;
  follow.push_back({"items", "big", big.update(Value::u64(5))});
  auto fourth = merge(follow);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  EXPECT_EQ(*fourth, (std::vector<std::uint8_t>{kSuppressed}));
  EXPECT_EQ(read("items", "big"), "absent");
  EXPECT_EQ(counter("zelto.store.database.diffs_suppressed", {{"collection", "items"}}), 2u);
}

// What the merge logs runs inside its spans: the soft-limit warning of a merged document inside
// "process_single_diff", the hard-limit drop inside "update_with_diffs_batch", naming no document.
// Once an eviction has cleared the suppressed mark, a diff that builds on the dropped one fails
// again, and a complete one creates the document.
// A merge that writes documents in the archived form records that the store may hold that form
// (what reads of older versions look for); nothing is recorded in the plain form, nor by a batch
// that writes nothing.
TEST_P(DiffMergeTest, MergesRecordTheArchivedFormOnlyWhenTheyWriteIt) {
  auto marked = [&] {
    auto txn = read_txn();
    return run([&]() -> runtime::Task<bool> {
      auto table = co_await txn.backend().open_metadata_table();
      EXPECT_TRUE(table.has_value());
      if (!table) co_return false;
      store_backend::Metadata md(*table);
      // Named before the wait: g++ 12 cannot carry a braced list's array across a co_await.
      const store_backend::Path key{store_backend::as_bytes(kArkvMarkerKey)};
      auto v = co_await md.get_raw(txn.backend(), key);
      EXPECT_TRUE(v.has_value());
      co_return v.has_value() && v->has_value();
    }());
  };
  using Outcomes = std::vector<std::uint8_t>;
  PeerDoc plain("plain", x_object(1)), first("first", x_object(2)), second("second", x_object(3));
  ASSERT_EQ(merge({{"items", "plain", plain.complete()}}).value_or(Outcomes{}), Outcomes{kChanged});
  EXPECT_FALSE(marked());

  set_param<bool>(kArkvParam, true);
  ASSERT_EQ(merge({{"items", "plain", plain.complete()}}).value_or(Outcomes{}), Outcomes{kRedundant});
  EXPECT_FALSE(marked());
  ASSERT_EQ(merge({{"items", "plain", plain.complete()}, {"items", "first", first.complete()},
                   {"items", "second", second.complete()}})
                .value_or(Outcomes{}),
            (Outcomes{kRedundant, kChanged, kChanged}));
  EXPECT_TRUE(marked());
  // Written in the archived form, they read back as the plain one does.
  EXPECT_EQ(read("items", "first"), describe(first.doc));
  EXPECT_EQ(read("items", "second"), describe(second.doc));
}

TEST_P(DiffMergeTest, OversizedDiffsAreLoggedInTheMergeSpansAndEvictionLetsTheDocumentSyncAgain) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  set_param<std::uint64_t>("document_size_soft_limit_bytes", 200);
  set_param<std::uint64_t>("document_size_hard_limit_bytes", 2000);
  PeerDoc big("big", big_object(4000));
  PeerDoc large("large", big_object(500));
  auto first = merge({{"items", "big", big.complete()}, {"items", "large", large.complete()}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{kSuppressed, kChanged}));

  auto event = [&](std::string_view start) -> std::optional<logging::CaptureSink::Record> {
    for (const auto& e : sink->events()) {
      if (e.message.starts_with(start)) return e;
    }
    return std::nullopt;
  };
  auto innermost = [](const logging::CaptureSink::Record& e, std::vector<std::string> spans) {
    return e.spans.size() >= spans.size() && std::equal(spans.rbegin(), spans.rend(), e.spans.rbegin());
  };
  auto dropped = event("dropping replication diff: document would exceed hard size limit");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(innermost(*dropped, {"update_with_diffs_batch"})) << ::testing::PrintToString(dropped->spans);
  EXPECT_EQ(field_text(*dropped, "doc_id"), "[REDACTED]");
  EXPECT_EQ(field_text(*dropped, "limit"), "2000");
  EXPECT_GT(std::stoull(field_text(*dropped, "size")), 2000u);
  auto soft = event("Document `_id = [REDACTED]` size is ");
  ASSERT_TRUE(soft.has_value());
  EXPECT_TRUE(innermost(*soft, {"update_with_diffs_batch", "process_single_diff"}))
      << ::testing::PrintToString(soft->spans);

  // Evicted, the document loses its mark: what builds on the dropped diff fails the batch again.
  ASSERT_TRUE(suppressed_mark("items", "big"));
  {
    auto txn = write_txn();
    auto evicted = run(collection("items").evict(txn, string_id("big")));
    ASSERT_TRUE(evicted.has_value()) << evicted.error().message();
    EXPECT_EQ(*evicted, string_id("big"));
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }
  EXPECT_FALSE(suppressed_mark("items", "big"));
  auto refused = merge({{"items", "big", big.update(Value::u64(5))}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), store::error::Error::Kind::CRDTDocumentError);
  auto again = merge({{"items", "big", big.complete()}});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, std::vector<std::uint8_t>{kChanged});
  EXPECT_EQ(read("items", "big"), "live:5");
}

TEST_P(DiffMergeTest, IncrementalDiffForAnAbsentDocumentFailsTheBatch) {
  PeerDoc doc("d1", x_object(1));
  std::vector<Diff> batch;
  batch.push_back({"items", "d1", doc.update(Value::u64(2))});
  auto r = merge(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::CRDTDocumentError);
  ASSERT_NE(r.error().crdt_document_error(), nullptr);
  EXPECT_EQ(r.error().crdt_document_error()->kind(), crdt::ErrorKind::InvalidDiffReferenceVersion);
}

TEST_P(DiffMergeTest, StoredRowThatDoesNotDecodeIsKeptAndRefusesItsDiff) {
  commit_rows("items", {live_row("d0", 1), RawRow{id_key("d1"), Bytes{0x01, 0x02, 0x03}, false}});
  PeerDoc d0("d0", x_object(5)), d1("d1", x_object(6));
  std::vector<Diff> batch;
  batch.push_back({"items", "d0", d0.complete()});
  batch.push_back({"items", "d1", d1.complete()});
  auto r = merge(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentError);
  EXPECT_EQ(skipped("items"), 1u);
  EXPECT_EQ(row_value("items", "d1"), (Bytes{0x01, 0x02, 0x03}));
}

TEST_P(DiffMergeTest, ChunkedLoadingKeepsBatchOrder) {
  std::vector<PeerDoc> peer;
  std::vector<Diff> create;
  for (int i = 0; i < 5; ++i) {
    peer.emplace_back("d" + std::to_string(i), x_object(i));
    create.push_back({"items", "d" + std::to_string(i), peer.back().complete()});
  }
  ASSERT_TRUE(merge(create).has_value());

  // Every stored row closes a chunk; the new document is merged in the final one.
  set_param<std::uint64_t>(kDiffBatchMemoryParam, 1);
  PeerDoc fresh("n", x_object(9));
  std::vector<Diff> batch;
  batch.push_back({"items", "d3", peer[3].update(Value::u64(30))});
  batch.push_back({"items", "n", fresh.complete()});
  batch.push_back({"items", "d0", peer[0].complete()});
  batch.push_back({"items", "d4", peer[4].update(Value::u64(40))});
  auto r = merge(batch);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{kChanged, kChanged, kRedundant, kChanged}));
  EXPECT_EQ(read("items", "d3"), "live:30");
  EXPECT_EQ(read("items", "d4"), "live:40");
  EXPECT_EQ(read("items", "n"), "live:9");
}

// A batch large enough to be answered by a seek first: a stored document anywhere among the
// batch's ids is merged into, never taken for a new one. Its diffs are updates, which fail the
// batch when the document is not found.
TEST_P(DiffMergeTest, ABatchOfMostlyNewDocumentsMergesIntoEveryStoredOne) {
  constexpr int kBatch = 12;
  struct Case {
    const char* name;
    std::vector<int> stored;
  };
  const std::vector<Case> cases{
      {"none", {}}, {"the least id", {0}}, {"the greatest id", {kBatch - 1}}, {"one in the middle", {5}},
      {"several", {1, 6, 7, 10}}, {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  auto id_of = [](int i) { return fmt::format("d{:02}", i); };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& kase = cases[c];
    const std::string coll = "items" + std::to_string(c);
    std::vector<PeerDoc> peer;
    peer.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) peer.emplace_back(id_of(i), x_object(static_cast<std::uint64_t>(i)));
    // Documents on either side of the batch's ids, which a seek may meet instead.
    PeerDoc below("a", x_object(1)), above("z", x_object(2));
    std::vector<Diff> create{{coll, "a", below.complete()}, {coll, "z", above.complete()}};
    for (int i : kase.stored) create.push_back({coll, id_of(i), peer[static_cast<std::size_t>(i)].complete()});
    ASSERT_TRUE(merge(create).has_value()) << kase.name;

    std::vector<Diff> batch;
    for (int i = 0; i < kBatch; ++i) {
      auto& p = peer[static_cast<std::size_t>(i)];
      const bool stored = std::ranges::find(kase.stored, i) != kase.stored.end();
      batch.push_back({coll, id_of(i), stored ? p.update(Value::u64(100 + static_cast<std::uint64_t>(i))) : p.complete()});
    }
    auto r = merge(batch);
    ASSERT_TRUE(r.has_value()) << kase.name << ": " << r.error().message();
    EXPECT_EQ(*r, std::vector<std::uint8_t>(kBatch, kChanged)) << kase.name;
    for (int i = 0; i < kBatch; ++i) {
      const bool stored = std::ranges::find(kase.stored, i) != kase.stored.end();
      EXPECT_EQ(read(coll, id_of(i)), "live:" + std::to_string(stored ? 100 + i : i)) << kase.name << " " << id_of(i);
    }
  }
}

// A batch of many rows is written in parts while the rest is merged: every row lands with its
// outcome in place, and a merge that fails after parts were written fails the whole batch, its
// error given back and none of the rows kept.
TEST_P(DiffMergeTest, ALargeBatchWrittenInPartsKeepsEveryRowOrNone) {
  constexpr int kStored = 40, kDocs = 700;
  std::vector<PeerDoc> peer;
  peer.reserve(kDocs);
  std::vector<Diff> create;
  for (int i = 0; i < kDocs; ++i) {
    peer.emplace_back("d" + std::to_string(i), x_object(i));
    if (i < kStored) create.push_back({"items", "d" + std::to_string(i), peer.back().complete()});
  }
  ASSERT_TRUE(merge(create).has_value());

  // Stored documents updated or sent again among the new ones.
  std::vector<Diff> batch;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < kDocs; ++i) {
    const std::string id = "d" + std::to_string(i);
    if (i < kStored && i % 2 == 0) {
      batch.push_back({"items", id, peer[i].update(Value::u64(1000 + i))});
      expected.push_back(kChanged);
    } else if (i < kStored) {
      batch.push_back({"items", id, peer[i].complete()});
      expected.push_back(kRedundant);
    } else {
      batch.push_back({"items", id, peer[i].complete()});
      expected.push_back(kChanged);
    }
  }
  struct Case {
    const char* name;
    int failing;  // the position of a diff that cannot merge, or -1
  };
  for (const Case c : {Case{"a merge fails after parts were written", kDocs - 20}, Case{"every diff merges", -1}}) {
    std::vector<Diff> tried = batch;
    if (c.failing >= 0) {
      PeerDoc absent("absent", x_object(1));
      tried[c.failing] = {"items", "absent", absent.update(Value::u64(2))};
    }
    auto r = merge(tried);
    if (c.failing >= 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      ASSERT_NE(r.error().crdt_document_error(), nullptr) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.error().crdt_document_error()->kind(), crdt::ErrorKind::InvalidDiffReferenceVersion) << c.name;
      for (const int i : {0, 1, kStored, kStored + 300, kDocs - 21}) {
        EXPECT_EQ(read("items", "d" + std::to_string(i)), i < kStored ? "live:" + std::to_string(i) : "absent")
            << c.name << ", d" << i;
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, expected) << c.name;
    for (int i = 0; i < kDocs; ++i) {
      const int value = i < kStored && i % 2 == 0 ? 1000 + i : i;
      ASSERT_EQ(read("items", "d" + std::to_string(i)), "live:" + std::to_string(value)) << c.name << ", d" << i;
    }
  }
}

// Made outside coroutines: a braced list in a coroutine frame trips g++ 12.
store_backend::Path index_path() {
  return store_backend::Path{store_backend::as_bytes(kZqlIndexFolder), store_backend::as_bytes("cars"),
                             store_backend::as_bytes("by_make")};
}

// The index "by_make" of the collection "cars", on the top-level field "make".
void DiffMergeTest::define_index_by_make() {
  auto txn = write_txn();
  run([&]() -> runtime::Task<void> {
    auto& backend = txn.backend();
    auto meta = co_await backend.open_metadata_table();
    store_backend::Metadata md(*meta);
    const auto path = index_path();
    const auto definition = cbor::to_bytes(ZqlIndexMetadata{{zql_shared::IndexKey{zql_shared::IndexPath::top_level("make")}}});
    EXPECT_TRUE((co_await md.put_raw(backend, path, definition)).has_value());
    EXPECT_TRUE((co_await backend.ensure_index("cars", "by_make", 1)).has_value());
    EXPECT_TRUE((co_await std::move(txn).commit()).has_value());
  }());
}

TEST_P(DiffMergeTest, MergedDocumentsKeepTheirIndexPostings) {
  if (GetParam() != BackendKind::Sqlite) GTEST_SKIP() << "index tables are read with the sqlite3 tool";
  define_index_by_make();
  const std::string postings = "SELECT count(*) FROM ___idx_coll_" + test_support::hex(store_backend::as_bytes("cars")) +
                               "_" + test_support::hex(store_backend::as_bytes("by_make"));
  auto make = [](std::string m) {
    Value::Object o;
    o.insert_or_assign("make", Value::string(std::move(m)));
    return Value::object(std::move(o));
  };
  PeerDoc a("a", make("volvo")), b("b", make("saab")), c("c", make("fiat"));
  ASSERT_TRUE(merge({{"cars", "a", a.complete()}, {"cars", "b", b.complete()}, {"cars", "c", c.complete()}}).has_value());
  EXPECT_EQ(sqlite_query(postings), "3");

  // A removal arrives: its postings go; a redundant diff changes nothing.
  auto before = *b.doc.crdt().summary();
  ASSERT_TRUE(b.doc.as_crdt_mut().delete_document().has_value());
  auto removal = *b.doc.crdt().diff(before);
  auto r = merge({{"cars", "b", removal}, {"cars", "a", a.complete()}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{kChanged, kRedundant}));
  EXPECT_EQ(read("cars", "b"), "tombstone");
  EXPECT_EQ(sqlite_query(postings), "2");

  // Changes merged into stored documents: the postings are judged against the content before
  // the merge, so a changed key is rewritten and an unchanged one stays.
  const std::string keys = "SELECT group_concat(hex(key0), ' ') FROM (SELECT key0 FROM " +
                           postings.substr(std::string("SELECT count(*) FROM ").size()) + " ORDER BY doc_id)";
  const std::string fiat = sqlite_query(keys).substr(sqlite_query(keys).find(' ') + 1);
  auto change = [](PeerDoc& peer, const char* field, Value value) {
    auto before = *peer.doc.crdt().summary();
    EXPECT_TRUE(peer.doc.update_at(field, std::move(value)).has_value());
    return *peer.doc.crdt().diff(before);
  };
  r = merge({{"cars", "a", change(a, "make", Value::string("fiat"))}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sqlite_query(keys), fiat + " " + fiat);
  r = merge({{"cars", "c", change(c, "seats", Value::u64(4))}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(sqlite_query(keys), fiat + " " + fiat);
  r = merge({{"cars", "c", change(c, "make", Value::string("volvo"))}, {"cars", "a", change(a, "seats", Value::u64(2))}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(sqlite_query(keys).substr(0, fiat.size()), sqlite_query(keys).substr(fiat.size() + 1));
  EXPECT_EQ(sqlite_query(keys).substr(0, fiat.size()), fiat);
}

// In the archived form a diff is merged into the stored archive: the row is what decoding the
// stored row, merging in memory and archiving writes, and the postings and events come from the
// merged archive as they come from a decoded document.
TEST_P(DiffMergeTest, MergesIntoArchivedRowsWriteWhatTheDecodedMergeWrites) {
  const bool sqlite = GetParam() == BackendKind::Sqlite;
  set_param<bool>(kArkvParam, true);
  if (sqlite) define_index_by_make();
  const std::string distinct_makes = "SELECT count(DISTINCT hex(key0)) || '/' || count(*) FROM ___idx_coll_" +
                                     test_support::hex(store_backend::as_bytes("cars")) + "_" +
                                     test_support::hex(store_backend::as_bytes("by_make"));
  auto car = [](std::string make, std::uint64_t x) {
    Value::Object o;
    o.insert_or_assign("make", Value::string(std::move(make)));
    o.insert_or_assign("x", Value::u64(x));
    o.insert_or_assign("notes", Value::string(std::string(40, 'n')));
    return Value::object(std::move(o));
  };
  PeerDoc a("a", car("volvo", 1)), b("b", car("saab", 2));
  ASSERT_TRUE(merge({{"cars", "a", a.complete()}, {"cars", "b", b.complete()}}).has_value());
  if (sqlite) {
    EXPECT_EQ(sqlite_query(distinct_makes), "2/2");
  }

  auto events = store().subscribe_database_events();
  struct Step {
    const char* name;
    std::function<void(store::document::Document&)> change;
    std::string stored;
    std::string postings;
  };
  const Step steps[] = {
      {"a changed key", [](auto& d) { ASSERT_TRUE(d.update_at("make", Value::string("saab")).has_value()); }, "live:1",
       "1/2"},
      {"a field beside the key", [](auto& d) { ASSERT_TRUE(d.update_at("x", Value::u64(7)).has_value()); }, "live:7",
       "1/2"},
      {"a new field", [](auto& d) { ASSERT_TRUE(d.update_at("seats", Value::u64(4)).has_value()); }, "live:7", "1/2"},
      {"a removed field", [](auto& d) { ASSERT_TRUE(d.remove("notes").has_value()); }, "live:7", "1/2"},
      {"the document deleted", [](auto& d) { ASSERT_TRUE(d.as_crdt_mut().delete_document().has_value()); },
       "tombstone", "1/1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Bytes before = row_value("cars", "a");
    auto seen = *a.doc.crdt().summary();
    step.change(a.doc);
    const DocumentDiff diff = *a.doc.crdt().diff(seen);

    auto decoded = store::document::Document::from_raw_data(string_id("a"), before, crdt::CRDTVersion::V6);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded->as_crdt_mut().merge_diff(diff).has_value());
    auto want = decoded->serialize_latest_version_state(true);
    ASSERT_TRUE(want.has_value());

    auto r = merge({{"cars", "a", diff}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, std::vector<std::uint8_t>{kChanged});
    EXPECT_EQ(row_value("cars", "a"), *want);
    EXPECT_EQ(read("cars", "a"), step.stored);
    if (sqlite) {
      EXPECT_EQ(sqlite_query(distinct_makes), step.postings);
    }
    std::string kinds;
    while (auto e = events.try_recv()) {
      if (auto m = e->modification(); m && *m->collection == "cars") {
        using Kind = store::event::ModificationEvent::Kind;
        kinds += m->kind == Kind::Update ? "update" : m->kind == Kind::Remove ? "remove" : "other";
        if (m->document) {
          EXPECT_EQ(describe(*m->document), step.stored);
        }
      }
    }
    EXPECT_EQ(kinds, std::string(step.stored == "tombstone" ? "remove" : "update"));
  }
}

// A stored document is merged in place: its events still tell what the write did to the stored
// document, as the plain write path tells it.
TEST_P(DiffMergeTest, MergesIntoStoredDocumentsAnnounceWhatTheyChanged) {
  PeerDoc peer("e", x_object(1));
  auto removal = [&] {
    auto before = *peer.doc.crdt().summary();
    EXPECT_TRUE(peer.doc.as_crdt_mut().delete_document().has_value());
    return *peer.doc.crdt().diff(before);
  };
  auto events = store().subscribe_database_events();
  auto seen = [&] {
    std::string out;
    while (auto e = events.try_recv()) {
      // The commit also records the collection in the collections' collection.
      if (auto m = e->modification(); m && *m->collection == "items") {
        using Kind = store::event::ModificationEvent::Kind;
        out += m->kind == Kind::Insert ? "insert" : m->kind == Kind::Update ? "update" : "remove";
        out += m->document ? ":" + describe(*m->document) + " " : " ";
      }
    }
    return out;
  };
  struct Step {
    const char* name;
    DocumentDiff diff;
    std::uint8_t outcome;
    std::string events;
    std::string stored;
  };
  std::vector<Step> steps;
  steps.push_back({"created", peer.complete(), kChanged, "insert:live:1 ", "live:1"});
  steps.push_back({"updated", peer.update(Value::u64(2)), kChanged, "update:live:2 ", "live:2"});
  steps.push_back({"nothing new", peer.complete(), kRedundant, "", "live:2"});
  steps.push_back({"deleted", removal(), kChanged, "remove ", "tombstone"});
  steps.push_back({"written again", peer.update(Value::u64(3)), kChanged, "insert:live:3 ", "live:3"});
  for (auto& step : steps) {
    auto outcome = merge({{"items", "e", step.diff}});
    ASSERT_TRUE(outcome.has_value()) << step.name << ": " << outcome.error().message();
    EXPECT_EQ(*outcome, std::vector<std::uint8_t>{step.outcome}) << step.name;
    EXPECT_EQ(seen(), step.events) << step.name;
    EXPECT_EQ(read("items", "e"), step.stored) << step.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DiffMergeTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::collection::diff_merge_test
