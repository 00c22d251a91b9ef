// CREATE INDEX over documents already stored writes, byte for byte, the index rows that the write
// road writes for the same documents inserted once the index exists, whatever an indexed path
// holds: nothing, null, numbers, text, Booleans, arrays, maps (empty, nested, holding null), a
// register's members and counters, in either stored document format. The rows are read with the
// `sqlite3` tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_sqlite3/schema/index_tables.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

const char* const kDocuments = R"([
  {"_id": "d00"},
  {"_id": "d01", "x": null},
  {"_id": "d02", "x": 1},
  {"_id": "d03", "x": -2.5},
  {"_id": "d04", "x": 12345678901234},
  {"_id": "d05", "x": "text"},
  {"_id": "d06", "x": ""},
  {"_id": "d07", "x": true},
  {"_id": "d08", "x": [1, "a", null, [2]]},
  {"_id": "d09", "x": {"y": 3, "z": "w"}},
  {"_id": "d10", "x": {}},
  {"_id": "d11", "x": {"y": null}},
  {"_id": "d12", "x": {"y": {"z": [1, {"w": 2}]}}},
  {"_id": "d13"},
  {"_id": "d14", "r": {"y": "in a register", "q": 1}},
  {"_id": "d15", "r": [1, 2], "x": "y"},
  {"_id": "gone", "x": 7}
])";

// A register declared and counters applied, so that the paths meet every kind a document stores.
const char* const kInsert = "INSERT INTO COLLECTION {} (r REGISTER) DOCUMENTS (:docs)";
const char* const kCount = "UPDATE {} APPLY n INCREMENT BY 5, p PN_INCREMENT BY -3 WHERE _id = 'd13'";
const char* const kIndex = "CREATE INDEX by_all ON {} (x, x.y, x.y.z, n, p, r, r.y, _id)";

std::string with(const char* text, const std::string& collection) {
  std::string out = text;
  out.replace(out.find("{}"), 2, collection);
  return out;
}

class IndexEntries : public testing::StoreFixture {
 protected:
  void run_ok(const std::string& text, Arguments arguments = {}) {
    auto done = zql(text, std::move(arguments));
    ASSERT_TRUE(done.has_value()) << text << ": " << done.error();
  }
  void insert_and_remove(const std::string& collection) {
    run_ok(with(kInsert, collection), Arguments{{"docs", testing::json(kDocuments)}});
    run_ok(with(kCount, collection));
    run_ok("DELETE FROM " + collection + " WHERE _id = 'gone'");
  }
  // Every row of the collection's index table: document id and key columns in hexadecimal.
  std::string index_rows(const std::string& collection) {
    std::string columns = "lower(hex(doc_id))";
    for (int i = 0; i < 8; ++i) columns += " || ' ' || lower(hex(key" + std::to_string(i) + "))";
    const std::string table = backend_sqlite3::CompositeIndexTable::table_name(collection, "by_all");
    return test_support::run_checked("sqlite3 -batch " + test_support::shell_quote((dir_.path() / "db" / "db.sql").string()) +
                                     " " + test_support::shell_quote("SELECT " + columns + " FROM " + table +
                                                                     " ORDER BY doc_id"));
  }
};

TEST_F(IndexEntries, CreateIndexWritesTheRowsAnInsertAfterTheIndexWrites) {
  for (const bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "archived documents" : "slim documents");
    instance_.set<bool>("enable_arkv_document_format", archived);
    const std::string suffix = archived ? "_arkv" : "_slim";
    const std::string built = "built" + suffix, kept = "kept" + suffix;

    insert_and_remove(built);
    run_ok(with(kIndex, built));
    run_ok(with(kIndex, kept));
    insert_and_remove(kept);

    const std::string rows = index_rows(built);
    EXPECT_EQ(rows, index_rows(kept));
    // One row per live document: the removed one has none.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 16) << rows;
  }
}

}  // namespace
}  // namespace zelto::zql_store
