/*
 * Checks ordering, hashing, path walking, document-id detection and parse errors of expressions.
 * Most cases go through a helper that compiles older-language text; the walk helper then flattens
 * the iterator's events into one string, so that an entire traversal can be compared at once.
 */
#include "ql/expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ql/paths_iter.h"

namespace zelto::ql {
namespace {

using zql_shared::ScalarExpr;

Expression old(const char* text) {
  auto e = Expression::compile_old_builder_query(text);
  EXPECT_TRUE(e) << text;
  return *e;
}

TEST(ExpressionTest, OrderAndHashFollowTheText) {
  const Expression a1 = old("a == 1");
  const Expression a2 = old("a == 1");
  // Only the spacing differs from "a == 1". The trees are not compared, so this counts as a
  // different expression with a different hash.
  const Expression spaced = old("a==1");
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(a1.stable_hash(), a2.stable_hash());
  EXPECT_NE(a1, spaced);
  EXPECT_NE(a1.stable_hash(), spaced.stable_hash());
  // Bytewise, a proper prefix first; every older-language expression before every ZQL one.
  const Expression zql_true = Expression::compile_zql(ScalarExpr::literal(types::Value(true)));
  const Expression zql_field = Expression::compile_zql(ScalarExpr::field({"a"}));
  // Deliberately unsorted. "B" (0x42) comes before "a" (0x61), and "a == 1" before the longer text
  // it begins.
  std::vector<Expression> sorted = {zql_true, old("b"), zql_field, old("a == 1 && b"), a1, old("B")};
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> order;
  for (const auto& e : sorted) {
    const auto* q = e.main().old_builder_query();
    order.push_back(q ? q->text : "zql");
  }
  // Which ZQL expression comes first is left open, hence the same label for both.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a == 1", "a == 1 && b", "b", "zql", "zql"}));
  // ZQL expressions: ordered and hashed by structure.
  EXPECT_EQ(Expression::compile_zql(ScalarExpr::field({"a"})), zql_field);
  EXPECT_EQ(Expression::compile_zql(ScalarExpr::field({"a"})).stable_hash(), zql_field.stable_hash());
  EXPECT_NE(zql_true.stable_hash(), zql_field.stable_hash());
  EXPECT_NE(zql_true, zql_field);
  // Swapping the operands must reverse the result; comparing 0 with an ordering yields that
  // ordering reversed.
  EXPECT_EQ(zql_true <=> zql_field, 0 <=> (zql_field <=> zql_true));
}

TEST(ExpressionTest, HashInputIsPresenceTextAndMarker) {
  std::string fed;
  old("ab").feed_hash([&](std::span<const std::uint8_t> b) { fed.append(b.begin(), b.end()); });
  // Eight zero bytes for the absent conjunct, two of text and the 0xFF marker make 11. The
  // explicit length is needed because the literal starts with NUL bytes.
  EXPECT_EQ(fed, std::string("\0\0\0\0\0\0\0\0ab\xff", 11));
}

std::string walk(const char* text) {
  const Expression e = old(text);
  paths_iter::PathsIter it(*e.main().old_builder_query()->ast);
  std::string out;
  // The bound ends the test even if the iterator never reports Finished.
  for (int guard = 0; guard < 100; ++guard) {
    auto ev = it.next_internal();
    // std::visit needs an overload for each event type, so a new event without one fails to
    // compile.
    struct V {
      std::string operator()(const paths_iter::Begin&) const { return "Begin"; }
      std::string operator()(const paths_iter::Field& f) const { return "Field(" + f.name + ")"; }
      std::string operator()(const paths_iter::Index& i) const { return "Index(" + std::to_string(i.index) + ")"; }
      std::string operator()(const paths_iter::Projection&) const { return "Projection"; }
      std::string operator()(const paths_iter::End&) const { return "End"; }
      std::string operator()(const paths_iter::Finished&) const { return "Finished"; }
    };
    out += std::visit(V{}, ev);
    if (std::holds_alternative<paths_iter::Finished>(ev)) break;
    out += " ";
  }
  return out;
}

TEST(ExpressionTest, PathWalk) {
  // Three paths: the field operand, the literal, then the comparison itself. The last two have no
  // fields, so they show as bare Begin End pairs.
  EXPECT_EQ(walk("a.b == 'x'"), "Begin Field(a) Field(b) End Begin End Begin End Finished");
  EXPECT_EQ(walk("items[*].price"), "Begin Field(items) Projection End Finished");
  EXPECT_EQ(walk("contains(tags, 'red')"), "Begin Field(tags) End Begin End Begin End Finished");
  EXPECT_EQ(walk("@"), "Begin End Finished");
  EXPECT_EQ(walk("a[2].b"), "Begin Field(a) Index(2) Field(b) End Finished");
  // Neither the filter's condition nor the field after the projection is reported.
  EXPECT_EQ(walk("items[?x == 1]._id"), "Begin Field(items) Projection End Finished");
}

TEST(ExpressionTest, ReferencesToTheDocumentId) {
  // The projection and filter cases are false because the walk reports no fields beyond the
  // projection.
  const std::pair<const char*, bool> cases[] = {
      {"_id == 'x'", true},       {"a.b._id == 1", true},          {"id == 'x'", false},  {"@", false},
      {"items[*]._id", false},    {"items[?_id == 'x']", false},   {"a || _id", true},    {"!(_id)", true},
      {"contains(_id, 'x')", true},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(expression_references_id(old(text)), want);
  }
}

TEST(ExpressionTest, CompileFailsWithTheParseError) {
  auto e = Expression::compile_old_builder_query("a = 1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), errors::Error::Kind::ParseError);
  // The message quotes the input from the point where parsing stopped, here after "a ".
  EXPECT_EQ(e.error().display(), "ParseError(\"Error while parsing: `= 1`\")");
}

}  // namespace
}  // namespace zelto::ql
