/*
 * Checks that a QueryExpr reports its language, hands out the very payload it was given and null
 * for the other language, and dies on a null payload.
 */
#include "zql_shared/query_expr.h"

#include <gtest/gtest.h>

#include "ql/ast.h"

namespace zelto::zql_shared {
namespace {

TEST(QueryExprTest, TellsTheLanguage) {
  std::shared_ptr<const ql::Ast> node = ql::Ast::field("a", 0);
  // A default expression, the literal Null, is enough: only its address is compared.
  auto zql = std::make_shared<const ScalarExpr>();

  const QueryExpr old = QueryExpr::old_builder_query(node);
  EXPECT_EQ(old.language(), types::QlKind::OldBuilderQuery);
  EXPECT_FALSE(old.is_zql());
  EXPECT_EQ(old.old_builder_query_node(), node.get());
  EXPECT_EQ(old.zql_expr(), nullptr);

  const QueryExpr z = QueryExpr::zql(zql);
  EXPECT_EQ(z.language(), types::QlKind::Zql);
  EXPECT_EQ(z.zql_expr(), zql.get());
  EXPECT_EQ(z.old_builder_query_node(), nullptr);

  // Copies share the immutable payload.
  const QueryExprPair pair{old, z};
  // Equal addresses show that copying into the pair did not clone the node.
  EXPECT_EQ(pair.condition->old_builder_query_node(), node.get());
  EXPECT_EQ(pair.main.zql_expr(), zql.get());
  const QueryExprPair no_condition{std::nullopt, old};
  EXPECT_FALSE(no_condition.condition);
}

TEST(QueryExprDeathTest, PayloadRequired) {
  // The pattern need only match part of what the dying child process writes to stderr.
  EXPECT_DEATH(QueryExpr::zql(nullptr), "needs a payload");
  EXPECT_DEATH(QueryExpr::old_builder_query(nullptr), "needs a payload");
}

}  // namespace
}  // namespace zelto::zql_shared
