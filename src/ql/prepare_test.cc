/*
 * Compares prepared texts with their expected output, then checks that such a text compiles and
 * that a value without a JSON form is refused.
 */
#include "ql/prepare.h"

#include <gtest/gtest.h>

#include <limits>

#include "ql/expression.h"

namespace zelto::ql::prepare {
namespace {

using types::Value;

TEST(PrepareTest, PlaceholdersBecomeJsonText) {
  struct Case {
    const char* text;
    Arguments args;
    const char* want;
  };
  // The keys go in as b, a and are expected as a, b: the JSON text follows key order, not
  // insertion order.
  Value::Object obj;
  obj.emplace("b", Value(1));
  obj.emplace("a", Value("x"));
  // A character that cannot continue a name ends it, so `$args.a[0]` and `$args.a.b` both find
  // `a`, yet an argument called `a.b` wins over it. A backslash inside a value is doubled by the
  // JSON escaping, and the `$args.t` behind it stays although t exists.
  const Case cases[] = {
      {"name == $args.n", {{"n", Value("Ann")}}, R"(name == "Ann")"},
      {"name == $args.n", {{"n", Value::u64(5)}}, "name == 5"},
      {"o == $args.n", {{"n", Value(obj)}}, R"(o == {"a":"x","b":1})"},
      {"$args.n == 1", {{"n", Value(true)}}, "true == 1"},
      {"x==$args.n", {{"n", Value()}}, "x==null"},
      {R"(x == \$args.n)", {{"n", Value(1)}}, "x == $args.n"},
      {R"(a \$args. b $args.c)", {}, "a $args. b $args.c"},
      {"$args.a == 1 && $args.b == 2", {{"a", Value("A")}, {"b", Value("B")}}, R"("A" == 1 && "B" == 2)"},
      // Whole names only, the longest that fits.
      {"$args.ab == $args.a", {{"a", Value(1)}, {"ab", Value(2)}}, "2 == 1"},
      {"$args.ab", {{"a", Value(1)}}, "$args.ab"},
      {"$args.a.b", {{"a", Value(1)}, {"a.b", Value(2)}}, "2"},
      {"$args.a.b", {{"a", Value(1)}}, "1.b"},
      {"$args.a[0]", {{"a", Value(std::vector<std::string>{"x"})}}, R"(["x"][0])"},
      // Adjacent placeholders are each replaced.
      {"$args.a$args.a", {{"a", Value(1)}}, "11"},
      // Argument texts are inserted as they stand: a `$` or a placeholder inside stays.
      {"s == $args.s", {{"s", Value("$1 $args.t ${first} $$")}, {"t", Value(7)}}, R"(s == "$1 $args.t ${first} $$")"},
      {"s == $args.s", {{"s", Value(R"(\$args.t)")}, {"t", Value(7)}}, R"(s == "\\$args.t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = prepare(c.text, c.args);
    // Reading *r without a value would be undefined, so a failure here ends the test.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(PrepareTest, PreparedTextsParseAsLiterals) {
  // The value holds both kinds of quote: JSON escapes the double ones and leaves the apostrophe
  // bare, and the parser has to read that form back.
  auto text = prepare("name == $args.n && tags == $args.t", {{"n", Value("it's \"q\"")}, {"t", Value(std::vector<std::string>{"a"})}});
  ASSERT_TRUE(text);
  auto e = Expression::compile_old_builder_query(*text);
  ASSERT_TRUE(e) << e.error().display();
}

TEST(PrepareTest, FloatsWithoutJsonFormAreRefused) {
  // The NaN sits inside an array, so the check has to look into containers.
  auto r = prepare("a == $args.x", {{"x", Value(Value::Array{Value::f64(std::numeric_limits<double>::quiet_NaN())})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), errors::Error::Kind::QueryArgsError);
}

}  // namespace
}  // namespace zelto::ql::prepare
