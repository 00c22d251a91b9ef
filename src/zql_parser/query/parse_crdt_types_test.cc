// CRDT type definitions of collection references: COLLECTION c (field TYPE, ...).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql_parser/statement/statement_test_util.h"

namespace zelto::zql_parser::statement_test {
namespace {

// The definition of the SELECT's first collection.
ast::CrdtTypeMap definition(std::string_view text) {
  // An empty FROM list yields an empty map instead of an access past the end. The first source has
  // to be a collection: std::get throws std::bad_variant_access for a parenthesized expression.
  ast::Query query = parse_select(text);
  if (query.from.empty()) return {};
  return std::get<ast::Collection>(query.from[0].from.node).def;
}

TEST(ParseCrdtTypes, ReadsEveryTypeAndNesting) {
  using T = ast::CrdtType;
  // COUNTER maps to StCounter, while PN_COUNTER, used in the next group, maps to Counter.
  const ast::CrdtTypeMap nested = {
      {"engine", T(T::Map{{{"hp", T(T::StCounter{})}}})},
      {"owner", T(T::Register{})},
  };
  EXPECT_EQ(definition("SELECT * FROM COLLECTION cars (engine MAP (hp COUNTER), owner REGISTER)"), nested);

  // Type words in any letter case; fields kept in name order whatever the declaration's.
  const ast::CrdtTypeMap kinds = {
      {"a", T(T::Counter{})}, {"b", T(T::StCounter{})}, {"c", T(T::Attachment{})}, {"d", T(T::Map{})}};
  // `d map` has no parenthesis after it and gives a Map without fields, the same value as `meta
  // MAP ()` below.
  EXPECT_EQ(definition("SELECT * FROM COLLECTION cars (d map, c attachment, b counter, a Pn_Counter)"), kinds);

  // `()` takes the branch of parse_crdt_map that skips the field loop, so an empty list is
  // accepted although a trailing comma is not.
  EXPECT_EQ(definition("SELECT * FROM COLLECTION cars ()"), ast::CrdtTypeMap{});
  EXPECT_EQ(definition("SELECT * FROM COLLECTION cars (meta MAP ())"), (ast::CrdtTypeMap{{"meta", T(T::Map{})}}));
  // Names are exact: two fields differing in case, and one written in backticks.
  EXPECT_EQ(definition("SELECT * FROM COLLECTION cars (color REGISTER, Color COUNTER, `a b` REGISTER)"),
            (ast::CrdtTypeMap{{"Color", T(T::StCounter{})}, {"a b", T(T::Register{})}, {"color", T(T::Register{})}}));
  // The same name in different lists.
  EXPECT_EQ(definition("SELECT * FROM COLLECTION cars (a MAP (a REGISTER))"),
            (ast::CrdtTypeMap{{"a", T(T::Map{{{"a", T(T::Register{})}}})}}));
}

TEST(ParseCrdtTypes, PrintsInNameOrder) {
  // Each level is sorted on its own: `a` before `b` outside and `x` before `y` inside the MAP,
  // although the text has both pairs the other way round. Field names come out in backticks even
  // where the input had none.
  EXPECT_EQ(fmt::format("{}", parse_select("SELECT * FROM COLLECTION cars (b COUNTER, a MAP (y ATTACHMENT, x REGISTER))")),
            "SELECT * FROM COLLECTION cars(`a` MAP(`x` REGISTER, `y` ATTACHMENT), `b` COUNTER)");
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseCrdtTypes, ErrorsNameWhatWasExpected) {
  // Type words are matched as keywords: in backticks `MAP` is a plain name and is refused where a
  // type is due. After a comma another field is required, so `(a REGISTER,)` fails at the
  // parenthesis.
  const std::vector<ErrorCase> cases = {
      {"SELECT * FROM COLLECTION cars (a REGISTER, a MAP)", R"~(ZQL parser error: Duplicate field definition "a")~"},
      // Every pair is read before names are compared.
      {"SELECT * FROM COLLECTION cars (a REGISTER, a MAP, b TEXT)",
       R"~(ZQL parser error: Unexpected token TEXT at line 1 column 53 near "...TION cars (a REGISTER, a MAP, b TEXT)"; expected MAP, REGISTER, ATTACHMENT, PN_COUNTER or COUNTER)~"},
      // The duplicate check comes before the closing parenthesis.
      {"SELECT * FROM COLLECTION cars (a REGISTER, a MAP", R"~(ZQL parser error: Duplicate field definition "a")~"},
      {"SELECT * FROM COLLECTION cars (m MAP (x REGISTER, x COUNTER))", R"~(ZQL parser error: Duplicate field definition "x")~"},
      {"SELECT * FROM COLLECTION cars (a TEXT)",
       R"~(ZQL parser error: Unexpected token TEXT at line 1 column 34 near "...ELECT * FROM COLLECTION cars (a TEXT)"; expected MAP, REGISTER, ATTACHMENT, PN_COUNTER or COUNTER)~"},
      {"SELECT * FROM COLLECTION cars (a `MAP`)",
       R"~(ZQL parser error: Unexpected token `MAP` at line 1 column 34 near "...ELECT * FROM COLLECTION cars (a `MAP`)"; expected MAP, REGISTER, ATTACHMENT, PN_COUNTER or COUNTER)~"},
      {"SELECT * FROM COLLECTION cars (a",
       R"~(ZQL parser error: Unexpected end of input at line 1 column 33 near "SELECT * FROM COLLECTION cars (a"; expected MAP, REGISTER, ATTACHMENT, PN_COUNTER or COUNTER)~"},
      {"SELECT * FROM COLLECTION cars (a REGISTER b COUNTER)",
       R"~(ZQL parser error: Unexpected token b at line 1 column 43 near "...ROM COLLECTION cars (a REGISTER b COUNTER)"; expected ))~"},
      {"SELECT * FROM COLLECTION cars (a REGISTER,)",
       R"~(ZQL parser error: Unexpected token ) at line 1 column 43 near "...ROM COLLECTION cars (a REGISTER,)"; expected identifier)~"},
  };
  for (const auto& c : cases) {
    // Full messages are compared, so the column, the excerpt and the list of expected words are
    // all fixed here.
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  }
}

std::string nested_maps(int depth) {
  // nested_maps(1) gives `SELECT * FROM COLLECTION c (a MAP (b REGISTER))`. The closing loop runs
  // depth + 1 times, the extra one for the collection's own list.
  std::string text = "SELECT * FROM COLLECTION c (";
  for (int i = 0; i < depth; ++i) text += "a MAP (";
  text += "b REGISTER";
  for (int i = 0; i <= depth; ++i) text += ")";
  return text;
}

TEST(ParseCrdtTypes, DeeplyNestedMapsEndInTheRecursionError) {
  // Each list takes one level through the guard in parse_crdt_map, the outermost included, so
  // depth 90 takes 91 levels for its lists.
  EXPECT_TRUE(parse(nested_maps(90)));
  EXPECT_EQ(parse_error(nested_maps(100)), "ZQL parser error: recursion limit exceeded");
  // Far beyond the stack's reach without the guard.
  auto parser = Parser(kDialect).try_with_sql(nested_maps(200000));
  // Building the parser succeeds even at this size; the depth error comes from the parse that
  // follows.
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->parse_isolated_statement().error().kind(), ParserError::Kind::RecursionLimitExceeded);
  // The levels taken on the way down are given back while the error unwinds. A level kept by
  // mistake would leave less depth for later parses by the same parser.
  EXPECT_EQ(parser->remaining_depth(), Parser::kRecursionLimit);
}

}  // namespace
}  // namespace zelto::zql_parser::statement_test
