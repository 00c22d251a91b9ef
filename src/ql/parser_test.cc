/*
 * Pins down the parser through the debug text of its trees and the wording of its errors, so a
 * change to either string format shows up here as well. Table tests send whole expressions through
 * parse and document paths through path, two helpers that fold success and failure into one
 * comparable string. Other tests build long inputs with repeat to reach the depth limit from both
 * sides, and read the thread's depth counter directly. That counter outlives a single test, so a
 * test that changes it has to set it back to 0.
 */
#include "ql/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "ql/jmespath_ext.h"
#include "ql/recursion.h"

namespace zelto::ql {
namespace {

// The tree's debug text, or the parse error's message after "error: ".
std::string parse(std::string_view text) {
  // The parse starts from depth 0 whatever the thread's counter holds, so the limits tested below
  // count only the activations of the text itself.
  auto r = parse_with_fresh_depth(text, jmespath_ext::Runtime::get());
  if (!r) return "error: " + r.error().text();
  return r->ast->debug_string();
}

std::string path(std::string_view text) {
  auto r = non_ambiguous_access_expr(text);
  if (!r) return "error: " + r.error().text();
  return (*r)->debug_string();
}

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The input doubles as the label of a failed case, and want holds either a tree or an error, told
// apart by the "error: " prefix.
struct Case {
  std::string text;
  std::string want;
};

// An error quotes the input left where the parser gave up, so the leftover tells which attempt was
// undone. `a ==` leaves `==` because an operator without a right operand is handed back, and
// `f(a,)` leaves `(a,)` because f still stands as a field once the call has failed.
TEST(ParserTest, TreesAndLeftovers) {
  // 1e400 is too large for a double, so only the integer part 1 is taken and `e400` is left. An
  // index must fit a signed 32-bit integer: -2147483648 does, while 2147483648 hands the whole
  // bracket back. A right operand may be a dotted path, as in `a < b.c`, but a call ends it, so in
  // `a < f(b).c` the `.c` applies to the comparison. A leading `!` also covers a following
  // comparison or &&, which puts Not outermost in `!a && b`.
  const Case cases[] = {
      // Nothing to parse.
      {"", "error: Error while parsing: ``"},
      {" \t\r\n", "error: Error while parsing: ``"},
      // Operators and whitespace.
      {"a = 1", "error: Error while parsing: `= 1`"},
      {"a ==", "error: Error while parsing: `==`"},
      {"a [0]", "error: Error while parsing: `[0]`"},
      {"a. b", "error: Error while parsing: `. b`"},
      {"a[ 0 ]", "error: Error while parsing: `[ 0 ]`"},
      {"f (x)", "error: Error while parsing: `(x)`"},
      {"( a )", R"(Field("a"))"},
      {"! a", R"(Not(Field("a")))"},
      {"a==1", R"(Comparison(==, Field("a"), Literal(F64(1.0))))"},
      {"f( a , b )", R"(Function("f", [Field("a"), Field("b")]))"},
      {"f()", R"(Function("f", []))"},
      {"f( )", "error: Error while parsing: `( )`"},
      {"f(a,)", "error: Error while parsing: `(a,)`"},
      // Parentheses do not give way once opened.
      {"(a b)", "error: Error while parsing: `b)`"},
      {"(a", "error: Error while parsing: ``"},
      {"!(", "error: Error while parsing: `!(`"},
      {"(a) .b", R"(Subexpr(Field("a"), Field("b")))"},
      // Keyword prefixes are literals.
      {"nullable == 1", "error: Error while parsing: `able == 1`"},
      {"trueColour", "error: Error while parsing: `Colour`"},
      {"falsey", "error: Error while parsing: `y`"},
      {"@.nullable", R"(Subexpr(Identity, Field("nullable")))"},
      {R"(@["true"])", R"(Subexpr(Identity, Field("true")))"},
      // Brackets: literal, projection, index or field.
      {"[]", "Literal(Array([]))"},
      {"[ ]", "error: Error while parsing: `[ ]`"},
      {"[0]", "Literal(Array([F64(0.0)]))"},
      {R"("x")", R"(Literal(String("x")))"},
      {"a[]", R"(Projection(Flatten(Field("a")), Identity))"},
      {"a[0]", R"(Subexpr(Field("a"), Index(0)))"},
      {R"(a["x"])", R"(Subexpr(Field("a"), Field("x")))"},
      {"[*]", "Projection(Identity, Identity)"},
      {"[?x > 1]", R"(Projection(Identity, Condition(Comparison(>, Field("x"), Literal(F64(1.0))), Identity)))"},
      {"a[*].b[0]", R"(Projection(Field("a"), Subexpr(Field("b"), Index(0))))"},
      {"tags[?@ == 'red']", R"(Projection(Field("tags"), Condition(Comparison(==, Identity, Literal(String("red"))), Identity)))"},
      {"a[2147483648]", "error: Error while parsing: `[2147483648]`"},
      {"a[-2147483648]", R"(Subexpr(Field("a"), Index(-2147483648)))"},
      // Numbers.
      {"1e400", "error: Error while parsing: `e400`"},
      {"-0", "Literal(F64(-0.0))"},
      {"18446744073709551615", "Literal(F64(1.8446744073709552e+19))"},
      {"1.", "error: Error while parsing: `.`"},
      {"+5", "error: Error while parsing: `+5`"},
      {"- 5", "error: Error while parsing: `- 5`"},
      {".5", "error: Error while parsing: `.5`"},
      // Strings.
      {R"('it\'s')", R"(Literal(String("it's")))"},
      {R"("it\'s")", R"(error: Error while parsing: `"it\'s"`)"},
      {R"('\t')", R"(error: Error while parsing: `'\t'`)"},
      {R"('a\nb\\')", R"(Literal(String("a\nb\\")))"},
      {R"('\ud83d\ude00')", "Literal(String(\"\U0001F600\"))"},
      {R"('\ud83d')", R"(error: Error while parsing: `'\ud83d'`)"},
      {R"('\ude00')", R"(error: Error while parsing: `'\ude00'`)"},
      {R"('\u+041')", R"(Literal(String("A")))"},
      {"''", R"(Literal(String("")))"},
      // Objects hold literals only; the last of repeated keys wins.
      {"{'a': 1, 'a': 2}", R"(Literal(Object({"a": F64(2.0)})))"},
      {"{'a': b}", "error: Error while parsing: `{'a': b}`"},
      {"{}", "Literal(Object({}))"},
      // Binding.
      {"a || b && c", R"(Or(Field("a"), And(Field("b"), Field("c"))))"},
      {"a && b || c", R"(And(Field("a"), Or(Field("b"), Field("c"))))"},
      {"a == b == c", R"(Comparison(==, Comparison(==, Field("a"), Field("b")), Field("c")))"},
      {"a == f(x).y", R"(Subexpr(Comparison(==, Field("a"), Function("f", [Field("x")])), Field("y")))"},
      {"!a && b", R"(Not(And(Field("a"), Field("b"))))"},
      {"!a == 1", R"(Not(Comparison(==, Field("a"), Literal(F64(1.0)))))"},
      {"a < b.c", R"(Comparison(<, Field("a"), Subexpr(Field("b"), Field("c"))))"},
      {"a < f(b).c", R"(Subexpr(Comparison(<, Field("a"), Function("f", [Field("b")])), Field("c")))"},
      {"a.", "error: Error while parsing: `a.`"},
      {"$args.x", "error: Error while parsing: `$args.x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.want);
  }
}

// Unlike a whole expression, an empty path is valid, and a path that fails is quoted from its
// start: `a.b == 1` comes back complete, not as ` == 1`. A trailing dot has its own message here,
// where parse reports `a.` as leftover input.
TEST(ParserTest, DocumentPaths) {
  const Case cases[] = {
      {"", "Identity"},
      {"@", "Identity"},
      {R"(a.b[0]["c d"])", R"(Subexpr(Subexpr(Subexpr(Field("a"), Field("b")), Index(0)), Field("c d")))"},
      {"[1]", "Index(1)"},
      {"['k'].x", R"(Subexpr(Field("k"), Field("x")))"},
      {"a.", "error: Incomplete expression"},
      {"a.b == 1", "error: Error while parsing: `a.b == 1`"},
      {" a", "error: Error while parsing: ` a`"},
      {"a[*]", "error: Error while parsing: `a[*]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(path(c.text), c.want);
  }
}

TEST(ParserTest, NestingStopsAtTheDepthGuard) {
  // 190 parentheses and the field: 191 activations.
  EXPECT_EQ(parse(repeat("(", 190) + "a" + repeat(")", 190)), R"(Field("a"))");
  // One more parenthesis makes the field the 192nd activation. It fails before reading anything,
  // so the leftover is the `a` with all 191 closing parentheses.
  const std::string deep = repeat("(", 191) + "a" + repeat(")", 191);
  EXPECT_EQ(parse(deep), "error: Complexity exceeded while parsing: `a" + repeat(")", 191) + "`");

  // Every && or || opens an activation that stays open to the end of the chain.
  std::string chain = "a";
  // The first operand runs in the outer activation and each of the 190 operators adds one, which
  // makes 191 and just fits. The `|| a` appended below needs the 192nd.
  for (int i = 0; i < 190; ++i) chain += " && a";
  EXPECT_EQ(parse(chain).substr(0, 4), "And(");
  EXPECT_EQ(parse(chain + " || a").substr(0, 40), "error: Complexity exceeded while parsing");
  // Comparisons do not accumulate depth.
  std::string comparisons = "a";
  // 400 operators are more than twice the limit, so the parse would fail if each one kept a level
  // open.
  for (int i = 0; i < 400; ++i) comparisons += " == a";
  EXPECT_EQ(parse(comparisons).substr(0, 11), "Comparison(");

  // Nested literals take a level each, so a deep one gives the depth error instead of
  // exhausting the stack.
  EXPECT_EQ(parse(repeat("[", 189) + repeat("]", 189)).substr(0, 14), "Literal(Array(");
  const std::string arrays = repeat("[", 200000) + repeat("]", 200000);
  EXPECT_EQ(parse(arrays).substr(0, 40), "error: Complexity exceeded while parsing");
  EXPECT_EQ(parse(repeat("{'k': ", 100000) + "1" + repeat("}", 100000)).substr(0, 40),
            "error: Complexity exceeded while parsing");
  // The counter is back where it was after every parse, failed or not.
  EXPECT_EQ(recursion::depth(), 0u);
}

TEST(ParserTest, NestedFiltersThatFailDoNotTakeExponentialTime) {
  // Every level is tried as a projection and again as a postfix filter.
  std::string text;
  // If both attempts at a level parsed everything inside it again, 60 levels would mean about 2^60
  // parses. No time is asserted: such a parser would simply not finish.
  for (int i = 0; i < 60; ++i) text += "a[?";
  // A `!` without an operand makes the innermost condition fail, and that failure has to travel
  // out through all the levels.
  text += "!";
  for (int i = 0; i < 60; ++i) text += "]";
  EXPECT_EQ(parse(text).substr(0, 31), "error: Error while parsing: `[?");
}

TEST(ParserTest, FreshDepthRestoresTheCallersCounter) {
  // Inheriting this value would leave room for 91 activations, while the text below needs all 191.
  recursion::depth() = 100;
  EXPECT_EQ(parse(repeat("(", 190) + "a" + repeat(")", 190)), R"(Field("a"))");
  EXPECT_EQ(recursion::depth(), 100u);
  // The counter belongs to the thread, and NestingStopsAtTheDepthGuard expects 0 in it, whichever
  // test runs first.
  recursion::depth() = 0;
}

TEST(ParserTest, ErrorsDisplayTheirKind) {
  // The 191 parentheses use up the limit, so the leftover is `a"`, whose quote shows that display
  // escapes the message. The parse helper is no use here because it returns text() and not
  // display().
  auto r = parse_with_fresh_depth(repeat("(", 191) + "a\"", jmespath_ext::Runtime::get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ParseError(\"Complexity exceeded while parsing: `a\\\"`\")");
  EXPECT_EQ(errors::Error::zql_error("no such collection").display(), "no such collection");
  EXPECT_EQ(errors::Error::query_args_error("x\ty\x01").display(), "QueryArgsError(\"x\\ty\\u{1}\")");
}

}  // namespace
}  // namespace zelto::ql
