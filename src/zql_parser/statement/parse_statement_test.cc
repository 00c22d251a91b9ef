// The statement prefixes (PROFILE, EXPLAIN, ADVISE) and the choice of the statement parser by
// the first word.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql_parser/statement/statement_test_util.h"

namespace zelto::zql_parser::statement_test {
namespace {

TEST(ParseStatement, ExplainAndAdviseWrapTheStatement) {
  const std::string text = "EXPLAIN ADVISE AND PROVISION /* é */ SELECT * FROM c";
  auto statement = parse(text);
  ASSERT_TRUE(statement) << statement.error();
  const auto* explain = statement->get_if<ast::Statement::Explain>();
  ASSERT_NE(explain, nullptr);
  const auto* advise = explain->statement->get_if<ast::Advise>();
  ASSERT_NE(advise, nullptr);
  EXPECT_TRUE(advise->provision);
  // A byte offset: the comment's two-byte letter counts twice.
  EXPECT_EQ(advise->offset, text.find("SELECT"));
  EXPECT_TRUE(advise->statement->is<ast::Query>());

  auto plain = parse("advise select * from c");
  ASSERT_TRUE(plain) << plain.error();
  const auto* plain_advise = plain->get_if<ast::Advise>();
  ASSERT_NE(plain_advise, nullptr);
  EXPECT_FALSE(plain_advise->provision);
  EXPECT_EQ(plain_advise->offset, 7u);

  auto explained = parse("PROFILE EXPLAIN SELECT * FROM c");
  ASSERT_TRUE(explained) << explained.error();
  const auto* explained_query = explained->get_if<ast::Statement::Explain>()->statement->get_if<ast::Query>();
  ASSERT_NE(explained_query, nullptr);
  EXPECT_TRUE(explained_query->directives);
}

// The first word chooses the statement; reserved words in any letter case, EXECUTE as a bare
// word in any letter case.
TEST(ParseStatement, TheFirstWordChoosesTheStatement) {
  struct Case {
    std::string text;
    std::size_t variant;  // position in Statement's variant list
    std::optional<ast::RemoveMode> mode = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"select * from c", 1},
      {"INSERT INTO c DOCUMENTS ({'a': 1})", 2},
      {"Update c SET a = 1", 3},
      {"EVICT FROM c", 4, ast::RemoveMode::Evict},
      {"delete FROM c", 4, ast::RemoveMode::Delete},
      {"TOMBSTONE FROM c", 4, ast::RemoveMode::Tombstone},
      {"ALTER SYSTEM RESET p", 5},
      {"SHOW ALL", 6},
      {"CREATE INDEX c.i (a)", 8},
      {"drop INDEX c.i", 9},
      {"ADVISE SELECT * FROM c", 10},
      {"eXeCuTe FUNCTION f()", 11},
  };
  for (const auto& c : cases) {
    auto statement = parse(c.text);
    ASSERT_TRUE(statement) << c.text << ": " << statement.error();
    EXPECT_EQ(statement->index(), c.variant) << c.text;
    if (c.mode) { EXPECT_EQ(statement->get_if<ast::Remove>()->remove_mode, *c.mode) << c.text; }
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseStatement, ErrorsNameWhatWasExpected) {
  const std::vector<ErrorCase> cases = {
      {"ADVISE AND SELECT * FROM c",
       R"~(ZQL parser error: Unexpected token SELECT at line 1 column 12 near "ADVISE AND SELECT * FROM c"; expected PROVISION)~"},
      // The prefixes come in one order only.
      {"EXPLAIN PROFILE SELECT * FROM c",
       R"~(ZQL parser error: Unexpected token PROFILE at line 1 column 9 near "EXPLAIN PROFILE SELECT * FROM c"; expected a ZQL statement)~"},
      {"ADVISE EXPLAIN SELECT * FROM c",
       R"~(ZQL parser error: Unexpected token EXPLAIN at line 1 column 8 near "ADVISE EXPLAIN SELECT * FROM c"; expected a ZQL statement)~"},
      {"EXPLAIN EXPLAIN SELECT * FROM c",
       R"~(ZQL parser error: Unexpected token EXPLAIN at line 1 column 9 near "EXPLAIN EXPLAIN SELECT * FROM c"; expected a ZQL statement)~"},
      // No common table expressions, no parenthesised statements: both fail naming SELECT.
      {"WITH x AS (SELECT 1) SELECT * FROM x",
       R"~(ZQL parser error: Unexpected token WITH at line 1 column 1 near "WITH x AS (SELECT 1) SELECT * FROM x"; expected SELECT)~"},
      {"(SELECT * FROM c)", R"~(ZQL parser error: Unexpected token ( at line 1 column 1 near "(SELECT * FROM c)"; expected SELECT)~"},
      {"GRANT ALL", R"~(ZQL parser error: Unexpected token GRANT at line 1 column 1 near "GRANT ALL"; expected a ZQL statement)~"},
      {"42", R"~(ZQL parser error: Unexpected token 42 at line 1 column 1 near "42"; expected a ZQL statement)~"},
      {"", "ZQL parser error: Unexpected end of input; expected a ZQL statement"},
      {"SELECT * FROM c;", R"~(ZQL parser error: Unexpected token ; at line 1 column 16 near "SELECT * FROM c;")~"},
      // EXECUTE is a word only when bare.
      {"`EXECUTE` FUNCTION f()",
       R"~(ZQL parser error: Unexpected token `EXECUTE` at line 1 column 1 near "`EXECUTE` FUNCTION f()"; expected a ZQL statement)~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  }
}

// Statements cannot nest without a query around them, so the guard of a statement is only ever
// the outermost level: after every parse the whole budget is back.
TEST(ParseStatement, GivesTheDepthBudgetBack) {
  for (std::string_view text : {"SELECT * FROM c", "EXPLAIN ADVISE SELECT * FROM ((SELECT 1 FROM d)) s", "GRANT"}) {
    auto parser = Parser(kDialect).try_with_sql(text);
    ASSERT_TRUE(parser);
    (void)parser->parse_isolated_statement();
    EXPECT_EQ(parser->remaining_depth(), Parser::kRecursionLimit) << text;
  }
}

}  // namespace
}  // namespace zelto::zql_parser::statement_test
