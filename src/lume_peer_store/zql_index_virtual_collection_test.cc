/*
 * Checks the documents made from index definitions, first directly and then through lookups and
 * counts against a real store. The direct cases need no store and compare JSON text. The store
 * cases go through a fixture that commits each index in its own write transaction and then builds
 * a fresh collection access for every question, so an answer depends on what was committed and not
 * on state kept from an earlier call.
 */
#include "lume_peer_store/zql_index_virtual_collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_store::testing {
namespace {

using zql_index_virtual_collection::index_document;
using zql_shared::IndexDescriptor;
using zql_shared::IndexKey;
using zql_shared::IndexPath;

// The second case has two keys with different directions and different missing-value settings, so
// it pins the order of keys as well as the dropped member.
TEST(ZqlIndexDocument, OneDocumentPerDefinition) {
  struct Case {
    IndexDescriptor index;
    std::string json;
  };
  const std::vector<Case> cases = {
      {IndexDescriptor{"by_name", "cars", {IndexKey{IndexPath::top_level("name")}}},
       R"({"_id":"cars.by_name","collection":"cars","fields":[{"direction":"asc","key":["name"]}]})"},
      // A key that includes missing values lists no such member; nested paths list each part.
      {IndexDescriptor{"multi",
                       "people",
                       {IndexKey{IndexPath::path({"a", "b"}), types::QuerySortDirection::Descending, true},
                        IndexKey{IndexPath::top_level("x"), types::QuerySortDirection::Ascending, false}}},
       R"({"_id":"people.multi","collection":"people","fields":[{"direction":"desc","key":["a","b"]},)"
       R"({"direction":"asc","key":["x"]}]})"},
  };
  // The comparison is on text, so the order of members in the printed document matters too.
  for (const auto& c : cases) EXPECT_EQ(types::to_json_string(index_document(c.index)), c.json);
}

class ZqlIndexCollection : public StoreTest {
 protected:
  // The commit has to come before any lookup or count, because those read in transactions of their
  // own. A failed assertion leaves only this helper, not the calling test.
  void create(std::string name, std::string coll, std::string field) {
    auto txn = write_txn();
    std::vector<IndexKey> keys{IndexKey{IndexPath::top_level(std::move(field))}};
    ASSERT_TRUE(run(collection::create_zql_index(store(), txn, name, coll, keys)).has_value());
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }
  // The documents a lookup of these ids answers, as JSON.
  std::vector<std::string> lookup(std::vector<types::Value> ids) {
    zql_index_virtual_collection::ZqlIndexCollectionAccess access(store());
    auto items = run(access.get_by_id(std::move(ids)));
    EXPECT_TRUE(items.has_value());
    std::vector<std::string> out;
    // If the lookup failed, the expectation above has recorded it and the loop runs over an empty
    // list instead of reading a missing value.
    for (const auto& item : items.value_or(std::vector<zql::value::ScanItem>{})) {
      const auto* m = item.if_materialised();
      out.push_back(m ? types::to_json_string(m->value) : "(not materialised)");
    }
    return out;
  }
  // Printing as JSON keeps the two kinds of answer apart: a count of three prints as a bare 3,
  // while a failure text would print in quotes.
  std::string count() {
    zql_index_virtual_collection::ZqlIndexCollectionAccess access(store());
    return types::to_json_string(run(access.count_value()));
  }
};

TEST_P(ZqlIndexCollection, LookupsTakeStringIdsSplitAtTheFirstPeriodAndCountTheDefinitions) {
  const types::Value by_name("cars.by_name");
  EXPECT_EQ(count(), "0");
  EXPECT_TRUE(lookup({by_name}).empty());
  EXPECT_TRUE(lookup({}).empty());

  // Two indexes share a collection and one sits elsewhere, so the count of 3 covers the whole
  // store and not a single collection.
  create("by_name", "cars", "name");
  create("by_year", "cars", "year");
  create("by_x", "people", "x");
  EXPECT_EQ(count(), "3");

  const std::string doc = R"({"_id":"cars.by_name","collection":"cars","fields":[{"direction":"asc","key":["name"]}]})";
  // Neither a number nor a text without a period names an index; an unknown index is skipped;
  // an id asked twice is answered twice, in the order asked.
  EXPECT_EQ(lookup({types::Value::u64(42), by_name, types::Value("nodot"), types::Value("cars.nope"),
                    types::Value("people.by_x"), by_name}),
            (std::vector<std::string>{doc,
                                      R"({"_id":"people.by_x","collection":"people","fields":[{"direction":"asc","key":["x"]}]})",
                                      doc}));
}

// The parameterised test above runs only for the backends listed here.
INSTANTIATE_TEST_SUITE_P(Sqlite, ZqlIndexCollection, ::testing::Values(BackendKind::Sqlite), BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::testing
