/*
 * Runs INSERT texts through the parser and checks what comes out: accepted statements by their
 * canonical line, refused ones by the token, column and expectation their error names. Both kinds
 * are driven by tables, so a new case is usually one more row. What the canonical line leaves out,
 * such as directives and absent clauses, is checked on the tree itself. The last test covers
 * nesting depth, where the error must come through unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include "zql_parser/modification/dml_test_util.h"

namespace zelto::zql_parser {
namespace {

using namespace dml_testing;

// Each row pairs an input with its description. Most rows come back unchanged; the lower-case,
// VALUES and `do merge` rows show which spellings end in the same tree.
TEST(ParseInsert, StatementsDescribeCanonically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"INSERT INTO cars DOCUMENTS ({'_id': 1, 'color': 'blue'})",
       "INSERT INTO cars DOCUMENTS ({'_id': 1, 'color': 'blue'})"},
      // VALUES is DOCUMENTS; documents keep their order.
      {"insert into cars values ({'a': 1}), ({'b': 2})", "INSERT INTO cars DOCUMENTS ({'a': 1}), ({'b': 2})"},
      // Whole documents may be parameters, arrays, literals and calls.
      {"INSERT INTO cars DOCUMENTS (:doc), ([1, 2]), ('x'), (make_doc(1))",
       "INSERT INTO cars DOCUMENTS (:doc), ([1, 2]), ('x'), (make_doc(1))"},
      {"INSERT INTO sys:cars DOCUMENTS ({})", "INSERT INTO sys:cars DOCUMENTS ({})"},
      {"INSERT INTO cars SELECT * FROM trucks", "INSERT INTO cars SELECT * FROM trucks"},
      {"INSERT INTO cars SELECT * FROM trucks ON ID CONFLICT FAIL",
       "INSERT INTO cars SELECT * FROM trucks ON ID CONFLICT FAIL"},
      {"INSERT INTO cars INITIAL DOCUMENTS ({'a': 1}) RETURNING *",
       "INSERT INTO cars INITIAL DOCUMENTS ({'a': 1}) RETURNING *"},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO NOTHING", "INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO NOTHING"},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE", "INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE"},
      {"INSERT INTO c DOCUMENTS ({}) on id conflict do merge", "INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE"},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE_LOCAL_DIFF RETURNING a, b AS c",
       "INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE_LOCAL_DIFF RETURNING a, b AS c"},
  };
  for (const auto& [text, want] : cases) {
    auto statement = parse(text);
    // Ends the whole test at the first refused row, because the next line dereferences the result;
    // rows after it are then not run.
    ASSERT_TRUE(statement.has_value()) << text << ": " << statement.error();
    EXPECT_EQ(describe(*statement), want) << text;
  }
}

// A description cannot tell an absent clause from one it does not print, so the fields are read
// directly.
TEST(ParseInsert, TheQueryFormHasNoDocumentsAndAbsentClausesStayAbsent) {
  auto statement = parse("INSERT INTO cars SELECT * FROM trucks");
  ASSERT_TRUE(statement.has_value()) << statement.error();
  const ast::Insert* insert = statement->get_if<ast::Insert>();
  // A null pointer here would crash the checks below, so this one ends the test instead of only
  // recording a failure.
  ASSERT_NE(insert, nullptr);
  EXPECT_TRUE(insert->documents.empty());
  EXPECT_TRUE(insert->select.has_value());
  EXPECT_FALSE(insert->initial);
  EXPECT_FALSE(insert->conflict_strategy.has_value());
  EXPECT_FALSE(insert->returning.has_value());
  EXPECT_FALSE(insert->directives.has_value());
}

// Columns can be counted from the row: in `INSERT INTO cars DOCUMENTS (1 + 2)` the parenthesis is
// at 28 and the 1 at 29. The sum parses as an expression, but the parser goes back to its first
// token before reporting. In the row that ends in a comma, the text is 29 characters long, so the
// end of input is at 30.
TEST(ParseInsert, ErrorsNameTheTokenAndWhatWasExpected) {
  const std::pair<std::string_view, Unexpected> cases[] = {
      {"INSERT cars DOCUMENTS ({})", {"cars", 8, "INTO"}},
      {"INSERT INTO cars INITIAL SELECT * FROM trucks", {"SELECT", 26, "keyword DOCUMENTS or VALUES"}},
      // A document that is computed, or does not parse at all, is named by its first token.
      {"INSERT INTO cars DOCUMENTS (1 + 2)", {"1", 29, "document value"}},
      {"INSERT INTO c DOCUMENTS (a.b)", {"a", 26, "document value"}},
      {"INSERT INTO c DOCUMENTS ({'a' 1})", {"{", 26, "document value"}},
      {"INSERT INTO c DOCUMENTS ()", {")", 26, "document value"}},
      {"INSERT INTO cars DOCUMENTS {'a': 1}", {"{", 28, "("}},
      {"INSERT INTO c DOCUMENTS ({}", {"", 28, ")"}},
      {"INSERT INTO c DOCUMENTS ({}),", {"", 30, "("}},
      // An initial insert takes no conflict action: the clause is left for the end check.
      {"INSERT INTO c INITIAL DOCUMENTS ({}) ON ID CONFLICT DO NOTHING", {"ON", 38, "end of statement"}},
      {"INSERT INTO c DOCUMENTS ({}) ON CONFLICT DO NOTHING", {"CONFLICT", 33, "ID"}},
      {"INSERT INTO c DOCUMENTS ({}) ON ID DO NOTHING", {"DO", 36, "CONFLICT"}},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT REPLACE", {"REPLACE", 45, "DO or FAIL"}},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO REPLACE", {"REPLACE", 48, "UPDATE or MERGE"}},
      // No alias and no USE clause on the target: the query form then wants its SELECT.
      {"INSERT INTO c AS x DOCUMENTS ({})", {"AS", 15, "SELECT"}},
      {"INSERT INTO c USE IDS 'a' DOCUMENTS ({})", {"USE", 15, "SELECT"}},
      {"INSERT INTO c DOCUMENTS ({}) RETURNING", {"", 39, "an expression"}},
  };
  for (const auto& [text, want] : cases) {
    // The checks in expect_unexpected do not know the row, so the trace adds its text to their
    // failures.
    SCOPED_TRACE(text);
    auto statement = parse(text);
    // The description is built only when the check fails, which is just when there is a statement
    // to dereference.
    ASSERT_FALSE(statement.has_value()) << describe(*statement);
    expect_unexpected(statement.error(), want);
  }
}

// Two directive comments at different places in one statement must end up in a single object. The
// `--+` form runs to the end of its line, so without the newline RETURNING would be part of the
// directive.
TEST(ParseInsert, CarriesTheDirectivesOrFailsWithTheirError) {
  auto with = parse("/*+ {\"a\": 1} */ INSERT INTO c DOCUMENTS ({}) --+ {\"b\": true}\n RETURNING *");
  ASSERT_TRUE(with.has_value()) << with.error();
  // The field is optional, and an empty optional never equals a value, so missing directives fail
  // here too.
  EXPECT_EQ(with->get_if<ast::Insert>()->directives, types::Value::from_json_str(R"({"a":1,"b":true})").value());

  // A well-formed INSERT still fails on a directive that is no JSON object.
  for (std::string_view text : {"INSERT INTO c /*+ {bad} */ DOCUMENTS ({})", "INSERT INTO c --+ [1]\nDOCUMENTS ({})"}) {
    // `[1]` is valid JSON, yet it gets the same message as `{bad}`, because an array cannot hold
    // named directives.
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << text;
    EXPECT_TRUE(statement.error().text().ends_with("; expected valid JSON for directive")) << statement.error();
  }
}

// 150 levels must fail and 50 must pass, so the limit may move between those two without touching
// this test.
TEST(ParseInsert, DeepDocumentsEndInTheRecursionError) {
  // The depth error is not turned into "document value": it ends the whole parse.
  const int depth = 150;
  // Arrays and objects are tried separately so that both ways of nesting are shown to count
  // towards the limit.
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += "{'a': ";
  // Closes every brace opened above, so the text is well formed and depth is the only reason to
  // refuse it.
  objects += "1" + std::string(depth, '}');
  for (const std::string& document : {arrays, objects}) {
    auto statement = parse("INSERT INTO c DOCUMENTS (" + document + ")");
    ASSERT_FALSE(statement.has_value());
    // Compares the whole error and not just its kind, so no token or position may be added on the
    // way out.
    EXPECT_EQ(statement.error(), ParserError::recursion_limit_exceeded());
  }
  // The same form at a depth that fits, which shows that the failures above come from the depth
  // and not from nested arrays as such.
  auto shallow = parse("INSERT INTO c DOCUMENTS (" + std::string(50, '[') + std::string(50, ']') + ")");
  EXPECT_TRUE(shallow.has_value()) << shallow.error();
}

}  // namespace
}  // namespace zelto::zql_parser
