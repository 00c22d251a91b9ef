/*
 * Checks the index, ALTER SYSTEM, SHOW and EXECUTE FUNCTION statements from text to tree and from
 * bad text to error. Accepted texts are mostly compared through their canonical description, which
 * is compact but can hide a field, so the index statements are also compared as whole trees.
 * Rejected texts are checked for the offending token, its position and what was wanted in its
 * place. The last test drives a parser directly, because it has to look at the depth budget left
 * after a failure.
 */
#include <string>

#include <gtest/gtest.h>

#include "zql_parser/modification/dml_test_util.h"

namespace zelto::zql_parser {
namespace {

using namespace dml_testing;

// Each pair holds a text and its canonical form. Different spellings meet in one result: the ON
// form becomes the dotted one, TO becomes `=`, a SET to DEFAULT becomes RESET, and a bare word
// after LIKE gains quotes.
TEST(ParseAdmin, StatementsDescribeCanonically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE INDEX IF NOT EXISTS by_color ON cars (color)", "CREATE INDEX IF NOT EXISTS cars.by_color (color)"},
      {"CREATE INDEX cars.by_color (color DESC, engine.hp ASC INCLUDE MISSING)",
       "CREATE INDEX cars.by_color (color DESC, engine.hp ASC INCLUDE MISSING)"},
      // Segments after a "." may be reserved words; the datasource form takes only the dotted target.
      {"create index sys:cars.i (a exclude missing, `b c`.select)",
       "CREATE INDEX sys:cars.i (a EXCLUDE MISSING, `b c`.select)"},
      {"DROP INDEX IF EXISTS cars.by_color", "DROP INDEX IF EXISTS cars.by_color"},
      {"DROP INDEX by_color ON cars", "DROP INDEX cars.by_color"},
      {"ALTER SYSTEM SET some_parameter = 10", "ALTER SYSTEM SET some_parameter = 10"},
      {"ALTER SYSTEM SET some_parameter TO 10", "ALTER SYSTEM SET some_parameter = 10"},
      {"ALTER SYSTEM SET p = [1, 'a']", "ALTER SYSTEM SET p = [1, 'a']"},
      {"ALTER SYSTEM SET p TO DEFAULT", "ALTER SYSTEM RESET p"},
      {"ALTER SYSTEM SET p = DEFAULT", "ALTER SYSTEM RESET p"},
      {"ALTER SYSTEM RESET p", "ALTER SYSTEM RESET p"},
      {"alter system reset all", "ALTER SYSTEM RESET ALL"},
      {"SHOW ALL", "SHOW ALL"},
      {"SHOW ALL ILIKE 'query!_%' ESCAPE '!'", "SHOW ALL ILIKE 'query!_%' ESCAPE '!'"},
      {"SHOW ALL LIKE pat", "SHOW ALL LIKE 'pat'"},
      {"SHOW some_parameter", "SHOW some_parameter"},
      {"EXECUTE FUNCTION refresh()", "EXECUTE FUNCTION refresh()"},
      {"execute function f(1, x => 'y')", "EXECUTE FUNCTION f(1, x => 'y')"},
  };
  for (const auto& [text, want] : cases) {
    auto statement = parse(text);
    // A failed parse ends the test here, since the next line reads the statement; a wrong
    // description is only recorded and the loop goes on.
    ASSERT_TRUE(statement.has_value()) << text << ": " << statement.error();
    EXPECT_EQ(describe(*statement), want) << text;
  }
}

TEST(ParseAdmin, IndexStatementsFillEveryField) {
  auto create = parse("/*+ {\"a\": 1} */ CREATE INDEX by_color ON cars (color)");
  ASSERT_TRUE(create.has_value()) << create.error();
  ast::CreateIndex want;
  want.collection.name = ast::Ident::from("cars");
  want.name = ast::Ident::from("by_color");
  // The two empty options say that neither a direction nor a MISSING choice was written, which is
  // not the same as ASC.
  want.keys = {ast::IndexKeySpec{{ast::Ident::from("color")}, std::nullopt, std::nullopt}};
  // The directive stands before CREATE in the text and still has to reach the statement, as a
  // parsed value and not as raw text.
  want.directives = types::Value::from_json_str(R"({"a":1})").value();
  want.fail_if_exists = true;
  EXPECT_EQ(*create, ast::Statement(want));

  auto drop = parse("DROP INDEX by_color ON cars");
  ASSERT_TRUE(drop.has_value()) << drop.error();
  EXPECT_EQ(*drop, ast::Statement(ast::DropIndex{want.collection, want.name, std::nullopt, true}));

  auto bad = parse("DROP INDEX /*+ 1 */ c.i");
  ASSERT_FALSE(bad.has_value());
  // Only the end of the message is matched, so the wording before it may change without breaking
  // this test.
  EXPECT_TRUE(bad.error().text().ends_with("; expected valid JSON for directive")) << bad.error();
}

// Positions count from 1: in `CREATE TABLE x` the word TABLE starts at 8. When the text ends too
// early the token is empty and the position is one past the last character, so the 18 characters
// of `ALTER SYSTEM RESET` give 19.
TEST(ParseAdmin, ErrorsNameTheTokenAndWhatWasExpected) {
  const std::pair<std::string_view, Unexpected> cases[] = {
      {"CREATE TABLE x", {"TABLE", 8, "INDEX"}},
      {"DROP x", {"x", 6, "INDEX"}},
      {"CREATE INDEX by_color (color)", {"(", 23, "ON"}},
      {"CREATE INDEX IF EXISTS x ON c (a)", {"EXISTS", 17, "NOT"}},
      {"CREATE INDEX IF NOT x ON c (a)", {"x", 21, "EXISTS"}},
      {"DROP INDEX IF NOT EXISTS c.x", {"NOT", 15, "EXISTS"}},
      {"CREATE INDEX sys:cars ON c (a)", {"ON", 23, "."}},
      {"CREATE INDEX x ON cars (a EXCLUDE)", {")", 34, "MISSING"}},
      {"CREATE INDEX x ON cars a", {"a", 24, "("}},
      {"CREATE INDEX x ON cars (a.'b')", {"\\'b\\'", 27, "an identifier"}},
      {"CREATE INDEX x ON cars ()", {")", 25, "identifier"}},
      {"CREATE INDEX x ON cars (a", {"", 26, ")"}},
      {"ALTER TABLE x", {"TABLE", 7, "SYSTEM"}},
      {"ALTER SYSTEM UNSET x", {"UNSET", 14, "SET or RESET"}},
      {"ALTER SYSTEM SET p 10", {"10", 20, "="}},
      {"ALTER SYSTEM SET some_parameter = 10 20", {"20", 38, "end of statement"}},
      {"ALTER SYSTEM RESET", {"", 19, "identifier"}},
      {"SHOW ALL LIKE SELECT", {"SELECT", 15, "literal string"}},
      {"EXECUTE refresh()", {"refresh", 9, "FUNCTION"}},
      {"EXECUTE FUNCTION refresh", {"", 25, "("}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto statement = parse(text);
    ASSERT_FALSE(statement.has_value()) << describe(*statement);
    expect_unexpected(statement.error(), want);
  }
}

TEST(ParseAdmin, AlterSystemValuesShareTheStatementsDepthBudget) {
  auto value = [](int depth) { return "ALTER SYSTEM SET p = " + std::string(depth, '(') + "1" + std::string(depth, ')'); };
  auto fits = parse(value(50));
  EXPECT_TRUE(fits.has_value()) << fits.error();

  // The parser is kept in a variable, unlike in the other cases, so that its budget can be read
  // after the error.
  auto parser = Parser(kBase).try_with_sql(value(300));
  ASSERT_TRUE(parser.has_value());
  auto deep = parser->parse_isolated_statement();
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), ParserError::recursion_limit_exceeded());
  // Running out of depth must give back every level taken on the way down, or a later parse on
  // this object would start with less.
  EXPECT_EQ(parser->remaining_depth(), Parser::kRecursionLimit);
}

}  // namespace
}  // namespace zelto::zql_parser
