// Properties of the expression grammar against the tree's own printer:
//  - random trees of the shapes the parser builds print, parse and print again to the same text,
//    and parse back to the same tree wherever printing loses nothing; a parsed tree printed and
//    parsed again is always the same tree;
//  - random token soup and deep nesting end in a tree or an error, never in a crash.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "zql_parser/expression/expr_tree_gen_test_util.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser::parse_expr_property_test {
namespace {

using namespace zql_shared::ast;  // NOLINT: tree types
using namespace testing;         // NOLINT: generator and runner

const ZeltoQLDialect kDialect;

std::expected<Expr, ParserError> parse(std::string_view text) {
  auto parser = Parser(kDialect).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_expr();
}

TEST(ExprProperty, PrintedTreesParseBackToTheSameText) {
  check_property([] {
    TreeGen gen;
    const Expr tree = gen.expr(pick(0, 5));
    const std::string text = to_string(tree);
    RC_LOG() << text << "\n";
    auto parsed = parse(text);
    RC_ASSERT(parsed.has_value());
    RC_ASSERT(to_string(*parsed) == text);
    if (gen.lossless) RC_ASSERT(*parsed == tree);
    // Whatever the generated tree, a parsed tree survives printing and parsing unchanged.
    auto again = parse(to_string(*parsed));
    RC_ASSERT(again.has_value());
    RC_ASSERT(*again == *parsed);
  });
}

// Tokens that start, continue and end every form, so that random sequences reach deep into the
// grammar before they fail.
const std::vector<std::string> kSoup = {
    "a", "b.c", "f(", "(", ")", "[", "]", "{", "}", ",", ":", "::", ".", ".*", ".[", "1", "2.5e3", "'s'",
    "\"d\"", "E'e'", "X'0F'", "0xff", "$1", "?", ":p", "@v", "@", "`q`", "TRUE", "NULL", "MISSING", "+", "-", "*",
    "/", "%", "||", "|", "^", "&", "<<", "=", "==", "<>", "!=", "<", "<=", ">=", "<=>", "!", "->", "=>", "AND",
    "OR", "XOR", "NOT", "IS", "IN", "UNNEST", "BETWEEN", "LIKE", "ILIKE", "SIMILAR", "TO", "ESCAPE", "DISTINCT",
    "FROM", "ALL", "OVER", "PARTITION", "BY", "ORDER", "ROWS", "RANGE", "UNBOUNDED", "PRECEDING", "FOLLOWING",
    "CURRENT", "ROW", "CASE", "WHEN", "THEN", "ELSE", "END", "CAST", "AS", "INT", "POSITION", "SUBSTRING",
    "FOR", "TRIM", "LEADING", "EXISTS", "SELECT", "ANY", "EVERY", "SATISFIES", "WITHIN", "ARRAY", "OBJECT",
    "$$(x)$$", "`$$(x)$$`", ";", "\\"};

TEST(ExprProperty, RandomTokenSequencesEndInATreeOrAnError) {
  check_property(
      [] {
        std::string text;
        for (int i = pick(0, 40); i > 0; --i) text += one_of(kSoup) + (coin() ? " " : "");
        RC_LOG() << text << "\n";
        (void)parse(text);
      },
      2'000);
}

TEST(ExprProperty, DeepRandomNestingEndsInATreeOrTheRecursionError) {
  const std::vector<std::pair<std::string, std::string>> openers = {
      {"(", ")"}, {"f(", ")"}, {"[", "]"}, {"{'k': ", "}"}, {"- ", ""}, {"NOT ", ""}, {"a[", "]"},
      {"CASE WHEN ", " THEN 1 END"}, {"POSITION((", ") IN s)"}, {"ANY v IN ", " SATISFIES v END"},
      {"a -> ", ""}, {"x IS DISTINCT FROM ", ""}, {"a.[", "]"}, {"ARRAY ", " FOR v IN s END"}, {"x IN (", ")"},
      {"SUBSTRING(", ")"}, {"TRIM(", ")"}, {"CAST(", " AS INT)"}, {"f(x) OVER (PARTITION BY ", ")"}};
  check_property(
      [&] {
        std::string open;
        std::string close;
        for (int i = pick(101, 400); i > 0; --i) {
          const auto& [o, c] = one_of(openers);
          open += o;
          close = c + close;
        }
        auto parsed = parse(open + "1" + close);
        RC_LOG() << open.substr(0, 300) << "\n";
        RC_ASSERT(!parsed.has_value());
        RC_ASSERT(parsed.error().kind() == ParserError::Kind::RecursionLimitExceeded);
      },
      100);
}

}  // namespace
}  // namespace zelto::zql_parser::parse_expr_property_test
