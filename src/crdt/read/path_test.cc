/*
 * Checks parsing from text to elements, then the flattening step alone on trees built by hand,
 * which can hold shapes and node kinds that are awkward to reach through text. The one-letter
 * helpers keep the expected paths short.
 */
#include "crdt/read/path.h"

#include <gtest/gtest.h>

#include "crdt/error.h"
#include "ql/ast.h"

namespace zelto::crdt::path_test {
namespace {

Path P(std::initializer_list<PathElement> e) { return Path(e); }
PathElement F(const char* n) { return FieldName{n}; }
PathElement I(std::int32_t i) { return ArrayIndex{i}; }
const PathElement C = CurrentNode{};

TEST(PathTest, ParsesTextsIntoFlatPaths) {
  struct Case {
    const char* text;
    Path path;
  };
  // Quoting keeps a name whole: ["a.b"] is one field, not two, and [''] is a field with an empty
  // name. A leading "@" adds no second current node.
  const Case cases[] = {
      {"", P({C})},
      {"@", P({C})},
      {"a", P({C, F("a")})},
      {"a.b[2]", P({C, F("a"), F("b"), I(2)})},
      {"[0]", P({C, I(0)})},
      {"a[-1]", P({C, F("a"), I(-1)})},
      {R"(["a.b"][''])", P({C, F("a.b"), F("")})},
      {R"(@.x['y'][1])", P({C, F("x"), F("y"), I(1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_path(c.text);
    ASSERT_TRUE(p.has_value()) << p.error();
    // Compared as text first, so a mismatch prints readable elements.
    EXPECT_EQ(debug_string(*p), debug_string(c.path));
    EXPECT_EQ(*p, c.path);
  }
}

TEST(PathTest, RefusesWhatIsNotAnAccessExpression) {
  for (const char* text : {"a[*]", "a | b", "a.[b]", "`1`", "a[0:2]", "f(a)", "a.", "a b", "a.@.b", R"("a".b)", " a"}) {
    SCOPED_TRACE(text);
    auto p = parse_path(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), ErrorKind::InvalidPointer);
    EXPECT_EQ(p.error().message(), "invalid pointer");
  }
}

TEST(PathTest, NestingOfSubexpressionsDoesNotChangeThePath) {
  // ((a.b).c)[2] as the parser builds it, and a.(b.(c[2])) built by hand.
  auto left = ql::Ast::subexpr(
      ql::Ast::subexpr(ql::Ast::subexpr(ql::Ast::field("a", 0), ql::Ast::field("b", 0)), ql::Ast::field("c", 0)),
      ql::Ast::index_of(2, 0));
  auto right = ql::Ast::subexpr(
      ql::Ast::field("a", 0),
      ql::Ast::subexpr(ql::Ast::field("b", 0), ql::Ast::subexpr(ql::Ast::field("c", 0), ql::Ast::index_of(2, 0))));
  // Both lists are seeded with the current node because linear_pointer_ast never adds it;
  // parse_path does, which lets its result equal l below.
  Path l{C}, r{C};
  ASSERT_TRUE(linear_pointer_ast(l, *left).has_value());
  ASSERT_TRUE(linear_pointer_ast(r, *right).has_value());
  EXPECT_EQ(l, r);
  EXPECT_EQ(l, P({C, F("a"), F("b"), F("c"), I(2)}));
  EXPECT_EQ(*parse_path("a.b.c[2]"), l);
}

TEST(PathTest, OtherNodeKindsInATreeAreInvalidPointers) {
  // The left side is a valid field, so it is appended before the right side is refused.
  auto tree = ql::Ast::subexpr(ql::Ast::field("a", 0), std::make_unique<ql::Ast>());
  tree->rhs->kind = ql::AstKind::Projection;
  Path p{C};
  auto r = linear_pointer_ast(p, *tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPointer);
  EXPECT_EQ(p, P({C, F("a")}));  // what came before the fault stays
}

}  // namespace
}  // namespace zelto::crdt::path_test
