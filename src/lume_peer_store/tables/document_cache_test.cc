// The document cache: hits, refreshes, first-in-first-out eviction, undecodable rows, and the
// counts a whole-collection scan publishes.
#include "lume_peer_store/tables/document_cache.h"

#include <gtest/gtest.h>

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

TEST(DocumentCache, EvictsTheEarliestInsertedFirst) {
  DocumentCache cache(3);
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
}

}  // namespace
}  // namespace zelto::lume_peer_store::document_cache::document_cache_test
