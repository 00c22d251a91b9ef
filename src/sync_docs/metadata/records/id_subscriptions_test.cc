/*
 * Checks the 16-bit subscription word kept per document, with the local party's tiers in the low
 * byte and the remote party's in the high byte, and the filters that mirror those words by party
 * and tier. The first two tests cover word arithmetic and error texts without a store. The rest
 * share a fixture: they put raw CBOR records into a transaction, usually build filters by hand or
 * load them from those records, run an operation, then compare its result, the records or the
 * filters. Filters have to agree with the stored words before a batch write, because the batch
 * uses them to decide which words to read.
 */
#include "sync_docs/metadata/records/id_subscriptions.h"

#include <gtest/gtest.h>

#include "cbor/codec.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/metadata/records/records_test_support.h"
#include "test_support/hex.h"

namespace zelto::sync_docs::metadata {
namespace {

using testing::doc;
using testing::sized_filter;

// Each priority owns one bit of a party's byte. The words below show kSys as bit 0, k400 as bit 1,
// k600 as bit 2 and k900 as bit 4. Priority 399 is printed as "system" in error texts.
constexpr Priority kSys{399}, k400{400}, k600{600}, k800{800}, k900{900};
// Dereferences without a check, so the argument must be a priority that has a tier bit.
std::uint8_t bit(Priority p) { return *tier_bit(p); }

// In the first case 600 and 900 give 4 + 16 = 20 in the low byte and system gives 1 in the high
// byte, so the word becomes 256 + 20 = 276.
TEST(IdSubs, PartyChangesOnTheFlagWord) {
  struct Case {
    const char* name;
    IdSubs before;
    // The local part comes first, then the remote part; within each part the added bits precede
    // the removed bits.
    IdSubChange change;
    IdSubs after;
    // Setting a tier that is already set, or removing one that is not, must report false, as must
    // adding and removing the same unset tier in one change.
    bool changed;
  };
  const std::vector<Case> cases{
      {"local 600 and 900, remote system", 0,
       {{static_cast<std::uint8_t>(bit(k600) | bit(k900)), 0}, {bit(kSys), 0}}, 276, true},
      {"adding a tier already set", 0x0004, {{bit(k600), 0}, {}}, 0x0004, false},
      {"removing the last tier of both parties", 0x0104, {{0, bit(k600)}, {0, bit(kSys)}}, 0, true},
      {"the same tier added and removed", 0, {{bit(k800), bit(k800)}, {}}, 0, false},
      {"removing a tier not set", 0x0002, {{0, bit(k900)}, {0, bit(k900)}}, 0x0002, false},
      {"remote byte only", 0x0001, {{}, {bit(k900), 0}}, 0x1001, true},
  };
  for (const auto& c : cases) {
    IdSubs subs = c.before;
    bool changed = false;
    // Each call edits one party's byte and must leave the other byte alone, so the order of the
    // two parties does not affect the expected word.
    for (Party p : {Party::Remote, Party::Local}) {
      auto r = apply_party_id_sub_change(subs, p, c.change.of(p), nullptr, "cars", doc("a").bytes());
      ASSERT_TRUE(r.has_value()) << c.name;
      // The result is accumulated because a change to either party's byte changes the shared word.
      changed = changed || *r;
    }
    EXPECT_EQ(subs, c.after) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
  }
}

TEST(IdSubs, CapacityErrorTexts) {
  EXPECT_EQ(IdFilterCapacityExceeded({IdFilterType::RemoteIdSubs, 7, k600}).message(),
            "The maximum number (7) of remote id subscriptions was exceeded (priority: 600)");
  EXPECT_EQ(IdFilterCapacityExceeded({IdFilterType::LocalIdSubs, 1, kSys}).message(),
            "The maximum number (1) of local id subscriptions was exceeded (priority: system)");
  // Without a priority the bracketed suffix is left out, and wrapping the error in
  // FilteredIdsError keeps its text.
  EXPECT_EQ(FilteredIdsError(IdFilterCapacityExceeded({IdFilterType::SummaryRequests, 3, std::nullopt})).message(),
            "The maximum number (3) of summary requests was exceeded");
}

class IdSubRecords : public testing::RecordsFixture {
 protected:
  store_backend::OwnedPath path(const std::string& collection, const std::string& id) {
    return id_sub_path(collection, doc(id));
  }
  // Returns nullopt for an absent record, which keeps a deleted record distinct from a stored
  // zero. The stored value must decode as a 16-bit integer, since value() is called without a
  // check.
  std::optional<IdSubs> word(store_backend::ReadTransaction& txn, const std::string& collection, const std::string& id) {
    auto raw = get_raw(txn, path(collection, id));
    if (!raw) return std::nullopt;
    return cbor::from_bytes<std::uint16_t>(*raw).value();
  }
};

// Covers the three outcomes of a batch: a word created, a word emptied and therefore deleted, and
// a word left as it was.
TEST_F(IdSubRecords, BatchWritesChangedWordsAndDeletesEmptiedOnes) {
  auto txn = begin();
  put_raw(*txn, path("cars", "gone"), cbor::to_bytes(std::uint64_t{0x0004}));
  put_raw(*txn, path("cars", "kept"), cbor::to_bytes(std::uint64_t{0x0004}));
  auto filters = testing::filters_of(sized_filter(1000));
  // The filters are filled by hand to match the two records above. Without these inserts the batch
  // would treat both documents as having no stored word.
  filters.tier_mut(Party::Local, k600).insert_new("cars", doc("gone").bytes()).value();
  filters.tier_mut(Party::Local, k600).insert_new("cars", doc("kept").bytes()).value();

  IdSubChanges changes;
  changes[{"cars", doc("new")}] = {{static_cast<std::uint8_t>(bit(k600) | bit(k900)), 0}, {bit(kSys), 0}};
  changes[{"cars", doc("gone")}] = {{0, bit(k600)}, {}};
  // Tier 600 is already set here, so the word stays 4 and the document must not be counted twice
  // in the filter.
  changes[{"cars", doc("kept")}] = {{bit(k600), 0}, {}};
  ASSERT_TRUE(run(write_id_sub_changes(*txn, meta(), changes, &filters, 2)).has_value());

  EXPECT_EQ(word(*txn, "cars", "new"), 276);
  // Stored as the CBOR unsigned integer 276 (0x19 0x0114).
  EXPECT_EQ(test_support::hex(*get_raw(*txn, path("cars", "new"))), "190114");
  EXPECT_EQ(word(*txn, "cars", "gone"), std::nullopt);
  EXPECT_EQ(word(*txn, "cars", "kept"), 4);
  EXPECT_TRUE(filters.tier(Party::Local, k600).contains("cars", doc("new").bytes()));
  EXPECT_TRUE(filters.tier(Party::Local, k900).contains("cars", doc("new").bytes()));
  EXPECT_TRUE(filters.tier(Party::Remote, kSys).contains("cars", doc("new").bytes()));
  EXPECT_FALSE(filters.tier(Party::Local, k600).contains("cars", doc("gone").bytes()));
  // The two entries are "new" and "kept"; "gone" left the filter together with its record.
  EXPECT_EQ(filters.tier(Party::Local, k600).len(), 2u);
}

// A batch reads only the words its filters may hold: the word of a document that holds a single
// tier of one party, whichever of the ten filters holds it, keeps that tier when the other party's
// changes; a document no filter holds is written from nothing.
TEST_F(IdSubRecords, ABatchKeepsTheWordsItsFiltersHold) {
  auto txn = begin();
  struct Case {
    std::string id;
    IdSubs stored;  // 0: no record
    IdSubChange change;
    IdSubs after;
  };
  std::vector<Case> cases;
  for (std::size_t tier = 0; tier < 5; ++tier) {
    const auto b = static_cast<std::uint8_t>(1u << tier);
    // The added tier differs from the stored one, so swapped bytes would show. For tier 0, b is 1
    // and other is 4: the local case goes from 0x0001 to 0x0401, the remote case from 0x0100 to
    // 0x0104.
    const auto other = static_cast<std::uint8_t>(b == bit(k600) ? bit(k800) : bit(k600));
    cases.push_back({"local" + std::to_string(tier), b, {{}, {other, 0}}, static_cast<IdSubs>(other << 8 | b)});
    cases.push_back({"remote" + std::to_string(tier), static_cast<IdSubs>(b << 8), {{other, 0}, {}},
                     static_cast<IdSubs>(b << 8 | other)});
  }
  cases.push_back({"fresh", 0, {{bit(k600), 0}, {bit(kSys), 0}}, 0x0104});
  cases.push_back({"fresh, nothing added", 0, {{0, bit(k600)}, {}}, 0});
  for (const auto& c : cases)
    if (c.stored) put_raw(*txn, path("cars", c.id), cbor::to_bytes(std::uint64_t{c.stored}));
  // Loading from the records puts each stored document into the one filter for its party and tier,
  // which is what lets the batch find its word.
  auto filters = run(load_id_sub_filters(*txn, meta(), testing::filters_of(sized_filter(1000))));
  ASSERT_TRUE(filters.has_value());

  IdSubChanges changes;
  for (const auto& c : cases) changes[{"cars", doc(c.id)}] = c.change;
  ASSERT_TRUE(run(write_id_sub_changes(*txn, meta(), changes, &*filters, 1000)).has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(word(*txn, "cars", c.id).value_or(0), c.after) << c.id;
  }
  // The loop above reads an absent record as 0, so this separate check proves that no zero word
  // was stored.
  EXPECT_EQ(word(*txn, "cars", "fresh, nothing added"), std::nullopt);
}

TEST_F(IdSubRecords, OneDocumentsWordIsReadUnderItsPath) {
  auto txn = begin();
  // Collection names that share a prefix, and one with a byte the key escapes: the key read must
  // be the path's.
  const std::string escaped("c\0s", 3);
  // The three valid words differ, so a read under a neighbouring collection's key would return a
  // visibly wrong value.
  put_raw(*txn, path("cars", "a"), cbor::to_bytes(std::uint64_t{0x0104}));
  put_raw(*txn, path("car", "a"), cbor::to_bytes(std::uint64_t{0x0002}));
  put_raw(*txn, path(escaped, "a"), cbor::to_bytes(std::uint64_t{0x0001}));
  // 70000 is above 65535, the largest 16-bit value, so this record exists but cannot be decoded.
  put_raw(*txn, path("bad", "a"), cbor::to_bytes(std::uint64_t{70000}));
  // "trains" has no record, so both reads must agree on nullopt as well.
  for (const std::string& collection : {std::string("cars"), std::string("car"), escaped, std::string("trains")}) {
    auto got = run(get_id_sub_word(*txn, meta(), collection, doc("a")));
    ASSERT_TRUE(got.has_value()) << collection;
    EXPECT_EQ(*got, word(*txn, collection, "a")) << collection;
  }
  EXPECT_EQ(run(get_id_sub_word(*txn, meta(), "cars", doc("b"))).value(), std::nullopt);
  auto bad = run(get_id_sub_word(*txn, meta(), "bad", doc("a")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), store_backend::MetadataError::Kind::Deserialization);
}

// Filter inserts have to come before record writes: if one fails for lack of room, the transaction
// must still hold no rows.
TEST_F(IdSubRecords, FullFilterStopsTheBatchBeforeAnyWrite) {
  auto txn = begin();
  // The smallest table holds a handful of ids; fill tier 400 of the remote party.
  auto filters = testing::filters_of(sized_filter(1));
  IdSubChanges changes;
  for (int i = 0; i < 64; ++i) changes[{"c", doc("d" + std::to_string(i))}] = {{}, {bit(k400), 0}};
  auto r = run(write_id_sub_changes(*txn, meta(), changes, &filters, 1000));
  ASSERT_FALSE(r.has_value());
  // The pointer is null for other kinds of error, so it is asserted before use.
  const auto* full = r.error().capacity_exceeded();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->kind, IdFilterType::RemoteIdSubs);
  EXPECT_EQ(full->priority, k400);
  EXPECT_EQ(full->max_capacity, filters.tier(Party::Remote, k400).filter().max_capacity());
  EXPECT_TRUE(rows(*txn).empty());
}

// Clearing one party keeps the other's byte: 260 is 256 + 4, so it becomes 4 without the remote
// byte and 256 without the local one. A word that drops to zero loses its record, as 256 does when
// the remote party is cleared.
TEST_F(IdSubRecords, ClearingAPartyByScope) {
  struct Case {
    const char* name;
    bool scoped;  // only documents of "cars" are in scope
    Party party;
    std::vector<std::pair<std::string, std::optional<IdSubs>>> after;  // id in "cars" / "boats"
  };
  // 260: remote system, local 600. 256: remote system only. 4: local 600 only.
  const std::vector<Case> cases{
      {"remote, no scope", false, Party::Remote, {{"cars/a", 4}, {"cars/b", std::nullopt}, {"boats/c", 4}}},
      {"local, no scope", false, Party::Local, {{"cars/a", 256}, {"cars/b", 256}, {"boats/c", 256}}},
      {"remote, scoped", true, Party::Remote, {{"cars/a", 4}, {"cars/b", std::nullopt}, {"boats/c", 260}}},
  };
  for (const auto& c : cases) {
    // A new backend per case, set before begin(), keeps records of the previous case out of the
    // new transaction.
    backend_ = backend_in_memory::Backend::create();
    auto txn = begin();
    put_raw(*txn, path("cars", "a"), cbor::to_bytes(std::uint64_t{260}));
    put_raw(*txn, path("cars", "b"), cbor::to_bytes(std::uint64_t{256}));
    put_raw(*txn, path("boats", "c"), cbor::to_bytes(std::uint64_t{260}));
    auto filters = run(load_id_sub_filters(*txn, meta(), testing::filters_of(sized_filter(1000))));
    ASSERT_TRUE(filters.has_value()) << c.name;
    // Left empty, the scope matches every document; otherwise the predicate picks documents by
    // collection.
    std::optional<KeyInScope> scope;
    if (c.scoped) scope = [](store_backend::ByteView collection, store_backend::ByteView) { return as_text(collection) == "cars"; };
    ASSERT_TRUE(run(clear_id_subscription_records_matching(*txn, meta(), scope, c.party, &*filters)).has_value());
    for (const auto& [key, expected] : c.after) {
      const auto slash = key.find('/');
      const auto coll = key.substr(0, slash), id = key.substr(slash + 1);
      EXPECT_EQ(word(*txn, coll, id), expected) << c.name << " " << key;
      // The filters follow the records.
      const IdSubs w = expected.value_or(0);
      for (Party p : {Party::Local, Party::Remote}) {
        for (auto t : {kSys, k600}) {
          // An absent record counts as word 0, so no filter may hold it. For 256 the local byte is
          // 0 and the remote byte is 1, so of the filters checked just the remote system one may
          // hold the document.
          const bool in = party_byte(w, p) & bit(t);
          EXPECT_EQ(filters->tier(p, t).contains(coll, doc(id).bytes()), in) << c.name << " " << key;
        }
      }
    }
  }
}

TEST_F(IdSubRecords, ClearingListedDocumentsOfOneParty) {
  auto txn = begin();
  put_raw(*txn, path("cars", "a"), cbor::to_bytes(std::uint64_t{260}));
  put_raw(*txn, path("cars", "b"), cbor::to_bytes(std::uint64_t{4}));
  auto filters = run(load_id_sub_filters(*txn, meta(), testing::filters_of(sized_filter(1000))));
  ASSERT_TRUE(filters.has_value());
  // The list names a document without a record and repeats "a"; neither may cause an error, and
  // the repeat must leave a's remote byte intact.
  std::vector<DocKey> docs{{"cars", doc("a")}, {"cars", doc("b")}, {"cars", doc("missing")}, {"cars", doc("a")}};
  ASSERT_TRUE(run(clear_party_id_subscription_records(*txn, meta(), Party::Local, docs, &*filters, 1)).has_value());
  EXPECT_EQ(word(*txn, "cars", "a"), 256);
  EXPECT_EQ(word(*txn, "cars", "b"), std::nullopt);
  EXPECT_FALSE(filters->tier(Party::Local, k600).contains("cars", doc("a").bytes()));
  EXPECT_TRUE(filters->tier(Party::Remote, kSys).contains("cars", doc("a").bytes()));
}

TEST_F(IdSubRecords, LoadingReportsFullFiltersAndCorruptRecords) {
  {
    auto txn = begin();
    // Word 0x02 is local tier 400, and 64 such documents are more than the smallest table can
    // take.
    for (int i = 0; i < 64; ++i) put_raw(*txn, path("c", "d" + std::to_string(i)), cbor::to_bytes(std::uint64_t{0x02}));
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
    // Adds the capturing sink to those already installed. The optional allows capture to end right
    // after the load, before the assertions run.
    std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
    auto r = run(load_id_sub_filters(*txn, meta(), testing::filters_of(sized_filter(1))));
    capture.reset();
    ASSERT_FALSE(r.has_value());
    const auto* full = r.error().capacity_exceeded();
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->kind, IdFilterType::LocalIdSubs);
    EXPECT_EQ(full->priority, k400);
    bool logged = false;
    for (const auto& e : sink->events()) {
      logged = logged || (e.level == logging::Level::Error &&
                          e.message == "Exceeded max number of documents (" + std::to_string(full->max_capacity) +
                                           ") that can be subject to the local peer's subscriptions at any one time "
                                           "(priority: 400)");
    }
    EXPECT_TRUE(logged);
  }
  // A record's path is the byte 'i', the collection name and the document id. The first two cases
  // break the value under a valid path; the last three break the path and keep a valid value.
  struct Bad {
    const char* name;
    store_backend::OwnedPath path;
    Bytes value;
  };
  const auto x = doc("x");
  const auto id = x.bytes();
  const std::vector<Bad> bad{
      {"value above 16 bits", path("c", "x"), cbor::to_bytes(std::uint64_t{70000})},
      {"value not an integer", path("c", "x"), cbor::to_bytes(std::string("4"))},
      {"collection not UTF-8", {Bytes{'i'}, Bytes{0xFF, 0xFE}, Bytes(id.begin(), id.end())}, cbor::to_bytes(std::uint64_t{1})},
      {"invalid document id", {Bytes{'i'}, Bytes{'c'}, Bytes{1, 2, 3}}, cbor::to_bytes(std::uint64_t{1})},
      {"missing document id", {Bytes{'i'}, Bytes{'c'}}, cbor::to_bytes(std::uint64_t{1})},
  };
  for (const auto& b : bad) {
    backend_ = backend_in_memory::Backend::create();
    auto txn = begin();
    put_raw(*txn, b.path, b.value);
    auto r = run(load_id_sub_filters(*txn, meta(), testing::filters_of(sized_filter(1000))));
    ASSERT_FALSE(r.has_value()) << b.name;
    ASSERT_NE(r.error().metadata(), nullptr) << b.name;
    EXPECT_EQ(r.error().metadata()->kind(), store_backend::MetadataError::Kind::Deserialization) << b.name;
  }
}

// Matching on the bytes of "cars" alone would also pick up "cars2" and the name that continues
// after a zero byte.
TEST_F(IdSubRecords, ACollectionsRecordsExcludeLongerNames) {
  auto txn = begin();
  put_raw(*txn, path("cars", "a"), cbor::to_bytes(std::uint64_t{1}));
  put_raw(*txn, path("cars2", "b"), cbor::to_bytes(std::uint64_t{2}));
  put_raw(*txn, path(std::string("cars\0x", 6), "c"), cbor::to_bytes(std::uint64_t{3}));
  auto all = run(get_all_id_subscription_records(*txn, meta(), "cars"));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].first, doc("a"));
  EXPECT_EQ((*all)[0].second, 1);
}

TEST_F(IdSubRecords, WindowsAfterAnIdGiveTheCollectionsRecordsOnceEachInOrder) {
  auto txn = begin();
  // Hides the fixture's word() in this test. Ids are inserted out of order with values 1 to 7, so
  // a wrong pairing of id and word would show.
  std::uint64_t word = 1;
  for (const char* id : {"m", "a", "ab", "b", "a0", "zz", "aa"}) put_raw(*txn, path("cars", id), cbor::to_bytes(word++));
  // Neighbours that share the name's first bytes stay out of every window.
  put_raw(*txn, path("cars2", "a"), cbor::to_bytes(std::uint64_t{9}));
  put_raw(*txn, path(std::string("cars\0x", 6), "c"), cbor::to_bytes(std::uint64_t{9}));
  put_raw(*txn, path("boats", "z"), cbor::to_bytes(std::uint64_t{9}));
  auto all = run(get_all_id_subscription_records(*txn, meta(), "cars"));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 7u);
  // With seven records, window 3 yields 3, 3 and 1. Window 7 yields a full window and then an
  // empty one, while window 8 comes back short on the first call.
  for (std::uint32_t window : {1u, 2u, 3u, 7u, 8u}) {
    SCOPED_TRACE(window);
    std::vector<std::pair<types::DocumentId, IdSubs>> walked;
    const types::DocumentId* after = nullptr;
    // Bounded: one more call than there are records.
    for (int calls = 0; calls < 8; ++calls) {
      auto next = run(get_id_subscription_records_after(*txn, meta(), "cars", after, window));
      ASSERT_TRUE(next.has_value());
      EXPECT_LE(next->size(), window);
      walked.insert(walked.end(), next->begin(), next->end());
      // A short window marks the end; a full one may be the last, so another call is needed to
      // find out.
      if (next->size() < window) break;
      // Points into walked, whose next insert may move its elements. That is fine because the
      // following call finishes before the insert, and the pointer is then set again.
      after = &walked.back().first;
    }
    EXPECT_EQ(walked, *all);
  }
  // After the last record, and with no room, nothing.
  EXPECT_TRUE(run(get_id_subscription_records_after(*txn, meta(), "cars", &all->back().first, 4))->empty());
  EXPECT_TRUE(run(get_id_subscription_records_after(*txn, meta(), "cars", nullptr, 0))->empty());
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
