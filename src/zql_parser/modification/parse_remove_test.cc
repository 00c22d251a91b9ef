/*
 * Parses EVICT, DELETE and TOMBSTONE statements and compares their canonical lines, their errors
 * and their directives with what is expected. The three verbs share one reader, so the rows spread
 * the clauses over them instead of repeating each clause for each verb. Directives are checked on
 * the tree, because the canonical line does not show them.
 */
#include <string>

#include <gtest/gtest.h>

#include "zql_parser/modification/dml_test_util.h"

namespace zelto::zql_parser {
namespace {

using namespace dml_testing;

// Some rows differ from their input on purpose: a comparison gains parentheses, `USE IDS 'a'` is
// printed as a list, and LIMIT is printed before OFFSET however they were written.
TEST(ParseRemove, StatementsDescribeCanonically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"EVICT FROM cars WHERE color = 'red'", "EVICT FROM cars WHERE (color = 'red')"},
      {"delete from cars", "DELETE FROM cars"},
      {"TOMBSTONE FROM cars WHERE _id = :id RETURNING *", "TOMBSTONE FROM cars WHERE (_id = :id) RETURNING *"},
      {"DELETE FROM cars ORDER BY a DESC LIMIT 10", "DELETE FROM cars ORDER BY a DESC LIMIT 10"},
      {"DELETE FROM cars OFFSET 5 LIMIT 10", "DELETE FROM cars LIMIT 10 OFFSET 5"},
      {"DELETE FROM cars LIMIT 10 OFFSET 5", "DELETE FROM cars LIMIT 10 OFFSET 5"},
      {"EVICT FROM sys:cars AS k USE IDS 'a' WHERE k.b", "EVICT FROM sys:cars AS k USE IDS LIST ['a'] WHERE k.b"},
      {"DELETE FROM c RETURNING a AS x, c.*", "DELETE FROM c RETURNING a AS x, c.*"},
  };
  for (const auto& [text, want] : cases) {
    auto statement = parse(text);
    ASSERT_TRUE(statement.has_value()) << text << ": " << statement.error();
    EXPECT_EQ(describe(*statement), want) << text;
  }
}

// Two rows end in "end of statement": the clause reader leaves a second LIMIT and an ORDER without
// BY untouched, and the check after the statement then names them. `EVICT FROM` has 10 characters,
// so its end of input is at column 11.
TEST(ParseRemove, ErrorsNameTheTokenAndWhatWasExpected) {
  const std::pair<std::string_view, Unexpected> cases[] = {
      {"DELETE cars", {"cars", 8, "FROM"}},
      {"EVICT FROM", {"", 11, "identifier"}},
      // Anything after the last clause it knows is left for the end check.
      {"DELETE FROM cars LIMIT 1 LIMIT 2", {"LIMIT", 26, "end of statement"}},
      {"DELETE FROM cars ORDER a", {"ORDER", 18, "end of statement"}},
      {"DELETE FROM cars WHERE a RETURNING", {"", 35, "an expression"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << describe(*statement);
    expect_unexpected(statement.error(), want);
  }
}

// The index hint of the USE clause is filed under the collection's name, beside the key from the
// directive comment, so both sources have to be merged.
TEST(ParseRemove, CarriesTheDirectivesOfItsCollection) {
  auto statement = parse("/*+ {\"a\": 1} */ TOMBSTONE FROM c USE INDEX 'by_x' WHERE x = 1");
  ASSERT_TRUE(statement.has_value()) << statement.error();
  EXPECT_EQ(statement->get_if<ast::Remove>()->directives,
            types::Value::from_json_str(R"({"a":1,"c":{"#index":"by_x"}})").value());

  auto plain = parse("DELETE FROM c");
  ASSERT_TRUE(plain.has_value());
  // With no directive and no hint the field stays absent; it does not become an empty object.
  EXPECT_FALSE(plain->get_if<ast::Remove>()->directives.has_value());
}

}  // namespace
}  // namespace zelto::zql_parser
