// Statement texts from peers: random token sequences over the whole statement vocabulary, and
// deep nesting that mixes queries with expressions, end in a statement or an error (never a
// crash), give the whole depth budget back, and leave trees the walks can take.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "zql_parser/expression/expr_tree_gen_test_util.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/modification/dml_test_util.h"
#include "zql_shared/ast/visitor.h"

namespace zelto::zql_parser::parse_statement_property_test {
namespace {

using namespace testing;  // NOLINT: generator and runner
using dml_testing::describe;

// Counts the expressions a walk offers; never stops it.
class Counter final : public ast::Visitor<int> {
 public:
  ast::ControlFlow<int> pre_visit_expr(const ast::Expr&) override {
    ++calls;
    return ast::ControlFlow<int>::Continue();
  }
  int calls = 0;
};

struct Outcome {
  std::expected<ast::Statement, ParserError> statement;
  std::uint32_t depth_left = 0;
};

Outcome parse_with(std::string_view text, const Dialect& dialect) {
  auto parser = Parser(dialect).try_with_sql(text);
  if (!parser) return {std::unexpected(parser.error()), Parser::kRecursionLimit};
  auto statement = parser->parse_isolated_statement();
  return {std::move(statement), parser->remaining_depth()};
}

// What a caller does with a parsed statement: copy it, print it, walk its query.
void use(const ast::Statement& statement) {
  const ast::Statement copy = statement;
  RC_ASSERT(copy == statement);
  RC_ASSERT(describe(copy) == describe(statement));
  if (const auto* query = statement.get_if<ast::Query>()) {
    RC_ASSERT(ast::to_string(*query) == ast::to_string(*copy.get_if<ast::Query>()));
    Counter counter;
    RC_ASSERT(ast::visit(*query, counter).is_continue());
  }
}

const std::vector<std::string> kStarters = {
    "SELECT", "INSERT INTO c", "UPDATE c", "DELETE FROM c", "EVICT FROM c", "TOMBSTONE FROM c", "CREATE INDEX",
    "DROP INDEX", "ALTER SYSTEM", "SHOW", "EXECUTE FUNCTION", "PROFILE", "EXPLAIN", "ADVISE AND PROVISION"};

const std::vector<std::string> kSoup = {
    "SELECT", "*", "FROM", "c", "d:e", "AS", "x", "WHERE", "a", "=", "1", "'s'", "GROUP", "BY", "HAVING", "ORDER",
    "ASC", "DESC", "LIMIT", "OFFSET", ":n", "5L", "1.5", "JOIN", "LEFT", "RIGHT", "OUTER", "INNER", "ON", "USE",
    "IDS", "LIST", "DIRECTIVES", "'{\"k\":1}'", "'[1]'", "INDEX", "'i'", "COLLECTION", "(", ")", "((", "))", "MAP",
    "REGISTER", "COUNTER", "PN_COUNTER", "ATTACHMENT", ",", "INSERT", "INTO", "DOCUMENTS", "VALUES", "INITIAL",
    "{'k': 1}", "[", "]", "{", "}", ":", "ID", "CONFLICT", "DO", "NOTHING", "UPDATE", "UPDATE_LOCAL_DIFF", "MERGE",
    "FAIL", "RETURNING", "SET", "UNSET", "APPLY", "PN_INCREMENT", "INCREMENT", "RESTART", "WITH", ".", "->",
    "DEFAULT", "TOMBSTONE", "EVICT", "DELETE", "CREATE", "DROP", "IF", "NOT", "EXISTS", "INCLUDE", "EXCLUDE",
    "MISSING", "ALTER", "SYSTEM", "RESET", "ALL", "TO", "SHOW", "LIKE", "ILIKE", "ESCAPE", "'!'", "EXECUTE",
    "FUNCTION", "f(", "PROFILE", "EXPLAIN", "ADVISE", "AND", "PROVISION", "RAW", "VALUE", "DISTINCT", "`q`",
    "`$$(x)$$`", "/*+ {\"b\":2} */", "/*+ [1] */", ";", "@v", "-", "+"};

TEST(StatementProperty, RandomTokenSequencesEndInAStatementOrAnError) {
  check_property(
      [] {
        std::string text = coin() ? one_of(kStarters) + " " : std::string();
        for (int i = pick(0, 30); i > 0; --i) text += one_of(kSoup) + " ";
        RC_LOG() << text << "\n";
        for (const Dialect* dialect : {static_cast<const Dialect*>(&dml_testing::kBase),
                                       static_cast<const Dialect*>(&dml_testing::kV4)}) {
          Outcome outcome = parse_with(text, *dialect);
          RC_ASSERT(outcome.depth_left == Parser::kRecursionLimit);
          if (outcome.statement) use(*outcome.statement);
        }
      },
      2'000);
}

// One level of nesting: the text around a hole, what the text is (a query or an expression) and
// what its hole takes.
enum class Kind { Query, Expr };
struct Opener {
  std::string open;
  std::string close;
  Kind is;
  Kind hole;
};

const std::vector<Opener> kOpeners = {
    {"SELECT * FROM ((", ")) AS s", Kind::Query, Kind::Query},
    {"SELECT * FROM c WHERE ", "", Kind::Query, Kind::Expr},
    {"SELECT ", " FROM c", Kind::Query, Kind::Expr},
    {"SELECT * FROM a JOIN b ON ", " ORDER BY x", Kind::Query, Kind::Expr},
    {"SELECT * FROM c USE IDS LIST ", "", Kind::Query, Kind::Expr},
    {"EXISTS (", ")", Kind::Expr, Kind::Query},
    {"(", ")", Kind::Expr, Kind::Query},
    {"x IN [(", ")]", Kind::Expr, Kind::Query},
    {"(", ")", Kind::Expr, Kind::Expr},
    {"f(", ")", Kind::Expr, Kind::Expr},
    {"[", "]", Kind::Expr, Kind::Expr},
    {"{'k': ", "}", Kind::Expr, Kind::Expr},
    {"- ", "", Kind::Expr, Kind::Expr},
    {"NOT ", "", Kind::Expr, Kind::Expr},
    {"a.[", "]", Kind::Expr, Kind::Expr},
    {"CASE WHEN ", " THEN 1 END", Kind::Expr, Kind::Expr},
    {"ANY v IN ", " SATISFIES v END", Kind::Expr, Kind::Expr},
};

// Statements around the outermost hole; each reads its hole through the grammar of a query or of
// an expression.
const std::vector<Opener> kStatements = {
    {"", "", Kind::Query, Kind::Query},
    {"EXPLAIN ", "", Kind::Query, Kind::Query},
    {"INSERT INTO c ", "", Kind::Query, Kind::Query},
    {"INSERT INTO c DOCUMENTS ([", "])", Kind::Query, Kind::Expr},
    {"UPDATE c SET a = ", "", Kind::Query, Kind::Expr},
    {"UPDATE c UNSET a WHERE ", " RETURNING *", Kind::Query, Kind::Expr},
    {"DELETE FROM c WHERE ", "", Kind::Query, Kind::Expr},
    {"ALTER SYSTEM SET p = ", "", Kind::Query, Kind::Expr},
    {"EXECUTE FUNCTION f(", ")", Kind::Query, Kind::Expr},
};

// A statement with `levels` openers chosen at random (each fitting the hole it fills).
std::string nested_statement(int levels) {
  const Opener& statement = one_of(kStatements);
  std::string open = statement.open;
  std::string close = statement.close;
  Kind hole = statement.hole;
  for (int i = 0; i < levels; ++i) {
    std::vector<Opener> fitting;
    for (const Opener& o : kOpeners) {
      if (o.is == hole) fitting.push_back(o);
    }
    const Opener& o = one_of(fitting);
    open += o.open;
    close = o.close + close;
    hole = o.hole;
  }
  return open + (hole == Kind::Query ? "SELECT * FROM c" : "1") + close;
}

TEST(StatementProperty, DeepMixedNestingEndsInTheRecursionError) {
  check_property(
      [] {
        // Of two openers in a row at least one holds a level of the budget (the parenthesis of a
        // subquery alone does not): past 200 openers the budget is gone whatever was chosen.
        const std::string text = nested_statement(pick(201, 500));
        RC_LOG() << text.substr(0, 300) << "\n";
        Outcome outcome = parse_with(text, dml_testing::kV4);
        RC_ASSERT(!outcome.statement.has_value());
        RC_ASSERT(outcome.statement.error().kind() == ParserError::Kind::RecursionLimitExceeded);
        RC_ASSERT(outcome.depth_left == Parser::kRecursionLimit);
      },
      100);
}

TEST(StatementProperty, ShallowMixedNestingParsesIntoTreesTheWalksTake) {
  check_property(
      [] {
        const std::string text = nested_statement(pick(0, 30));
        RC_LOG() << text << "\n";
        Outcome outcome = parse_with(text, dml_testing::kV4);
        RC_ASSERT(outcome.statement.has_value());
        RC_ASSERT(outcome.depth_left == Parser::kRecursionLimit);
        use(*outcome.statement);
      },
      200);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The nesting kinds of statements that do not pass through expressions: the deepest text of each
// that still parses gives a statement that prints and copies (the walks recurse once per level).
TEST(StatementNesting, TheDeepestStatementOfEveryKindPrintsAndCopies) {
  struct Kind {
    std::string name;
    std::string (*text)(int depth);
  };
  const Kind kinds[] = {
      {"sources", [](int n) { return repeat("SELECT * FROM ((", n) + "SELECT * FROM c" + repeat(")) AS s", n); }},
      {"maps", [](int n) { return "SELECT * FROM COLLECTION c (" + repeat("a MAP (", n) + "b REGISTER" +
                                  repeat(")", n + 1); }},
      {"set paths", [](int n) { return "UPDATE c SET a" + repeat(".p", n) + " = 1"; }},
      {"unset paths", [](int n) { return "UPDATE c UNSET a" + repeat(".p", n); }},
      {"apply paths", [](int n) { return "UPDATE c APPLY a" + repeat(".p", n) + " RESTART"; }},
      {"arrow bulks", [](int n) { return "UPDATE c SET " + repeat("a -> (", n) + "b -> TOMBSTONE()" + repeat(")", n); }},
      {"documents", [](int n) { return "INSERT INTO c DOCUMENTS (" + repeat("{'a': ", n) + "1" + repeat("}", n) + ")"; }},
  };
  for (const Kind& kind : kinds) {
    int depth = 150;
    Outcome outcome = parse_with(kind.text(depth), dml_testing::kV4);
    for (; !outcome.statement && depth > 1; outcome = parse_with(kind.text(--depth), dml_testing::kV4)) {
      ASSERT_EQ(outcome.statement.error().kind(), ParserError::Kind::RecursionLimitExceeded) << kind.name;
    }
    ASSERT_TRUE(outcome.statement.has_value()) << kind.name << ": " << outcome.statement.error();
    EXPECT_GT(depth, 30) << kind.name;
    const ast::Statement copy = *outcome.statement;
    EXPECT_EQ(copy, *outcome.statement) << kind.name;
    EXPECT_EQ(describe(copy), describe(*outcome.statement)) << kind.name;
    if (const auto* query = copy.get_if<ast::Query>()) {
      EXPECT_EQ(ast::to_string(*query), ast::to_string(*outcome.statement->get_if<ast::Query>())) << kind.name;
      Counter counter;
      EXPECT_TRUE(ast::visit(*query, counter).is_continue()) << kind.name;
    }
  }
}

}  // namespace
}  // namespace zelto::zql_parser::parse_statement_property_test
