#include "ql_compat/compat.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/run.h"

namespace zelto::ql_compat {
namespace {

using types::QuerySortDirection;
using types::Value;

// The outcome as "statement | arguments" or "<Kind>: <text>".
std::string convert(std::string_view text) {
  auto r = QueryRef{text}.try_convert_to_zql();
  if (!r) return std::string(ql::errors::kind_name(r.error().kind())) + ": " + r.error().text();
  std::string out = r->first + " |";
  for (const auto& [k, v] : r->second) out += " " + k + "=" + v.debug_string();
  return out;
}

TEST(ZqlWrapperTest, Conversions) {
  // The arguments are base64 of a CBOR map, made here by outside tools.
  const std::string args = test_support::run_python(
      "import base64, cbor2\nprint(base64.b64encode(cbor2.dumps({'n': 5, 's': 'x'})).decode(), end='')");
  const std::pair<std::string, std::string> cases[] = {
      {"zql('SELECT * FROM cars')", "SELECT * FROM cars |"},
      {"zql(\"SELECT * FROM cars WHERE n = :n\", '" + args + "')", "SELECT * FROM cars WHERE n = :n | n=U64(5) s=String(\"x\")"},
      {"zql('SELECT 1', '')", "SELECT 1 |"},
      {"zql()", "CorruptZQLError: Incorrect number of arguments to 'zql': 0"},
      {"zql('a', 'b', 'c')", "CorruptZQLError: Incorrect number of arguments to 'zql': 3"},
      {"zql(x)", "CorruptZQLError: first argument to function 'zql' is not a literal."},
      {"zql(1)", "CorruptZQLError: first argument to function 'zql' is not a string."},
      {"zql('SELECT * FROM c', 5)", "CorruptZQLError: second argument to function 'zql' is not a string."},
      {"zql('SELECT * FROM c', x)", "CorruptZQLError: second argument to function 'zql' is not a literal."},
      {"zql('SELECT * FROM c', '***')", "ZqlError: Failed to deserialize query arguments: invalid base64"},
      {"a == 1", "CorruptZQLError: Incorrectly formatted legacy expression: a == 1"},
      {"contains(a, 'x')", "CorruptZQLError: Unexpected legacy expression without zql function call: contains(a, 'x')"},
      {"ZQL('SELECT 1')", "CorruptZQLError: Unexpected legacy expression without zql function call: ZQL('SELECT 1')"},
      {"zql('x'", "ParseError: Error while parsing: `('x'`"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(convert(text), want);
  }
  const OrderByText order[] = {{"a", QuerySortDirection::Ascending}};
  for (const QueryRef& q : {QueryRef{"zql('SELECT 1')", order}, QueryRef{"zql('SELECT 1')", {}, 1},
                            QueryRef{"zql('SELECT 1')", {}, std::nullopt, 2}}) {
    auto r = q.try_convert_to_zql();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ql::errors::Error::corrupt_zql_error("Order by, limit and offset are expected to be empty for ZQL"));
  }
}

TEST(CompiledQueryTest, OlderLanguageQueries) {
  const OrderByText order[] = {{"n", QuerySortDirection::Descending}, {"name", QuerySortDirection::Ascending}};
  auto q = CompiledQuery<ql::Expression>::compile_old_builder_query(QueryRef{"color == 'red'", order, 10, 0});
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(q->filter.main().old_builder_query()->text, "color == 'red'");
  EXPECT_EQ(q->limit, std::optional<std::uint64_t>(10));
  EXPECT_EQ(q->offset, std::nullopt);
  ASSERT_EQ(q->order_by.size(), 2u);
  EXPECT_EQ(q->order_by[0].first.main().old_builder_query()->text, "n");
  EXPECT_EQ(q->order_by[0].second, QuerySortDirection::Descending);
  EXPECT_TRUE(q->type_definition.empty());
  EXPECT_EQ(q->collection_option, 0);
  EXPECT_EQ(CompiledQuery<ql::Expression>::compile_old_builder_query(QueryRef{"true", {}, std::nullopt, 3})->offset,
            std::optional<std::uint64_t>(3));
  // A term that does not parse fails the query, even with a valid main text.
  const OrderByText bad[] = {{"a = 1", QuerySortDirection::Ascending}};
  auto r = CompiledQuery<ql::Expression>::compile_old_builder_query(QueryRef{"true", bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ql::errors::Error::parse_error("Error while parsing: `= 1`"));
}

}  // namespace
}  // namespace zelto::ql_compat
