/*
 * Checks BindingContext lookups: an outer binding hides the same name in a scope, and the first
 * scope hides the second.
 */
#include "zql/expression/binding_context.h"

#include <gtest/gtest.h>

namespace zelto::zql::expression {
namespace {

TEST(BindingContext, OuterFirstThenOutermostScope) {
  const std::vector<Binding> outer{{"o", "x"}};
  BindingContext b({}, std::span<const Binding>(outer));
  b.pop();  // nothing to pop
  b.add("s1", "x");  // opens a first scope
  b.add("s1", "y");
  b.push();
  b.add("s2", "y");
  b.add("s2", "z");
  EXPECT_EQ(b.contains("x"), "o");
  EXPECT_EQ(b.contains("y"), "s1");
  EXPECT_EQ(b.contains("z"), "s2");
  // Only the inner scope goes, so z is lost.
  b.pop();
  EXPECT_EQ(b.contains("z"), std::nullopt);
  EXPECT_EQ(b.scopes().size(), 1u);
}

}  // namespace
}  // namespace zelto::zql::expression
