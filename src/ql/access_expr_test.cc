/*
 * Checks the access expression parser against a table of texts, comparing the debug text of the
 * resulting tree or expecting a refusal, and checks separately that an error points at the
 * offending byte.
 */
#include "ql/access_expr.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::ql {
namespace {

struct Case {
  const char* text;
  const char* tree;  // nullptr: refused
};

TEST(AccessExprTest, ParsesAccessExpressionsAndRefusesTheRest) {
  // Raw string literals leave the backslash escapes for the parser to decode. The index rows sit
  // on both ends of the signed 32-bit range and one past the upper end.
  const Case cases[] = {
      {"", "Identity"},
      {"@", "Identity"},
      {"a", R"(Field("a"))"},
      {"a.b", R"(Subexpr(Field("a"), Field("b")))"},
      {"a.b[2]", R"(Subexpr(Subexpr(Field("a"), Field("b")), Index(2)))"},
      {"a[-1]", R"(Subexpr(Field("a"), Index(-1)))"},
      {"[0]", "Index(0)"},
      {"[0][1]", "Subexpr(Index(0), Index(1))"},
      {" a . b [ 3 ] ", R"(Subexpr(Subexpr(Field("a"), Field("b")), Index(3)))"},
      {R"("a.b".c)", R"(Subexpr(Field("a.b"), Field("c")))"},
      {R"("x\"y\\z\u00e9\ud83d\ude00")", "Field(\"x\\\"y\\\\z\u00e9\U0001F600\")"},
      {"_a9", R"(Field("_a9"))"},
      {"a.@", R"(Subexpr(Field("a"), Identity))"},
      {"[2147483647]", "Index(2147483647)"},
      {"[-2147483648]", "Index(-2147483648)"},
      // Not access expressions.
      {"[2147483648]", nullptr},
      {"a[*]", nullptr},
      {"a[]", nullptr},
      {"a[0:1]", nullptr},
      {"a[?b]", nullptr},
      {"a.[b]", nullptr},
      {"a.{b: c}", nullptr},
      {"a.*", nullptr},
      {"a | b", nullptr},
      {"a || b", nullptr},
      {"!a", nullptr},
      {"`1`", nullptr},
      {"'lit'", nullptr},
      {"f(a)", nullptr},
      {"a == b", nullptr},
      {"a.", nullptr},
      {".a", nullptr},
      {"9a", nullptr},
      {"\"open", nullptr},
      {R"("\q")", nullptr},
      {R"("\ud800")", nullptr},
      {" ", nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing text, since all rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto r = non_ambiguous_access_expr(c.text);
    if (c.tree == nullptr) {
      // The streamed part is evaluated only when the expectation fails, that is when `r` holds a
      // tree, so the dereference is valid.
      EXPECT_FALSE(r.has_value()) << (*r)->debug_string();
    } else {
      // Must stop the test on failure, because the next line dereferences `r`.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ((*r)->debug_string(), c.tree);
    }
  }
}

TEST(AccessExprTest, ErrorsCarryTheOffsetOfTheFault) {
  auto r = non_ambiguous_access_expr("ab[x]");
  ASSERT_FALSE(r.has_value());
  // Offsets count from zero: a 0, b 1, [ 2, x 3.
  EXPECT_EQ(r.error().offset, 3u);
}

}  // namespace
}  // namespace zelto::ql
