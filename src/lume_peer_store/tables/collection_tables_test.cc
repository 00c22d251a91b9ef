// Collections as backend tables: names both ways, listings, the table cache around transactions
// that do not commit, counting, and whole-collection reads.
#include "lume_peer_store/tables/collection_tables.h"

#include <gtest/gtest.h>

#include <limits>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/tables/tables_test_fixture.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::lume_peer_store::collection_tables_test {
namespace {

using collection_tables::CollectionTableCache;
using store_backend::Bytes;
using V = std::vector<std::string>;
using testing::doc;

// A transaction newer than every other: what the cache holds for anyone.
constexpr std::uint64_t kNewest = std::numeric_limits<std::uint64_t>::max();

TEST(CollectionTableNames, EncodeAndDecode) {
  EXPECT_EQ(collection_table_name("cars"), "coll_63617273");
  EXPECT_EQ(collection_table_name(""), "coll_");
  EXPECT_EQ(collection_table_name("\xc3\xa9t\xc3\xa9"), "coll_c3a974c3a9");
  EXPECT_EQ(decode_collection_table_name("coll_63617273"), "cars");
  EXPECT_EQ(decode_collection_table_name("coll_6361727A"), "carz");  // either case of digits
  EXPECT_EQ(decode_collection_table_name("coll_"), "");
  EXPECT_EQ(decode_collection_table_name(collection_table_name("Cars")), "Cars");
  for (const char* bad : {"coll_636", "coll_6g", "coll_ff", "coll_c3", "cars", "col_6361", "COLL_6361", "__meta"}) {
    EXPECT_EQ(decode_collection_table_name(bad), std::nullopt) << bad;
  }
  // Every encoded name passes the backend's table-name rule, whatever the collection name holds.
  for (const char* name : {"", "a b", "$TS_x", "__presence", "x;DROP TABLE y", "\x01\x7f"}) {
    EXPECT_TRUE(store_backend::is_valid_table_name(collection_table_name(name))) << name;
  }
}

using CollectionTablesTest = testing::TablesTest;

TEST_F(CollectionTablesTest, ListsCollectionsInNameOrder) {
  {
    auto w = write();
    for (const char* name : {"b", "a", "__presence", "$TS_x", ""}) ok(collection_tables::ensure_collection_table(*w, name));
    // Tables of the prefix whose names do not decode, and tables of other names.
    for (const char* table : {"coll_abc", "coll_zz", "coll_ff", "other"}) ok(w->create_table(table, false));
    ok(w->commit());
  }
  auto r = read();
  EXPECT_EQ(ok(collection_tables::collection_names_with_transaction_backend(*r, false)), (V{"", "$TS_x", "a", "b"}));
  EXPECT_EQ(ok(collection_tables::collection_names_with_transaction_backend(*r, true)),
            (V{"", "$TS_x", "__presence", "a", "b"}));
}

TEST_F(CollectionTablesTest, CacheKeepsOnlyCommittedTables) {
  auto cache = std::make_shared<CollectionTableCache>();
  {
    auto r = read();
    EXPECT_EQ(ok(collection_tables::open_collection_table(*cache, *r, "cars")), std::nullopt);
    EXPECT_EQ(cache->size(), 0u);  // a missing table is never cached
  }
  // A writer creates the table, opens it (the backend shows it to the writer) and rolls back.
  std::function<void(bool)> end;
  auto hook = [&](std::function<void(bool)> f) { end = std::move(f); };
  {
    auto w = write();
    ok(collection_tables::ensure_collection_table(cache, *w, "cars", hook));
    ASSERT_TRUE(end);
    EXPECT_TRUE(ok(collection_tables::open_collection_table(*cache, *w, "cars")).has_value());
    EXPECT_EQ(cache->get("cars", kNewest), std::nullopt);  // not shown to anyone while uncommitted
    {
      auto r = read();
      EXPECT_EQ(ok(collection_tables::open_collection_table(*cache, *r, "cars")), std::nullopt);
    }
    ok(w->rollback());
    end(false);
  }
  {
    auto r = read();
    EXPECT_EQ(ok(collection_tables::open_collection_table(*cache, *r, "cars")), std::nullopt);
    EXPECT_EQ(cache->size(), 0u);
  }
  // A writer dropped without commit is the same as a rollback.
  end = nullptr;
  {
    auto w = write();
    ok(collection_tables::ensure_collection_table(cache, *w, "cars", hook));
    (void)ok(collection_tables::open_collection_table(*cache, *w, "cars"));
  }
  end(false);
  EXPECT_EQ(cache->get("cars", kNewest), std::nullopt);

  // Committed: the next open goes to the backend once and caches the table.
  end = nullptr;
  {
    auto w = write();
    ok(collection_tables::ensure_collection_table(cache, *w, "cars", hook));
    ok(w->commit());
    end(true);
  }
  {
    auto r = read();
    auto table = ok(collection_tables::open_collection_table(*cache, *r, "cars"));
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(cache->get("cars", kNewest), table);
  }
  // An existing table is no creation: no hook, and the writer may cache it.
  end = nullptr;
  {
    auto w = write();
    ok(collection_tables::ensure_collection_table(cache, *w, "cars", hook));
    EXPECT_FALSE(end);
  }
}

// A snapshot taken before the table's creation committed does not see the table, even after a
// newer transaction has cached it: it reads the collection as empty, it is never handed a table
// its snapshot lacks.
TEST_F(CollectionTablesTest, OlderSnapshotsAreNotShownNewerTables) {
  auto cache = std::make_shared<CollectionTableCache>();
  std::function<void(bool)> end;
  auto hook = [&](std::function<void(bool)> f) { end = std::move(f); };
  auto before = read();
  {
    auto w = write();
    ok(collection_tables::ensure_collection_table(cache, *w, "cars", hook));
    put(*w, "cars", doc("a"));
    ok(w->commit());
    end(true);
  }
  auto after = read();
  ASSERT_TRUE(ok(collection_tables::open_collection_table(*cache, *after, "cars")).has_value());
  EXPECT_TRUE(cache->get("cars", after->id()).has_value());
  EXPECT_EQ(cache->get("cars", before->id()), std::nullopt);
  EXPECT_EQ(ok(collection_tables::open_collection_table(*cache, *before, "cars")), std::nullopt);
  EXPECT_EQ(ok(collection_tables::collection_count(*before, "cars")), 0u);

  // The older snapshot's finding of no table caches nothing, and the newer one's entry stays.
  EXPECT_TRUE(ok(collection_tables::open_collection_table(*cache, *after, "cars")).has_value());
  EXPECT_EQ(cache->size(), 1u);
}

TEST_F(CollectionTablesTest, CommittedDropRefusesOlderSnapshots) {
  CollectionTableCache cache;
  {
    auto w = write();
    ok(collection_tables::ensure_collection_table(*w, "cars"));
    ok(w->commit());
  }
  auto old_reader = read();  // still sees the table after the drop
  std::uint64_t drop_id = 0;
  {
    auto w = write();
    drop_id = w->id();
    cache.dropping("cars");
    ok(w->delete_table(collection_table_name("cars")));
    ok(w->commit());
    cache.dropped_end("cars", true, drop_id);
  }
  EXPECT_TRUE(ok(collection_tables::open_collection_table(cache, *old_reader, "cars")).has_value());
  EXPECT_EQ(cache.get("cars", kNewest), std::nullopt);
  auto r = read();
  EXPECT_EQ(ok(collection_tables::open_collection_table(cache, *r, "cars")), std::nullopt);
}

TEST_F(CollectionTablesTest, CountsLiveDocuments) {
  {
    auto w = write();
    put(*w, "cars", doc("a"));
    put(*w, "cars", doc("b"));
    put(*w, "cars", doc("c"), /*tombstone=*/true);
    put(*w, "gone", doc("a"), /*tombstone=*/true);
    ok(w->commit());
  }
  auto r = read();
  EXPECT_EQ(ok(collection_tables::collection_count(*r, "cars")), 2u);
  EXPECT_EQ(ok(collection_tables::collection_count(*r, "gone")), 0u);
  EXPECT_EQ(ok(collection_tables::collection_count(*r, "never")), 0u);
}

TEST_F(CollectionTablesTest, WholeCollectionsWithTombstones) {
  const std::string secret_key = "\x01secret-key";
  {
    auto w = write();
    put(*w, "a", doc("2"));
    put(*w, "a", doc("1"), /*tombstone=*/true);
    put(*w, "b", doc("x"));
    put_raw(*w, "b", store_backend::as_bytes(secret_key), store_backend::as_bytes("v"));
    ok(w->commit());
  }
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks scope({sink});
  auto r = read();
  auto rows = ok(collection_tables::document_bytes_with_tombstones(*r, {"missing", "b", "a"}).collect());
  V seen;
  for (const auto& row : rows) seen.push_back(*row.collection + ":" + row.id.to_query_compatible(true));
  EXPECT_EQ(seen, (V{"b:x", "a:1", "a:2"}));

  // The row whose key is no id is skipped and named by its size and fingerprint only.
  int errors = 0;
  for (const auto& e : sink->events()) {
    if (e.level != logging::Level::Error) continue;
    ++errors;
    EXPECT_EQ(e.target, "zelto_lume_peer_store::lume_peer_store");
    for (const auto& f : e.fields) EXPECT_EQ(logging::format_value(f.value).find("secret"), std::string::npos);
  }
  EXPECT_EQ(errors, 1);
}

// The tables as the SQLite file holds them, read by the sqlite3 tool.
TEST(CollectionTablesSqlite, TableNamesInTheDatabaseFile) {
  if (!backend_sqlite3::testing::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  test_support::TempDir dir;
  backend_sqlite3::testing::Instance inst;
  {
    auto backend = inst.run(backend_sqlite3::Backend::builder(dir.path(), inst.registry()).build());
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    auto w = inst.run((*backend)->write_transaction());
    ASSERT_TRUE(w.has_value());
    for (const char* name : {"cars", "__presence", "Ünïcode"}) {
      auto t = inst.run(collection_tables::ensure_collection_table(**w, name));
      ASSERT_TRUE(t.has_value()) << t.error().debug();
      auto d = testing::doc("k");
      auto bytes = testing::row(d);
      ASSERT_TRUE(inst.run((*w)->put(*t, d.id().bytes(), bytes, false)).has_value());
    }
    ASSERT_TRUE(inst.run((*w)->commit()).has_value());
  }
  auto out = backend_sqlite3::testing::run_cli(
      "sqlite3", dir / "db.sql",
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'coll\\_%' ESCAPE '\\' ORDER BY name;\n"
      "SELECT count(*) FROM coll_63617273;\n");
  EXPECT_EQ(out.output, "coll_5f5f70726573656e6365\ncoll_63617273\ncoll_c39c6ec3af636f6465\n1");
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection_tables_test
