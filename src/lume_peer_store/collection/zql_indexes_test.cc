/*
 * Exercises the creation, listing, scanning and deletion of ZQL indexes on a real store, and
 * checks the outcome both through the store's own reads and through the sqlite3 tool. Test bodies
 * work through the fixture: in_write wraps one operation in a write transaction, create and drop
 * build on it, and names, scan and stored_record read back what was kept. Store calls return
 * tasks, which run drives to a result before the next step starts. Damaged or foreign data is put
 * in past the index functions, as raw metadata records or SQL updates, and has to be in place
 * before the read under test.
 */
#include "lume_peer_store/collection/zql_indexes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "lume_peer_store/collection/collection_test_support.h"
#include "store_backend/metadata.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_store::testing::zql_indexes_test {
namespace {

namespace sb = store_backend;
using collection::IndexDescriptor;
using collection::IndexDescriptorStream;
using store::error::Error;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using Token = sb::Token;

// Builds an ascending key on a top-level field. include_missing defaults to true because
// create_zql_index refuses a key without it, as RefusalsAndNameScope checks, so a test passes
// false just to provoke that refusal.
IndexKey key(std::string field, bool include_missing = true) {
  return IndexKey{IndexPath::top_level(std::move(field)), zql_shared::QuerySortDirection::Ascending, include_missing};
}

// Helpers that open their own transaction also end it before they return, so tests can chain them
// freely. A test that needs a transaction to stay open holds it itself and passes it in, as with
// the names overload that takes one.
class ZqlIndexes : public StoreTest {
 protected:
  // The transaction's end is chosen by commit and not by the body's result: a body that returned
  // an error is still committed unless the caller passes false. A failing end is a non-fatal
  // expectation, so the body's result reaches the caller either way.
  template <class F>
  auto in_write(F body, bool commit = true) {
    auto txn = write_txn();
    auto result = run(body(txn));
    if (commit) {
      EXPECT_TRUE(run(std::move(txn).commit()).has_value());
    } else {
      EXPECT_TRUE(run(std::move(txn).rollback()).has_value());
    }
    return result;
  }
  store::error::Result<void> create(std::string name, std::string coll, std::vector<IndexKey> keys, bool commit = true) {
    // The lambda hands back the task without awaiting it, and the task may still refer to name,
    // coll and keys. That holds because in_write runs it to completion while these parameters are
    // alive.
    return in_write([&](transaction::WriteTransaction& t) {
      return collection::create_zql_index(store(), t, name, coll, keys);
    }, commit);
  }
  // Commits even when the deletion is refused, so the "ghost" case also shows that a refused drop
  // leaves a transaction that can still commit.
  store::error::Result<void> drop(std::string name, std::string coll) {
    return in_write([&](transaction::WriteTransaction& t) { return collection::delete_zql_index(store(), t, name, coll); });
  }
  // Lists the index names as the given transaction sees them, so a writer can be asked about its
  // own uncommitted definitions. An empty paths means no filter.
  template <Token K>
  std::vector<std::string> names(transaction::Transaction<K>& txn, std::string coll, std::vector<IndexPath> paths = {}) {
    auto list = run(collection::get_zql_indexes_for_collection(store(), txn, coll, paths));
    EXPECT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::string> out;
    // A failed read falls back to an empty list here, so it is reported by the expectation above
    // and the test goes on without touching a missing value.
    for (auto& d : list.value_or(std::vector<IndexDescriptor>{})) out.push_back(d.index_name);
    return out;
  }
  // Reads in a new transaction, so uncommitted work of a writer that is still open does not belong
  // in the result.
  std::vector<std::string> names(std::string coll, std::vector<IndexPath> paths = {}) {
    auto txn = read_txn();
    return names(txn, std::move(coll), std::move(paths));
  }
  // The ids the index holds for key values from `from` on, as text.
  std::vector<std::string> scan(const IndexDescriptor& index) {
    auto txn = read_txn();
    // The default span sets no bounds, so the whole index is read in its key order. The ids are
    // turned into JSON text below, which is why expected values carry quotes: document a reads as
    // "a" with the quotes included.
    auto stream = run(collection::zql_index_scan(store(), txn, index, sb::IndexKeySpan{}));
    EXPECT_TRUE(stream.has_value());
    auto items = run(stream->collect());
    EXPECT_TRUE(items.has_value());
    std::vector<std::string> out;
    for (auto& item : items.value_or(std::vector<sb::IndexScanItem>{})) out.push_back(types::to_json_string(item.doc_id));
    return out;
  }
  // The hexadecimal form of the stored record, as the sqlite3 tool reads it.
  std::string stored_record(std::string_view coll, std::string_view name) {
    // The record's path is the prefix, then the collection, then the index name. put_raw_record
    // builds the same path, and the two have to stay in step with the one the store uses.
    const auto key = sb::join_path(sb::Path{sb::as_bytes("zql_index_"), sb::as_bytes(coll), sb::as_bytes(name)});
    return sqlite_query("SELECT lower(hex(v)) FROM __meta WHERE k = X'" + test_support::hex(key) + "'");
  }
  // Stores a definition record without create_zql_index, so no postings are built for it. The
  // names are taken as bytes, which lets a test use one that is not valid UTF-8.
  void put_raw_record(std::vector<std::uint8_t> coll, std::vector<std::uint8_t> name, std::vector<std::uint8_t> value) {
    in_write([&](transaction::WriteTransaction& t) -> runtime::Task<int> {
      const sb::Path path{sb::as_bytes("zql_index_"), coll, name};
      EXPECT_TRUE((co_await store().metadata().put_raw(t.backend(), path, value)).has_value());
      // in_write keeps the body's result in a variable, so the task has to yield some value; the 0
      // carries no meaning.
      co_return 0;
    });
  }
};

TEST_P(ZqlIndexes, CreateFillsTheIndexFromLiveDocumentsAndStoresTheRecord) {
  // The values 2, 1, 3 make key order (b, a, c) differ from id order (a, b, c), so the scan below
  // cannot pass by following document ids.
  commit_rows("cars", {live_row("a", 2), live_row("b", 1), tombstone_row("t"), live_row("c", 3)});
  ASSERT_TRUE(create("by_x", "cars", {key("x")}).has_value());

  auto txn = read_txn();
  auto found = run(collection::get_zql_index(store(), txn, "by_x", "cars"));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, (IndexDescriptor{"by_x", "cars", {key("x")}}));
  // An unknown name is a successful lookup that holds nullopt, not an error; value() would throw
  // on an error, so both sides are checked. The next line does the same for a known name in the
  // wrong collection.
  EXPECT_EQ(run(collection::get_zql_index(store(), txn, "nope", "cars")).value(), std::nullopt);
  EXPECT_EQ(run(collection::get_zql_index(store(), txn, "by_x", "other")).value(), std::nullopt);

  // A tombstone has no posting; the live documents come in key-value order.
  EXPECT_EQ(scan(**found), (std::vector<std::string>{"\"b\"", "\"a\"", "\"c\""}));

  // {"index_keys": [{"key": "x", "direction": "Ascending", "include_missing": true}]}, checked by cbor2.
  const std::string hex = stored_record("cars", "by_x");
  EXPECT_EQ(hex.substr(0, 24), "a16a696e6465785f6b657973");
  // Python checks both directions: the bytes decode to the expected map, and encoding that map
  // gives the same bytes, so the encoding is pinned as well as the content. On a mismatch the
  // script prints the decoded value, which then shows up in the failure.
  EXPECT_EQ(test_support::run_python(
                "import cbor2,sys\n"
                "exp={'index_keys':[{'key':'x','direction':'Ascending','include_missing':True}]}\n"
                "b=bytes.fromhex(sys.argv[1])\n"
                "sys.stdout.write('ok' if cbor2.loads(b)==exp and cbor2.dumps(exp)==b else repr(cbor2.loads(b)))\n",
                hex),
            "ok");
}

TEST_P(ZqlIndexes, RefusalsAndNameScope) {
  struct Case {
    std::string name;
    std::vector<IndexKey> keys;
    std::string message;
  };
  // This index has to exist before the loop, since the third case is refused for reusing its name.
  ASSERT_TRUE(create("idx", "one", {key("x")}).has_value());
  // Messages are compared whole, so a change of wording fails here. The partial case puts the
  // refused key second, which shows that keys after the first are checked too.
  const std::vector<Case> cases = {
      {"empty", {}, "Database error: The feature is not implemented yet : index with no keys"},
      {"partial", {key("x"), key("y", false)},
       "Database error: The feature is not implemented yet : index with include_missing=false"},
      {"idx", {key("y")}, "Database error: an index with the given name already exists on the given collection"},
  };
  for (const auto& c : cases) {
    // create commits after the refusal, so the later check that collection one lists just idx also
    // shows that a refused definition is not kept.
    auto r = create(c.name, "one", c.keys);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::DatabaseError) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The same name in another collection is another index.
  EXPECT_TRUE(create("idx", "two", {key("y")}).has_value());
  EXPECT_EQ(names("one"), std::vector<std::string>{"idx"});
  EXPECT_EQ(names("two"), std::vector<std::string>{"idx"});

  auto missing = drop("ghost", "one");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Database error: the index \"ghost\" was not found");
  ASSERT_TRUE(drop("idx", "one").has_value());
  EXPECT_EQ(names("one"), std::vector<std::string>{});
  EXPECT_EQ(names("two"), std::vector<std::string>{"idx"});
  // The table name carries the collection in hexadecimal: the bytes of "one" are 6f 6e 65. The
  // trailing percent sign leaves the index name open, so the count covers the tables of whichever
  // index of that collection might remain. In LIKE an underscore stands for one arbitrary
  // character.
  EXPECT_EQ(sqlite_query("SELECT count(*) FROM sqlite_master WHERE name LIKE '___idx_coll_" +
                         test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>("one"), 3)) + "%'"),
            "0");
}

TEST_P(ZqlIndexes, PathFilterKeepsIndexesWithAKeyOnAGivenPath) {
  ASSERT_TRUE(create("ab", "c", {key("a"), key("b")}).has_value());
  ASSERT_TRUE(create("c_only", "c", {key("c")}).has_value());
  EXPECT_EQ(names("c"), (std::vector<std::string>{"ab", "c_only"}));
  // b is the second key of ab, so a match at a later key position is enough to keep an index.
  EXPECT_EQ(names("c", {IndexPath::top_level("b")}), std::vector<std::string>{"ab"});
  EXPECT_EQ(names("c", {IndexPath::top_level("z")}), std::vector<std::string>{});
  // The paths are alternatives: z matches no index, and c alone keeps c_only.
  EXPECT_EQ(names("c", {IndexPath::top_level("z"), IndexPath::top_level("c")}), std::vector<std::string>{"c_only"});
}

// A reader that fills the cache while a writer's new definition is not committed yet caches the
// list without it; the writer's end removes that entry, so the next read sees the committed list.
TEST_P(ZqlIndexes, CacheEntriesFilledDuringACreatingTransactionGoWhenItEnds) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    // Each round uses its own collection, so the second one cannot meet a definition or a cached
    // list from the first.
    const std::string coll = commit ? "committed" : "rolled_back";
    auto writer = write_txn();
    ASSERT_TRUE(run(collection::create_zql_index(store(), writer, "i", coll, {key("x")})).has_value());
    EXPECT_EQ(names(writer, coll), std::vector<std::string>{"i"}) << "the writer sees its own definition";
    {
      // This read comes between the creation and the writer's end on purpose. Without it there
      // might be no outdated list to remove, and the final check would prove less. The block also
      // closes the reader before the writer ends.
      auto reader = read_txn();
      EXPECT_EQ(names(reader, coll), std::vector<std::string>{}) << "other transactions do not";
    }
    if (commit) {
      ASSERT_TRUE(run(std::move(writer).commit()).has_value());
    } else {
      ASSERT_TRUE(run(std::move(writer).rollback()).has_value());
    }
    // After a commit, a leftover entry from the reader would give an empty list here; after a
    // rollback, an entry taken from the writer's own view would still give i.
    EXPECT_EQ(names(coll), commit ? std::vector<std::string>{"i"} : std::vector<std::string>{});
  }
  // A dropped transaction counts as rolled back.
  {
    auto writer = write_txn();
    ASSERT_TRUE(run(collection::create_zql_index(store(), writer, "i", "dropped", {key("x")})).has_value());
    // Reading through the writer gives its uncommitted list a chance to be cached, so the check
    // after the block would show a definition that outlived its transaction.
    EXPECT_EQ(names(writer, "dropped"), std::vector<std::string>{"i"});
  }
  EXPECT_EQ(names("dropped"), std::vector<std::string>{});
}

TEST_P(ZqlIndexes, CollectionGetIndexesIsServedFromTheCache) {
  ASSERT_TRUE(create("i", "c", {key("x")}).has_value());
  auto coll = collection("c");
  {
    // The first read fills the cache entry. The block ends its transaction, so the second read
    // cannot owe its answer to an old snapshot.
    auto txn = read_txn();
    auto first = run(coll.get_indexes(txn));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 1u);
  }
  // A record written behind the store's back is not seen while the entry stands.
  put_raw_record({'c'}, {'j'}, cbor::to_bytes(collection::ZqlIndexMetadata{{key("y")}}));
  // Opened after the raw write was committed, so the metadata already holds the records i and j
  // for this collection. A size of 1 therefore comes from the cached list and not from a new read.
  auto txn = read_txn();
  auto second = run(coll.get_indexes(txn));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 1u);
}

TEST_P(ZqlIndexes, AllDefinitionsWithNamesFromTheirPaths) {
  ASSERT_TRUE(create("ü-index", "zebra", {key("x")}).has_value());
  ASSERT_TRUE(create("i", "Äpfel", {key("y")}).has_value());
  // The byte FF cannot occur in UTF-8, so this collection name has no exact text form. The listing
  // is expected to go on and to show U+FFFD in its place.
  put_raw_record({'b', 0xFF, 'd'}, {'n'}, cbor::to_bytes(collection::ZqlIndexMetadata{{key("z")}}));

  auto txn = read_txn();
  auto stream = run(collection::get_all_zql_indexes(store(), txn));
  ASSERT_TRUE(stream.has_value());
  auto all = run(stream->collect());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::string> seen;
  for (const auto& d : *all) seen.push_back(d.collection + "/" + d.index_name);
  // The order follows the bytes of the collection names and not the order of creation: b is 62, z
  // is 7A, and Ä begins with C3 in UTF-8, so it comes last. The first literal is split because the
  // d after it is a hexadecimal digit and would be read as part of the escape.
  EXPECT_EQ(seen, (std::vector<std::string>{"b\xEF\xBF\xBD" "d/n", "zebra/ü-index", "Äpfel/i"}));
}

// A span's bounds are the statement's literals: the scan's trace line names the index and
// withholds them.
TEST_P(ZqlIndexes, ASpanScanKeepsItsBoundsOutOfTheTraceLine) {
  commit_rows("cars", {live_row("a", 2), live_row("b", 1), live_row("c", 3)});
  ASSERT_TRUE(create("by_x", "cars", {key("x")}).has_value());
  // The sink has to be installed before the scan is opened, since it holds just the events logged
  // while it is in place.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));

  auto txn = read_txn();
  // One pair of bounds for the single key: x from 2 on, with 2 included and no upper end. Of the
  // values 2, 1 and 3 this keeps a and c and leaves out b.
  const sb::IndexKeySpan span{{{sb::IndexBound::included(types::Value::u64(2)), sb::IndexBound::unbounded()}}};
  auto stream = run(collection::zql_index_scan(store(), txn, IndexDescriptor{"by_x", "cars", {key("x")}}, span));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto items = run(stream->collect());
  ASSERT_TRUE(items.has_value());
  std::vector<std::string> ids;
  for (auto& item : *items) ids.push_back(types::to_json_string(item.doc_id));
  EXPECT_EQ(ids, (std::vector<std::string>{"\"a\"", "\"c\""}));

  std::vector<std::string> traced;
  for (const auto& e : sink->events()) {
    if (e.message != "ZQL index scan") continue;
    EXPECT_EQ(e.level, logging::Level::Trace);
    EXPECT_EQ(e.target, "zelto_lume_peer_store::lume_peer_store");
    std::string fields;
    // Fields are joined in the order they were recorded, so the comparison below pins their names,
    // order and values, and an additional field carrying the bound would fail it.
    for (const auto& f : e.fields) fields += " " + f.name + "=" + logging::format_value(f.value);
    traced.push_back(fields);
  }
  // With a static maximum below Trace no such line is expected at all. Otherwise there is exactly
  // one for the scan, with kRedacted where the bound 2 would stand.
  if (logging::kStaticMaxLevel >= logging::Level::Trace) {
    EXPECT_EQ(traced, std::vector<std::string>{" index=\"by_x\" span_list=" + std::string(logging::kRedacted)});
  } else {
    EXPECT_TRUE(traced.empty());
  }
}

TEST_P(ZqlIndexes, AnUndecodableRecordIsADatabaseError) {
  // The record is well-formed CBOR, a map of x to 1, but has no index_keys entry, so the failure
  // comes from its shape as a definition and not from broken encoding.
  put_raw_record({'c'}, {'i'}, {0xA1, 0x61, 'x', 0x01});
  auto txn = read_txn();
  auto one = run(collection::get_zql_index(store(), txn, "i", "c"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), Error::Kind::DatabaseError);
  auto list = run(collection::get_zql_indexes_for_collection(store(), txn, "c"));
  ASSERT_FALSE(list.has_value());
  // Opening the stream succeeds and the bad record surfaces when the stream is read. A caller has
  // to check both results, not just the first.
  auto stream = run(collection::get_all_zql_indexes(store(), txn));
  ASSERT_TRUE(stream.has_value());
  auto all = run(stream->collect());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), Error::Kind::DatabaseError);
}

// A row whose bytes no longer match their digest fails the index build and leaves no posting,
// also when the damaged member still reads as a document (here with another key value).
TEST_P(ZqlIndexes, ARowFailingItsDigestFailsTheBuildWithoutPostings) {
  const std::string table = table_name("cars");
  const std::string b_key = "X'" + test_support::hex(id_key("b")) + "'";
  struct Case {
    const char* damage;
    std::string bytes;  // the row's new value, in hexadecimal
  };
  std::vector<Case> cases;
  {
    // b needs a value whose encoding is easy to find in the row: 4660 is hexadecimal 1234, and
    // CBOR puts 19 in front of a two-byte integer.
    commit_rows("cars", {json_row("a", R"({"x": 1})"), json_row("b", R"({"x": 4660})"), json_row("c", R"({"x": 3})")});
    const std::string stored = sqlite_query("SELECT hex(v) FROM " + table + " WHERE k = " + b_key);
    // 4660 is written 19 12 34; one more still reads as a document.
    const auto at = stored.find("191234");
    ASSERT_NE(at, std::string::npos);
    // A second match would leave it open whether the replacement hits the key value or some other
    // bytes.
    ASSERT_EQ(stored.find("191234", at + 1), std::string::npos);
    std::string other_value = stored;
    // This turns 4660 into 4661 at the same length, so the structure around it still holds and
    // just the digest can tell the difference.
    other_value.replace(at, 6, "191235");
    std::string digest = stored;
    // Changes the last hexadecimal digit whatever it was: 0 becomes 1, and another digit becomes
    // 0.
    digest.back() = digest.back() == '0' ? '1' : '0';
    // Both values derive from the same intact row, so the second update replaces the first damage
    // instead of adding to it.
    cases = {{"a key value", other_value}, {"the digest", digest}};
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // A new name per round, by_x0 and then by_x1, keeps a leftover of the first build from turning
    // the second into a duplicate-name refusal.
    const std::string name = "by_x" + std::to_string(n++);
    sqlite_query("UPDATE " + table + " SET v = X'" + c.bytes + "' WHERE k = " + b_key);
    // Passing false rolls the failed build back; the count below is taken after that and spans the
    // index tables of all collections.
    auto built = create(name, "cars", {key("x")}, false);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().message().starts_with(
        "Document error: Serialization error at _id = \"b\". Reason: refusing to deserialize container TLV due to "
        "failed checksum"))
        << built.error().message();
    EXPECT_EQ(sqlite_query("SELECT count(*) FROM sqlite_master WHERE name LIKE '___idx_%'"), "0");
  }
  // The same rows intact build the index.
  commit_rows("cars", {json_row("b", R"({"x": 4660})")});
  ASSERT_TRUE(create("by_x", "cars", {key("x")}).has_value());
  EXPECT_EQ(scan(IndexDescriptor{"by_x", "cars", {key("x")}}), (std::vector<std::string>{"\"a\"", "\"c\"", "\"b\""}));
}

// A read with documents that lends its rows during the step: a row whose bytes fail their digest
// is neither read in place nor taken (reported and counted once), the others are both, and a
// filling read of the same span gives the same documents.
TEST_P(ZqlIndexes, ALentRowFailingItsDigestIsNeitherReadInPlaceNorTaken) {
  const std::string table = table_name("cars");
  const std::string b_key = "X'" + test_support::hex(id_key("b")) + "'";
  commit_rows("cars", {json_row("a", R"({"x": 1})"), json_row("b", R"({"x": 2})"), json_row("c", R"({"x": 3})")});
  // The index is built while b is intact, because a build over a damaged row fails. Its posting
  // stays, so the cursor is still led to the row damaged below.
  ASSERT_TRUE(create("by_x", "cars", {key("x")}).has_value());
  std::string damaged = sqlite_query("SELECT hex(v) FROM " + table + " WHERE k = " + b_key);
  damaged.back() = damaged.back() == '0' ? '1' : '0';
  sqlite_query("UPDATE " + table + " SET v = X'" + damaged + "' WHERE k = " + b_key);
  const IndexDescriptor index{"by_x", "cars", {key("x")}};

  const ErrorCapture errors;
  auto txn = read_txn();
  auto lent = run(collection::zql_index_cursor(store(), txn, index, sb::IndexKeySpan{}, true));
  ASSERT_TRUE(lent.has_value()) << lent.error().message();
  // Gives "?" when the field is absent or not an unsigned integer, so a wrong read shows up in the
  // compared text instead of ending the test.
  auto x_of = [](const store::document::Document& d) {
    auto x = d.get_with_path_type("x", store::document::PathType::UInt);
    return x && *x && (*x)->as_u64() ? std::to_string(*(*x)->as_u64()) : std::string("?");
  };
  // id: whether read in place, whether taken, and the field x of what was read.
  std::vector<std::string> visited;
  auto more = lent->try_visit(
      [&](collection::ZqlIndexCursor::Row& row) {
        const std::string id = row.id().to_string();
        // Read in place first, since take hands the document over. For b both attempts fail.
        auto* in_place = row.in_place();
        const std::string read = in_place != nullptr ? "in place" : "not in place";
        auto taken = row.take();
        visited.push_back(id + ": " + read + ", " + (taken ? "taken x=" + x_of(*taken) : std::string("not taken")));
        return true;
      },
      10);
  // The result has two layers: the outer one tells whether the rows could be lent at all, the
  // inner one whether the step itself succeeded.
  ASSERT_TRUE(more.has_value()) << "the sqlite backend lends its rows on the caller's thread";
  ASSERT_TRUE(more->has_value()) << more->error().message();
  EXPECT_EQ(visited, (std::vector<std::string>{R"("a": in place, taken x=1)", R"("b": not in place, not taken)",
                                               R"("c": in place, taken x=3)"}));
  // b was tried twice, in place and by take, yet counts as one skipped row with one event.
  EXPECT_EQ(skipped("cars"), 1u);
  EXPECT_EQ(errors.undecodable_events().size(), 1u);

  // Taken apart from the row's id, a hit is the same document; the damaged one is reported and
  // counted again, as take() reports it.
  auto apart = run(collection::zql_index_cursor(store(), txn, index, sb::IndexKeySpan{}, true));
  ASSERT_TRUE(apart.has_value()) << apart.error().message();
  std::vector<std::string> taken_apart;
  auto more_apart = apart->try_visit(
      [&](collection::ZqlIndexCursor::Row& row) {
        auto taken = row.take_apart();
        // The id and the document arrive separately here, so they are joined into a Document again
        // for x_of.
        taken_apart.push_back(
            row.id().to_string() + ": " +
            (taken ? taken->id.to_string() + " x=" + x_of(store::document::Document(taken->id, std::move(taken->document)))
                   : std::string("not taken")));
        return true;
      },
      10);
  ASSERT_TRUE(more_apart.has_value() && more_apart->has_value());
  EXPECT_EQ(taken_apart, (std::vector<std::string>{R"("a": "a" x=1)", R"("b": not taken)", R"("c": "c" x=3)"}));
  // The counters run on from the first cursor: one from there and one from this pass make 2.
  EXPECT_EQ(skipped("cars"), 2u);
  EXPECT_EQ(errors.undecodable_events().size(), 2u);

  auto filled = run(collection::zql_index_cursor(store(), txn, index, sb::IndexKeySpan{}, true));
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  std::vector<collection::ZqlIndexHit> hits;
  auto got = run(filled->fill(hits, 10));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> ids;
  for (const auto& hit : hits) {
    // b is left out of the hits altogether; it does not appear as a hit without a document.
    ASSERT_TRUE(hit.document.has_value());
    ids.push_back(hit.id.to_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"\"a\"", "\"c\""}));
}

// A build of thousands of postings goes into its table in one fill, with the table's index made
// after it; a build of a dozen writes statement by statement. Over the same documents, repeated,
// the sqlite3 tool reads the same key for every document and the same table and index definitions.
TEST_P(ZqlIndexes, ALargeBuildStoresTheKeysASmallOneStores) {
  // The twelve values mix equal numbers, a negative, a fraction, strings, null, a missing x,
  // arrays, a boolean and an object, so keys of each of these kinds are compared between the two
  // builds.
  const char* values[] = {R"({"x": 3})",     R"({"x": 3})",      R"({"x": -2})",  R"({"x": 2.5})",
                          R"({"x": "b"})",   R"({"x": "a"})",    R"({"x": null})", R"({"y": 1})",
                          R"({"x": [1, "a"]})", R"({"x": []})", R"({"x": true})", R"({"x": {"y": 1}})"};
  // 420 rounds of twelve values give 5040 documents for the large build.
  constexpr std::size_t kTimes = 420;
  std::vector<RawRow> small, large;
  // Zero padding makes text order equal insertion order: s00 to s11 here and l00000 to l05039
  // below. The ordering by doc_id in keys depends on it.
  for (std::size_t i = 0; i < std::size(values); ++i) small.push_back(json_row(fmt::format("s{:02}", i), values[i]));
  for (std::size_t j = 0; j < kTimes * std::size(values); ++j) {
    large.push_back(json_row(fmt::format("l{:05}", j), values[j % std::size(values)]));
  }
  commit_rows("small", small);
  commit_rows("large", large);
  ASSERT_TRUE(create("by_x", "small", {key("x")}).has_value());
  ASSERT_TRUE(create("by_x", "large", {key("x")}).has_value());
  // Rebuilds the name of an index table from the collection and the index name, both in
  // hexadecimal. It has to match the store's own naming, or the queries below find no table.
  auto table = [](std::string_view coll) {
    std::string name = "___idx_coll_" + test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>(coll.data()), coll.size()));
    return name + "_" + test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>("by_x"), 4));
  };
  const std::string S = table("small"), L = table("large");
  const auto keys = [&](const std::string& T) { return sqlite_query("SELECT hex(key0) FROM " + T + " ORDER BY doc_id"); };
  const std::string once = keys(S);
  std::string repeated;
  for (std::size_t t = 0; t < kTimes; ++t) repeated += (t == 0 ? "" : "\n") + once;
  // Twelve lines have eleven line breaks. This shows one row per document, also for the one
  // without x and for the arrays, before the same text is used as the model for the large build.
  EXPECT_EQ(std::count(once.begin(), once.end(), '\n'), static_cast<long>(std::size(values)) - 1);
  EXPECT_EQ(keys(L), repeated);
  const auto schema = [&](const std::string& T) {
    // The table's own name is replaced by T, since the definitions of the two tables would
    // otherwise differ in it.
    return sqlite_query("SELECT type || ' ' || replace(sql, '" + T + "', 'T') FROM sqlite_master WHERE tbl_name = '" + T +
                        "' ORDER BY type");
  };
  EXPECT_EQ(schema(L), schema(S));
  // INDEXED BY makes SQLite reject the statement if that index is absent or unusable, so the count
  // also proves that the index made after the fill exists.
  EXPECT_EQ(sqlite_query("SELECT count(*) FROM " + L + " INDEXED BY idx_" + L), std::to_string(large.size()));
  // Among other things this compares index entries with table rows, which matters when the index
  // is made after the rows are in.
  EXPECT_EQ(sqlite_query("PRAGMA integrity_check"), "ok");
}

// The TEST_P bodies run just for the kinds listed here. Many of them query the database with SQL,
// so another kind would need a different way to check those results.
INSTANTIATE_TEST_SUITE_P(Sqlite, ZqlIndexes, ::testing::Values(BackendKind::Sqlite), BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::testing::zql_indexes_test
