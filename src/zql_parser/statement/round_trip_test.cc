// The printed form of what the parser accepts reads back as the same tree: statements and
// expressions parse, print, parse again and compare (round_trip_test_util.h), in both dialects.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"
#include "zql_parser/statement/round_trip_test_util.h"

namespace zelto::zql_parser::round_trip_test {
namespace {

namespace ast = zql_shared::ast;
using ast::Expr;

// The dialect that parse_expr and parse_statement use. RoundTrip takes it together with kV4, so a
// text listed there has to hold in both, while the tests built on the two parse helpers cover
// kBase alone.
const ZeltoQLDialect kBase;
const ZeltoQLDialectV4 kV4;

// Reading can fail in two places: while try_with_sql takes in the text, and while the grammar
// runs. Both come back as the same ParserError, so a caller checks one result.
std::expected<Expr, ParserError> parse_expr(std::string_view text) {
  auto parser = Parser(kBase).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_expr();
}

// Same two failure points as parse_expr, for a whole statement. The caller picks the kind of
// statement out with get_if.
std::expected<ast::Statement, ParserError> parse_statement(std::string_view text) {
  auto parser = Parser(kBase).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_statement();
}

Expr id(const char* name) { return Expr(ast::Ident::from(name)); }
// The number is given as its spelling, so an expected tree holds "1" as text and not a computed
// value.
Expr num(const char* text) { return Expr(ast::Value::number(text, false)); }
// The @ is not part of the name. Without ns the variable has one part; var("x", "ns") is the tree
// expected for @ns.x.
Expr var(const char* name, std::optional<std::string> ns = std::nullopt) {
  return Expr(ast::Value(ast::Value::Variable{{name, std::move(ns)}}));
}

// One text to round-trip. is_expr picks the entry point, which cannot be told from the text's
// first word: "(SELECT * FROM c) = 1" is an expression although it begins with a query.
struct Case {
  std::string text;
  bool is_expr;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It makes a failing parameter show up as its text instead of a dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

// Carries the parameter type and no state; the suites instantiated below supply the texts.
class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, PrintsAsATextThatReadsBackAsTheSameTree) {
  const Case& c = GetParam();
  // The casts give both list elements one type. The addresses of kBase and kV4 have different
  // pointer types, and a braced list of them would not deduce.
  for (const Dialect* d : {static_cast<const Dialect*>(&kBase), static_cast<const Dialect*>(&kV4)}) {
    // The case must parse, or the round trip would pass without a tree to compare.
    auto parser = Parser(*d).try_with_sql(c.text);
    // An ASSERT leaves the test body at once, so a text that fails under kBase is not tried under
    // kV4.
    ASSERT_TRUE(parser.has_value());
    if (c.is_expr) {
      auto e = parser->parse_isolated_expr();
      ASSERT_TRUE(e.has_value()) << e.error();
    } else {
      auto s = parser->parse_isolated_statement();
      ASSERT_TRUE(s.has_value()) << s.error();
      // check_statement returns nothing for a statement that is not a SELECT, so without this line
      // such a case would pass with no trees compared.
      ASSERT_NE(s->get_if<ast::Query>(), nullptr);
    }
    // The checkers parse the text again from the start and return a message on failure. An empty
    // result also covers a print that exceeds the recursion limit.
    const auto failure = c.is_expr ? round_trip::check_expr(c.text, *d) : round_trip::check_statement(c.text, *d);
    // The message operand is evaluated only when the expectation fails, so the empty optional of a
    // passing case is not dereferenced.
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
}

// Each text puts something next to a variable that a greedy reader could take into the name: an
// operator, a path step, a wildcard, an index, a comma or a bracket.
INSTANTIATE_TEST_SUITE_P(
    Variables, RoundTrip,
    ::testing::Values(Case{"@x + 1", true}, Case{"2-@S", true}, Case{"@ns.x * @y", true}, Case{"@x.*", true},
                      Case{"@ns.x[0].b", true}, Case{"@a AND b = 1", true}, Case{"f(@x, @y)", true},
                      Case{"@select + @from", true}, Case{"[@x, {'k': @ns.v}]", true},
                      Case{"SELECT * FROM c WHERE @x + 1 > year", false},
                      Case{"SELECT @x AS v, 2-@S FROM c ORDER BY @x", false}));

// Keywords in the place of names. In "AND AND AND" the middle word is the operator and the outer
// two are its operands. SELECT_ is an ordinary name because of its underscore; the same statement
// with a bare SELECT there is refused under StatementWords.
INSTANTIATE_TEST_SUITE_P(
    KeywordsAndNames, RoundTrip,
    ::testing::Values(Case{"a.select + a.from", true}, Case{"where * order", true}, Case{"AND AND AND", true},
                      Case{"SELECT SELECT_ * F FROM c", false}, Case{"(SELECT * FROM c) = 1", true},
                      Case{"SELECT `select` * f FROM c", false}, Case{"x IN [(SELECT a FROM c)]", true}));

// The literals whose text needs escapes to be read back whole.
INSTANTIATE_TEST_SUITE_P(
    Literals, RoundTrip,
    ::testing::Values(Case{R"("a\"b")", true}, Case{R"("it's")", true}, Case{R"(X'\'')", true},
                      Case{R"(E'\\\'')", true}, Case{R"('a\nb\\')", true},
                      Case{R"(s LIKE 'a' ESCAPE '\'')", true}, Case{R"(s NOT LIKE 'a' ESCAPE '\\')", true},
                      Case{R"(SELECT "x\"" FROM c WHERE s ILIKE 'a' ESCAPE '\'')", false}));

// Grouping has to survive printing: a - (b - c) with 5, 3 and 1 is 3, while (a - b) - c is 1. In
// "x BETWEEN 1 AND 5 AND y" the first AND belongs to BETWEEN and the second joins two conditions.
INSTANTIATE_TEST_SUITE_P(
    Operators, RoundTrip,
    ::testing::Values(Case{"a AND b AND c AND d AND e", true}, Case{"(a AND b) AND c", true},
                      Case{"a - (b - c)", true}, Case{"-a * b", true}, Case{"NOT a = b", true},
                      Case{"x IN tags[0]", true}, Case{"x IN (1, 'a', :p)", true},
                      Case{"x IN UNNEST(a = b) AND x IN UNNEST(a IS NULL) AND x IN UNNEST(tags[0])", true},
                      Case{"x IN UNNEST(a!) OR x IN UNNEST(a -> b) OR x IN UNNEST((a).b) OR x IN UNNEST(-a)", true},
                      Case{"x IN a.b[0] OR x IN f(y) OR x IN {'a': 1} OR x IN :p", true}, Case{"x BETWEEN 1 AND 5 AND y", true},
                      Case{"a LIKE b = c", true}, Case{"x IS NOT DISTINCT FROM y AND z", true}, Case{"- -5!", true},
                      Case{"a -> 'b'", true}, Case{"0 .s + 1 .* + 2 .[k] + 3.5 .t", true},
                      Case{"SELECT * FROM c USE IDS 'a', 'b'", false}, Case{"SELECT * FROM c USE IDS LIST :ids", false},
                      Case{"SELECT * FROM c USE IDS LIST ['a']", false},
                      Case{"SELECT DISTINCT a, b.* FROM d:c AS x INNER JOIN e ON (x.a = e.a) WHERE x.b > 1 "
                           "GROUP BY a HAVING count(*) > 1 ORDER BY a DESC LIMIT 3 OFFSET :o",
                           false}));

// A variable is one name or a namespace and a name; what follows belongs to the expression.
TEST(Variables, EndAfterTheirName) {
  auto plus = parse_expr("@x + 1");
  // Stops before *plus is read, since dereferencing an expected that holds an error is undefined.
  // The later ASSERTs do the same for their results.
  ASSERT_TRUE(plus.has_value()) << plus.error();
  EXPECT_EQ(*plus, Expr::binary(var("x"), ast::BinaryOperator::Plus, num("1")));

  auto minus = parse_expr("2-@S");
  ASSERT_TRUE(minus.has_value()) << minus.error();
  EXPECT_EQ(*minus, Expr::binary(num("2"), ast::BinaryOperator::Minus, var("S")));
  // The printer adds spaces and parentheses around the operation. On a second reading those
  // parentheses become a Nested node, which round_trip::normalised removes before comparing.
  EXPECT_EQ(ast::to_string(*minus), "(2 - @S)");

  auto statement = parse_statement("SELECT * FROM c WHERE @x + 1 > year");
  ASSERT_TRUE(statement.has_value()) << statement.error();
  // The addition is the left operand of the comparison, so + binds tighter than >, and year on the
  // right is a plain identifier.
  EXPECT_EQ(*statement->get_if<ast::Query>()->selection,
            Expr::binary(Expr::binary(var("x"), ast::BinaryOperator::Plus, num("1")), ast::BinaryOperator::Gt,
                         id("year")));

  // Spaces around the @ and the dot do not change the variable: the part before the dot is the
  // namespace, the part after it the name.
  auto spaced = parse_expr("@ ns . x");
  ASSERT_TRUE(spaced.has_value()) << spaced.error();
  EXPECT_EQ(*spaced, var("x", "ns"));
}

// A text that must not parse, with the complete message expected. Lines and columns in the
// messages count from 1: in "a * from" the word from starts at column 5.
struct Refused {
  std::string text;
  bool is_expr;
  std::string message;  // the error's text
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.text; }

class RefusedText : public ::testing::TestWithParam<Refused> {};

// The message is compared whole, so a change in wording, position or quoted text fails the case.
// If the text parses after all, the failure shows the tree that was read.
TEST_P(RefusedText, FailsWithItsMessage) {
  const Refused& c = GetParam();
  if (c.is_expr) {
    auto e = parse_expr(c.text);
    ASSERT_FALSE(e.has_value()) << ast::to_string(*e);
    EXPECT_EQ(e.error().text(), c.message);
  } else {
    auto s = parse_statement(c.text);
    ASSERT_FALSE(s.has_value()) << *s;
    EXPECT_EQ(s.error().text(), c.message);
  }
}

// The words that open or divide a statement are not names where an expression is read: their
// printed form would read back as a subquery, or a broken statement would pass.
INSTANTIATE_TEST_SUITE_P(
    StatementWords, RefusedText,
    ::testing::Values(
        Refused{"SELECT*F", true,
                "Unexpected token SELECT at line 1 column 1 near \"SELECT*F\"; expected an expression"},
        Refused{"SELECT SELECT*F FROM c", false,
                "Unexpected token SELECT at line 1 column 8 near \"SELECT SELECT*F FROM c\"; expected an expression"},
        Refused{"SELECT * FROM c WHERE a IN SELECT * FROM", false,
                "Unexpected token SELECT at line 1 column 28 near \"SELECT * FROM c WHERE a IN SELECT * FROM\"; "
                "expected an expression"},
        Refused{"WITH + 1", true, "Unexpected token WITH at line 1 column 1 near \"WITH + 1\"; expected an expression"},
        Refused{"a * from", true, "Unexpected token from at line 1 column 5 near \"a * from\"; expected an expression"},
        Refused{"f(into)", true, "Unexpected token into at line 1 column 3 near \"f(into)\"; expected an expression"},
        // A cast of one argument has no printed form.
        Refused{"CAST(2, )", true, "Unexpected token ) at line 1 column 9 near \"CAST(2, )\"; expected an expression"}));

// A name has one or two parts, so @a.b.c is refused, while @ns.x[0].b in the Variables suite is
// accepted because the index ends the name before .b. A delimited part gets a message of its own.
INSTANTIATE_TEST_SUITE_P(
    VariableNames, RefusedText,
    ::testing::Values(Refused{"@a.b.c", true, "Expected a one- or two-part variable name."},
                      Refused{"@1", true, "Expected a one- or two-part variable name."},
                      Refused{"@", true, "Expected a one- or two-part variable name."},
                      Refused{"@a.`b`", true, "Expected a variable name without delimiters."}));

}  // namespace
}  // namespace zelto::zql_parser::round_trip_test
