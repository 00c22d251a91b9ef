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
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/insert_resolve.h"
#include "zql/resolver/records/statement.h"
#include "zql/engine/engine.h"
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

// Random documents as a host writes them (python3-cbor2, keys in any order at every depth, every
// scalar kind, nested objects and arrays), inserted by a statement resolved for its one run, which
// takes the documents over, and by a statement the caller holds and runs twice (the second time
// over the stored documents), which must copy them: both collections hold the documents given,
// and the held statement still holds them whole.
TEST_F(InsertStoredForm, DocumentsGivenUpAreStoredAsAHeldStatementStoresThem) {
  const std::string script =
      "import cbor2, random, sys\n"
      "rng = random.Random(int(sys.argv[1]))\n"
      "keys = ['a', 'b', 'name', '', '\\u043a\\u043b\\u044e\\u0447', '\\U0001f600', '\\u00fc', 'z9', 'k', 'kk', "
      "'tags', 'addr', 'created', 'text', 'aaaaaaaaX', 'aaaaaaaaY']\n"
      "def scalar():\n"
      "    return rng.choice([None, True, False, rng.randint(-2**63, -1), rng.randint(0, 2**64 - 1), "
      "rng.randint(-30, 30), rng.random() * 1e6, 'x' * rng.randint(0, 300), '\\u0437\\u043d\\u0430\\u0447 ' * "
      "rng.randint(0, 3)])\n"
      "def value(depth):\n"
      "    r = rng.randint(0, 9 if depth < 3 else 6)\n"
      "    if r <= 6: return scalar()\n"
      "    if r == 7: return [value(depth + 1) for _ in range(rng.randint(0, 4))]\n"
      "    return obj(depth + 1)\n"
      "def obj(depth):\n"
      "    o = {}\n"
      "    for k in rng.sample(keys, rng.randint(0, 8)): o[k] = value(depth)\n"
      "    return o\n"
      "docs = []\n"
      "for i in range(200):\n"
      "    d = obj(0)\n"
      "    items = list(d.items()) + [('_id', 'd%d' % i)]\n"
      "    rng.shuffle(items)\n"
      "    docs.append(dict(items))\n"
      "sys.stdout.write(cbor2.dumps(docs).hex())\n";
  for (const int seed : {1, 2}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto bytes = test_support::unhex(test_support::run_python(script, std::to_string(seed)));
    auto decoded = types::Value::from_cbor_bytes(bytes);
    ASSERT_TRUE(decoded.has_value());
    const types::Value documents = std::move(*decoded);
    const std::string given = "given" + std::to_string(seed), held = "held" + std::to_string(seed);

    auto done = zql("INSERT INTO " + given + " DOCUMENTS (:docs)", Arguments{{"docs", documents}});
    ASSERT_TRUE(done.has_value()) << done.error();

    const std::string text = "INSERT INTO " + held + " DOCUMENTS (:docs) ON ID CONFLICT DO UPDATE";
    (void)session();
    auto parsed = zql::resolver::Statement::parse(text, {{"docs", documents}}, core()->current_feature_flags().bits());
    ASSERT_TRUE(parsed.has_value());
    const auto statement = std::make_shared<const zql::resolver::Statement>(std::move(*parsed));
    const zql::engine::Engine engine = engine_of(services_);
    for (int round = 0; round < 2; ++round) {
      auto ran = run(engine.evaluate_resolved(core(), statement, text, std::nullopt, zql::engine::kRequestTypeSdk));
      ASSERT_TRUE(ran.has_value()) << ran.error().message();
      EXPECT_EQ(ran->mutated_document_ids.size(), documents.array_ref().size());
    }
    for (const auto& [id, payload] : std::get<zql::resolver::modification::Insert>(statement->node).documents) {
      const auto* value = std::get_if<types::Value>(&payload.node);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, documents.array_ref()[std::stoul(value->object_ref().at("_id").string_ref().substr(1))]);
    }

    for (const auto& document : documents.array_ref()) {
      const types::Value& id = document.object_ref().at("_id");
      const types::Value want = testing::normalised(document);
      EXPECT_EQ(testing::normalised(stored(given, id)), want) << types::to_json_string(want);
      EXPECT_EQ(testing::normalised(stored(held, id)), want) << types::to_json_string(want);
    }
  }
}

}  // namespace
}  // namespace zelto::zql_store
