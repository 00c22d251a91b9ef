#include "lume_peer_store/zql_index_virtual_collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"
#include "types/value/value_json.h"

namespace zelto::lume_peer_store::testing {
namespace {

using zql_index_virtual_collection::index_document;
using zql_shared::IndexDescriptor;
using zql_shared::IndexKey;
using zql_shared::IndexPath;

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
  for (const auto& c : cases) EXPECT_EQ(types::to_json_string(index_document(c.index)), c.json);
}

}  // namespace
}  // namespace zelto::lume_peer_store::testing
