#include "lume_peer_store/query/ql_predicate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"

namespace zelto::lume_peer_store::testing {
namespace {

RawRow doc_row(std::string_view id, const char* json) {
  auto document = store::document::Document::new_with(string_id(id), test_actor(), *types::Value::from_json_str(json));
  EXPECT_TRUE(document.has_value());
  return {id_key(id), *document->serialize_latest_version_state(false), false};
}

class QlPredicateScan : public StoreTest {};

// Older-language expressions filter stored documents: fields, the id overlay, projections and
// functions all read the stored document.
TEST_P(QlPredicateScan, FiltersStoredDocuments) {
  commit_rows("cars", {
                          doc_row("a", R"({"color": "red", "n": 3, "tags": ["new", "x"], "items": [{"price": 12}]})"),
                          doc_row("b", R"({"color": "blue", "n": 1, "tags": [], "items": [{"price": 2}]})"),
                          doc_row("c", R"({"color": "Red", "n": 0, "tags": ["new"], "items": []})"),
                          tombstone_row("t"),
                      });
  struct Case {
    const char* expr;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"color == 'red'", {"a"}},
      {"_id == 'b'", {"b"}},
      {"n", {"a", "b"}},
      {"n >= 1 && color != 'red'", {"b"}},
      {"contains(tags, 'new')", {"a", "c"}},
      {"regex(color, '^r', 'i')", {"a", "c"}},
      {"length(tags) > 0 || _id == 'b'", {"a", "b", "c"}},
      {"items[?price > 10]", {"a"}},
      {"items[*].price", {"a", "b"}},
      {"nope(color)", {}},
      {"true", {"a", "b", "c"}},
  };
  auto coll = collection("cars");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto expression = ql::Expression::compile_old_builder_query(c.expr);
    ASSERT_TRUE(expression) << expression.error().display();
    auto txn = read_txn();
    auto stream = run(coll.documents_filtered(txn, query::ql_document_predicate(*expression)));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    std::vector<std::string> ids;
    for (auto& item : run(stream->collect_items())) {
      ASSERT_TRUE(item.has_value());
      std::string id = item->id().to_string();
      ids.push_back(id.substr(1, id.size() - 2));  // the JSON string's quotes
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QlPredicateScan, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing
