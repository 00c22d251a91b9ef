// Trees as values: deep copies, structural equality, and walks over the deepest and widest
// trees the parser hands out.
#include <gtest/gtest.h>

#include "zql_shared/ast/ast_test_util.h"
#include "zql_shared/ast/visitor.h"

namespace zelto::zql_shared::ast {
namespace {

using namespace zelto::zql_shared::ast::testing;
using Op = BinaryOperator;

// SELECT f(x) AS y FROM c WHERE (a IN (SELECT z FROM d WHERE (z > 1))) ORDER BY y
Query sample_query() {
  Query inner = select({id("z")}, "d");
  inner.selection = bin(id("z"), Op::Gt, num("1"));
  Query q = select({SelectItem::ExprWithAlias{Expr::call("f", {id("x")}), Ident::from("y")}}, "c");
  q.selection = Expr::InSubquery{id("a"), inner, false};
  q.order_by.push_back(OrderByExpr{id("y"), std::nullopt});
  return q;
}

TEST(AstTreeTest, CopiesShareNothing) {
  const Query original = sample_query();
  const std::string printed = to_string(original);

  Query copy = original;
  EXPECT_EQ(copy, original);
  // Change the copy at the bottom of every owned chain.
  auto& in = *copy.selection->get_if<Expr::InSubquery>();
  *in.subquery->selection->get_if<Expr::BinaryOp>()->right = num("2");
  std::get<SelectItem::ExprWithAlias>(copy.projection[0].node).expr.get_if<Function>()->args.clear();
  EXPECT_EQ(to_string(original), printed);
  EXPECT_EQ(to_string(copy), "SELECT f() AS y FROM c WHERE a IN (SELECT z FROM d WHERE (z > 2)) ORDER BY y");
  EXPECT_NE(copy, original);

  // Assignment copies too, and a moved-from node can be assigned again.
  Query assigned;
  assigned = original;
  Query moved = std::move(assigned);
  assigned = moved;
  EXPECT_EQ(assigned, original);

  // Statements hold their payloads behind owned pointers: copies are still independent.
  Update u;
  u.collection.name = Ident::from("c");
  u.mutators.push_back(Mutator{Ident::from("a"), Mutation::Set{num("1"), true}, true});
  const Statement s = Statement::Explain{Statement(u)};
  Statement t = s;
  EXPECT_EQ(t, s);
  auto* explained = t.get_if<Statement::Explain>();
  explained->statement->get_if<Update>()->mutators[0].path = Ident::from("b");
  EXPECT_NE(t, s);
  EXPECT_EQ(s.get_if<Statement::Explain>()->statement->get_if<Update>()->mutators[0].path, Ident::from("a"));
}

TEST(AstTreeTest, EqualityIsStructural) {
  // Same printed text, different trees.
  const std::pair<Expr, Expr> differ[] = {
      {bin(bin(id("a"), Op::Plus, id("b")), Op::Plus, id("c")), bin(id("a"), Op::Plus, bin(id("b"), Op::Plus, id("c")))},
      {Expr::IsNull{id("a")}, Expr::IsNotNull{id("a")}},
      {Expr::Cast{id("a"), DataType::String}, Expr::TryCast{id("a"), DataType::String}},
      {id("a"), Expr(Ident::quoted("a", '"'))},
      {Expr::Like{false, id("a"), str("x"), std::nullopt}, Expr::Like{false, id("a"), str("x"), U'x'}},
  };
  for (const auto& [a, b] : differ) {
    EXPECT_NE(a, b) << to_string(a);
    EXPECT_EQ(a, Expr(a)) << to_string(a);
  }
  Query with = sample_query();
  with.directives = types::Value::from_json_str(R"({"a":1})").value();
  EXPECT_NE(with, sample_query());
  EXPECT_EQ(to_string(with), to_string(sample_query()));
}

// Counts the calls and checks that each post matches its pre.
class Counter final : public Visitor<std::monostate> {
 public:
  ControlFlow<std::monostate> pre_visit_expr(const Expr& e) override {
    stack.push_back(&e);
    ++pre;
    max_depth = std::max(max_depth, stack.size());
    return {};
  }
  ControlFlow<std::monostate> post_visit_expr(const Expr& e) override {
    EXPECT_EQ(stack.back(), &e);
    stack.pop_back();
    return {};
  }
  std::vector<const Expr*> stack;
  std::size_t pre = 0;
  std::size_t max_depth = 0;
};

// 100 levels, cycling through nodes that hold their child in different ways (boxed, in a list,
// in a function argument, in a subquery).
Expr deep_tree(int levels) {
  Expr e = id("x");
  for (int i = 0; i < levels; ++i) {
    switch (i % 4) {
      case 0: e = nested(std::move(e)); break;
      case 1: e = Expr::unary(UnaryOperator::Minus, std::move(e)); break;
      case 2: e = Expr::call("f", {std::move(e)}); break;
      default: {
        Query q = select({std::move(e)}, "c");
        e = Expr::Subquery{std::move(q)};
      }
    }
  }
  return e;
}

Expr balanced_and(int first, int count) {
  if (count == 1) return id("t" + std::to_string(first));
  const int half = count / 2;
  return bin(balanced_and(first, half), Op::And, balanced_and(first + half, count - half));
}

TEST(AstTreeTest, DeepAndWideTrees) {
  struct Case {
    std::string name;
    Expr tree;
    std::size_t nodes;
    std::size_t depth;
  };
  std::vector<Case> cases;
  cases.push_back({"100 levels", deep_tree(100), 101, 101});
  cases.push_back({"10000-term AND", balanced_and(0, 10000), 19999, 15});
  for (Case& c : cases) {
    const std::string printed = to_string(c.tree);
    Expr copy = c.tree;
    EXPECT_EQ(copy, c.tree) << c.name;
    EXPECT_EQ(to_string(copy), printed) << c.name;

    Counter counter;
    EXPECT_TRUE(ast::visit(copy, counter).is_continue());
    EXPECT_EQ(counter.pre, c.nodes) << c.name;
    EXPECT_EQ(counter.max_depth, c.depth) << c.name;
    EXPECT_TRUE(counter.stack.empty()) << c.name;
  }

  // The whole AND chain prints as one parenthesised list, terms in order.
  std::string expected = "(t0";
  for (int i = 1; i < 10000; ++i) expected += " AND t" + std::to_string(i);
  expected += ')';
  EXPECT_EQ(to_string(cases[1].tree), expected);

  const std::string deep = to_string(cases[0].tree);
  EXPECT_TRUE(deep.starts_with("(SELECT f(-((SELECT f(-((SELECT ")) << deep.substr(0, 40);
  EXPECT_NE(deep.find("((SELECT f(-(x)) FROM c))"), std::string::npos);
}

}  // namespace
}  // namespace zelto::zql_shared::ast
