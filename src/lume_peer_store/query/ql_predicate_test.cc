#include "lume_peer_store/query/ql_predicate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"

namespace zelto::lume_peer_store::testing {
namespace {

class QlPredicateScan : public StoreTest {
 protected:
  // The items of a scan of "cars" filtered by an older-language expression, in key order: each the
  // id without its JSON quotes, or "error <id>" for a document the expression cannot be evaluated on.
  std::vector<std::string> scan(const char* expr) {
    std::vector<std::string> items;
    auto expression = ql::Expression::compile_old_builder_query(expr);
    if (!expression) {
      ADD_FAILURE() << expression.error().display();
      return items;
    }
    auto coll = collection("cars");
    auto txn = read_txn();
    auto stream = run(coll.documents_filtered(txn, query::ql_document_predicate(*expression)));
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      return items;
    }
    for (auto& item : run(stream->collect_items())) {
      if (item) {
        items.push_back(item->id().to_string());
        continue;
      }
      const auto* id = item.error().crdt_document_id();
      if (id == nullptr) {
        ADD_FAILURE() << item.error().message();
        continue;
      }
      EXPECT_EQ(item.error().kind(), store::error::Error::Kind::CRDTDocumentError);
      EXPECT_TRUE(item.error().message().starts_with("Document CRDT error for document ")) << item.error().message();
      items.push_back("error " + id->to_string());
    }
    for (auto& i : items) std::erase(i, '"');
    return items;
  }
};

// Older-language expressions filter stored documents: fields, the id overlay, projections and
// functions all read the stored document.
TEST_P(QlPredicateScan, FiltersStoredDocuments) {
  commit_rows("cars", {
                          json_row("a", R"({"color": "red", "n": 3, "tags": ["new", "x"], "items": [{"price": 12}]})"),
                          json_row("b", R"({"color": "blue", "n": 1, "tags": [], "items": [{"price": 2}]})"),
                          json_row("c", R"({"color": "Red", "n": 0, "tags": ["new"], "items": []})"),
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
      {"true", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto ids = scan(c.expr);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

// A shape the expression does not expect is no match; any other failed evaluation comes as the
// document's CRDT error in its key position, and the scan goes on after it.
TEST_P(QlPredicateScan, FailedEvaluationsComeAsErrorItems) {
  commit_rows("cars", {
                          json_row("a", R"({"n": [1, 2]})"),
                          json_row("b", R"({"n": 5})"),
                          json_row("c", R"({"n": "xyz"})"),
                      });
  struct Case {
    const char* expr;
    std::vector<std::string> items;  // per item: the id, or "error <id>"
  };
  const Case cases[] = {
      {"length(n) > 1", {"a", "error b", "c"}},
      {"nope(n)", {"error a", "error b", "error c"}},
      {"n[0] == 1", {"a"}},
      {"_id == 'a' || length(n) > 1", {"a", "error b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(scan(c.expr), c.items);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QlPredicateScan, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing
