// The store's side of the replication interface: how a batch is grouped and ordered, the
// refusal of received ids that are not valid, the "__collections" bookkeeping of commit,
// summaries by key, and the subscription scan with its appended keys.
#include "lume_peer_store/sync/sync_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lume_peer_store/collection/collection_test_support.h"
#include "service_registry/service_registry.h"
#include "store/doc_id_filter.h"
#include "tlv/envelope.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::lume_peer_store::sync::sync_store_test {
namespace {

using namespace ::zelto::lume_peer_store::testing;
using crdt::document::DocumentDiff;
using store::sync_store::DiffBatchEntry;
using store::sync_store::DocumentKey;
using types::Value;

// Outcome bytes as insert_diffs_batch reports them, one per batch entry: 1 for a diff that changed
// its document, 2 for one whose content had been merged before.
constexpr std::uint8_t kChanged = 1, kRedundant = 2;

// Builds a new document holding the single field x on each call and takes its whole state as a V6
// diff. Site and epoch of the actor are fixed, so the diffs of a test all come from one writer.
// The dereferences assume success; an id that string_id or new_with refuses has no place here.
DocumentDiff complete_diff(std::string_view id, std::uint64_t x) {
  Value::Object o;
  o.insert_or_assign("x", Value::u64(x));
  auto doc = *store::document::Document::new_with(string_id(id), crdt::ActorId::from_siteid64_epoch64(99, 5),
                                                  Value::object(std::move(o)));
  return *doc.crdt().gen_complete_diff(crdt::CRDTVersion::V6);
}

// Writes a header with the given tag and the true length of `value`, then the value as it is.
// Nothing checks the content, so a test can wrap CBOR that is not canonical and be sure that the
// length is not what gets refused.
Bytes envelope(std::uint64_t tag, const Bytes& value) {
  tlv::Header h(std::nullopt, {static_cast<tlv::TypeTag>(tag)}, value.size());
  Bytes out;
  tlv::encode_to_writer(h, out);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

class SyncStoreTest : public StoreTest {
 protected:
  // Owns what one DiffBatchEntry is made from. The batch entry carries a pointer to `diff`, so the
  // Entry has to stay alive and in place until the merge is done.
  struct Entry {
    std::string collection;
    Bytes id;
    DocumentDiff diff;
  };
  // The row key and the document inside the diff come from the same `id`, so they agree. The test
  // of invalid ids fills an Entry by hand to pair a bad key with a good diff.
  static Entry entry(std::string collection, std::string_view id, std::uint64_t x) {
    return {std::move(collection), id_key(id), complete_diff(id, x)};
  }

  // Merges the batch in one write transaction; commits it when the merge succeeded.
  store::error::Result<std::vector<std::uint8_t>> merge(const std::vector<Entry>& entries,
                                                        std::set<std::string>* touched = nullptr) {
    // The lambda is a temporary that lives to the end of this statement. run drives the coroutine
    // to its end within it, so the captured references to entries, touched and the fixture stay
    // valid across each co_await.
    return run([&]() -> runtime::Task<store::error::Result<std::vector<std::uint8_t>>> {
      LumePeerSyncStore sync(store().retain());
      store_write_transaction_context::WriteTransactionContext context(
          store_write_transaction_context::TxnOriginator::user());
      auto txn = co_await sync.write_transaction(std::move(context));
      EXPECT_TRUE(txn.has_value());
      // The store takes the diffs it is lent.
      std::vector<Entry> lent = entries;
      std::vector<DiffBatchEntry> batch;
      // The loop goes by reference so that &e.diff points into `lent` and not at a copy that dies
      // with the iteration. `lent` must not grow after this, or the pointers would dangle.
      for (auto& e : lent) batch.push_back({e.collection, e.id, &e.diff});
      auto outcomes = co_await sync.insert_diffs_batch(*txn, batch, touched);
      // A refused batch returns here with the transaction uncommitted, which is why the tests can
      // then expect that no table exists.
      if (!outcomes) co_return outcomes;
      auto committed = co_await sync.commit(std::move(*txn));
      // A commit error takes the place of the outcomes, so a caller sees a failed result whether
      // the merge or the commit refused.
      if (!committed) co_return std::unexpected(std::move(committed.error()));
      co_return outcomes;
    }());
  }

  // Reads "__collections" through a read transaction of its own, so it sees committed records
  // only. The names keep the order of the stream, and the tests compare them with lists in
  // ascending order.
  std::vector<std::string> names_in_collections() {
    auto txn = read_txn();
    auto stream = run(collection("__collections").documents(txn));
    EXPECT_TRUE(stream.has_value());
    auto docs = run(stream->collect());
    EXPECT_TRUE(docs.has_value());
    std::vector<std::string> names;
    for (const auto& d : *docs) {
      // Two layers are checked: the outer result fails on an error, the inner optional is empty
      // when the field is missing.
      auto name = d.get_with_path_type("name", store::document::PathType::String);
      EXPECT_TRUE(name.has_value() && name->has_value());
      // A record's id must be its own name as a text id, since commit finds out by that id whether
      // a collection is listed already.
      EXPECT_EQ(d.id(), string_id(*(*name)->if_string()));
      names.push_back(std::string(*(*name)->if_string()));
    }
    return names;
  }
};

TEST_P(SyncStoreTest, BatchesAreGroupedByCollectionAndDocumentsMergedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::uint8_t> outcomes;
  };
  // The same complete diff twice for one document: the second is redundant only if the first
  // was merged before it, in a call of its own.
  const Case cases[] = {
      {"two collections", {{"a", "x"}, {"b", "y"}, {"a", "z"}}, {kChanged, kChanged, kChanged}},
      {"repeat", {{"a", "r"}, {"a", "r"}}, {kChanged, kRedundant}},
      {"repeat after another", {{"a", "p"}, {"a", "q"}, {"a", "p"}}, {kChanged, kChanged, kRedundant}},
      {"empty", {}, {}},
  };
  // The cases share one store, so none may reuse a document of an earlier one: collection a sees x
  // and z, then r, then p and q. Otherwise a first diff would meet a row that is already there.
  for (const auto& c : cases) {
    // One peer state per document, so that a repeated key repeats the same diff.
    std::map<std::pair<std::string, std::string>, Entry> made;
    std::vector<Entry> entries;
    for (const auto& key : c.keys) {
      auto it = made.find(key);
      if (it == made.end()) it = made.emplace(key, entry(key.first, key.second, 1)).first;
      entries.push_back(it->second);
    }
    std::set<std::string> touched;
    auto r = merge(entries, &touched);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // In "repeat after another" the third entry finds a/p already in the open group, so p and q
    // are merged first and the second p goes in a call of its own, giving 1, 1, 2.
    EXPECT_EQ(*r, c.outcomes) << c.name;
    std::set<std::string> expected;
    for (const auto& [coll, id] : c.keys) expected.insert(coll);
    EXPECT_EQ(touched, expected) << c.name;
  }
}

TEST_P(SyncStoreTest, InvalidReceivedIdsRefuseTheBatchBeforeAnythingIsWritten) {
  Bytes long_text(300, 'a');
  // 0x79 opens a CBOR text whose length follows in two bytes, and 0x012c is 300. The value is
  // therefore 303 bytes of canonical CBOR, and only the size limit can refuse it.
  Bytes long_cbor{0x79, 0x01, 0x2c};
  long_cbor.insert(long_cbor.end(), long_text.begin(), long_text.end());
  // Each id breaks one rule. 0x18 0x05 spends two bytes on the integer 5, which canonical CBOR
  // writes as 0x05 alone, and the map 0xa2 lists key "b" before key "a".
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"bare CBOR", {0x61, 'a'}},
      {"wrong tag", envelope(34, {0x61, 'a'})},
      {"non-canonical integer", envelope(35, {0x18, 0x05})},
      {"non-canonical map order", envelope(35, {0xa2, 0x61, 'b', 0x01, 0x61, 'a', 0x02})},
      {"over 256 bytes", envelope(35, long_cbor)},
      {"trailing byte", [] {
         // The envelope around 0x01 is complete and valid by itself; the added byte lies beyond
         // the length its header declares.
         auto b = envelope(35, {0x01});
         b.push_back(0x02);
         return b;
       }()},
  };
  for (const auto& [name, id] : cases) {
    std::vector<Entry> entries;
    entries.push_back(entry("good", "fine", 1));
    // The valid entry stands first, so a store that wrote while it validated would leave a table
    // "good" behind. The diff is itself valid, which leaves the id as the only ground for refusal.
    entries.push_back({"bad", id, complete_diff("whatever", 1)});
    auto r = merge(entries);
    ASSERT_FALSE(r.has_value()) << name;
    // Checking the text keeps a case from passing because the batch failed for some other reason.
    EXPECT_NE(r.error().message().find("Invalid document id in a received diff"), std::string::npos) << name;
  }
  // One look after the loop covers all cases, as a table created by any of them would still be
  // there.
  EXPECT_FALSE(table_exists(table_name("good")));
  EXPECT_FALSE(table_exists(table_name("bad")));
}

TEST_P(SyncStoreTest, CommitRecordsEachChangedCollectionOnce) {
  ASSERT_TRUE(merge({entry("c1", "x", 1)}).has_value());
  EXPECT_EQ(names_in_collections(), std::vector<std::string>{"c1"});
  // Kept to be compared byte for byte after c1 has changed again: a record that exists must not be
  // rewritten, not even with the same name in it.
  const Bytes recorded = row_value("__collections", "c1");

  ASSERT_TRUE(merge({entry("c1", "y", 1), entry("c2", "y", 1)}).has_value());
  EXPECT_EQ(names_in_collections(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(row_value("__collections", "c1"), recorded);

  // A transaction that changed nothing commits without bookkeeping.
  auto txn = write_txn();
  // Calls the free function, which takes the store handle and the transaction by value, so `txn`
  // is spent afterwards.
  EXPECT_TRUE(run(commit(store().retain(), std::move(txn))).has_value());
  EXPECT_EQ(names_in_collections(), (std::vector<std::string>{"c1", "c2"}));
}

// Live queries over "system:collections" learn of a new collection from the instance's
// collection-change notifier: a commit that recorded a name announces it, one that recorded
// nothing does not. (Without a notifier in the registry, as in the other tests, commits go on.)
TEST_P(SyncStoreTest, CommitThatRecordedACollectionAnnouncesSystemCollections) {
  service_registry::ServiceRegistry registry = instance().registry();
  // Registered before the first merge, because the commits below are expected to find the notifier
  // through the instance's registry.
  ASSERT_TRUE(registry.register_service(zql_shared::CollectionChangeNotifier()).has_value());
  const auto notifier = registry.get<zql_shared::CollectionChangeNotifier>();
  // Subscribes anew on each call, so the value read is the current one and not what an older
  // subscription last saw.
  const auto announced = [&] { return notifier->subscribe().borrow()->revision_of("system:collections"); };

  ASSERT_TRUE(merge({entry("c1", "x", 1)}).has_value());
  EXPECT_EQ(announced(), std::optional<std::uint64_t>(1));
  ASSERT_TRUE(merge({entry("c1", "y", 1)}).has_value());
  EXPECT_EQ(announced(), std::optional<std::uint64_t>(1));
  // Both collections change but only c2 is new, so this commit adds one announcement and the
  // revision goes from 1 to 2.
  ASSERT_TRUE(merge({entry("c1", "z", 1), entry("c2", "z", 1)}).has_value());
  EXPECT_EQ(announced(), std::optional<std::uint64_t>(2));
  // The overall revision is 2 as well: of three commits, the two that recorded a name each moved
  // it once.
  EXPECT_EQ(notifier->subscribe().borrow()->revision(), 2u);
}

TEST_P(SyncStoreTest, ACollectionWhoseRecordWasEvictedIsRecordedAgain) {
  // Commits remember the names they found recorded; a commit that evicted records makes the next
  // ones look again.
  ASSERT_TRUE(merge({entry("c1", "x", 1)}).has_value());
  // This commit meets c1 already recorded, so the name can be remembered before the eviction
  // below. Without it the test might pass with nothing remembered.
  ASSERT_TRUE(merge({entry("c1", "y", 1)}).has_value());
  {
    auto txn = write_txn();
    auto evicted = run(collection("__collections").evict(txn, string_id("c1")));
    ASSERT_TRUE(evicted.has_value() && evicted->has_value());
    ASSERT_TRUE(run(commit(store().retain(), std::move(txn))).has_value());
  }
  EXPECT_TRUE(names_in_collections().empty());
  // c1 still has its data but no record. Had the remembered name outlived the eviction, this
  // commit would skip the write and leave the collection unlisted.
  ASSERT_TRUE(merge({entry("c1", "z", 1)}).has_value());
  EXPECT_EQ(names_in_collections(), std::vector<std::string>{"c1"});
}

TEST_P(SyncStoreTest, CommitFailsWhenTheCollectionCannotBeRecorded) {
  // A collection name too long to be a document id cannot be listed: its data must not commit
  // unlisted.
  const std::string name(300, 'n');
  // The document id "x" is valid, so the batch is merged; it is the commit that fails, since 300
  // characters exceed the 256 bytes an id may have.
  auto r = merge({entry(name, "x", 1)});
  ASSERT_FALSE(r.has_value());
  // The rollback must take back the table which the merge created in the same transaction.
  EXPECT_FALSE(table_exists(table_name(name)));
  EXPECT_TRUE(names_in_collections().empty());
}

TEST_P(SyncStoreTest, SummariesByKeyComeCollectionByCollectionInNameOrder) {
  ASSERT_TRUE(merge({entry("b", "y", 1), entry("a", "x", 1)}).has_value());
  LumePeerSyncStore sync(store().retain());
  auto txn = read_txn();
  // The keys come as b, a, a with a missing one in between, so the expected order a/x, b/y can
  // come only from sorting by collection, not from the order of the request.
  std::vector<DocumentKey> keys;
  keys.push_back({std::make_shared<const std::string>("b"), string_id("y")});
  keys.push_back({std::make_shared<const std::string>("a"), string_id("missing")});
  keys.push_back({std::make_shared<const std::string>("a"), string_id("x")});
  auto summaries = run(sync.query_summaries_by_id(txn, keys));
  ASSERT_TRUE(summaries.has_value());
  // The summaries belong to the snapshot of `txn`, which makes it fair to compare them below with
  // documents loaded through the same transaction.
  EXPECT_EQ(summaries->commit_id, txn.id());
  std::vector<std::string> seen;
  while (auto item = run(summaries->stream->next())) {
    ASSERT_TRUE(item->has_value()) << item->error().message();
    // The first dereference opens the optional that marks the end of the stream, the second the
    // result that may hold a read error.
    const auto& [key, summary] = **item;
    seen.push_back(*key.collection + "/" + key.id.to_string());
    auto doc = run(collection(*key.collection).get(txn, key.id));
    ASSERT_TRUE(doc.has_value() && doc->has_value());
    EXPECT_EQ(summary, *(*doc)->crdt().summary());
  }
  // to_string shows a text id with its quotes. The key a/missing leaves no trace, neither an item
  // nor an error.
  EXPECT_EQ(seen, (std::vector<std::string>{"a/\"x\"", "b/\"y\""}));
  EXPECT_FALSE(run(summaries->stream->next()).has_value());
}

namespace subs = store::subscription;

// Gives the optional form add_query takes, where nullopt stands for the whole collection. The text
// must compile, as the result is dereferenced unchecked.
std::optional<subs::types::QueryRef> query(std::string_view text) {
  subs::types::CompiledQuery c;
  c.expression = *store::query::Expression::compile_old_builder_query(text);
  return subs::types::Query::from_compiled(std::move(c));
}

// Each key gets a name string of its own, so keys of one collection hold different pointers and
// can be grouped only by comparing the text.
DocumentKey doc_key(std::string_view collection, std::string_view id) {
  return {std::make_shared<const std::string>(collection), string_id(id)};
}

// Never run: its frame holds `token` until the scan releases it.
runtime::Task<void> never_polled(std::shared_ptr<int> token, bool* ran) {
  *ran = true;
  // This statement makes the function a coroutine: `token` is a by-value parameter and so moves
  // into the frame, where it stays until the frame is destroyed.
  co_return;
}

// Two subscription sets on collections "a" and "b": priority 400 wants a with x > 2; priority
// 800 wants a with x > 0 and the whole of b. Each case expects "collection/id match/priority"
// in the order the stream yields them (each "[...]" group in any order).
TEST_P(SyncStoreTest, SubscriptionScanYieldsMatchesThenAppendedKeysOnce) {
  commit_rows("a", {live_row("a1", 1), live_row("a2", 5)});
  commit_rows("b", {live_row("b1", 1), live_row("b2", 2)});
  // The id of the commit that wrote a3. A scan from this commit includes the commit itself, so a3
  // is the one row of collection a that it reads.
  const auto since = commit_rows("a", {live_row("a3", 7)});

  auto urgent = subs::types::StoreQuerySet::new_nothing();
  urgent.add_query(std::make_shared<const std::string>("a"), query("x > 2"), subs::types::ScanMode::Incremental);
  auto background = subs::types::StoreQuerySet::new_nothing();
  background.add_query(std::make_shared<const std::string>("a"), query("x > 0"), subs::types::ScanMode::Incremental);
  // Full mode has b read whole even when the scan starts at a commit, which is why b1 and b2 turn
  // up in the cases that start from `since`.
  background.add_query(std::make_shared<const std::string>("b"), std::nullopt, subs::types::ScanMode::Full);
  const auto nothing = subs::types::StoreQuerySet::new_nothing();
  auto filter = store::doc_id_filter::DocIdFilter(*store::doc_id_filter::QuotientFilter::create(64, 1024, 0.0001));
  // The filter is keyed by collection and id bytes together, and b2 is its only member.
  ASSERT_TRUE(filter.insert_new("b", string_id("b2").bytes()).has_value());

  // `expected` lists groups: the order between groups is fixed, the order within a group is free.
  struct Case {
    std::string name;
    subs::scan::SubscriptionScanStart start;
    std::vector<std::string_view> excluded;
    std::vector<DocumentKey> appended;
    bool id_filter = false;
    std::vector<std::vector<std::string>> expected;
  };
  // The two numbers are match bits and priority bits. a1 has x = 1 and passes only x > 0, which
  // gives 08 for priority 800. a2 with 5 and a3 with 7 also pass x > 2, and priority 400 adds 02,
  // so they show 0a.
  const std::string a1 = "a/\"a1\" 01/08", a2 = "a/\"a2\" 01/0a", a3 = "a/\"a3\" 01/0a";
  // Collection b is wanted at priority 800 alone, hence 08. When the id filter also hits b2, its
  // match adds 02 to 01, giving 03, and its priority 600 adds 04 to 08, giving 0c.
  const std::string b1 = "b/\"b1\" 01/08", b2 = "b/\"b2\" 01/08";
  const std::vector<Case> cases = {
      {"whole store", subs::scan::SubscriptionScanStart::from_start(), {}, {}, false, {{a1, a2, a3, b1, b2}}},
      {"excluded collection yields nothing, appended or not",
       subs::scan::SubscriptionScanStart::from_start(),
       {"b"},
       {doc_key("b", "b1")},
       false,
       {{a1, a2, a3}}},
      // a is read from the commit on (only a3); b whole. The appended a3 is taken out of the scan
      // and comes after it once, with a1, which the scan did not reach; a missing key gives nothing.
      {"appended keys after the scan",
       subs::scan::SubscriptionScanStart::from_commit(since),
       {},
       {doc_key("a", "a3"), doc_key("a", "a1"), doc_key("a", "missing")},
       false,
       {{b1, b2}, {a1, a3}}},
      {"id filter adds its bits",
       subs::scan::SubscriptionScanStart::from_commit(since),
       {},
       {},
       true,
       {{a3, b1, "b/\"b2\" 03/0c"}}},
  };
  LumePeerSyncStore sync(store().retain());
  for (const auto& c : cases) {
    // Declared before the scan and so destroyed after it, because the stream goes on reading
    // through this transaction.
    auto txn = read_txn();
    bool ran = false;
    auto token = std::make_shared<int>(0);
    store::sync_store::SubscriptionScanInputs inputs;
    inputs.start = c.start;
    // The inputs hold plain pointers to the query sets, which is why the sets are declared outside
    // the loop and outlive each scan.
    inputs.subscriptions.emplace_back(types::Priority{400}, &urgent);
    inputs.subscriptions.emplace_back(types::Priority{800}, &background);
    inputs.additional = &nothing;
    inputs.excluded.assign(c.excluded.begin(), c.excluded.end());
    inputs.appended = c.appended;
    if (c.id_filter) {
      store::sync_store::IdSubscriptionInput ids;
      // The task's frame now holds a second reference to `token`, so the use count stays above 1
      // for as long as the task exists.
      ids.pending.emplace(never_polled(token, &ran));
      ids.filters.emplace_back(types::Priority{600}, &filter);
      inputs.id_subscriptions = std::move(ids);
    }
    auto scan = run(sync.query_subscriptions(txn, std::move(inputs)));
    ASSERT_TRUE(scan.has_value()) << c.name << ": " << scan.error().message();
    EXPECT_EQ(scan->commit_id, txn.id()) << c.name;
    EXPECT_FALSE(ran) << c.name;
    // A count of 1 shows that the pending task was destroyed by the time the scan was handed back,
    // and `ran` shows that it never started.
    EXPECT_EQ(token.use_count(), 1) << c.name;

    subs::engine::QuerySubscriptionsStream stream(std::move(scan->evaluator), std::move(scan->stream));
    std::vector<std::string> got;
    run([&]() -> runtime::Task<void> {
      while (auto item = co_await stream.next()) {
        // An error is put into the list as text, so it shows up in the failed comparison next to
        // the items around it.
        if (!*item) {
          got.push_back("error " + item->error().message());
          continue;
        }
        got.push_back(fmt::format("{}/{} {:02x}/{:02x}", *(*item)->collection, (*item)->document.id().to_string(),
                                  (*item)->match_bits, (*item)->priority_bits));
      }
      EXPECT_FALSE(co_await stream.next()) << c.name;
    }());
    std::size_t at = 0;
    for (const auto& group : c.expected) {
      // Guards the slice below: with fewer items than expected, got.begin() + at + group.size()
      // would lie past the end.
      ASSERT_LE(at + group.size(), got.size()) << c.name << ": " << fmt::format("{}", fmt::join(got, ", "));
      std::vector<std::string> part(got.begin() + at, got.begin() + at + group.size());
      std::sort(part.begin(), part.end());
      auto want = group;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(part, want) << c.name;
      at += group.size();
    }
    // Catches items beyond the last group, such as an appended document yielded a second time.
    EXPECT_EQ(at, got.size()) << c.name << ": " << fmt::format("{}", fmt::join(got, ", "));
  }
}

// Appended keys are read a slice at a time: across the slices' edges every found document comes
// exactly once, in each collection, and the missing ones among them give nothing.
TEST_P(SyncStoreTest, ManyAppendedKeysComeOnceEach) {
  constexpr int kDocs = 1300;
  for (const char* c : {"a", "b"}) {
    std::vector<RawRow> rows;
    for (int i = 0; i < kDocs; ++i) rows.push_back(live_row(fmt::format("{}{}", c, i), i));
    commit_rows(c, rows);
  }
  // Committed after both bulk loads, so a scan from here finds only "late" by itself and the other
  // documents can come only from the appended keys.
  const auto since = commit_rows("a", {live_row("late", 1)});
  auto all = subs::types::StoreQuerySet::new_nothing();
  all.add_query(std::make_shared<const std::string>("a"), std::nullopt, subs::types::ScanMode::Incremental);
  all.add_query(std::make_shared<const std::string>("b"), std::nullopt, subs::types::ScanMode::Incremental);
  const auto nothing = subs::types::StoreQuerySet::new_nothing();
  LumePeerSyncStore sync(store().retain());
  auto txn = read_txn();
  store::sync_store::SubscriptionScanInputs inputs;
  inputs.start = subs::scan::SubscriptionScanStart::from_commit(since);
  inputs.subscriptions.emplace_back(types::Priority{400}, &all);
  inputs.additional = &nothing;
  // The keys run downwards and alternate between a and b, so the store cannot count on getting
  // them sorted or grouped.
  for (int i = kDocs - 1; i >= 0; --i) {
    inputs.appended.push_back(doc_key("a", fmt::format("a{}", i)));
    inputs.appended.push_back(doc_key("b", fmt::format("b{}", i)));
    // Adds 13 keys without a document, for i = 0, 100, up to 1200, spread over the whole list.
    if (i % 100 == 0) inputs.appended.push_back(doc_key("b", fmt::format("missing{}", i)));
  }
  auto scan = run(sync.query_subscriptions(txn, std::move(inputs)));
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  std::map<std::string, int> seen;
  while (auto item = run(scan->stream.next())) {
    ASSERT_TRUE(item->has_value()) << item->error().message();
    ++seen[*(*item)->collection + "/" + (*item)->document.id().to_string()];
  }
  // 1300 documents in each collection plus "late" make 2601. The map folds repeats into one entry,
  // so the counts have to be checked separately below.
  EXPECT_EQ(seen.size(), 2u * kDocs + 1);
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
  EXPECT_EQ(seen.count("a/\"late\""), 1u);
  EXPECT_EQ(seen.count("b/\"b1299\""), 1u);
}

// The scan stream reports its end once and stays ended, appended keys or not.
TEST_P(SyncStoreTest, SubscriptionScanStreamStaysEnded) {
  commit_rows("a", {live_row("a1", 1)});
  auto all = subs::types::StoreQuerySet::new_nothing();
  all.add_query(std::make_shared<const std::string>("a"), std::nullopt, subs::types::ScanMode::Full);
  const auto nothing = subs::types::StoreQuerySet::new_nothing();
  LumePeerSyncStore sync(store().retain());
  for (bool appended : {false, true}) {
    auto txn = read_txn();
    store::sync_store::SubscriptionScanInputs inputs;
    inputs.subscriptions.emplace_back(types::Priority{400}, &all);
    inputs.additional = &nothing;
    if (appended) inputs.appended.push_back(doc_key("a", "a1"));
    auto scan = run(sync.query_subscriptions(txn, std::move(inputs)));
    ASSERT_TRUE(scan.has_value());
    std::size_t items = 0;
    while (auto item = run(scan->stream.next())) {
      EXPECT_TRUE(item->has_value());
      ++items;
    }
    // One item either way: when a1 is appended, it is taken out of the scan and read by key
    // instead.
    EXPECT_EQ(items, 1u) << appended;
    EXPECT_FALSE(run(scan->stream.next()).has_value()) << appended;
    EXPECT_TRUE(scan->stream.is_finished()) << appended;
  }
}

// Replication reads the scopes as a copy: a later assignment shows in the next copy only.
TEST_P(SyncStoreTest, SyncScopesAreHandedOutAsCopies) {
  LumePeerSyncStore sync(store().retain());
  auto before = sync.get_sync_scopes();
  // Set through the fixture's handle while `sync` holds a retained one; the second copy shows the
  // change because both stand for the same store.
  store().set_sync_scope("local_notes", types::SyncScope::LocalPeerOnly);
  auto after = sync.get_sync_scopes();
  // Copies the names into strings, so the lists do not depend on the scopes object they were read
  // from.
  auto names = [](const store::sync_scope::SyncScopes& scopes) {
    std::vector<std::string> out;
    for (auto name : scopes.cow_excluded_collections(/*remote_is_grom_peer=*/false)) out.emplace_back(name);
    return out;
  };
  auto excluded_before = names(before);
  auto excluded_after = names(after);
  // Other collections may be excluded as well, so only this name is counted, and an exact 1 also
  // rules out a double listing.
  EXPECT_EQ(std::count(excluded_before.begin(), excluded_before.end(), "local_notes"), 0);
  EXPECT_EQ(std::count(excluded_after.begin(), excluded_after.end(), "local_notes"), 1);
}

// Each TEST_P runs once per backend, so an expectation here has to hold for the in-memory and the
// SQLite store alike.
INSTANTIATE_TEST_SUITE_P(Backends, SyncStoreTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::sync::sync_store_test
