// Reads of a collection by id and by scan, and the change and tombstone scans, over both
// backends: what each read gives for an absent, a live, a tombstoned and an undecodable row, how
// undecodable rows are logged and counted, and what change scans see after a commit id.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "crdt/document/document.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/collection_rows.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/envelope.h"
#include "validator/validator.h"

namespace zelto::lume_peer_store::collection::collection_reads_test {
namespace {

using namespace zelto::lume_peer_store::testing;
using store_backend::Bytes;
using types::DocumentId;

// What a read gave for one id: "live:<x>", "tombstone", "none" or "error: <message prefix>".
std::string outcome(const Collection::Result<std::optional<Collection::Document>>& r) {
  if (!r) return "error: " + r.error().message().substr(0, 16);
  if (!*r) return "none";
  return describe(**r);
}

// A stream's items as outcomes, in order.
std::vector<std::string> outcomes(std::vector<DocumentStream::Item> items) {
  std::vector<std::string> out;
  for (auto& item : items) out.push_back(item ? describe(*item) : "error: " + item.error().message().substr(0, 16));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// A cursor read to its end, `max` rows a fill, as one stream of items: a fill's failure is the
// last item, as a stream's is.
runtime::Task<std::vector<DocumentStream::Item>> drain_cursor(runtime::Task<Collection::Result<DocumentCursor>> opened,
                                                              std::size_t max) {
  auto cursor = co_await std::move(opened);
  std::vector<DocumentStream::Item> items;
  if (!cursor) {
    items.emplace_back(std::unexpect, std::move(cursor.error()));
    co_return items;
  }
  for (int fills = 0; fills < 1000; ++fills) {
    auto more = cursor->try_fill(items, max);
    if (!more) more = co_await cursor->fill(items, max);
    if (!*more) {
      items.emplace_back(std::unexpect, std::move(more->error()));
      break;
    }
    if (!**more) break;
  }
  co_return items;
}

// A predicate that fails to evaluate on one string id and takes every other row.
class FailsOn final : public DocumentPredicate {
 public:
  explicit FailsOn(std::string_view id) : id_(string_id(id)) {}
  std::expected<bool, crdt::Error> matches(const types::DocumentId& id, const crdt::document::Document&) const override {
    if (id == id_) return std::unexpected(crdt::Error::invalid_cbor_message("the test's failing predicate"));
    return true;
  }

 private:
  types::DocumentId id_;
};

// ---------------------------------------------------------------------------------------------
// One collection holding a live document "a" (x = 1), a tombstone "t", a row "bad" whose value
// does not decode and a row whose key is not a document id, written straight into the table.
class ReadsByState : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    commit_rows("cars", {live_row("a", 1), tombstone_row("t"), {id_key("bad"), kBadValue, false},
                         {damaged_key(), live_value("k", 2), false}});
  }
  static inline const Bytes kBadValue = test_support::unhex("0102030405deadbeef");
  static constexpr std::string_view kBadValueBase64 = "AQIDBAXerb7v";
  // The id "zzzz" without its last byte: an envelope announcing more bytes than it holds. It
  // sorts after every shorter id.
  static Bytes damaged_key() {
    auto key = id_key("zzzz");
    key.pop_back();
    return key;
  }
  // Whether a logged field shows the id "bad", as a display text or inside a quoted one (the
  // decoding error's message names the document it failed on).
  static bool shows_bad_id(const logging::FieldValue& value) {
    const std::string text = logging::format_value(value);
    return text.find("bad\"") != std::string::npos || text.find("bad\\\"") != std::string::npos;
  }
};

TEST_P(ReadsByState, PointReadsByRowState) {
  struct Case {
    const char* read;
    const char* id;
    std::string expected;
    std::uint64_t skipped;  // rows counted as undecodable by this read
  };
  const std::vector<Case> cases = {
      {"get", "a", "live:1", 0},
      {"get", "t", "none", 0},
      {"get", "bad", "error: Document error: ", 1},
      {"get", "absent", "none", 0},
      {"get_with_tombstone", "a", "live:1", 0},
      {"get_with_tombstone", "t", "tombstone", 0},
      {"get_with_tombstone", "bad", "error: Document error: ", 1},
      {"get_with_tombstone", "absent", "none", 0},
      {"get_if_changed_with_tombstone", "a", "live:1", 0},
      {"get_if_changed_with_tombstone", "t", "tombstone", 0},
      {"get_if_changed_with_tombstone", "bad", "error: Document error: ", 1},
      {"get_if_changed_with_tombstone", "absent", "none", 0},
  };
  auto coll = collection("cars");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.read) + " " + c.id);
    auto before = skipped("cars");
    auto txn = read_txn();
    auto id = string_id(c.id);
    Collection::Result<std::optional<Collection::Document>> r =
        std::string_view(c.read) == "get"                  ? run(coll.get(txn, id))
        : std::string_view(c.read) == "get_with_tombstone" ? run(coll.get_with_tombstone(txn, id))
                                                           : run(coll.get_if_changed_with_tombstone(txn, id, 0));
    EXPECT_EQ(outcome(r), c.expected);
    EXPECT_EQ(skipped("cars") - before, c.skipped);
  }
}

TEST_P(ReadsByState, StreamReadsByRowState) {
  struct Case {
    const char* read;
    std::vector<std::string> expected;  // in order where the read promises one
    bool ordered;
    std::uint64_t skipped;
  };
  const std::vector<std::string> all_ids = {"a", "t", "bad", "absent"};
  const std::vector<Case> cases = {
      {"get_multiple", {"live:1"}, false, 1},
      {"get_multiple_with_tombstone", {"live:1", "tombstone"}, false, 1},
      // The damaged key sorts after every string id.
      {"documents", {"live:1"}, true, 2},
      {"documents_filtered", {"live:1"}, true, 2},
      {"document_cursor", {"live:1"}, true, 2},
      {"document_cursor with a predicate", {"live:1"}, true, 2},
      {"documents_with_tombstones", {"live:1", "tombstone", "error: Document error: ", "error: Document error: "},
       true, 2},
      {"changed_with_tombstones", {"live:1", "tombstone"}, false, 2},
      {"changed", {"live:1"}, false, 2},
  };
  auto coll = collection("cars");
  std::vector<DocumentId> ids;
  for (const auto& s : all_ids) ids.push_back(string_id(s));
  auto predicate = std::make_shared<AcceptAll>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    auto before = skipped("cars");
    auto txn = read_txn();
    std::string_view read = c.read;
    if (read.starts_with("document_cursor")) {
      std::shared_ptr<const DocumentPredicate> filter;
      if (read != "document_cursor") filter = predicate;
      EXPECT_EQ(outcomes(run(drain_cursor(coll.document_cursor(txn, filter), 1))), c.expected);
      EXPECT_EQ(skipped("cars") - before, c.skipped);
      continue;
    }
    auto stream = read == "get_multiple"                  ? run(coll.get_multiple(txn, ids))
                  : read == "get_multiple_with_tombstone" ? run(coll.get_multiple_with_tombstone(txn, ids))
                  : read == "documents"                   ? run(coll.documents(txn))
                  : read == "documents_filtered"          ? run(coll.documents_filtered(txn, predicate))
                  : read == "documents_with_tombstones"   ? run(coll.documents_with_tombstones(txn))
                  : read == "changed_with_tombstones"     ? run(coll.changed_with_tombstones(txn, 0, true))
                                                          : run(coll.changed(txn, 0, true));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    auto got = outcomes(run(stream->collect_items()));
    EXPECT_EQ(c.ordered ? got : sorted(got), c.ordered ? c.expected : sorted(c.expected));
    EXPECT_EQ(skipped("cars") - before, c.skipped);
  }
}

// The read of one id past the cache answers what get_multiple of that one id answers, row state
// by row state, counts the same undecodable rows and leaves the cache alone as get_multiple does.
TEST_P(ReadsByState, UncachedReadOfOneIdAnswersAsGetMultipleDoes) {
  auto coll = collection("cars");
  for (const char* name : {"a", "t", "bad", "absent"}) {
    SCOPED_TRACE(name);
    auto txn = read_txn();
    const std::vector<DocumentId> ids = {string_id(name)};
    auto before = skipped("cars");
    auto stream = run(coll.get_multiple(txn, ids));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    const auto streamed = outcomes(run(stream->collect_items()));
    const auto skipped_by_stream = skipped("cars") - before;
    before = skipped("cars");
    auto one = run(coll.get_uncached(txn, ids.front()));
    ASSERT_TRUE(one.has_value()) << one.error().message();
    EXPECT_EQ(*one ? std::vector<std::string>{describe(**one)} : std::vector<std::string>{}, streamed);
    EXPECT_EQ(skipped("cars") - before, skipped_by_stream);
    if (*one) { EXPECT_FALSE((*one)->shares_crdt()); }
  }
}

// Point reads, the tombstone-inclusive reads and the change scans go through the store's document
// cache, which keeps a share of every document it hands out; get_multiple and the full scans
// decode on their own and leave the cache alone.
TEST_P(ReadsByState, OnlyTheCachedReadsShareTheirDocumentsWithTheCache) {
  auto coll = collection("cars");
  std::vector<DocumentId> ids = {string_id("a")};
  auto shares = [&](auto stream_task) {
    auto stream = run(std::move(stream_task));
    EXPECT_TRUE(stream.has_value());
    std::vector<bool> out;
    for (auto& item : run(stream->collect_items())) {
      if (item && item->id() == string_id("a")) out.push_back(item->shares_crdt());
    }
    return out;
  };
  auto txn = read_txn();
  EXPECT_EQ(shares(coll.get_multiple(txn, ids)), std::vector<bool>{false});
  EXPECT_EQ(shares(coll.documents(txn)), std::vector<bool>{false});
  EXPECT_EQ(shares(coll.documents_filtered(txn, std::make_shared<AcceptAll>())), std::vector<bool>{false});
  EXPECT_EQ(shares(coll.get_multiple_with_tombstone(txn, ids)), std::vector<bool>{true});
  EXPECT_EQ(shares(coll.documents_with_tombstones(txn)), std::vector<bool>{true});
  EXPECT_EQ(shares(coll.changed_with_tombstones(txn, 0, false)), std::vector<bool>{true});
  EXPECT_EQ(shares(coll.changed(txn, 0, false)), std::vector<bool>{true});
  auto got = run(coll.get(txn, string_id("a")));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->shares_crdt());
}

// A point read of an undecodable row fails with the document error after one report naming the
// collection (the cache's, which is also what counts it); no ERROR event carries the row's bytes.
// (The stored document's own decoder adds a second event of its own, without the collection.)
TEST_P(ReadsByState, UndecodableRowInAPointReadIsReportedOnceWithoutItsBytes) {
  auto coll = collection("cars");
  ErrorCapture capture;
  auto txn = read_txn();
  auto r = run(coll.get(txn, string_id("bad")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentError);
  EXPECT_EQ(r.error().message().rfind("Document error: ", 0), 0u);
  auto reports = capture.undecodable_events();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(field_text(reports[0], "collection"), "\"cars\"");
  EXPECT_EQ(field_text(reports[0], "raw_data_xxh3"), "\"" + xxhsum_h3(kBadValue) + "\"");
  for (const auto& e : capture.events()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(logging::format_value(f.value).find(test_support::hex(kBadValue)), std::string::npos) << f.name;
      EXPECT_EQ(logging::format_value(f.value).find(kBadValueBase64), std::string::npos) << f.name;
      EXPECT_FALSE(shows_bad_id(f.value)) << f.name << ": " << logging::format_value(f.value);
    }
  }
}

// Every skipped row is logged exactly once, names the collection, withholds a document's id (a
// damaged key is told by its length and fingerprint), and describes the stored bytes by length
// and XXH3 fingerprint only.
TEST_P(ReadsByState, UndecodableRowsAreLoggedOnceWithoutTheirBytes) {
  auto coll = collection("cars");
  ErrorCapture capture;
  {
    auto txn = read_txn();
    auto stream = run(coll.documents(txn));
    ASSERT_TRUE(stream.has_value());
    ASSERT_EQ(run(stream->collect_items()).size(), 1u);
  }
  auto events = capture.undecodable_events();
  ASSERT_EQ(events.size(), 2u);
  const std::string bad_hex = test_support::hex(kBadValue);
  bool saw_bad = false, saw_damaged_key = false;
  for (const auto& e : events) {
    EXPECT_EQ(field_text(e, "collection"), "\"cars\"");
    EXPECT_EQ(e.target, kCollectionTarget);
    EXPECT_EQ(e.spans, std::vector<std::string>{"documents"});
    for (const auto& f : e.fields) {
      EXPECT_EQ(logging::format_value(f.value).find(bad_hex), std::string::npos) << f.name;
      EXPECT_EQ(logging::format_value(f.value).find(kBadValueBase64), std::string::npos) << f.name;
      EXPECT_FALSE(shows_bad_id(f.value)) << f.name << ": " << logging::format_value(f.value);
    }
    if (field_text(e, "doc_id") == "[REDACTED]") {
      saw_bad = true;
      EXPECT_EQ(field_text(e, "raw_data_len"), std::to_string(kBadValue.size()));
      EXPECT_EQ(field_text(e, "raw_data_xxh3"), "\"" + xxhsum_h3(kBadValue) + "\"");
    } else {
      saw_damaged_key = true;
      EXPECT_NE(field_text(e, "doc_id").find("damaged key: " + std::to_string(damaged_key().size()) + " bytes"),
                std::string::npos)
          << field_text(e, "doc_id");
    }
  }
  EXPECT_TRUE(saw_bad);
  EXPECT_TRUE(saw_damaged_key);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadsByState, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

// ---------------------------------------------------------------------------------------------

class EmptyAndMissing : public StoreTest {};

// A collection never written has no table: every read sees it empty and none creates it.
TEST_P(EmptyAndMissing, NeverWrittenCollectionReadsEmptyAndStaysTableless) {
  auto coll = collection("never");
  auto txn = read_txn();
  EXPECT_EQ(outcome(run(coll.get(txn, string_id("a")))), "none");
  EXPECT_EQ(outcome(run(coll.get_with_tombstone(txn, string_id("a")))), "none");
  EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("a"), 0))), "none");
  EXPECT_EQ(outcome(run(coll.get_uncached(txn, string_id("a")))), "none");
  std::vector<DocumentId> ids = {string_id("a")};
  EXPECT_TRUE(run(run(coll.get_multiple(txn, ids))->collect_items()).empty());
  EXPECT_TRUE(run(run(coll.get_multiple_with_tombstone(txn, ids))->collect_items()).empty());
  EXPECT_TRUE(run(run(coll.documents(txn))->collect_items()).empty());
  EXPECT_TRUE(run(run(coll.documents_filtered(txn, std::make_shared<AcceptAll>()))->collect_items()).empty());
  EXPECT_TRUE(run(run(coll.documents_with_tombstones(txn))->collect_items()).empty());
  EXPECT_TRUE(run(run(coll.changed_with_tombstones(txn, 0, false))->collect_items()).empty());
  EXPECT_TRUE(run(run(coll.changed(txn, 0, false))->collect_items()).empty());
  EXPECT_EQ(*run(coll.count_with_tombstones(txn)), 0u);
  EXPECT_FALSE(table_exists("coll_6e65766572"));
}

// get_multiple: no ids, unknown ids and repeated ids.
TEST_P(EmptyAndMissing, GetMultipleYieldsEachFoundIdOnce) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 2)});
  auto coll = collection("cars");
  auto txn = read_txn();
  std::vector<DocumentId> none;
  EXPECT_TRUE(run(run(coll.get_multiple(txn, none))->collect_items()).empty());
  std::vector<DocumentId> ids = {string_id("b"), string_id("zz"), string_id("a"), string_id("b")};
  EXPECT_EQ(sorted(outcomes(run(run(coll.get_multiple(txn, ids))->collect_items()))),
            (std::vector<std::string>{"live:1", "live:2"}));
  EXPECT_EQ(sorted(outcomes(run(run(coll.get_multiple_with_tombstone(txn, ids))->collect_items()))),
            (std::vector<std::string>{"live:1", "live:2"}));
  // Any collection of ids will do, an ordered set among them.
  std::set<DocumentId> id_set(ids.begin(), ids.end());
  EXPECT_EQ(sorted(outcomes(run(run(coll.get_multiple(txn, id_set))->collect_items()))),
            (std::vector<std::string>{"live:1", "live:2"}));
}

// Scans come in ascending byte order of the encoded ids, whatever the order of writing.
TEST_P(EmptyAndMissing, DocumentsComeInKeyOrder) {
  commit_rows("cars", {live_row("b", 2)});
  commit_rows("cars", {live_row("aa", 3), live_row("c", 1)});
  auto coll = collection("cars");
  auto txn = read_txn();
  std::vector<std::string> ids;
  for (auto& item : run(run(coll.documents(txn))->collect_items())) ids.push_back(item->id().to_string());
  // CBOR puts the length in the first byte: the one-letter ids sort before "aa".
  EXPECT_EQ(ids, (std::vector<std::string>{"\"b\"", "\"c\"", "\"aa\""}));
}

// The predicate sees validated ids and stored documents, and only live rows that decode.
TEST_P(EmptyAndMissing, DocumentsFilteredAsksThePredicateAboutDecodableLiveRows) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 2), tombstone_row("t"), {id_key("bad"), {0x01}, false}});
  auto coll = collection("cars");
  auto txn = read_txn();
  auto predicate = std::make_shared<IdIs>("b");
  EXPECT_EQ(outcomes(run(run(coll.documents_filtered(txn, predicate))->collect_items())),
            (std::vector<std::string>{"live:2"}));
  EXPECT_EQ(sorted(predicate->seen()), (std::vector<std::string>{"\"a\"", "\"b\""}));
  auto stepped = std::make_shared<IdIs>("b");
  EXPECT_EQ(outcomes(run(drain_cursor(coll.document_cursor(txn, stepped), 2))), (std::vector<std::string>{"live:2"}));
  EXPECT_EQ(sorted(stepped->seen()), (std::vector<std::string>{"\"a\"", "\"b\""}));
}

// A stored document whose bytes no longer match their digest is refused before anything reads it:
// left out of every scan and counted once, the predicate never asked about it, whether the digest
// or the member was damaged.
TEST_P(EmptyAndMissing, ADocumentFailingItsDigestIsLeftOutOfScans) {
  const Bytes stored = live_value("b", 2);
  auto envelope = tlv::decode_lenient(stored);
  ASSERT_TRUE(envelope.has_value());
  auto contents = crdt::document::Document::tlv_container_contents(*envelope);
  auto parts = crdt::document::Document::extract_tlv_container(*envelope);
  ASSERT_TRUE(contents.has_value() && parts.has_value());
  const auto member_end = static_cast<std::size_t>(contents->data() - stored.data()) + parts->covered_len;
  ASSERT_LT(member_end, stored.size());
  struct Case {
    const char* damage;
    std::size_t at;
  };
  // The digest ends the container; the member ends where the digest's member begins.
  const Case cases[] = {{"the digest's last byte", stored.size() - 1}, {"the member's last byte", member_end - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    Bytes damaged = stored;
    damaged[c.at] ^= 0x01;
    commit_rows("cars", {live_row("a", 1), {id_key("b"), damaged, false}, live_row("c", 3)});
    auto coll = collection("cars");
    auto txn = read_txn();
    const auto before = skipped("cars");
    auto streamed = std::make_shared<IdIs>("c");
    EXPECT_EQ(outcomes(run(run(coll.documents_filtered(txn, streamed))->collect_items())),
              (std::vector<std::string>{"live:3"}));
    EXPECT_EQ(sorted(streamed->seen()), (std::vector<std::string>{"\"a\"", "\"c\""}));
    auto stepped = std::make_shared<IdIs>("c");
    EXPECT_EQ(outcomes(run(drain_cursor(coll.document_cursor(txn, stepped), 2))), (std::vector<std::string>{"live:3"}));
    EXPECT_EQ(sorted(stepped->seen()), (std::vector<std::string>{"\"a\"", "\"c\""}));
    EXPECT_EQ(outcomes(run(drain_cursor(coll.document_cursor(txn, nullptr), 2))),
              (std::vector<std::string>{"live:1", "live:3"}));
    // Once by each of the three reads.
    EXPECT_EQ(skipped("cars") - before, 3u);
  }
}

// A document the predicate fails to evaluate on is an error item in its place, and the scan goes
// on, whether it is streamed or stepped.
TEST_P(EmptyAndMissing, APredicateFailureIsAnItemInItsPlace) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 2), live_row("c", 3)});
  auto coll = collection("cars");
  auto txn = read_txn();
  auto predicate = std::make_shared<FailsOn>("b");
  auto streamed = run(run(coll.documents_filtered(txn, predicate))->collect_items());
  ASSERT_EQ(streamed.size(), 3u);
  ASSERT_FALSE(streamed[1].has_value());
  ASSERT_NE(streamed[1].error().crdt_document_id(), nullptr);
  EXPECT_EQ(*streamed[1].error().crdt_document_id(), string_id("b"));
  const auto expected = outcomes(std::move(streamed));
  EXPECT_EQ(expected[0], "live:1");
  EXPECT_EQ(expected[2], "live:3");
  EXPECT_EQ(outcomes(run(drain_cursor(coll.document_cursor(txn, predicate), 64))), expected);
}

// A row stored by an older writer in version 5 is read migrated to the store's version (6) by
// every read; the row itself stays as it was.
TEST_P(EmptyAndMissing, OlderVersionRowsAreMigratedInMemoryOnly) {
  auto inner = std::move(live_document("old", 7)).into_crdt().try_into_inner();
  ASSERT_TRUE(inner.has_value());
  auto v5 = crdt::document::Document::from_latest(crdt::CRDTVersion::V5, std::move(*inner));
  ASSERT_TRUE(v5.has_value());
  ASSERT_EQ(v5->version(), crdt::CRDTVersion::V5);
  auto stored = store::document::Document(string_id("old"), std::move(*v5)).serialize_latest_version_state(false);
  ASSERT_TRUE(stored.has_value());
  commit_rows("cars", {{id_key("old"), *stored, false}});
  auto coll = collection("cars");
  auto txn = read_txn();
  auto got = run(coll.get(txn, string_id("old")));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->crdt().version(), crdt::CRDTVersion::V6);
  EXPECT_EQ(describe(**got), "live:7");
  auto scanned = run(run(coll.documents(txn))->collect());
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0].crdt().version(), crdt::CRDTVersion::V6);
  // A stepped scan migrates after its predicate has seen the stored document.
  for (std::shared_ptr<const DocumentPredicate> filter : {std::shared_ptr<const DocumentPredicate>(),
                                                          std::shared_ptr<const DocumentPredicate>(std::make_shared<AcceptAll>())}) {
    auto stepped = run(drain_cursor(coll.document_cursor(txn, filter), 64));
    ASSERT_EQ(stepped.size(), 1u);
    ASSERT_TRUE(stepped[0].has_value());
    EXPECT_EQ(stepped[0]->crdt().version(), crdt::CRDTVersion::V6);
    EXPECT_EQ(describe(*stepped[0]), "live:7");
  }
  EXPECT_EQ(row_value("cars", "old"), *stored);
}

// The store hands out handles for valid names only, whether or not the collection has a table,
// and creates nothing.
TEST_P(EmptyAndMissing, ObtainingACollectionChecksTheNameOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", false}, {std::string("a\0b", 3), false}, {"$TS_x", false}, {"never", true}, {"__presence", true}, {"x$TS_", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size())));
    auto got = traits::collection(store(), c.name);
    ASSERT_EQ(got.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(got.error().kind(), store::error::Error::Kind::InvalidCollectionName);
      EXPECT_EQ(got.error().message(),
                "Invalid collection name: " + validator::Validator::validate(c.name).error().message());
      continue;
    }
    EXPECT_EQ(got->name(), c.name);
    auto txn = read_txn();
    EXPECT_EQ(*run(got->count_with_tombstones(txn)), 0u);
    EXPECT_FALSE(table_exists(table_name(c.name)));
  }
  // A shared name is taken over as it is.
  auto shared = std::make_shared<const std::string>("cars");
  auto got = traits::collection(store(), shared);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->shared_name(), shared);
}

INSTANTIATE_TEST_SUITE_P(Backends, EmptyAndMissing, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

// ---------------------------------------------------------------------------------------------
// Change scans over three commits:
//   c1: z (live 26), b (live 2), c (live 3)
//   c2: a (live 1), b (live 20), z as a tombstone
//   c3: c evicted (row deleted)
class ChangeScans : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    c1 = commit_rows("cars", {live_row("z", 26), live_row("b", 2), live_row("c", 3)});
    c2 = commit_rows("cars", {live_row("a", 1), live_row("b", 20), tombstone_row("z")});
    c3 = commit_deletes("cars", {"c"});
  }
  std::vector<std::string> changed_ids(std::uint64_t since, bool with_tombstones, bool by_key) {
    auto coll = collection("cars");
    auto txn = read_txn();
    auto stream = with_tombstones ? run(coll.changed_with_tombstones(txn, since, by_key))
                                  : run(coll.changed(txn, since, by_key));
    EXPECT_TRUE(stream.has_value());
    if (!stream) return {"error: " + stream.error().message()};
    std::vector<std::string> out;
    for (auto& item : run(stream->collect_items())) {
      out.push_back(item ? item->id().to_string() + "=" + describe(*item) : "error: " + item.error().message());
    }
    return out;
  }
  std::uint64_t c1 = 0, c2 = 0, c3 = 0;
};

TEST_P(ChangeScans, ChangedAfterACommitId) {
  using V = std::vector<std::string>;
  ASSERT_LT(c1, c2);
  // Inclusive: since = c2 sees c2's rows, with the tombstone only in the tombstone-inclusive scan.
  EXPECT_EQ(changed_ids(c2, true, true), (V{"\"a\"=live:1", "\"b\"=live:20", "\"z\"=tombstone"}));
  EXPECT_EQ(changed_ids(c2, false, true), (V{"\"a\"=live:1", "\"b\"=live:20"}));
  // From c1 everything that still has a row; the evicted c is gone.
  EXPECT_EQ(changed_ids(c1, true, true), (V{"\"a\"=live:1", "\"b\"=live:20", "\"z\"=tombstone"}));
  // Past the last commit: nothing.
  EXPECT_TRUE(changed_ids(c3 + 1, true, true).empty());
  EXPECT_TRUE(changed_ids(c3 + 1, false, false).empty());
}

TEST_P(ChangeScans, CommitIdOrderUnlessKeyOrderIsAsked) {
  // A fresh write of "a" at c4 after "z" at c2: commit order puts z first, key order a first.
  auto c4 = commit_rows("cars", {live_row("a", 5)});
  auto by_commit = changed_ids(c2, true, false);
  ASSERT_EQ(by_commit.size(), 3u);
  EXPECT_EQ(by_commit.back(), "\"a\"=live:5");
  EXPECT_EQ(changed_ids(c2, true, true).front(), "\"a\"=live:5");
  EXPECT_EQ(changed_ids(c4, true, false), (std::vector<std::string>{"\"a\"=live:5"}));
}

// Commit ids that storage cannot hold (above the largest signed 64-bit value) match no row and
// end nothing.
TEST_P(ChangeScans, HugeCommitIdsMatchNothing) {
  auto coll = collection("cars");
  for (std::uint64_t since : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(since);
    EXPECT_TRUE(changed_ids(since, true, false).empty());
    EXPECT_TRUE(changed_ids(since, false, true).empty());
    auto txn = read_txn();
    EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("a"), since))), "none");
  }
}

TEST_P(ChangeScans, GetIfChangedAndCount) {
  auto coll = collection("cars");
  auto txn = read_txn();
  EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("z"), c2))), "tombstone");
  EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("b"), c2))), "live:20");
  EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("b"), c2 + 1))), "none");
  EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("c"), 0))), "none");
  // a, b live; z tombstone; c evicted.
  EXPECT_EQ(*run(coll.count_with_tombstones(txn)), 3u);
}

// A write transaction sees its own rows, stamped with its own commit id.
TEST_P(ChangeScans, WriteTransactionSeesItsOwnChanges) {
  auto coll = collection("cars");
  auto txn = write_txn();
  auto own = txn.id();
  put_in(txn, "cars", live_row("b", 99));
  EXPECT_EQ(outcome(run(coll.get_if_changed_with_tombstone(txn, string_id("b"), own))), "live:99");
  auto stream = run(coll.changed(txn, own, false));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(outcomes(run(stream->collect_items())), (std::vector<std::string>{"live:99"}));
  EXPECT_EQ(*run(coll.count_with_tombstones(txn)), 3u);
}

// A table without commit ids cannot say what changed: the change scans and the conditional read
// refuse it with the backend's error rather than read it whole; the other reads still serve it.
TEST_P(ChangeScans, ATableWithoutCommitIdsRefusesTheChangeScans) {
  commit_plain_rows("legacy", {live_row("a", 1)});
  auto coll = collection("legacy");
  auto txn = read_txn();
  const std::string refusal = "Database error: table has no commit ID index";
  for (bool with_tombstones : {true, false}) {
    auto stream = with_tombstones ? run(coll.changed_with_tombstones(txn, 0, false)) : run(coll.changed(txn, 0, false));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().message(), refusal);
  }
  auto one = run(coll.get_if_changed_with_tombstone(txn, string_id("a"), 0));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), refusal);
  EXPECT_EQ(outcome(run(coll.get(txn, string_id("a")))), "live:1");
  EXPECT_EQ(*run(coll.count_with_tombstones(txn)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChangeScans, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

// A change scan of many rows decodes them several at a time past its first rows: it yields what a
// scan of a few yields, row by row (an undecodable value and a damaged key skipped and counted
// once each), in the order read, every document shared with the cache as the cached reads are.
class ManyChangedRows : public StoreTest {
 protected:
  static constexpr std::size_t kRows = 1200;
  static std::string name_of(std::size_t i) {
    std::string n = std::to_string(i);
    return "r" + std::string(4 - n.size(), '0') + n;
  }
  void SetUp() override {
    StoreTest::SetUp();
    std::vector<RawRow> rows;
    for (std::size_t i = 0; i < kRows; ++i) {
      const std::string name = name_of(i);
      if (i == 700) {
        rows.push_back({id_key(name), test_support::unhex("0102030405deadbeef"), false});
      } else if (i % 89 == 3) {
        rows.push_back(tombstone_row(name));
        expected_with_tombstones.push_back("\"" + name + "\"=tombstone");
      } else {
        rows.push_back(live_row(name, i));
        expected_with_tombstones.push_back("\"" + name + "\"=live:" + std::to_string(i));
        expected_live.push_back(expected_with_tombstones.back());
      }
    }
    auto damaged = id_key("zzzz");
    damaged.pop_back();
    rows.push_back({damaged, live_value("k", 2), false});
    commit_rows("cars", rows);
  }
  std::vector<std::string> expected_with_tombstones, expected_live;
};

TEST_P(ManyChangedRows, ReadAsAFewRowsAre) {
  auto coll = collection("cars");
  for (const bool with_tombstones : {true, false}) {
    for (const bool by_key : {true, false}) {
      SCOPED_TRACE(std::string(with_tombstones ? "with" : "without") + " tombstones, " + (by_key ? "by key" : "by commit"));
      const auto before = skipped("cars");
      auto txn = read_txn();
      auto stream = with_tombstones ? run(coll.changed_with_tombstones(txn, 0, by_key)) : run(coll.changed(txn, 0, by_key));
      ASSERT_TRUE(stream.has_value()) << stream.error().message();
      std::vector<std::string> got;
      bool all_shared = true;
      for (auto& item : run(stream->collect_items())) {
        got.push_back(item ? item->id().to_string() + "=" + describe(*item) : "error: " + item.error().message());
        if (item) all_shared = all_shared && item->shares_crdt();
      }
      const auto& expected = with_tombstones ? expected_with_tombstones : expected_live;
      // One commit wrote every row: its order among them is the backend's.
      EXPECT_EQ(by_key ? got : sorted(got), expected);
      EXPECT_EQ(skipped("cars") - before, 2u);
      EXPECT_TRUE(all_shared);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ManyChangedRows, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

// ---------------------------------------------------------------------------------------------
// The stored rows as the sqlite3 tool sees them agree with what the collection reports.
class SqliteRows : public StoreTest {};

TEST_P(SqliteRows, CountsAndCommitIdsMatchTheDatabaseFile) {
  auto c1 = commit_rows("cars", {live_row("a", 1), live_row("b", 2), live_row("c", 3)});
  auto c2 = commit_rows("cars", {tombstone_row("a"), live_row("d", 4), tombstone_row("e")});
  // The table is named from the hex of "cars"; the tool prints one line per row.
  EXPECT_EQ(sqlite_query("SELECT hex(k), tombstone, s FROM coll_63617273 ORDER BY k;").size() > 0, true);
  EXPECT_EQ(sqlite_query("SELECT count(*) FROM coll_63617273 WHERE tombstone = 1;"), "2");
  auto coll = collection("cars");
  auto txn = read_txn();
  EXPECT_EQ(std::to_string(*run(coll.count_with_tombstones(txn))), sqlite_query("SELECT count(*) FROM coll_63617273;"));
  auto changed = run(run(coll.changed_with_tombstones(txn, c2, true))->collect_items());
  EXPECT_EQ(std::to_string(changed.size()),
            sqlite_query("SELECT count(*) FROM coll_63617273 WHERE s >= " + std::to_string(c2) + ";"));
  auto live = run(run(coll.documents(txn))->collect_items());
  EXPECT_EQ(std::to_string(live.size()), sqlite_query("SELECT count(*) FROM coll_63617273 WHERE tombstone = 0;"));
  EXPECT_EQ(sqlite_query("SELECT DISTINCT s FROM coll_63617273 WHERE tombstone = 0 ORDER BY s;"),
            std::to_string(c1) + "\n" + std::to_string(c2));
  // The tombstones the collection reports are the rows flagged in the table.
  std::vector<std::string> tombstones;
  for (auto& item : run(run(coll.documents_with_tombstones(txn))->collect_items())) {
    if (item && describe(*item) == "tombstone") tombstones.push_back(test_support::hex(item->id().bytes()));
  }
  std::string flagged;
  for (const auto& t : tombstones) flagged += (flagged.empty() ? "" : "\n") + t;
  EXPECT_EQ(sqlite_query("SELECT lower(hex(k)) FROM coll_63617273 WHERE tombstone = 1 ORDER BY k;"), flagged);
}

INSTANTIATE_TEST_SUITE_P(Backends, SqliteRows, ::testing::Values(BackendKind::Sqlite), BackendKindName());

// ---------------------------------------------------------------------------------------------
// A backend whose read transactions lose their worker at the end of every row stream: each scan
// delivers its rows and then fails.

class CutStreams final : public store_backend::ReadTransaction {
 public:
  explicit CutStreams(std::unique_ptr<store_backend::ReadTransaction> inner) : inner_(std::move(inner)) {}
  store_backend::Token token() const noexcept override { return inner_->token(); }
  std::uint64_t id() const noexcept override { return inner_->id(); }
  Task<store_backend::Result<std::optional<store_backend::Table>>> open_table(std::string_view name) override {
    return inner_->open_table(name);
  }
  Task<store_backend::Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view prefix) override {
    return inner_->list_tables_with_prefix(prefix);
  }
  Task<store_backend::Result<std::optional<Bytes>>> get(const store_backend::Table& t, store_backend::ByteView k) override {
    return inner_->get(t, k);
  }
  Task<store_backend::Result<std::optional<Bytes>>> get_if_changed(const store_backend::Table& t,
                                                                   store_backend::ByteView k,
                                                                   std::uint64_t since) override {
    return inner_->get_if_changed(t, k, since);
  }
  Task<store_backend::Result<store_backend::RowStream>> get_multiple(const store_backend::Table& t,
                                                                     std::span<const Bytes> keys, bool skip) override {
    co_return co_await cut(co_await inner_->get_multiple(t, keys, skip));
  }
  Task<store_backend::Result<store_backend::RowStream>> get_range(const store_backend::Table& t,
                                                                  store_backend::KeyRange r, store_backend::RowLimit l,
                                                                  store_backend::TombstoneFilter f) override {
    co_return co_await cut(co_await inner_->get_range(t, r, l, f));
  }
  Task<store_backend::Result<store_backend::RowStream>> get_range_filtered(const store_backend::Table& t,
                                                                           store_backend::KeyRange r,
                                                                           store_backend::RowLimit l,
                                                                           store_backend::TombstoneFilter f,
                                                                           store_backend::RowPredicate p) override {
    co_return co_await cut(co_await inner_->get_range_filtered(t, r, l, f, std::move(p)));
  }
  Task<store_backend::Result<store_backend::RowStream>> get_changed(const store_backend::Table& t, std::uint64_t since,
                                                                    bool by_key) override {
    co_return co_await cut(co_await inner_->get_changed(t, since, by_key));
  }
  Task<store_backend::Result<std::uint64_t>> count_range(const store_backend::Table& t, store_backend::KeyRange r,
                                                         store_backend::TombstoneFilter f) override {
    return inner_->count_range(t, r, f);
  }
  Task<store_backend::Result<bool>> is_empty(const store_backend::Table& t) override { return inner_->is_empty(t); }
  Task<store_backend::Result<void>> rollback() override { return inner_->rollback(); }

 private:
  static Task<store_backend::Result<store_backend::RowStream>> cut(store_backend::Result<store_backend::RowStream> rows) {
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto values = co_await rows->collect();
    if (!values) co_return std::unexpected(std::move(values.error()));
    co_return store_backend::RowStream::from_values(std::move(*values), store_backend::BackendError::recv_disconnected());
  }
  std::unique_ptr<store_backend::ReadTransaction> inner_;
};

class CutStreamsBackend final : public store_backend::Backend {
 public:
  explicit CutStreamsBackend(std::shared_ptr<store_backend::Backend> inner) : inner_(std::move(inner)) {}
  Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override {
    auto txn = co_await inner_->read_transaction();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    co_return std::make_unique<CutStreams>(std::move(*txn));
  }
  Task<store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction() override {
    return inner_->write_transaction();
  }
  Task<store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction_no_timeout() override {
    return inner_->write_transaction_no_timeout();
  }
  std::uint64_t max_batch_size() const override { return inner_->max_batch_size(); }

 private:
  std::shared_ptr<store_backend::Backend> inner_;
};

TEST(CollectionScanFailure, ABackendFailureEndsEveryScanAsItsLastItem) {
  Instance instance;
  shutdown::ShutdownCompletionHandle shutdown;
  auto inner = backend_in_memory::Backend::create();
  auto store = instance.run(Store::open_with_backend(std::make_shared<CutStreamsBackend>(inner), 7,
                                                     instance.registry(), shutdown.new_weak_keepalive()));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  instance.run(StoreTest::commit_rows_task(inner, StoreTest::table_name("cars"),
                                           {live_row("a", 1), tombstone_row("t"), live_row("b", 2)}));
  auto coll = *traits::collection(*store, "cars");
  auto txn = instance.run(store->read_transaction());
  ASSERT_TRUE(txn.has_value());
  std::vector<DocumentId> ids = {string_id("a"), string_id("b")};
  const std::string cut = "error: Database error: ";
  struct Case {
    const char* read;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"documents", {"live:1", "live:2", cut}},
      {"documents_filtered", {"live:1", "live:2", cut}},
      {"document_cursor", {"live:1", "live:2", cut}},
      {"documents_with_tombstones", {"live:1", "live:2", "tombstone", cut}},
      {"get_multiple", {"live:1", "live:2", cut}},
      {"changed_with_tombstones", {"live:1", "live:2", "tombstone", cut}},
      {"changed", {"live:1", "live:2", cut}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    std::string_view read = c.read;
    if (read == "document_cursor") {
      // Each fill of the stepped scan is a range read of its own here, which the backend cuts too.
      auto got = outcomes(instance.run(drain_cursor(coll.document_cursor(*txn, nullptr), 64)));
      EXPECT_EQ(got, c.expected);
      continue;
    }
    auto stream = read == "documents"                   ? instance.run(coll.documents(*txn))
                  : read == "documents_filtered"        ? instance.run(coll.documents_filtered(*txn, std::make_shared<AcceptAll>()))
                  : read == "documents_with_tombstones" ? instance.run(coll.documents_with_tombstones(*txn))
                  : read == "get_multiple"              ? instance.run(coll.get_multiple(*txn, ids))
                  : read == "changed_with_tombstones"   ? instance.run(coll.changed_with_tombstones(*txn, 0, true))
                                                        : instance.run(coll.changed(*txn, 0, true));
    ASSERT_TRUE(stream.has_value());
    std::vector<std::string> got;
    for (auto& item : instance.run(stream->collect_items())) {
      got.push_back(item ? describe(*item) : "error: " + item.error().message().substr(0, 16));
    }
    ASSERT_FALSE(got.empty());
    // The error is last; what came before it is every row, in whatever order the read gives.
    EXPECT_EQ(got.back(), cut);
    got.pop_back();
    auto expected = c.expected;
    expected.pop_back();
    EXPECT_EQ(sorted(got), sorted(expected));
    EXPECT_TRUE(stream->is_finished());
  }
}

// ---------------------------------------------------------------------------------------------

// A backend failure while a scan runs is the stream's last item, after the rows before it.
TEST(DocumentStreamRows, BackendFailureIsTheLastItem) {
  auto runtime = runtime::testing::make_runtime();
  std::vector<store_backend::Row> rows = {{id_key("a"), live_value("a", 1)}, {id_key("b"), live_value("b", 2)}};
  auto source = store_backend::RowStream::from_values(std::move(rows), store_backend::BackendError::recv_disconnected());
  auto stream = detail::map_rows(std::move(source), [](store_backend::Row& row) {
    return detail::direct_item(detail::kScanSkipMessage, "cars", row, crdt::CRDTVersion::V6);
  });
  auto items = runtime.handle().block_on(stream.collect_items());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0] && items[1]);
  ASSERT_FALSE(items[2]);
  EXPECT_EQ(items[2].error().kind(), store::error::Error::Kind::DatabaseError);
  EXPECT_TRUE(stream.is_finished());
}

TEST(UndecodableRow, FingerprintIsXxh3As64BitHex) {
  const Bytes bytes = {'a', 'b', 'c'};
  EXPECT_EQ(row_fingerprint(bytes), xxhsum_h3(bytes));
  EXPECT_EQ(row_fingerprint({}), xxhsum_h3({}));
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::collection_reads_test
