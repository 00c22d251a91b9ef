// INSERT ... DOCUMENTS takes each document of its argument whole on its way to the store. What it
// stores must be, byte for byte, what the row-by-row road stored: each document spread into one
// row part per member, gathered back into an object, turned into mutators and built into a new
// CRDT document. INSERT INITIAL documents hold no clock reading (their content alone makes their
// state), so equal content gives equal bytes; the stored rows are read with the `sqlite3` tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lume_peer_store/tables/collection_tables.h"
#include "lume_peer_store/write/collection_write.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "zql/resolver/collection_resolve.h"
#include "zql/resolver/insert_resolve.h"
#include "zql/resolver/statement.h"
#include "zql/value/item.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

// Every value kind, at the top and nested, in declared and undeclared fields.
const char* const kEveryKind = R"([
  {"_id": "a", "u": 7, "i": -3, "f": 2.5, "t": "text", "e": "", "b": true, "z": null},
  {"_id": "b", "arr": [1, "x", null, [2, {"k": 3}], {}], "empty": []},
  {"_id": "c", "o": {"p": {"q": {"r": [1, 2]}}, "s": "in"}, "eo": {}},
  {"_id": "d", "m": {"n": 1, "deep": {"x": "y"}}, "r": {"kept": "whole", "as": [1]}, "c": 12},
  {"_id": 42, "m": {}, "r": 3, "c": 0},
  {"_id": "f", "big": 12345678901234567, "neg": -9007199254740993, "tiny": 1e-300}
])";

const char* const kInsertInitial =
    "INSERT INTO COLLECTION stored (m MAP (n REGISTER), r REGISTER, c COUNTER) INITIAL DOCUMENTS (:docs)";

class InsertStoredForm : public testing::StoreFixture {
 protected:
  // Every stored row of the collection: key and value in hexadecimal, in key order.
  std::string stored_rows(const std::string& collection) {
    const std::string table = lume_peer_store::collection_table_name(collection);
    return test_support::run_checked(
        "sqlite3 -batch " + test_support::shell_quote((dir_.path() / "db" / "db.sql").string()) + " " +
        test_support::shell_quote("SELECT lower(hex(k)) || ' ' || lower(hex(v)) FROM " + table + " ORDER BY k"));
  }

  // The rows the row-by-row road stores for the same documents.
  std::string expected_rows(const types::Value& documents) {
    auto flags = core()->current_feature_flags();
    auto parsed = zql::resolver::Statement::parse(kInsertInitial, {{"docs", documents}}, flags.bits());
    EXPECT_TRUE(parsed.has_value());
    const auto& insert = std::get<zql::resolver::modification::Insert>(parsed->node);
    const zql_shared::CrdtTypeDef def = zql::resolver::collection::to_type_def(insert.collection.def);
    const crdt::ActorId actor = local_actor();
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& document : documents.array_ref()) {
      const auto& object = document.object_ref();
      auto spread = zql::value::Item::from_object_with_id(types::DocumentId(), object);
      spread.set_value("_id", object.at("_id"));
      const types::Value gathered(std::move(spread).into_value_object());
      auto payload = zql::resolver::modification::resolve_insert_payload(gathered, zql_shared::CrdtMapRef(def), flags);
      EXPECT_TRUE(payload.has_value());
      auto mutators = std::move(payload->second).into_mutators();
      auto built = lume_peer_store::collection::new_doc_from_mutations(actor, payload->first, std::move(*mutators),
                                                                       /*initial=*/true, crdt::CRDTVersion::V6);
      EXPECT_TRUE(built.has_value());
      auto bytes = built->document.serialize_latest_version_state(false);
      EXPECT_TRUE(bytes.has_value());
      const auto key = payload->first.bytes();
      rows.emplace_back(test_support::hex(key), test_support::hex(*bytes));
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& [key, value] : rows) out += key + " " + value + "\n";
    return out;
  }
};

TEST_F(InsertStoredForm, DocumentsTakenWholeStoreTheBytesOfTheRowByRowRoad) {
  const types::Value documents = testing::json(kEveryKind);
  auto done = zql(kInsertInitial, Arguments{{"docs", documents}});
  ASSERT_TRUE(done.has_value()) << done.error();
  const std::string stored = stored_rows("stored");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 6) << stored;
  EXPECT_EQ(stored, expected_rows(documents));
}

}  // namespace
}  // namespace zelto::zql_store
