/*
 * Runs ZQL texts through the resolver's entry points and checks the resolved statement or the
 * error that comes back. The shared helper parses a text that must resolve, and many tests then
 * query the result for its kind, projection, ordering, directives or need of a write transaction.
 * Tables of cases cover the broad rules, while single statements cover the finer ones. Parameter
 * reuse goes through parse_parameterised, and one test hands a syntax tree it built itself to
 * Statement::resolve. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/records/statement.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver {
namespace {

using types::Value;
using Args = Statement::Arguments;

// The flag bit the last test sets and clears. Its complement there means every other bit is on and
// this one is off.
constexpr std::uint64_t kV4 = 0x80;

// Parses a text that is expected to resolve. On failure it records the error message and returns a
// default Statement rather than stopping, so the caller's later checks still run and may report
// further failures of their own.
Statement ok(std::string_view text, const Args& args = {}, std::uint64_t flags = 0) {
  auto s = Statement::parse(text, args, flags);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : Statement();
}

std::string kind(const Statement& s) { return std::string(statement_kind_name(s)); }

TEST(StatementResolve, KindsAndWriteTransactions) {
  struct Case {
    const char* text;
    const char* kind;
    bool write;
  };
  // EXPLAIN INSERT needs no write transaction although the INSERT alone does, so the answer is not
  // simply taken from the inner statement. ADVISE changes its answer with AND PROVISION while its
  // kind stays "advise".
  const std::vector<Case> cases{
      {"SELECT * FROM cars", "select", false},
      {"EXPLAIN SELECT * FROM cars", "explain", false},
      {"EXPLAIN INSERT INTO cars DOCUMENTS ({'_id': 1})", "explain", false},
      {"INSERT INTO cars DOCUMENTS ({'_id': 1})", "mutation", true},
      {"UPDATE cars SET a = 1", "mutation", true},
      {"EVICT FROM cars WHERE a = 1", "mutation", true},
      {"ALTER SYSTEM SET a = 1", "system", false},
      {"SHOW ALL", "show", false},
      {"CREATE INDEX i ON cars (a)", "create_index", true},
      {"DROP INDEX i ON cars", "drop_index", true},
      {"ADVISE SELECT * FROM cars WHERE a = 1", "advise", false},
      {"ADVISE AND PROVISION SELECT * FROM cars WHERE a = 1", "advise", true},
      {"EXECUTE FUNCTION f(1, 'x')", "execute_function", false},
  };
  for (const auto& c : cases) {
    const Statement s = ok(c.text);
    EXPECT_EQ(kind(s), c.kind) << c.text;
    EXPECT_EQ(s.requires_write_transaction(), c.write) << c.text;
  }
}

// Which statements keep their arguments as parameters, and which arguments a kept one serves.
TEST(StatementResolve, ParametersWhereResolutionNeedsNoValue) {
  // names lists the parameters a reusable statement keeps, in sorted order rather than text order:
  // the row using :k, :f, :d expects d, f, k. guarded is the subset whose later values can still
  // rule the statement out. Both lists matter only when reusable is true.
  struct Case {
    const char* text;
    Args args;
    bool reusable;
    std::vector<std::string> names;
    std::vector<std::string> guarded;
  };
  const Args id{{"id", Value::string("a")}};
  const std::vector<Case> cases{
      {"SELECT * FROM cars WHERE _id = :id", id, true, {"id"}, {"id"}},
      {"SELECT * FROM cars WHERE _id IN :ids", {{"ids", Value::array({Value::string("a")})}}, true, {"ids"}, {}},
      {"SELECT * FROM cars WHERE a > :lo AND :on", {{"lo", Value::u64(1)}, {"on", Value(true)}}, true,
       {"lo", "on"}, {"lo", "on"}},
      {"SELECT :x + 1 AS y FROM cars", {{"x", Value::u64(1)}}, true, {"x"}, {}},
      // Values the resolution needs, or folds into constants, stay in the statement.
      {"SELECT * FROM cars LIMIT :n", {{"n", Value::u64(2)}}, false, {}, {}},
      {"SELECT * FROM cars WHERE _id = :id", {{"id", Value::null()}}, false, {}, {}},
      {"SELECT * FROM cars WHERE a IN [:x, 2]", {{"x", Value::u64(1)}}, false, {}, {}},
      {"SELECT * FROM cars WHERE a = -:x", {{"x", Value::u64(1)}}, false, {}, {}},
      {"SELECT * FROM cars WHERE a > 1 AND :on", {{"on", Value(false)}}, false, {}, {}},
      // An UPDATE or DELETE keeps them as a SELECT does; an assignment reads its arguments only
      // when the statement runs.
      {"UPDATE cars SET a = :a WHERE _id = :id", {{"id", Value::string("a")}, {"a", Value::u64(1)}}, true, {"id"},
       {"id"}},
      {"UPDATE cars SET a = 1 WHERE k = :k ORDER BY b * :f RETURNING a + :d AS e",
       {{"k", Value::u64(1)}, {"f", Value::u64(2)}, {"d", Value::u64(3)}}, true, {"d", "f", "k"}, {"k"}},
      {"DELETE FROM cars WHERE _id IN :ids", {{"ids", Value::array({Value::string("a")})}}, true, {"ids"}, {}},
      {"EVICT FROM cars WHERE a < :hi", {{"hi", Value::u64(1)}}, true, {"hi"}, {"hi"}},
      {"UPDATE cars SET a = 1 WHERE _id = :id LIMIT :n", {{"id", Value::string("a")}, {"n", Value::u64(2)}}, false, {},
       {}},
      {"DELETE FROM cars USE IDS :ids", {{"ids", Value::array({Value::string("a")})}}, false, {}, {}},
      {"DELETE FROM cars WHERE _id = :id", {{"id", Value::null()}}, false, {}, {}},
      // Plain statements only; an INSERT's documents are evaluated while it resolves.
      {"EXPLAIN SELECT * FROM cars WHERE _id = :id", id, false, {}, {}},
      {"EXPLAIN UPDATE cars SET a = 1 WHERE _id = :id", id, false, {}, {}},
      {"INSERT INTO cars DOCUMENTS (:doc)", {{"doc", Value::object({})}}, false, {}, {}},
      {"SELECT * FROM cars", {}, true, {}, {}},
      {"UPDATE cars SET a = 1", {}, true, {}, {}},
  };
  for (const auto& c : cases) {
    auto p = parse_parameterised(c.text, c.args, 0);
    // An ASSERT leaves the whole test, so a row that does not parse hides the rows after it. It
    // has to come first, because p is dereferenced below.
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->use.reusable, c.reusable) << c.text;
    // A statement that is not reusable has no meaningful parameter lists, so its row ends here.
    if (!c.reusable) continue;
    EXPECT_EQ(p->use.names, c.names) << c.text;
    EXPECT_EQ(p->use.guarded, c.guarded) << c.text;
    // The arguments a statement was resolved with must themselves pass its guard, or a kept
    // statement could not serve the very call that produced it.
    EXPECT_TRUE(p->use.serves(c.args)) << c.text;
  }

  // Both arguments are non-null here, so the statement is kept, and the checks below vary only the
  // arguments offered to it afterwards.
  auto kept = parse_parameterised("SELECT * FROM cars WHERE _id = :id AND :x > 1", {{"id", Value::string("a")}, {"x", Value::u64(2)}}, 0);
  ASSERT_TRUE(kept.has_value());
  const ParameterUse& use = kept->use;
  // A value may change, and even its type: :x goes from the number 2 to the string "y". An
  // argument the statement does not mention is ignored, even when it is null.
  EXPECT_TRUE(use.serves({{"id", Value::string("b")}, {"x", Value::string("y")}, {"unused", Value::null()}}));
  EXPECT_FALSE(use.serves({{"id", Value::string("b")}}));  // :x has no value
  // Null for :id is turned down here just as the table's null :id rows are not reusable in the
  // first place.
  EXPECT_FALSE(use.serves({{"id", Value::null()}, {"x", Value::u64(2)}}));
  // False is turned down for :id as well, so the guard looks at more than null.
  EXPECT_FALSE(use.serves({{"id", Value(false)}, {"x", Value::u64(2)}}));
  // A statement that cannot be resolved gives the error plain resolution gives.
  auto missing = parse_parameterised("SELECT * FROM cars WHERE _id = :id", {{"other", Value::u64(1)}}, 0);
  auto plain = Statement::parse("SELECT * FROM cars WHERE _id = :id", {{"other", Value::u64(1)}}, 0);
  // Both results must be failures before error() is read, since reading it from a result that
  // holds a value is undefined.
  ASSERT_FALSE(missing.has_value());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(missing.error().message(), plain.error().message());
}

TEST(StatementResolve, RemovalsOfTheSystemDatasourceNeedNoWriteTransaction) {
  // Exactly "system": the comparison is case-sensitive and whole.
  EXPECT_FALSE(ok("EVICT FROM system:active_requests WHERE a = 1").requires_write_transaction());
  // The same statement shape with an ordinary target, which shows that the target alone changes
  // the answer.
  EXPECT_TRUE(ok("EVICT FROM cars WHERE a = 1").requires_write_transaction());
}

TEST(StatementResolve, ShowForms) {
  // Returns a copy, because sh points into the local statement s. Another kind of statement
  // records a failure and yields a default Show, so the comparison that follows still has
  // something to compare.
  const auto show = [](std::string_view text) {
    const Statement s = ok(text);
    const auto* sh = s.get_if<Show>();
    EXPECT_NE(sh, nullptr) << text;
    return sh ? *sh : Show{};
  };
  // The parameter name comes back in lower case, whatever case the text used.
  EXPECT_EQ(show("SHOW Zql_Strict_Mode").node, Show::Node(Show::Parameter{"zql_strict_mode"}));
  EXPECT_EQ(show("SHOW ALL").node, Show::Node(Show::All{}));
  // The second field is true for ILIKE and false for LIKE, and the third is empty when no ESCAPE
  // is given.
  EXPECT_EQ(show("SHOW ALL ILIKE 'zql%'").node, Show::Node(Show::Pattern{"zql%", true, std::nullopt}));
  // The escape character is stored beside the pattern and not applied to it: the text stays zql!_%
  // with the ! in place.
  EXPECT_EQ(show("SHOW ALL LIKE 'zql!_%' ESCAPE '!'").node, Show::Node(Show::Pattern{"zql!_%", false, U'!'}));
}

TEST(StatementResolve, AdviseKeepsTheTextOfTheInnerStatement) {
  const Statement s = ok("ADVISE AND PROVISION SELECT * FROM cars WHERE a = 1");
  const auto* a = s.get_if<Statement::Advise>();
  ASSERT_NE(a, nullptr);
  // The kept text starts after the whole ADVISE AND PROVISION prefix, not just after ADVISE.
  EXPECT_EQ(a->text, "SELECT * FROM cars WHERE a = 1");
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(kind(*a->statement), "select");
}

TEST(StatementResolve, ExplainAnswersForTheStatementInside) {
  const Statement s = ok("EXPLAIN SELECT a, b AS c FROM cars ORDER BY a DESC");
  // The wrapper hands out the inner SELECT's projection as a pointer, so s is kept in a named
  // variable while it is read.
  ASSERT_NE(s.projection(), nullptr);
  EXPECT_EQ(s.projection()->size(), 2u);
  auto order = s.order_by();
  ASSERT_TRUE(order.has_value());
  // The size is asserted because the next check indexes the first term.
  ASSERT_EQ(order->size(), 1u);
  EXPECT_EQ((*order)[0].second, types::QuerySortDirection::Descending);

  // Kinds with the clause but no terms answer an empty list; kinds without it answer none.
  auto none = ok("SELECT * FROM cars").order_by();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(ok("SHOW ALL").order_by().has_value());
  EXPECT_FALSE(ok("INSERT INTO cars DOCUMENTS ({'_id': 1})").order_by().has_value());
  EXPECT_EQ(ok("INSERT INTO cars DOCUMENTS ({'_id': 1})").projection(), nullptr);
  EXPECT_TRUE(ok("UPDATE cars SET a = 1").order_by().has_value());
}

TEST(StatementResolve, DirectivesLookThroughWrappers) {
  const Statement s = ok("EXPLAIN /*+ {\"#max_scans\": 3} */ SELECT * FROM cars");
  const Statement plain = ok("/*+ {\"#max_scans\": 3} */ SELECT * FROM cars");
  // Without this check the comparison below would also pass if both sides had no directives at
  // all.
  ASSERT_TRUE(plain.directives().has_value());
  EXPECT_EQ(s.directives(), plain.directives());
  // Nested wrappers (built directly: the parser reads one EXPLAIN) still reach the statement.
  zql_parser::ZeltoQLDialect dialect;
  auto tree = zql_parser::Parser(dialect).try_with_sql("/*+ {\"#max_scans\": 3} */ SELECT * FROM cars")->parse_isolated_statement();
  ASSERT_TRUE(tree.has_value());
  using AST = zql_shared::ast::Statement;
  // Wraps the parsed SELECT in two EXPLAIN nodes, innermost first. The tree is moved in, so it
  // must not be read afterwards.
  AST twice(AST::Explain{zql_shared::ast::Box<AST>(AST(AST::Explain{zql_shared::ast::Box<AST>(std::move(*tree))}))});
  auto nested = Statement::resolve("", std::move(twice), {}, 0);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(statement_kind_name(*nested), "explain");
  // The layer directly inside is still an EXPLAIN, so resolving did not collapse the two wrappers.
  // The directives check that follows therefore has to pass through both.
  EXPECT_EQ(statement_kind_name(*nested->get_if<Statement::Explain>()->statement), "explain");
  EXPECT_EQ(nested->directives(), plain.directives());
  EXPECT_FALSE(nested->requires_write_transaction());
  EXPECT_FALSE(ok("SHOW ALL").directives().has_value());
  EXPECT_FALSE(ok("ALTER SYSTEM RESET ALL").directives().has_value());
}

TEST(StatementResolve, ErrorsComeBackInTheirVariants) {
  // Trailing tokens and two statements are the parser's.
  for (const char* text : {"SELECT * FROM cars; SELECT * FROM cars", "SELECT * FROM cars garbage garbage"}) {
    auto r = Statement::parse(text, {}, 0);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().get_if<errors::PrepareError::ParserError>(), nullptr) << text;
  }
  // This text parses, but its NULL value is refused during resolution, so the error holds the
  // resolver variant instead of the parser one.
  auto resolver = Statement::parse("ALTER SYSTEM SET a = NULL", {}, 0);
  ASSERT_FALSE(resolver.has_value());
  ASSERT_NE(resolver.error().resolver_error(), nullptr);
  EXPECT_EQ(resolver.error().message(), resolver.error().resolver_error()->message());

  // EXECUTE FUNCTION stops at the first argument that does not convert.
  auto exec = Statement::parse("EXECUTE FUNCTION f(1, :absent, :other)", {}, 0);
  ASSERT_FALSE(exec.has_value());
  ASSERT_NE(exec.error().resolver_error(), nullptr);
  // Neither :absent nor :other has a value, so the message must name the first of them.
  EXPECT_NE(exec.error().message().find("absent"), std::string::npos) << exec.error().message();
}

TEST(StatementResolve, OnlyBit0x80ChoosesTheV4Dialect) {
  // Only the V4 dialect reads the arrow form of UPDATE mutators.
  const char* text = "UPDATE cars SET a -> increment(1)";
  // Each value leaves bit 0x80 clear: no bits, the seven below it, the eight just above the low
  // byte, and everything except it.
  for (std::uint64_t flags : {std::uint64_t{0}, std::uint64_t{0x7f}, std::uint64_t{0xff00}, ~kV4}) {
    auto r = Statement::parse(text, {}, flags);
    ASSERT_FALSE(r.has_value()) << flags;
    EXPECT_NE(r.error().get_if<errors::PrepareError::ParserError>(), nullptr) << flags;
  }
  for (std::uint64_t flags : {kV4, kV4 | 0x8}) {
    auto r = Statement::parse(text, {}, flags);
    // Only the grammar is under test, so a resolver error is as good as success. What must not
    // come back is a ParserError.
    EXPECT_TRUE(r.has_value() || r.error().get_if<errors::PrepareError::ParserError>() == nullptr) << flags;
  }
}

}  // namespace
}  // namespace zelto::zql::resolver
