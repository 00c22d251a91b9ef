/*
 * Builds SQLite files in the older store layouts, opens them through the real store and reads the
 * result back. The first two tests call the version and key functions directly; the others share a
 * fixture whose path is: SQL text goes through the sqlite3 tool into db.sql, Store::open migrates
 * that file, and the tool queries what is left. Going round the store for set-up and checks means
 * that an error shared by its reader and writer still shows. Log records caught during the opening
 * tell which steps ran. The SQL has to be applied before the opening, since the migration happens
 * inside it.
 */
#include <algorithm>
#include "lume_peer_store/migrations/migrator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cbor/codec.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "store_backend/metadata.h"

namespace zelto::lume_peer_store::testing::migrator_test {
namespace {

namespace sb = store_backend;
using migrations::Version;
using test_support::hex;

// Used for the collection part of a key and for table names, which carry collection and index
// names in hex: "cars" becomes 63617273, so its table is coll_63617273.
std::string hex_of(std::string_view s) { return hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
// The parts are views into the strings of `path`. Taking `path` by value and looping by reference
// keeps those strings alive until join_path has run; a loop by value would leave the views
// dangling.
std::string meta_key(std::vector<std::string> path) {
  std::vector<sb::ByteView> parts;
  for (const auto& p : path) parts.push_back(sb::as_bytes(p));
  return hex(sb::join_path(sb::Path(std::span<const sb::ByteView>(parts))));
}
// A "customer" key: collection, 0x00, the id's stored form.
std::string customer_key(std::string_view collection, std::span<const std::uint8_t> id_bytes) {
  // For "cars" this gives 63617273, then 00, then the id bytes, the shape that split_key_raw takes
  // apart again.
  return hex_of(collection) + "00" + hex(id_bytes);
}
std::string customer_key(std::string_view collection, std::string_view id) { return customer_key(collection, id_key(id)); }
// The stored form of the id "a" with its CBOR written non-canonically (78 01 61 instead of 61 61):
// the envelope of "ab", whose CBOR has the same length, around other bytes.
std::vector<std::uint8_t> non_canonical_a() {
  // The CBOR of "ab" is 62 61 62 (text of two bytes) and the replacement 78 01 61 is text with a
  // separate length byte 1, then "a". Both take three bytes, so nothing ahead of them has to
  // change. The check on the tail comes before the cut: if the stored form ever ended in something
  // else, the test would fail here and not build a meaningless key.
  auto bytes = id_key("ab");
  const std::vector<std::uint8_t> cbor{0x62, 0x61, 0x62};
  EXPECT_TRUE(std::equal(cbor.begin(), cbor.end(), bytes.end() - 3));
  bytes.resize(bytes.size() - 3);
  bytes.insert(bytes.end(), {0x78, 0x01, 0x61});
  return bytes;
}
// CBOR integers vary in length: 5 is the single byte 05, 42 is 18 2a, and a value that needs 64
// bits is 1b followed by eight bytes.
std::string epoch_value(std::uint64_t epoch) { return hex(cbor::to_bytes(epoch)); }
// Describes an index with exactly one key, a top-level field of the document.
std::string definition_value(std::string field) {
  return hex(cbor::to_bytes(collection::ZqlIndexMetadata{{zql_shared::IndexKey{zql_shared::IndexPath::top_level(field)}}}));
}

// Each test gets its own directory, instance and log sink. The sink is not emptied during a test,
// so a test that opens several stores has to tell earlier records from later ones itself.
class Migrations : public ::testing::Test {
 protected:
  std::filesystem::path db_file() const { return dir_ / "db" / "db.sql"; }
  // Builds the fixture database with the command-line tool.
  void fixture(const std::string& sql) {
    // Tests that loop over cases delete the "db" directory between rounds, so it is created again
    // here; an existing directory is no error. The ASSERT ends only this helper, not the test that
    // called it.
    std::filesystem::create_directories(dir_ / "db");
    auto r = backend_sqlite3::testing::run_cli("sqlite3", db_file(), sql);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // A dot command of the tool must stand on a line of its own, hence the newline after the
  // timeout, which is in milliseconds. Expected results are written in the tool's list format: "|"
  // between columns and a newline between rows.
  std::string query(const std::string& sql) {
    // A store that failed to open may still be releasing the file.
    auto r = backend_sqlite3::testing::run_cli("sqlite3", db_file(), ".timeout 5000\n" + sql);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  }
  // Passes the directory, while the tool is given the db.sql inside it. The result is returned
  // unchecked because one test expects the opening to fail.
  store::error::Result<Store> open() {
    return instance_.run(Store::open(dir_ / "db", 7, std::nullopt, instance_.registry(), shutdown_.new_weak_keepalive()));
  }
  // A failed read comes back as 0, so a test that expects a nonzero epoch also proves that reading
  // it worked.
  std::uint64_t epoch(Store& store) {
    auto txn = instance_.run(store.read_transaction());
    EXPECT_TRUE(txn.has_value());
    return instance_.run(store.epoch(*txn)).value_or(0);
  }
  std::vector<logging::CaptureSink::Record> warnings() const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.level == logging::Level::Warn) out.push_back(e);
    }
    return out;
  }
  // Compares the whole message, so rewording a log line in the migration code breaks the positive
  // checks and silently empties the negative ones.
  bool logged(std::string_view message) const {
    for (auto& e : sink_->events()) {
      if (e.message == message) return true;
    }
    return false;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  Instance instance_;
  test_support::TempDir dir_{"zelto-migrations"};
  shutdown::ShutdownCompletionHandle shutdown_;
  // Members are initialised in order of declaration, so this has to stay below sink_, which it
  // reads. It is also destroyed before sink_.
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

// The shape used for V0 and V1 stores. The V2 tests spell out their own table because it has a
// third column, s.
const std::string kCustomer = "CREATE TABLE customer (k BLOB PRIMARY KEY, v BLOB);";
const std::string kMeta = "CREATE TABLE __meta (k BLOB PRIMARY KEY, v BLOB);";

TEST(MigrationVersions, StoredFormAndOrder) {
  // 62 is CBOR for a text of two bytes, and 56 33 are the characters "V3". The SQL below writes
  // versions in this form, so 625631 is V1 and 625632 is V2.
  EXPECT_EQ(hex(migrations::encode_version(Version::V3)), "625633");
  for (Version v : {Version::V0, Version::V1, Version::V2, Version::V3}) {
    EXPECT_EQ(migrations::decode_version(migrations::encode_version(v)), v);
  }
  EXPECT_EQ(migrations::next_version(Version::V0), Version::V1);
  EXPECT_EQ(migrations::next_version(Version::V2), Version::V3);
  // The latest version has no successor; this is the case to change when a version is added.
  EXPECT_EQ(migrations::next_version(Version::V3), std::nullopt);
  // The inputs fail for different reasons: 62 56 34 is well-formed text but the unknown "V4", 62
  // 76 ends a byte early, 63 56 33 announces three characters and has two, 42 starts a byte string
  // and not a text, and 02 is an integer.
  for (auto bad : {"625634", "6276", "635633", "4256 33", "02", ""}) {
    EXPECT_EQ(migrations::decode_version(test_support::unhex(bad)), std::nullopt) << bad;
  }
}

TEST(MigrationKeys, SplitAndBadKeys) {
  const auto canonical = test_support::unhex(customer_key("cars", "a"));
  auto split = migrations::split_key_raw(canonical);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "cars");
  EXPECT_EQ(hex(split->second), hex(id_key("a")));
  EXPECT_FALSE(migrations::is_bad_key(canonical));
  EXPECT_TRUE(migrations::is_bad_key(test_support::unhex(customer_key("cars", non_canonical_a()))));
  // Keys outside the layout are not bad: no id can be told from them.
  for (auto other : {std::string("6361727300"), std::string("63617273"), "ff00" + hex(id_key("a")), std::string("6300ffff")}) {
    // In turn: a collection with nothing after the separator, no separator at all, a collection
    // name that is not UTF-8 (ff occurs in no UTF-8 text), and id bytes that do not decode.
    EXPECT_FALSE(migrations::is_bad_key(test_support::unhex(other))) << other;
  }
}

// A V0 store: every step runs, the epoch is carried over, documents land in their collection's
// table (a non-canonically identified one as a removal), "__history" goes, the index is rebuilt.
TEST_F(Migrations, V0StoreOpensInTheLatestLayout) {
  // Kept in a variable so that the value read back after the migration can be compared with it
  // byte for byte.
  const std::string bike = hex(live_value("b", 5));
  std::string sql = kCustomer + "CREATE TABLE internal (k BLOB PRIMARY KEY, v BLOB);";
  // The epoch has its top bit set and fills all eight bytes, so narrowing it anywhere on the way
  // from "internal" to the metadata would show in the comparison below.
  sql += fmt::format("INSERT INTO internal VALUES (X'8D0D6565706F6368', X'{}');", epoch_value(0xABCDEF0123456789ull));
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("cars", "b"), hex(live_value("b", 2)));
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("cars", "c"), hex(live_value("c", 1)));
  // The value is a live document. The removal flag expected for this row can therefore come only
  // from its key.
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("cars", non_canonical_a()), hex(live_value("a", 9)));
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("bikes", "b"), bike);
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("__history", "h"), hex(live_value("h", 0)));
  // The metadata table exists but holds no db_version, and the store still counts as V0. The path
  // has the three parts that the index rebuild expects: folder, collection and index name.
  sql += kMeta + fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"zql_index_", "cars", "by_x"}), definition_value("x"));
  fixture(sql);

  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(epoch(*store), 0xABCDEF0123456789ull);
  const std::string cars = "coll_" + hex_of("cars");
  const std::string bikes = "coll_" + hex_of("bikes");
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(v)) FROM __meta WHERE k = X'{}'", meta_key({"db_version"}))), "625633");
  // One count covers three facts: both shared tables are dropped, and no table was ever made for
  // "__history".
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name IN ('customer', 'internal', 'coll_" + hex_of("__history") + "')"), "0");
  // The removed row keeps its non-canonical key as stored; only the flag in the last column sets
  // it apart.
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(k)), tombstone FROM {} ORDER BY k", cars)),
            fmt::format("{}|0\n{}|0\n{}|1", hex(id_key("b")), hex(id_key("c")), hex(non_canonical_a())));
  // "b" exists in "cars" as well with another value, so this also shows that equal ids in two
  // collections stay apart.
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(k)), lower(hex(v)) FROM {}", bikes)),
            fmt::format("{}|{}", hex(id_key("b")), bike));
  // The index holds the two live documents of "cars".
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(doc_id)) FROM ___idx_coll_{}_{} ORDER BY doc_id", hex_of("cars"), hex_of("by_x"))),
            fmt::format("{}\n{}", hex(id_key("b")), hex(id_key("c"))));
  EXPECT_TRUE(logged("removing __history collection during V3 migration"));
  EXPECT_TRUE(logged("found non-canonically identified document; removing it"));
}

// Without an epoch a V0 store could never pass the V1-to-V2 step; it starts with a new epoch.
TEST_F(Migrations, V0StoreWithoutEpochStartsWithANewOne) {
  for (bool with_internal : {true, false}) {
    SCOPED_TRACE(with_internal ? "empty internal table" : "no internal table");
    std::filesystem::remove_all(dir_ / "db");
    // The sink still holds the warnings of the first round, so the second round must count from
    // here on.
    const std::size_t seen = warnings().size();
    // There is no __meta table in either round, so nothing but the "customer" table tells that
    // this is an old store and not a new one.
    std::string sql = kCustomer;
    if (with_internal) sql += "CREATE TABLE internal (k BLOB PRIMARY KEY, v BLOB);";
    sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("cars", "b"), hex(live_value("b", 2)));
    fixture(sql);
    {
      // The inner scope destroys the store before the tool queries the file.
      auto store = open();
      ASSERT_TRUE(store.has_value()) << store.error().message();
      EXPECT_NE(epoch(*store), 0u);
    }
    // Other warnings (a slow fsync on a loaded machine) may come first.
    const auto warned = warnings();
    ASSERT_GT(warned.size(), seen);
    // Looks only at the records of this round and wants the message exactly once; the cast is
    // there because iterator arithmetic takes a signed offset.
    EXPECT_EQ(std::count_if(warned.begin() + static_cast<std::ptrdiff_t>(seen), warned.end(),
                            [](const auto& w) { return w.message == "the V0 store holds no epoch; it starts with a new one"; }),
              1);
    // Starting with a new epoch must not cost the documents: the one row is still moved.
    EXPECT_EQ(query("SELECT count(*) FROM coll_" + hex_of("cars")), "1");
  }
}

TEST_F(Migrations, V1StoreWithArchiveFormatMarksArchivedRows) {
  // Has to be set before the store is opened, because the migration that depends on it runs during
  // the opening.
  instance_.set<bool>("enable_arkv_document_format", true);
  const std::string z = hex(live_value("z", 1));
  std::string sql = kCustomer + kMeta;
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'625631');", meta_key({"db_version"}));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"epoch"}), epoch_value(42));
  // As in the V0 test, a live value under a non-canonical key, here entering the chain of steps at
  // V1.
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("cars", non_canonical_a()), hex(live_value("a", 9)));
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}');", customer_key("cars", "z"), z);
  fixture(sql);
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(epoch(*store), 42u);
  // f5 is the CBOR value true.
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(v)) FROM __meta WHERE k = X'{}'", meta_key({"store_might_contain_arkv"}))), "f5");
  // The canonical "z" sorts first and stays live; the non-canonical row sorts last and is marked
  // as removed.
  EXPECT_EQ(query(fmt::format("SELECT tombstone FROM coll_{} ORDER BY k", hex_of("cars"))), "0\n1");
  // The canonical row is copied byte for byte.
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(v)) FROM coll_{} WHERE k = X'{}'", hex_of("cars"), hex(id_key("z")))),
            z);
}

// A V2 store of two full batches: every row is copied once, in any collection, after a last,
// empty batch.
TEST_F(Migrations, V2StoreCopiesEveryRowAcrossBatches) {
  std::string sql = "CREATE TABLE customer (k BLOB PRIMARY KEY, v BLOB, s INTEGER);" + kMeta;
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'625632');", meta_key({"db_version"}));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"epoch"}), epoch_value(5));
  const auto value = hex(live_value("x", 1));
  // The count is twice the batch size of the V2 step. If that size changes, this number has to
  // change with it, or the empty last read is no longer exercised.
  for (int i = 0; i < 400; ++i) {
    // Multiples of 3 from 0 to 399 are 134 numbers, which leaves 266 for "b". The "a" keys sort
    // first, so the first batch holds 134 of "a" and 66 of "b": the collection changes inside a
    // batch, and "b" continues across the border between two.
    const std::string coll = i % 3 == 0 ? "a" : "b";
    sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}', 1);", customer_key(coll, fmt::format("d{:04}", i)), value);
  }
  fixture(sql);
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // 134 and 266 add up to the 400 rows inserted, so a row lost at the border of a batch would show
  // in one of the counts.
  EXPECT_EQ(query("SELECT count(*) FROM coll_" + hex_of("a")), "134");
  EXPECT_EQ(query("SELECT count(*) FROM coll_" + hex_of("b")), "266");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'customer'"), "0");
}

// Without a shared table only the indexes are built: from the live rows of the collection tables,
// for definitions that have keys and collections that have a table.
TEST_F(Migrations, V2StoreWithoutSharedTableRebuildsIndexesFromCollectionTables) {
  const std::string cars = hex_of("cars");
  std::string sql = kMeta;
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'625632');", meta_key({"db_version"}));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"epoch"}), epoch_value(5));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"zql_index_", "cars", "by_x"}), definition_value("x"));
  // A definition without keys is readable but describes nothing to index, so it must leave no
  // table behind.
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"zql_index_", "cars", "no_keys"}),
                     hex(cbor::to_bytes(collection::ZqlIndexMetadata{})));
  // The reverse case: a proper definition for a collection that has no table.
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"zql_index_", "ghosts", "by_y"}), definition_value("y"));
  sql += fmt::format("CREATE TABLE coll_{} (k BLOB PRIMARY KEY, v BLOB, s INTEGER, tombstone INTEGER NOT NULL DEFAULT 0);", cars);
  // The third row is a removal. It takes part only to be left out of the index.
  for (const auto& row : {live_row("a", 2), live_row("b", 1), tombstone_row("t")}) {
    sql += fmt::format("INSERT INTO coll_{} VALUES (X'{}', X'{}', 1, {});", cars, hex(row.key), hex(row.value), row.tombstone ? 1 : 0);
  }
  fixture(sql);
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(doc_id)) FROM ___idx_coll_{}_{} ORDER BY doc_id", cars, hex_of("by_x"))),
            fmt::format("{}\n{}", hex(id_key("a")), hex(id_key("b"))));
  // Searches for the names in hex, as table names carry them. A table made for either of the two
  // definitions would match.
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name LIKE '%" + hex_of("no_keys") + "%' OR name LIKE '%" +
                  hex_of("ghosts") + "%'"),
            "0");
  // Copying ends early when there is no shared table, before its closing log line, so the absence
  // of the message proves that path was taken.
  EXPECT_FALSE(logged("Data migration complete"));
  EXPECT_TRUE(logged("Index migration complete"));
}

// A row whose value does not decode is still copied, as a live row, and left out of the
// rebuilt index with a warning; the rows around it are indexed.
TEST_F(Migrations, V2RowThatDoesNotDecodeIsCopiedAndLeftOutOfTheIndexes) {
  const std::string cars = hex_of("cars");
  std::string sql = "CREATE TABLE customer (k BLOB PRIMARY KEY, v BLOB, s INTEGER);" + kMeta;
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'625632');", meta_key({"db_version"}));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"epoch"}), epoch_value(5));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"zql_index_", "cars", "by_x"}), definition_value("x"));
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}', 1);", customer_key("cars", "a"), hex(live_value("a", 2)));
  // The key is a proper document id and only the value is unreadable, so the row passes the key
  // checks and fails when the document is decoded.
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'ff00ff', 1);", customer_key("cars", "broken"));
  sql += fmt::format("INSERT INTO customer VALUES (X'{}', X'{}', 1);", customer_key("cars", "c"), hex(live_value("c", 1)));
  fixture(sql);
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The bytes are carried over untouched, and 0 is the flag of a row whose document cannot say
  // whether it is a removal.
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(v)), tombstone FROM coll_{} WHERE k = X'{}'", cars, hex(id_key("broken")))),
            "ff00ff|0");
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(doc_id)) FROM ___idx_coll_{}_{} ORDER BY doc_id", cars, hex_of("by_x"))),
            fmt::format("{}\n{}", hex(id_key("a")), hex(id_key("c"))));
  int skipped = 0;
  for (const auto& w : warnings()) {
    if (w.message == "Skipping document with unparseable data during ZQL composite index migration.") ++skipped;
  }
  // Once per document: the copy also fails to decode this row but does not log that, so only the
  // index scan adds to the count.
  EXPECT_EQ(skipped, 1);
}

// The V2 index storage is dropped table by table: a table that is there goes silently, each one
// that is missing is named in a warning of its own, and the step goes on to the index rebuild.
TEST_F(Migrations, V2IndexTablesThatDoNotExistAreWarnedAboutAndSkipped) {
  // Only one of the five old index tables is created, so the other four have to produce a warning
  // each.
  std::string sql = kMeta + "CREATE TABLE ___customer_string_index (k BLOB PRIMARY KEY, v BLOB);";
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'625632');", meta_key({"db_version"}));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"epoch"}), epoch_value(5));
  fixture(sql);
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // In LIKE, "_" stands for any one character, so the pattern is wider than it looks, but it still
  // needs three characters before "customer".
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name LIKE '___customer_%'"), "0");

  std::vector<std::string> warned_tables;
  for (const auto& w : warnings()) {
    if (w.message != "Failed to drop V2 ZQL index storage") continue;
    // Optional, so that a warning without a "table" field fails the assertion below and does not
    // pass as an empty name.
    std::optional<std::string> table;
    std::string error;
    for (const auto& f : w.fields) {
      if (f.name == "table") table = std::get<std::string>(f.value);
      if (f.name == "error") error = logging::format_value(f.value);
    }
    ASSERT_TRUE(table.has_value());
    // The backend reports the missing table as such, not the name as one it refuses.
    EXPECT_EQ(error, "table not found") << *table;
    warned_tables.push_back(*table);
  }
  // The order is that of the list in the V2 step, without the string index, which existed.
  EXPECT_EQ(warned_tables, (std::vector<std::string>{"___customer_numeric_index", "___customer_bool_index",
                                                     "___customer_missing_index", "___customer_null_index"}));
  EXPECT_TRUE(logged("Index migration complete"));
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(v)) FROM __meta WHERE k = X'{}'", meta_key({"db_version"}))), "625633");
}

// A failed run leaves the file as it was: the tool sees the old tables and version.
TEST_F(Migrations, FailuresFailTheOpeningAndChangeNothing) {
  struct Case {
    std::string name;
    std::string sql;
    std::string message;
  };
  // The cases fail at different points: 625639 is the unknown version "V9", ff is no complete CBOR
  // item, a V1 store needs an epoch it does not have, and 01 01 decodes to 1 with a byte left
  // over, which must not be accepted as an epoch of 1.
  const std::vector<Case> cases = {
      {"unknown version", kMeta + fmt::format("INSERT INTO __meta VALUES (X'{}', X'625639');", meta_key({"db_version"})),
       "Migration error: Failed to determine Backend version"},
      {"version not CBOR", kMeta + fmt::format("INSERT INTO __meta VALUES (X'{}', X'ff');", meta_key({"db_version"})),
       "Migration error: Failed to determine Backend version"},
      {"V1 without epoch",
       kCustomer + kMeta + fmt::format("INSERT INTO __meta VALUES (X'{}', X'625631');", meta_key({"db_version"})),
       "Migration error: Unable to get epoch from metadata"},
      {"V0 epoch with trailing bytes",
       kCustomer + kMeta + "CREATE TABLE internal (k BLOB PRIMARY KEY, v BLOB);" +
           "INSERT INTO internal VALUES (X'8D0D6565706F6368', X'0101');",
       "Migration error: failed to decode 'epoch' from v0 internal db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "db");
    fixture(c.sql);
    // A snapshot of table names and of all metadata, so both a table dropped too early and a
    // version written too early would show.
    const std::string before = query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name") + "/" +
                               query("SELECT lower(hex(k)) || lower(hex(v)) FROM __meta ORDER BY k");
    {
      auto store = open();
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().kind(), store::error::Error::Kind::MigrationError);
      EXPECT_EQ(store.error().message(), c.message);
    }
    // The opening may add a table of its own, __zelto_internal__, which the fixture does not have,
    // so it is left out of the comparison.
    EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != '__zelto_internal__' ORDER BY name") + "/" +
                  query("SELECT lower(hex(k)) || lower(hex(v)) FROM __meta ORDER BY k"),
              before);
  }
}

// A store of the latest layout runs no step and rewrites nothing; its empty collection tables
// go unless an index is defined on the collection.
TEST_F(Migrations, LatestStoreOnlyDropsEmptyTablesOfUnindexedCollections) {
  std::string sql = kMeta;
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'625633');", meta_key({"db_version"}));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"epoch"}), epoch_value(3));
  sql += fmt::format("INSERT INTO __meta VALUES (X'{}', X'{}');", meta_key({"zql_index_", "indexed", "i"}), definition_value("x"));
  // Only "full" gets a row. "empty" and "indexed" differ solely in the index definition above, so
  // that alone decides which of them stays.
  for (auto coll : {"empty", "indexed", "full"}) {
    sql += fmt::format("CREATE TABLE coll_{} (k BLOB PRIMARY KEY, v BLOB, s INTEGER, tombstone INTEGER NOT NULL DEFAULT 0);", hex_of(coll));
  }
  sql += fmt::format("INSERT INTO coll_{} VALUES (X'{}', X'{}', 1, 0);", hex_of("full"), hex(id_key("a")), hex(live_value("a", 1)));
  fixture(sql);
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The inner query sorts before the names are joined: the hex of "full" starts with 66 and that
  // of "indexed" with 69. The pattern is anchored at the start, so index tables, whose names begin
  // with underscores, do not match.
  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name LIKE 'coll_%' ORDER BY name)"),
            "coll_" + hex_of("full") + ",coll_" + hex_of("indexed"));
  EXPECT_FALSE(logged("starting migration"));
  EXPECT_EQ(epoch(*store), 3u);
}

// A new store records the latest layout at once.
TEST_F(Migrations, NewStoreRecordsTheLatestLayout) {
  // No fixture is built, so the opening finds no database and creates it.
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(query(fmt::format("SELECT lower(hex(v)) FROM __meta WHERE k = X'{}'", meta_key({"db_version"}))), "625633");
  // The version is written directly, not reached by walking through the steps from V0.
  EXPECT_FALSE(logged("starting migration"));
}

}  // namespace
}  // namespace zelto::lume_peer_store::testing::migrator_test
