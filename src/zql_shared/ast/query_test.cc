/*
 * Pins the canonical ZQL text of queries, sources, mutators and smaller nodes, and the way
 * Statement stores its payload and gives it back. Trees are built in code with the shared test
 * helpers plus coll and join below, then printed with to_string and compared with the exact text.
 * The larger printing tests are tables of node and text, so a new case is usually one more row.
 * The last test reaches nested statements through is and get_if, and checks the variant positions
 * and names.
 */
#include "zql_shared/ast/query.h"

#include <gtest/gtest.h>

#include "zql_shared/ast/ast_test_util.h"

namespace zelto::zql_shared::ast {
namespace {

using namespace zelto::zql_shared::ast::testing;
using Op = BinaryOperator;

// Both identifiers are unquoted and print exactly as given. Cases that need quotes, a datasource,
// ids or a definition set those fields afterwards.
Collection coll(std::string name, std::optional<std::string> alias = std::nullopt) {
  Collection c;
  c.name = Ident::from(name);
  if (alias) c.alias = Ident::from(*alias);
  return c;
}

// FromTerm is filled by position, and its on comes before op, the reverse of the parameters here.
FromTerm join(Collection c, JoinOp op, Expr on) { return FromTerm{Source(std::move(c)), std::move(on), op}; }

TEST(AstQueryTest, PrintsQueries) {
  Query where_limit = select({SelectItem::Wildcard{}}, "cars");
  where_limit.selection = bin(id("color"), Op::Eq, str("blue"));
  where_limit.limit = RowsToReturn::Fixed{10};

  Query distinct = select({SelectItem::ExprWithAlias{id("a"), Ident::from("x")}, id("b")}, "c");
  distinct.distinct = true;
  // The second member is the optional ascending flag: false prints DESC, while the nullopt used
  // further down prints no direction at all.
  distinct.order_by.push_back(OrderByExpr{id("a"), false});
  distinct.offset = RowsToReturn::Parameter{Ident::from("skip")};

  Query joined = select({SelectItem::Wildcard{}}, "a");
  // Replaces the plain source made by select with an aliased one, so that the join condition can
  // refer to p.
  joined.from[0].from = coll("a", "p");
  joined.from.push_back(join(coll("b", "q"), JoinOp::Inner,
                             bin(Expr::path(id("p"), {"id"}), Op::Eq, Expr::path(id("q"), {"pid"}))));
  // The two copies change nothing but op, so their expected texts differ from the inner join only
  // in the join keyword.
  Query left = joined;
  left.from[1].op = JoinOp::LeftOuter;
  Query right = joined;
  right.from[1].op = JoinOp::RightOuter;

  // Clauses print in a fixed order whatever was filled in.
  Query clauses = select({id("x")}, "c");
  clauses.order_by.push_back(OrderByExpr{id("o"), std::nullopt});
  clauses.having = bin(id("h"), Op::Gt, num("1"));
  clauses.group_by = {id("g"), id("k")};
  clauses.selection = id("w");
  // Zero is a present value and must still print, unlike an absent offset.
  clauses.offset = RowsToReturn::Fixed{0};
  // The largest 64-bit unsigned value, 2^64 - 1, must come out in full, without a sign or
  // rounding.
  clauses.limit = RowsToReturn::Fixed{18446744073709551615ull};

  // Differs from where_limit only in its directives and is expected to print the same text, which
  // shows that directives leave no trace in it.
  Query with_directives = where_limit;
  with_directives.directives = types::Value::from_json_str(R"({"#index":"i"})").value();

  const std::pair<Query, std::string_view> cases[] = {
      {where_limit, "SELECT * FROM cars WHERE (color = 'blue') LIMIT 10"},
      {with_directives, "SELECT * FROM cars WHERE (color = 'blue') LIMIT 10"},
      {distinct, "SELECT DISTINCT a AS x, b FROM c ORDER BY a DESC OFFSET :skip"},
      {joined, "SELECT * FROM a AS p INNER JOIN b AS q ON (p.id = q.pid)"},
      {left, "SELECT * FROM a AS p LEFT OUTER JOIN b AS q ON (p.id = q.pid)"},
      {right, "SELECT * FROM a AS p RIGHT OUTER JOIN b AS q ON (p.id = q.pid)"},
      {clauses,
       "SELECT x FROM c WHERE w GROUP BY g, k HAVING (h > 1) ORDER BY o LIMIT 18446744073709551615 OFFSET 0"},
      {select({SelectItem::RawExpr{id("x")}}, "c"), "SELECT RAW x FROM c"},
      {select({SelectItem::QualifiedWildcard{id("c")}, SelectItem::Wildcard{}}, "c"), "SELECT c.*, * FROM c"},
  };
  for (const auto& [q, printed] : cases) EXPECT_EQ(to_string(q), printed);
}

TEST(AstQueryTest, PrintsSourcesAndCollections) {
  Collection full = coll("peers", "p");
  full.datasource = Ident::from("sys");
  full.ids = array({str("a"), str("b")});

  Collection defined = coll("cars");
  // The fields go in out of order on purpose: the map sorts them by bytes, so the text lists a, b,
  // f, m and we`ird. Together they cover every CRDT type, with MAP both filled and empty, and a
  // name whose grave accent must be doubled.
  defined.def["b"] = CrdtType::StCounter{};
  defined.def["a"] = CrdtType::Map{{{"x", CrdtType::Register{}}}};
  defined.def["we`ird"] = CrdtType::Counter{};
  defined.def["f"] = CrdtType::Attachment{};
  defined.def["m"] = CrdtType::Map{};
  defined.alias = Ident::from("k");

  const std::pair<Source, std::string_view> cases[] = {
      {Source(coll("c")), "c"},
      {Source(full), "sys:peers AS p USE IDS LIST ['a', 'b']"},
      {Source(defined),
       "COLLECTION cars(`a` MAP(`x` REGISTER), `b` COUNTER, `f` ATTACHMENT, `m` MAP, `we``ird` PN_COUNTER) AS k"},
      {Source(Source::Expr{array({num("1")}), Ident::from("t")}), "([1]) AS t"},
      {Source(coll("quoted", std::nullopt)), "quoted"},
  };
  for (const auto& [s, printed] : cases) EXPECT_EQ(to_string(s), printed);

  // Name and alias each keep their own quote style. The alias holds one double quote, which is
  // doubled inside the enclosing pair, giving three in a row at the end.
  Collection bracketed;
  bracketed.name = Ident::quoted("a b", '`');
  bracketed.alias = Ident::quoted("x\"", '"');
  EXPECT_EQ(to_string(bracketed), "`a b` AS \"x\"\"\"");
}

TEST(AstQueryTest, PrintsMutators) {
  // new_syntax stays true for most rows, arrow forms included, because the printed text does not
  // depend on it.
  const auto mut = [](std::string path, Mutation m, bool new_syntax = true) {
    return Mutator{Ident::from(path), std::move(m), new_syntax};
  };
  const std::pair<Mutator, std::string_view> cases[] = {
      {mut("color", Mutation::Set{str("red"), true}), "color = 'red'"},
      {mut("color", Mutation::Set{str("red"), false}, false), "color -> set('red')"},
      {mut("a", Mutation::Default{}), "a -> default()"},
      {mut("a", Mutation::Increment{num("2")}), "a -> increment(2)"},
      {mut("a", Mutation::Tombstone{}), "a -> tombstone()"},
      {mut("a", Mutation::Bulk{{mut("b", Mutation::Set{num("1"), true})}}), "a -> (b = 1)"},
      {mut("a", Mutation::Bulk{{mut("b", Mutation::Tombstone{}), mut("c", Mutation::Bulk{})}}),
       "a -> (b -> tombstone(), c -> ())"},
      {mut("n", Mutation::PNIncrement{num("-1")}), "n -> PNIncrement(-1)"},
      {mut("n", Mutation::SetStCounter{num("5")}), "n -> SetStCounter(5)"},
      {mut("n", Mutation::IncStCounter{num("5")}), "n -> IncStCounter(5)"},
      {Mutator{Ident::quoted("x`y", '`'), Mutation::Set{Expr::value(Value::null()), true}, true}, "`x``y` = NULL"},
  };
  for (const auto& [m, printed] : cases) EXPECT_EQ(to_string(m), printed);
}

TEST(AstQueryTest, PrintsSmallNodes) {
  // Counter and StCounter are easily swapped, so both keywords are pinned here.
  EXPECT_EQ(to_string(CrdtType(CrdtType::Counter{})), "PN_COUNTER");
  EXPECT_EQ(to_string(CrdtType(CrdtType::StCounter{})), "COUNTER");
  EXPECT_EQ(to_string(CrdtType(CrdtType::Map{})), "MAP");
  EXPECT_EQ(to_string(RowsToReturn(RowsToReturn::Parameter{Ident::quoted("n", '`')})), ":`n`");
  EXPECT_EQ(to_string(JoinOp::LeftOuter), "LEFT OUTER");
  // With no on condition the term is not a join, so its LEFT OUTER must not show up.
  EXPECT_EQ(to_string(FromTerm{Source(coll("c")), std::nullopt, JoinOp::LeftOuter}), "c");
}

TEST(AstQueryTest, StatementsHoldTheirNodes) {
  Insert ins;
  ins.collection = coll("c");
  ins.documents.push_back(Document::Expr{Object{}});
  ins.conflict_strategy = ConflictStrategy::DoUpdateLocalDiff;
  // Converts through the Insert constructor, which boxes a copy and leaves ins untouched.
  const Statement s = ins;
  // The payload is asked for by its node type although the variant stores a Box<Insert>; is and
  // get_if look through the box. Asking for another type gives null, as the Update check shows.
  ASSERT_TRUE(s.is<Insert>());
  EXPECT_FALSE(s.is<Query>());
  EXPECT_EQ(s.get_if<Insert>()->conflict_strategy, ConflictStrategy::DoUpdateLocalDiff);
  EXPECT_EQ(s.get_if<Update>(), nullptr);

  // Three statements nested in one another: Explain holds Advise, which holds the SELECT. The 8 is
  // the offset of the advised statement and true is provision.
  const Statement explain = Statement::Explain{Statement(Advise{Statement(select({id("x")}, "c")), 8, true})};
  ASSERT_TRUE(explain.is<Statement::Explain>());
  const Statement& inner = *explain.get_if<Statement::Explain>()->statement;
  ASSERT_TRUE(inner.is<Advise>());
  EXPECT_EQ(to_string(*inner.get_if<Advise>()->statement->get_if<Query>()), "SELECT x FROM c");

  // The default statement is an empty SELECT, not an endless chain of EXPLAINs.
  EXPECT_TRUE(Statement().is<Query>());
  EXPECT_TRUE(Statement(Statement::Show{}).is<Statement::Show>());
  // These numbers are positions in Statement::Node, counted from 0, and variant_name relies on the
  // same positions. ExecuteFunction is the last, so adding an alternative before it shifts the
  // index and fails here.
  EXPECT_EQ(Statement(SyncContext{id("p"), Statement(), "t"}).index(), 7u);
  EXPECT_EQ(Statement(ExecuteFunction{Ident::from("f"), {}}).index(), 11u);
  EXPECT_EQ(variant_name(Statement(ExecuteFunction{})), "ExecuteFunction");
  // gtest prints through the stream operator, which gives the structural rendering and not ZQL
  // text. Only the beginning is compared, so the rendering of later fields can change without
  // breaking this test.
  EXPECT_TRUE(::testing::PrintToString(Statement(select({id("x")}, "c"))).starts_with("Query(Query { distinct: false"));
}

}  // namespace
}  // namespace zelto::zql_shared::ast
