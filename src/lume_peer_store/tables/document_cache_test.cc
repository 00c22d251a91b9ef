// The document cache: hits, refreshes, first-in-first-out eviction within a capacity in bytes,
// undecodable rows, and the counts a whole-collection scan publishes.
#include "lume_peer_store/tables/document_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/tables/tables_test_fixture.h"

namespace zelto::lume_peer_store::document_cache::document_cache_test {
namespace {

using ::zelto::lume_peer_store::testing::doc;
using ::zelto::lume_peer_store::testing::id;
using ::zelto::lume_peer_store::testing::row;
using store_backend::Bytes;

TEST(DocumentCache, UnchangedRowIsDecodedOnceAndChangesRefreshTheEntry) {
  DocumentCache cache;
  auto d = doc("k", R"({"n": 1})");
  const Bytes first = row(d);
  auto a = cache.get_doc_cached_in("cars", d.id(), first, crdt::CRDTVersion::V6);
  ASSERT_TRUE(a.has_value());
  auto b = cache.get_doc_cached_in("cars", d.id(), first, crdt::CRDTVersion::V6);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(&a->crdt(), &b->crdt());  // the same cached state, not a second decode
  EXPECT_FALSE(b->crdt().is_decoded());

  ASSERT_TRUE(d.update_at("n", types::Value(2)).has_value());
  auto c = cache.get_doc_cached_in("cars", d.id(), row(d), crdt::CRDTVersion::V6);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->get_with_path_type("n", store::document::PathType::Any).value(), types::Value(2));
  // Handed-out documents keep their state.
  EXPECT_EQ(a->get_with_path_type("n", store::document::PathType::Any).value(), types::Value(1));
  EXPECT_EQ(cache.size(), 1u);
  // The same id in another collection is another entry.
  ASSERT_TRUE(cache.get_doc_cached_in("boats", d.id(), first, std::nullopt).has_value());
  EXPECT_EQ(cache.size(), 2u);
}

// A document of `key` whose stored row is about `pad` bytes long.
store::document::Document padded(std::string_view key, std::size_t pad) {
  return doc(key, std::string(R"({"pad": ")") + std::string(pad, 'x') + R"("})");
}

TEST(DocumentCache, EvictsTheEarliestInsertedFirst) {
  DocumentCache cache(3 * DocumentCache::charge("c", id("a"), row(doc("a")).size()));
  auto read = [&](std::string_view key) {
    auto d = doc(key);
    ASSERT_TRUE(cache.get_doc_cached_in("c", d.id(), row(d), std::nullopt).has_value());
  };
  read("a");
  read("b");
  read("c");
  read("a");  // a read does not make "a" younger
  read("d");
  EXPECT_FALSE(cache.contains("c", id("a")));
  for (const char* k : {"b", "c", "d"}) EXPECT_TRUE(cache.contains("c", id(k))) << k;
  EXPECT_EQ(cache.size(), 3u);

  DocumentCache pass_through(0);
  auto d = doc("a");
  ASSERT_TRUE(pass_through.get_doc_cached_in("c", d.id(), row(d), std::nullopt).has_value());
  EXPECT_EQ(pass_through.size(), 0u);
  EXPECT_EQ(pass_through.bytes_held(), 0u);
}

TEST(DocumentCache, HoldsNoMoreBytesThanItsCapacityWhateverTheDocumentsSize) {
  constexpr std::size_t kCapacity = 64 * 1024;
  struct Case {
    std::size_t pad;   // about the stored row's length
    std::size_t docs;  // read one after the other
  };
  for (const Case& c : std::vector<Case>{{10, 2000}, {1000, 200}, {10000, 40}, {30000, 10}, {40000, 3}}) {
    SCOPED_TRACE(c.pad);
    DocumentCache cache(kCapacity);
    std::size_t charge = 0;
    for (std::size_t i = 0; i < c.docs; ++i) {
      auto d = padded(fmt::format("d{:05}", i), c.pad);
      const Bytes bytes = row(d);
      charge = DocumentCache::charge("c", d.id(), bytes.size());
      ASSERT_TRUE(cache.get_doc_cached_in("c", d.id(), bytes, std::nullopt).has_value());
      ASSERT_LE(cache.bytes_held(), kCapacity);
    }
    // Entries of one size: as many as fit, the latest ones; none when one alone is too large.
    const std::size_t fit = std::min(c.docs, kCapacity / charge);
    EXPECT_EQ(cache.size(), fit);
    EXPECT_EQ(cache.bytes_held(), fit * charge);
    if (fit > 0) { EXPECT_TRUE(cache.contains("c", id(fmt::format("d{:05}", c.docs - 1)))); }
    if (fit < c.docs) { EXPECT_FALSE(cache.contains("c", id(fmt::format("d{:05}", c.docs - fit - 1)))); }
    cache.remove_collection("c");
    EXPECT_EQ(cache.bytes_held(), 0u);
  }
}

TEST(DocumentCache, ARowThatGrowsIsChargedAgainAndPushesOutTheEarliest) {
  auto small = padded("s", 100);
  auto big = padded("s", 5000);
  const std::size_t small_charge = DocumentCache::charge("c", small.id(), row(small).size());
  const std::size_t big_charge = DocumentCache::charge("c", big.id(), row(big).size());
  DocumentCache cache(big_charge + small_charge - 1);  // the grown row and one small one do not fit
  auto first = padded("f", 100);
  ASSERT_TRUE(cache.get_doc_cached_in("c", first.id(), row(first), std::nullopt).has_value());
  ASSERT_TRUE(cache.get_doc_cached_in("c", small.id(), row(small), std::nullopt).has_value());
  EXPECT_EQ(cache.bytes_held(), 2 * small_charge);

  // The same document grown: its entry is refreshed and charged anew, the earlier one leaves.
  auto grown = cache.get_doc_cached_in("c", big.id(), row(big), std::nullopt);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->get_with_path_type("pad", store::document::PathType::Any).value(),
            types::Value(std::string(5000, 'x')));
  EXPECT_EQ(cache.bytes_held(), big_charge);
  EXPECT_FALSE(cache.contains("c", first.id()));
  EXPECT_TRUE(cache.contains("c", big.id()));

  // Grown past the whole capacity: handed out, no longer cached.
  auto huge = padded("s", 20000);
  ASSERT_TRUE(cache.get_doc_cached_in("c", huge.id(), row(huge), std::nullopt).has_value());
  EXPECT_FALSE(cache.contains("c", huge.id()));
  EXPECT_EQ(cache.bytes_held(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(DocumentCache, UndecodableRowIsLoggedCountedAndNotCached) {
  ::zelto::lume_peer_store::testing::MetricsSeen metrics;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks scope({sink});
  DocumentCache cache;
  const std::string secret = "pin=9876";
  Bytes bytes(secret.begin(), secret.end());
  auto r = cache.get_doc_cached_in("wallet", id("w"), bytes, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentError);
  EXPECT_FALSE(cache.contains("wallet", id("w")));
  EXPECT_EQ(metrics.counter(UNDECODABLE_DOCUMENTS_INFO, {{"collection", "wallet"}}),
            1u);
  int cache_events = 0;
  for (const auto& e : sink->events()) {
    for (const auto& f : e.fields) EXPECT_EQ(logging::format_value(f.value).find("9876"), std::string::npos);
    if (e.message == "skipping undecodable document during cache retrieval; document will not appear in results") {
      ++cache_events;
      EXPECT_EQ(e.level, logging::Level::Error);
      EXPECT_EQ(e.target, "zelto_lume_peer_store::lume_peer_store");
      std::vector<std::string> names;
      for (const auto& f : e.fields) names.push_back(f.name);
      for (const char* name : {"error", "id", "collection"}) EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
      // The error is told by its kind: its message names the document.
      for (const auto& f : e.fields) {
        if (f.name != "error") continue;
        const std::string text = logging::format_value(f.value);
        EXPECT_NE(text.find("SerializationError"), std::string::npos) << text;
        EXPECT_EQ(text.find("_id ="), std::string::npos) << text;
      }
    }
  }
  EXPECT_EQ(cache_events, 1);

  // A cached document whose row turns bad keeps its cached state and reports the row.
  auto d = doc("k");
  ASSERT_TRUE(cache.get_doc_cached_in("wallet", d.id(), row(d), std::nullopt).has_value());
  EXPECT_FALSE(cache.get_doc_cached_in("wallet", d.id(), bytes, std::nullopt).has_value());
  EXPECT_TRUE(cache.contains("wallet", d.id()));
  EXPECT_EQ(metrics.counter(UNDECODABLE_DOCUMENTS_INFO, {{"collection", "wallet"}}),
            2u);
}

using DocumentScanTest = ::zelto::lume_peer_store::testing::TablesTest;

TEST_F(DocumentScanTest, CountsWhatTheScanSaw) {
  ::zelto::lume_peer_store::testing::MetricsSeen metrics;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  {
    auto w = write();
    for (const char* k : {"a", "b", "c"}) put(*w, "full", doc(k));
    put(*w, "full", doc("d"), /*tombstone=*/true);
    put_raw(*w, "full", id("bad").bytes(), store_backend::as_bytes("not a document"));
    ok(collection_tables::ensure_collection_table(*w, "empty"));
    ok(w->commit());
  }
  DocumentCache cache;
  auto r = read();
  auto scan = documents_with_tombstones(cache, *r, {"full", "empty", "missing"}, crdt::CRDTVersion::V6);
  auto docs = ok(scan.collect());
  EXPECT_EQ(docs.size(), 4u);  // the undecodable row is left out
  auto gauge = [&](std::string collection, std::string type) {
    return metrics.gauge(DOCUMENT_COUNT_INFO, {{"collection", collection}, {"type", type}});
  };
  ASSERT_TRUE(gauge("full", "document").has_value());
  EXPECT_EQ(gauge("full", "document"), 3.0);
  EXPECT_EQ(gauge("full", "tombstone"), 1.0);
  EXPECT_FALSE(gauge("empty", "document").has_value());
  // The end is published once.
  EXPECT_FALSE(run(scan.next()).has_value());

  // One line per collection that yielded something, then the totals.
  std::vector<std::string> lines;
  for (const auto& e : sink->events()) {
    if (!e.message.starts_with("completed scan of ")) continue;
    EXPECT_EQ(e.target, "zelto_lume_peer_store::lume_peer_store");
    std::string fields;
    for (const auto& f : e.fields) fields += " " + f.name + "=" + logging::format_value(f.value);
    lines.push_back(e.message + fields);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "completed scan of 'full` collection doc_count=3 tombstone_count=1 collection=\"full\"",
                       "completed scan of 1 collections total_docs=3 total_tombstones=1"}));
}

// A scan of a collection larger than the cache fills the room left and evicts nothing: what a
// point read cached before it is still cached after it, and the scan still yields every row.
TEST_F(DocumentScanTest, AScanLargerThanTheCacheEvictsNothing) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back(fmt::format("k{:02}", i));
  {
    auto w = write();
    for (const auto& k : keys) put(*w, "big", doc(k));
    ok(w->commit());
  }
  const std::size_t one = DocumentCache::charge("big", id("k00"), row(doc("k00")).size());
  DocumentCache cache(4 * one);
  auto held = doc("k11");
  auto pinned = cache.get_doc_cached_in("big", held.id(), row(held), crdt::CRDTVersion::V6);
  ASSERT_TRUE(pinned.has_value());

  for (int pass = 0; pass < 2; ++pass) {
    auto r = read();
    auto docs = ok(documents_with_tombstones(cache, *r, {"big"}, crdt::CRDTVersion::V6).collect());
    ASSERT_EQ(docs.size(), keys.size());
    EXPECT_LE(cache.bytes_held(), 4 * one);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_TRUE(cache.contains("big", held.id()));
    // The first rows the scan met took the room left; the rest were handed out uncached.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(cache.contains("big", id(keys[i])), i < 3 || i == 11) << keys[i] << " pass " << pass;
    }
  }
}

}  // namespace
}  // namespace zelto::lume_peer_store::document_cache::document_cache_test
