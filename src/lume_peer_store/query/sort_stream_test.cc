/*
 * Runs query_sort_stream over rows committed to a store and compares the order of ids. The five
 * documents hold two equal values and one missing field, so ties, null and MISSING all show in the
 * expected lists.
 */
#include "lume_peer_store/query/sort_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"

namespace zelto::lume_peer_store::testing {
namespace {

using types::QuerySortDirection;

// Takes the whole object as JSON so that a document can lack a field, as c lacks n below.
RawRow n_row(std::string_view id, const char* json) {
  auto document = store::document::Document::new_with(string_id(id), test_actor(), *types::Value::from_json_str(json));
  EXPECT_TRUE(document.has_value());
  return {id_key(id), *document->serialize_latest_version_state(false), false};
}

class SortStream : public StoreTest {
 protected:
  // The ids of the sorted result, or the error's message.
  std::vector<std::string> sorted(std::vector<ql::sorting::OrderByTerm> terms, bool limit_given, std::uint64_t limit,
                                  std::uint64_t offset) {
    auto coll = collection("cars");
    auto txn = read_txn();
    // Reads the collection without a predicate, so what the result leaves out was left out by the
    // offset or the limit.
    auto stream = run(coll.documents(txn));
    EXPECT_TRUE(stream.has_value());
    auto r = run(query::query_sort_stream(std::move(*stream), std::move(terms), limit_given, limit, offset));
    if (!r) return {"error: " + r.error().message()};
    std::vector<std::string> ids;
    for (const auto& d : *r) {
      std::string id = d.id().to_string();
      // to_string puts quotes around a string id; cutting the first and last character turns the
      // three characters of "a" into a.
      ids.push_back(id.substr(1, id.size() - 2));
    }
    return ids;
  }
};

ql::sorting::OrderByTerm old_term(const char* text, QuerySortDirection d) {
  return {*ql::Expression::compile_old_builder_query(text), d};
}

TEST_P(SortStream, OrdersSkipsAndLimits) {
  commit_rows("cars", {n_row("a", R"({"n": 3})"), n_row("b", R"({"n": 1})"), n_row("c", R"({"m": 0})"),
                       n_row("d", R"({"n": 2})"), n_row("e", R"({"n": 2})")});
  using V = std::vector<std::string>;
  const auto asc = QuerySortDirection::Ascending;
  const auto desc = QuerySortDirection::Descending;
  // A missing field is null to the older language, and null sorts first; ties go by id.
  EXPECT_EQ(sorted({old_term("n", asc)}, false, 0, 0), (V{"c", "b", "d", "e", "a"}));
  // The full descending order is a, d, e, b, c; offset 1 drops a and limit 2 keeps d and e.
  EXPECT_EQ(sorted({old_term("n", desc)}, true, 2, 1), (V{"d", "e"}));
  // The second term turns the tie at 2 around: e now comes before d.
  EXPECT_EQ(sorted({old_term("n", desc), old_term("_id", desc)}, false, 0, 0), (V{"a", "e", "d", "b", "c"}));
  // ZQL terms: MISSING sorts after every value.
  EXPECT_EQ(sorted({{ql::Expression::compile_zql(zql_shared::ScalarExpr::field({"n"})), asc}}, false, 0, 0),
            (V{"b", "d", "e", "a", "c"}));
  // Without terms: the stream's order (by key), skipped and cut.
  EXPECT_EQ(sorted({}, true, 2, 1), (V{"b", "c"}));
  EXPECT_EQ(sorted({}, false, 0, 3), (V{"d", "e"}));
  EXPECT_EQ(sorted({}, true, 0, 0), V{});
  // A limit of 0 gives nothing with terms too.
  EXPECT_EQ(sorted({old_term("n", asc)}, true, 0, 0), V{});
}

INSTANTIATE_TEST_SUITE_P(Backends, SortStream, ::testing::Values(BackendKind::InMemory), BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing
