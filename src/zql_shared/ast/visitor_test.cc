/*
 * Checks which expressions the tree walk offers, in which order, and where it stops. One visitor
 * logs each call as text and can break at a chosen one, so the expected walks are written as lists
 * of printed expressions. A helper reduces such a log to its pre calls, which the order tests
 * compare with the children of many node kinds. A second visitor breaks with a string to show that
 * the break type is free. The expected texts depend on the exact output of `to_string`.
 */
#include "zql_shared/ast/visitor.h"

#include <gtest/gtest.h>

#include "zql_shared/ast/ast_test_util.h"

namespace zelto::zql_shared::ast {
namespace {

using namespace zelto::zql_shared::ast::testing;
using Op = BinaryOperator;
using Calls = std::vector<std::string>;

// Records every call as "pre X" / "post X" (X the printed expression) and breaks, with the
// number of calls so far, at the call named `stop_at`.
class Recorder final : public Visitor<int> {
 public:
  explicit Recorder(std::string stop_at = {}) : stop_at_(std::move(stop_at)) {}
  ControlFlow<int> pre_visit_expr(const Expr& e) override { return record("pre ", e); }
  ControlFlow<int> post_visit_expr(const Expr& e) override { return record("post ", e); }
  Calls calls;

 private:
  // The call is logged before it is compared, so the breaking call counts too: stopping at `pre a`
  // inside `(a + b)` breaks with 2.
  ControlFlow<int> record(std::string_view hook, const Expr& e) {
    calls.push_back(std::string(hook) + to_string(e));
    if (calls.back() == stop_at_) return ControlFlow<int>::Break(static_cast<int>(calls.size()));
    return ControlFlow<int>::Continue();
  }
  std::string stop_at_;
};

// The pre-order of the expressions visited.
template <class Node>
Calls pre_order(const Node& n) {
  // This recorder is given no call to stop at, so the walk must run to its end; otherwise the list
  // below would be cut short.
  Recorder r;
  EXPECT_TRUE(ast::visit(n, r).is_continue());
  Calls pres;
  for (const std::string& c : r.calls) {
    // Drops the four characters of `pre `, leaving the printed expression; post calls are left
    // out.
    if (c.starts_with("pre ")) pres.push_back(c.substr(4));
  }
  return pres;
}

TEST(AstVisitorTest, CallsBeforeAndAfterChildren) {
  Recorder r;
  EXPECT_TRUE(ast::visit(bin(id("a"), Op::Plus, id("b")), r).is_continue());
  EXPECT_EQ(r.calls, (Calls{"pre (a + b)", "pre a", "post a", "pre b", "post b", "post (a + b)"}));
}

TEST(AstVisitorTest, BreakStopsTheWalk) {
  const Expr e = bin(id("a"), Op::Plus, id("b"));
  struct Case {
    std::string stop_at;
    Calls calls;
  };
  // Each row lists the calls up to and including the breaking one, so its length is also the
  // expected break value. Breaking at `post a` gives 3, and neither `b` nor the root's post call
  // follows.
  const Case cases[] = {
      {"pre (a + b)", {"pre (a + b)"}},
      {"pre a", {"pre (a + b)", "pre a"}},
      {"post a", {"pre (a + b)", "pre a", "post a"}},
      {"post (a + b)", {"pre (a + b)", "pre a", "post a", "pre b", "post b", "post (a + b)"}},
  };
  for (const Case& c : cases) {
    Recorder r(c.stop_at);
    const ControlFlow<int> result = ast::visit(e, r);
    ASSERT_TRUE(result.is_break()) << c.stop_at;
    EXPECT_EQ(result.break_value(), static_cast<int>(c.calls.size())) << c.stop_at;
    EXPECT_EQ(r.calls, c.calls) << c.stop_at;
  }
}

TEST(AstVisitorTest, BreakValueComesOutOfNestedNodes) {
  // A break deep inside a subquery inside a function argument ends the whole walk.
  Query q = select({id("x")}, "c");
  q.selection = bin(id("w"), Op::Eq, num("1"));
  // `after` and `z` are siblings still waiting at two different levels when the break comes;
  // neither may appear in the log.
  const Expr e = bin(Expr::call("f", {Expr::Subquery{q}, id("after")}), Op::And, id("z"));
  Recorder r("pre w");
  const ControlFlow<int> result = ast::visit(e, r);
  ASSERT_TRUE(result.is_break());
  // Six pre calls and one post call: `x` is the only expression finished before `w` breaks.
  EXPECT_EQ(result.break_value(), 7);
  EXPECT_EQ(r.calls, (Calls{"pre (f((SELECT x FROM c WHERE (w = 1)), after) AND z)",
                            "pre f((SELECT x FROM c WHERE (w = 1)), after)", "pre (SELECT x FROM c WHERE (w = 1))",
                            "pre x", "post x", "pre (w = 1)", "pre w"}));
}

Expr gt(Expr l, Expr r) { return bin(std::move(l), Op::Gt, std::move(r)); }

TEST(AstVisitorTest, WalksChildrenInTheirOrder) {
  Box<Expr> (*b)(Expr) = [](Expr e) { return Box<Expr>(std::move(e)); };
  const auto some = [](Expr e) { return std::optional<Box<Expr>>(Box<Expr>(std::move(e))); };

  // The wildcard and the limit are here to show that they add no call: neither has an entry in the
  // expected children of the query case.
  Query q = select({id("x"), SelectItem::Wildcard{}}, "c");
  q.selection = id("w");
  q.group_by = {id("g")};
  q.having = id("h");
  q.order_by.push_back(OrderByExpr{id("o"), true});
  q.limit = RowsToReturn::Fixed{1};
  Collection joined;
  joined.name = Ident::from("d");
  // The definition nests a map inside a map, yet must contribute nothing; the ids on the next line
  // contribute the array and its element.
  joined.def["f"] = CrdtType::Map{{{"x", CrdtType::Register{}}}};
  joined.ids = array({str("i")});
  q.from.push_back(FromTerm{Source(joined), id("on"), JoinOp::Inner});
  q.from.push_back(FromTerm{Source(Source::Expr{id("src"), Ident::from("s")}), std::nullopt, JoinOp::Inner});

  // Covers a plain, a wildcard and a named argument. Only `a` and `t` are expected from them, as
  // the bare wildcard and the name `n` are not expressions.
  Function f;
  f.name.parts.push_back(Ident::from("f"));
  f.args = {FunctionArg(id("a")), FunctionArg(FunctionArgExpr::Wildcard{}),
            FunctionArg(FunctionArg::Named{Ident::from("n"), FunctionArgExpr(FunctionArgExpr::QualifiedWildcard{id("t")})})};
  // Fills every part of the window, with an offset on both bounds, so the expected tail is `p`,
  // `q`, `s1`, `s2`.
  f.over = WindowSpec{{id("p")},
                      {OrderByExpr{id("q"), std::nullopt}},
                      WindowFrame{WindowFrameUnits::Rows, WindowFrameBound::Preceding{some(id("s1"))},
                                  WindowFrameBound(WindowFrameBound::Following{some(id("s2"))})}};

  struct Case {
    std::string name;
    Expr expr;
    Calls children;  // in pre-order, after the root
  };
  const Case cases[] = {
      {"array transform",
       Expr::ArrayObjectTransform{std::nullopt, b(bin(id("v"), Op::Multiply, num("2"))), std::nullopt, Ident::from("v"),
                                  b(id("arr")), some(gt(id("v"), num("0"))), false},
       {"(v * 2)", "v", "2", "arr", "(v > 0)", "v", "0"}},
      {"object transform",
       Expr::ArrayObjectTransform{some(id("n")), b(id("v")), Ident::from("i"), Ident::from("v"), b(id("src")),
                                  std::nullopt, false},
       {"n", "v", "src"}},
      {"array search",
       Expr::ArraySearch{ArraySearchOp::Any, std::nullopt, Ident::from("v"), false, b(id("arr")), b(gt(id("v"), num("1")))},
       {"arr", "(v > 1)", "v", "1"}},
      {"query", Expr::Subquery{q},
       {"x", "['i']", "'i'", "on", "src", "w", "o", "g", "h"}},
      {"function", f, {"a", "t", "p", "q", "s1", "s2"}},
      {"match against", Expr::MatchAgainst{{Ident::from("a")}, Value::string("x"), std::nullopt}, {}},
      {"case", Expr::Case{some(id("k")), {num("1"), str("a")}, some(str("z"))}, {"k", "1", "'a'", "'z'"}},
      {"path", Expr::Path{b(id("a")), {PathComponent::field("b"), PathComponent::element(id("i"))}}, {"a", "i"}},
      {"object", Object{{KeyValuePair{str("k1"), id("v1")}, KeyValuePair{str("k2"), id("v2")}}},
       {"'k1'", "v1", "'k2'", "v2"}},
      {"cube", Expr::Cube{{{id("a")}, {id("b"), id("c")}}}, {"a", "b", "c"}},
      {"between", Expr::Between{b(id("x")), true, b(id("lo")), b(id("hi"))}, {"x", "lo", "hi"}},
      {"trim", Expr::Trim{b(id("s")), TrimWhereField::Both, some(id("w"))}, {"s", "w"}},
      {"overlay", Expr::Overlay{b(id("s")), b(id("w")), b(id("f")), some(id("n"))}, {"s", "w", "f", "n"}},
      {"listagg",
       ListAgg{false, b(id("e")), some(id("sep")), ListAggOnOverflow(ListAggOnOverflow::Truncate{some(id("fill")), true}),
               {OrderByExpr{id("o"), std::nullopt}}},
       {"e", "sep", "fill", "o"}},
      {"array agg", ArrayAgg{false, b(id("e")), Box<OrderByExpr>(OrderByExpr{id("o"), true}), some(id("l")), false},
       {"e", "o", "l"}},
      {"typed string", Expr::TypedString{DataType::String, "x"}, {}},
  };
  for (const Case& c : cases) {
    Calls got = pre_order(c.expr);
    // Must be fatal: `front()` and `begin() + 1` below are undefined on an empty vector.
    ASSERT_FALSE(got.empty()) << c.name;
    // The root is checked on its own, so the table needs to list only what comes after it.
    EXPECT_EQ(got.front(), to_string(c.expr)) << c.name;
    EXPECT_EQ(Calls(got.begin() + 1, got.end()), c.children) << c.name;
  }
}

// These nodes are not expressions, so the lists start with the first child and have no entry for
// the node passed in.
TEST(AstVisitorTest, WalksQueriesAndListsDirectly) {
  Query q = select({id("x")}, "c");
  q.selection = id("w");
  q.group_by = {id("g")};
  q.having = id("h");
  q.order_by.push_back(OrderByExpr{id("o"), std::nullopt});
  // `o` comes before `g` and `h` because the walk takes the sort keys ahead of grouping.
  EXPECT_EQ(pre_order(q), (Calls{"x", "w", "o", "g", "h"}));

  EXPECT_EQ(pre_order(SelectItem(SelectItem::Wildcard{})), Calls{});
  EXPECT_EQ(pre_order(SelectItem(SelectItem::ExprWithAlias{id("e"), Ident::from("alias")})), Calls{"e"});
  EXPECT_EQ(pre_order(std::vector<Expr>{id("a"), id("b")}), (Calls{"a", "b"}));
  EXPECT_EQ(pre_order(std::vector<std::vector<Expr>>{{id("a")}, {}, {id("b")}}), (Calls{"a", "b"}));
  CrdtTypeMap def{{"m", CrdtType::Map{{{"x", CrdtType::Counter{}}}}}};
  EXPECT_EQ(pre_order(def), Calls{});
}

// A visitor whose break type is text, as a converter's error would be.
class FailOnFunction final : public Visitor<std::string> {
 public:
  // Works in the post hook, so the arguments of a function are counted before the function itself
  // breaks the walk.
  ControlFlow<std::string> post_visit_expr(const Expr& e) override {
    if (e.is<Function>()) return ControlFlow<std::string>::Break("no functions: " + to_string(e));
    ++converted;
    return ControlFlow<std::string>::Continue();
  }
  int converted = 0;
};

TEST(AstVisitorTest, BreakValuesOfAnyType) {
  FailOnFunction v;
  // The calls finish as `a`, `b`, then `f(b)`, which breaks; the sum's post call would come next
  // and is never made.
  const ControlFlow<std::string> r = ast::visit(bin(id("a"), Op::Plus, Expr::call("f", {id("b")})), v);
  ASSERT_TRUE(r.is_break());
  EXPECT_EQ(r.break_value(), "no functions: f(b)");
  EXPECT_EQ(v.converted, 2);  // a and b; neither f nor the sum
}

}  // namespace
}  // namespace zelto::zql_shared::ast
