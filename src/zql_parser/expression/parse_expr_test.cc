// The expression grammar through parse_isolated_expr: precedence and tree shapes, the canonical
// print of every form, error texts, and the depth budget against every kind of nesting.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"
#include "zql_shared/ast/ast_test_util.h"
#include "zql_shared/ast/visitor.h"

namespace zelto::zql_parser::parse_expr_test {
namespace {

using namespace zql_shared::ast;  // NOLINT: tree builders
using namespace zql_shared::ast::testing;  // NOLINT
using BO = BinaryOperator;

const ZeltoQLDialect kDialect;

// Tokenizer and parser failures come back through the same result. The isolated entry point also
// refuses leftover tokens, so "1 2" is an error and not the tree of 1.
std::expected<Expr, ParserError> parse(std::string_view text) {
  auto parser = Parser(kDialect).try_with_sql(text);
  if (!parser) return std::unexpected(parser.error());
  return parser->parse_isolated_expr();
}

// The canonical print, or the error's text.
std::string printed(std::string_view text) {
  // A failure becomes ordinary text, so a comparison against an expected print shows the parser's
  // message instead of reading a missing tree.
  auto e = parse(text);
  if (!e) return "error: " + e.error().to_string();
  return to_string(*e);
}

// An empty component list still gives a Path node around the head. The expected tree of a.* relies
// on this: it holds path(a, {}), not the bare identifier.
Expr path(Expr head, std::vector<PathComponent> components) { return Expr::Path{std::move(head), std::move(components)}; }
PathComponent field(std::string name) { return PathComponent::field(name); }
PathComponent element(Expr e) { return PathComponent::element(std::move(e)); }
Expr value(Value v) { return Expr(std::move(v)); }
// Takes the name without its colon and unquoted; the row for :`p q` builds its identifier by hand
// because it needs the backquotes.
Expr placeholder(std::string name) { return Value::placeholder(Ident::from(name)); }
Expr unary(UnaryOperator op, Expr e) { return Expr::unary(op, std::move(e)); }

// The tree is compared node by node, not by its print, so differences that the printer hides still
// fail.
struct ShapeCase {
  std::string text;
  Expr tree;
};

// GoogleTest finds this overload by argument lookup and shows the query text as the parameter in
// failure output.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.text; }

// Shared by the Precedence, Paths and Literals tables; each row becomes one run of ParsesToTree.
class ExprShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ExprShape, ParsesToTree) {
  auto e = parse(GetParam().text);
  // Must be an ASSERT: the next line dereferences the result, which is undefined when it holds an
  // error.
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(*e, GetParam().tree) << to_string(*e) << " vs " << to_string(GetParam().tree);
}

// Leaves shared by the tables and tests below. Being const, they cannot be moved from, so building
// one expected tree never empties a leaf that another one uses.
const Expr a = id("a"), b = id("b"), c = id("c"), d = id("d"), x = id("x"), y = id("y");

// AND and OR chains are balanced, not left-nested: four operands give (a AND b) AND (c AND d),
// while a - b - c nests to the left. Some right sides reach further than expected: LIKE takes b =
// c as its pattern, and -> and IS NOT DISTINCT FROM take a following AND, whereas BETWEEN leaves
// it outside. A list after IN becomes an array when it holds just literals and placeholders; y or
// -1 makes it an InList, since -1 is a unary minus over 1. In x IN tags[0] the index applies to
// the whole IN, but in x IN a.b[0] to the operand.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ExprShape,
    ::testing::Values(
        ShapeCase{"a AND b AND c", bin(bin(a, BO::And, b), BO::And, c)},
        ShapeCase{"a AND b AND c AND d", bin(bin(a, BO::And, b), BO::And, bin(c, BO::And, d))},
        ShapeCase{"a AND b AND c AND d AND e",
                  bin(bin(bin(a, BO::And, b), BO::And, bin(c, BO::And, d)), BO::And, id("e"))},
        ShapeCase{"(a AND b) AND c", bin(nested(bin(a, BO::And, b)), BO::And, c)},
        ShapeCase{"a OR b AND c", bin(a, BO::Or, bin(b, BO::And, c))},
        ShapeCase{"a AND b OR c AND d OR e",
                  bin(bin(bin(a, BO::And, b), BO::Or, bin(c, BO::And, d)), BO::Or, id("e"))},
        ShapeCase{"a AND b AND c OR d", bin(bin(bin(a, BO::And, b), BO::And, c), BO::Or, d)},
        ShapeCase{"a - b - c", bin(bin(a, BO::Minus, b), BO::Minus, c)},
        ShapeCase{"a = b = c", bin(bin(a, BO::Eq, b), BO::Eq, c)},
        ShapeCase{"a + b * c", bin(a, BO::Plus, bin(b, BO::Multiply, c))},
        ShapeCase{"a || b % c <> d", bin(bin(bin(a, BO::StringConcat, b), BO::Modulo, c), BO::NotEq, d)},
        ShapeCase{"a != b", bin(a, BO::NotEq, b)},
        ShapeCase{"a == b", bin(a, BO::Eq, b)},
        ShapeCase{"-a * b", unary(UnaryOperator::Minus, bin(a, BO::Multiply, b))},
        ShapeCase{"-a + b", bin(unary(UnaryOperator::Minus, a), BO::Plus, b)},
        ShapeCase{"+5", unary(UnaryOperator::Plus, num("5"))},
        ShapeCase{"NOT a = b", unary(UnaryOperator::Not, bin(a, BO::Eq, b))},
        ShapeCase{"NOT a AND b", bin(unary(UnaryOperator::Not, a), BO::And, b)},
        ShapeCase{"a LIKE b = c", Expr::Like{false, a, bin(b, BO::Eq, c), std::nullopt}},
        ShapeCase{"a = b LIKE c", Expr::Like{false, bin(a, BO::Eq, b), c, std::nullopt}},
        ShapeCase{"a NOT ILIKE b", Expr::ILike{true, a, b, std::nullopt}},
        ShapeCase{"a SIMILAR TO b", Expr::SimilarTo{false, a, b, std::nullopt}},
        ShapeCase{"s LIKE 'a!%' ESCAPE '!'", Expr::Like{false, id("s"), str("a!%"), U'!'}},
        ShapeCase{"x IS UNKNOWN", Expr::IsNull{x}},
        ShapeCase{"x IS NOT NULL", Expr::IsNotNull{x}},
        ShapeCase{"x IS MISSING", Expr::IsMissing{x}},
        ShapeCase{"x IS NOT MISSING", Expr::IsNotMissing{x}},
        ShapeCase{"x IS NOT FALSE", Expr::IsOp{x, IsOperator::IsNotFalse}},
        ShapeCase{"x IS TRUE AND y", bin(Expr::IsOp{x, IsOperator::IsTrue}, BO::And, y)},
        ShapeCase{"x IS NOT DISTINCT FROM y AND z", Expr::IsNotDistinctFrom{x, bin(y, BO::And, id("z"))}},
        ShapeCase{"x IS DISTINCT FROM y", Expr::IsDistinctFrom{x, y}},
        ShapeCase{"x IN (1, 'a', :p)", Expr::InExpr{x, array({num("1"), str("a"), placeholder("p")}), false}},
        ShapeCase{"x IN (1, y)", Expr::InList{x, {num("1"), y}, false}},
        ShapeCase{"x IN (-1, 2)", Expr::InList{x, {unary(UnaryOperator::Minus, num("1")), num("2")}, false}},
        ShapeCase{"x NOT IN tags", Expr::InExpr{x, id("tags"), true}},
        ShapeCase{"x IN UNNEST(a.b)", Expr::InExpr{x, path(a, {field("b")}), false}},
        ShapeCase{"x IN a.b[0]", Expr::InExpr{x, path(a, {field("b"), element(num("0"))}), false}},
        ShapeCase{"x IN tags[0]", path(Expr::InExpr{x, id("tags"), false}, {element(num("0"))})},
        ShapeCase{"x BETWEEN 1 AND 5 AND y", bin(Expr::Between{x, false, num("1"), num("5")}, BO::And, y)},
        ShapeCase{"x NOT BETWEEN a + 1 AND 5", Expr::Between{x, true, bin(a, BO::Plus, num("1")), num("5")}},
        ShapeCase{"((x))", nested(x)},
        ShapeCase{"(x, y)", Expr::Tuple{{x, y}}},
        ShapeCase{"5!", unary(UnaryOperator::PGPostfixFactorial, num("5"))},
        ShapeCase{"a -> 'b' AND c", Expr::JsonAccess{a, JsonOperator::Arrow, bin(str("b"), BO::And, c)}}));

// Plain fields and elements collect in one Path. A .[k] or .* closes the path read so far and
// becomes the head of what follows, so a.[k].c is a path with field c over a DynamicPath over
// path(a, {}). With nothing after it, .[k] still gets an empty outer Path, while .* does not.
// Keywords are accepted as field names after a dot, and arrays and objects drop a trailing comma.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExprShape,
    ::testing::Values(
        ShapeCase{"a", a}, ShapeCase{"`a b`", Expr(Ident::quoted("a b", '`'))},
        ShapeCase{"a.b.c", path(a, {field("b"), field("c")})},
        ShapeCase{"a[0].b", path(a, {element(num("0")), field("b")})},
        ShapeCase{"a.b[0][1]", path(a, {field("b"), element(num("0")), element(num("1"))})},
        ShapeCase{"a.[k]", path(Expr::DynamicPath{path(a, {}), id("k")}, {})},
        ShapeCase{"a.[k].c", path(Expr::DynamicPath{path(a, {}), id("k")}, {field("c")})},
        ShapeCase{"a.b.[k][0]", path(Expr::DynamicPath{path(a, {field("b")}), id("k")}, {element(num("0"))})},
        ShapeCase{"a.*", Expr::WildcardPath{path(a, {})}},
        ShapeCase{"a.b.*", Expr::WildcardPath{path(a, {field("b")})}},
        ShapeCase{"a.*.c", path(Expr::WildcardPath{path(a, {})}, {field("c")})},
        ShapeCase{"(a).b", path(nested(a), {field("b")})},
        ShapeCase{"(a).*", Expr::WildcardPath{path(nested(a), {})}},
        ShapeCase{"(a).[k]", path(Expr::DynamicPath{path(nested(a), {}), id("k")}, {})},
        ShapeCase{"f(x)[1]", path(Expr::call("f", {x}), {element(num("1"))})},
        ShapeCase{"a.select", path(a, {field("select")})},
        ShapeCase{"[]", array({})}, ShapeCase{"[1, 2,]", array({num("1"), num("2")})},
        ShapeCase{"{}", Expr(Object{})},
        ShapeCase{"{\"a\": 1,}", Expr(Object{{KeyValuePair{value(Value::DoubleQuotedString{"a"}), num("1")}}})}));

// Numbers keep their source spelling as text, the L of 10L turns into a flag and 0xff loses its
// prefix. In an E'' string the escape is already decoded: backslash and n in the query are one
// newline in the tree. A variable stores its own name first and the qualifier second, so @ns.x is
// {"x", "ns"}. A quoted name that only opens with $$( is an ordinary identifier; with the closing
// )$$ it is refused, as the error table shows.
INSTANTIATE_TEST_SUITE_P(
    Literals, ExprShape,
    ::testing::Values(ShapeCase{"42", num("42")}, ShapeCase{"10L", value(Value::number("10", true))},
                      ShapeCase{"1.5e3", num("1.5e3")}, ShapeCase{"0xff", value(Value::HexNumber{"ff"})},
                      ShapeCase{"'a'", str("a")}, ShapeCase{"E'a\\n'", value(Value::EscapedStringLiteral{"a\n"})},
                      ShapeCase{"X'0F'", value(Value::HexStringLiteral{"0F"})},
                      ShapeCase{"TRUE", value(Value::boolean(true))}, ShapeCase{"false", value(Value::boolean(false))},
                      ShapeCase{"NULL", value(Value::null())}, ShapeCase{"MISSING", value(Value::missing())},
                      ShapeCase{":limit_count", placeholder("limit_count")},
                      ShapeCase{":`p q`", value(Value::placeholder(Ident::quoted("p q", '`')))},
                      ShapeCase{"@x", value(Value::Variable{{"x", std::nullopt}})},
                      ShapeCase{"@ns.x", value(Value::Variable{{"x", "ns"}})},
                      ShapeCase{"`$$(x`", Expr(Ident::quoted("$$(x", '`'))}));

// Forms whose canonical print is their whole check: the text parses and prints back unchanged
// (a parenthesised operation prints with the parentheses of both its Nested and its BinaryOp).
class ExprPrintsBack : public ::testing::TestWithParam<std::string> {};

// This also proves that the text parses, because a failure prints as "error: ..." and cannot equal
// the input.
TEST_P(ExprPrintsBack, Canonically) { EXPECT_EQ(printed(GetParam()), GetParam()); }

// A row has to be written in the printer's own spelling. Forms that print differently from their
// input, such as CAST(a AS OBJECT), which prints as a lower-case call, are checked in
// AreParsedIntoTheirNodes instead.
INSTANTIATE_TEST_SUITE_P(
    Forms, ExprPrintsBack,
    ::testing::Values("count(*)", "count(DISTINCT a)", "f()", "f(c.*)", "f(a, b => 1)", "a.b(1)",
                      "sum(a) OVER ()",
                      "sum(x) OVER (PARTITION BY a, b ORDER BY c DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
                      "f(x) OVER (ORDER BY a, b ASC RANGE 3 PRECEDING)", "f(x) OVER (GROUPS UNBOUNDED FOLLOWING)",
                      "f(x) OVER (ROWS BETWEEN 1 PRECEDING AND 2 FOLLOWING)",
                      "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END", "CASE x WHEN 1 THEN 'one' END",
                      "POSITION('b' IN s)", "SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING(s FOR 3)", "SUBSTRING(s)",
                      "TRIM(s)", "TRIM(LEADING 'x' FROM s)", "TRIM(BOTH s)",
                      "ANY v IN arr SATISFIES ((v > 1)) END", "EVERY v IN arr SATISFIES v END",
                      "ANY AND EVERY v IN arr SATISFIES v END", "ANY i:v WITHIN doc SATISFIES ((i = v)) END",
                      "ARRAY ((v * 2)) FOR v IN arr WHEN ((v > 0)) END", "ARRAY v FOR i:v WITHIN arr END",
                      "OBJECT k:v FOR k:v IN obj END", "[1, 'a', [true, NULL], {'k': MISSING}]",
                      "x NOT IN [1, 2]", "x IN (1, y)", "a.b[0].[k].*", "@ns.x", ":p", "-(5)!",
                      // Printed side by side these would read back as a comment or as `::`.
                      "- -5", "- -a", "+-a", "OBJECT k: :p FOR k:v IN obj END"));

// Covers the forms where several spellings share one tree, where the print differs from the input,
// or where the fields of a node need a look of their own.
TEST(ExprForms, AreParsedIntoTheirNodes) {
  // CAST is a call of cast with the lower-case type name; both spellings give one tree.
  const Expr cast_int =
      Function{ObjectName{{Ident::from("cast")}}, {FunctionArg(a), FunctionArg(str("integer"))}, std::nullopt, false, false};
  for (const char* text : {"CAST(a AS INTEGER)", "CAST(a AS INT)", "CAST(a, 'integer')"}) {
    auto e = parse(text);
    ASSERT_TRUE(e) << text << ": " << e.error();
    EXPECT_EQ(*e, cast_int) << text;
  }
  // The comma form keeps extra arguments, and since the tree is a plain call it prints as one,
  // without AS.
  EXPECT_EQ(printed("CAST(a, 'string', 1)"), "cast(a, 'string', 1)");
  EXPECT_EQ(printed("CAST(a AS OBJECT)"), "cast(a, 'object')");

  // Each separator may be a keyword or a comma, independently of the other, and none of that
  // choice is kept in the tree.
  const Expr substring = Expr::Substring{id("s"), num("2"), num("3")};
  for (const char* text : {"SUBSTRING(s FROM 2 FOR 3)", "SUBSTRING(s, 2, 3)", "SUBSTRING(s FROM 2, 3)"}) {
    auto e = parse(text);
    ASSERT_TRUE(e) << text << ": " << e.error();
    EXPECT_EQ(*e, substring) << text;
  }

  // AND can start the operator ANY AND EVERY, but here IN follows it.
  auto search = parse("ANY AND IN arr SATISFIES TRUE END");
  ASSERT_TRUE(search) << search.error();
  const auto* s = search->get_if<Expr::ArraySearch>();
  ASSERT_NE(s, nullptr);
  // AND without EVERY is put back and read as the variable's name.
  EXPECT_EQ(s->op, ArraySearchOp::Any);
  EXPECT_EQ(s->var, Ident::from("AND"));

  auto object = parse("OBJECT k : v FOR i:v IN obj END");
  ASSERT_TRUE(object) << object.error();
  const auto* t = object->get_if<Expr::ArrayObjectTransform>();
  ASSERT_NE(t, nullptr);
  // n_expr is the part before the colon and v_expr the part after it; in the FOR clause, i before
  // the colon is the index.
  EXPECT_EQ(**t->n_expr, id("k"));
  EXPECT_EQ(*t->v_expr, id("v"));
  EXPECT_EQ(t->index, Ident::from("i"));
  EXPECT_FALSE(t->condition.has_value());

  // A parenthesised query is a subquery; EXISTS takes one.
  auto subquery = parse("(SELECT a FROM c) = 1");
  ASSERT_TRUE(subquery) << subquery.error();
  EXPECT_EQ(to_string(*subquery), "((SELECT a FROM c) = 1)");
  // The parentheses belong to the subquery: there is no Nested node between it and the comparison.
  EXPECT_TRUE(subquery->get_if<Expr::BinaryOp>()->left->is<Expr::Subquery>());
  auto exists = parse("NOT EXISTS (SELECT * FROM c)");
  ASSERT_TRUE(exists) << exists.error();
  ASSERT_TRUE(exists->is<Expr::Exists>());
  // NOT directly before EXISTS is folded into the node's flag and does not become a unary NOT
  // around it.
  EXPECT_TRUE(exists->get_if<Expr::Exists>()->negated);
  EXPECT_EQ(to_string(*exists), "NOT EXISTS (SELECT * FROM c)");

  auto args = parse("f(a, b => 1, *)");
  ASSERT_TRUE(args) << args.error();
  const auto& f = *args->get_if<Function>();
  // Checked with ASSERT because the lines below index the arguments up to 2.
  ASSERT_EQ(f.args.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<FunctionArg::Unnamed>(f.args[0].node));
  EXPECT_EQ(std::get<FunctionArg::Named>(f.args[1].node).name, Ident::from("b"));
  // A bare * as an argument is a wildcard, not a multiplication with a missing operand.
  EXPECT_EQ(f.args[2], FunctionArg(FunctionArgExpr::Wildcard{}));
}

struct ErrorCase {
  std::string text;
  std::string message;  // the error's printed form without "ZQL parser error: "
  // The rows of the tables below leave this at its default, so each of them also checks that the
  // failure is an ordinary parser error and not the recursion limit.
  ParserError::Kind kind = ParserError::Kind::ParserError;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

class ExprError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ExprError, FailsWithItsMessage) {
  auto e = parse(GetParam().text);
  // Prints the unexpected tree, which is only read when the parse succeeded.
  ASSERT_FALSE(e.has_value()) << to_string(*e);
  EXPECT_EQ(e.error().kind(), GetParam().kind);
  // The match is exact, so the position and the quoted excerpt are part of what is tested;
  // rewording a message in the parser means changing its row.
  EXPECT_EQ(e.error().text(), GetParam().message);
}

// Columns count from 1, and a missing token is reported one past the end: "x IN (1, 2" has 10
// characters and fails at column 11. Empty input has no position at all. When a multi-word
// operator breaks off, the error points at its first word after IS or NOT, so x IS DISTINCT y
// names DISTINCT and not y. An operator without an infix rule, such as ^, fails with a message
// that carries no position. In a NOT b the NOT continues nothing and is reported as a leftover
// token, hence no "expected" part.
INSTANTIATE_TEST_SUITE_P(
    Operators, ExprError,
    ::testing::Values(
        ErrorCase{"", "Unexpected end of input; expected an expression"},
        ErrorCase{")", "Unexpected token ) at line 1 column 1 near \")\"; expected an expression"},
        ErrorCase{"1 2", "Unexpected token 2 at line 1 column 3 near \"1 2\""},
        ErrorCase{"1 ^ 2", "No infix parser for token Caret"},
        ErrorCase{"a XOR b", "No infix parser for token Word(\"XOR\", quote none, keyword XOR)"},
        ErrorCase{"a::t", "No infix parser for token DoubleColon"},
        ErrorCase{"a | b", "No infix parser for token Pipe"},
        ErrorCase{"a <=> b", "No infix parser for token Spaceship"},
        ErrorCase{"x IS 5", "Unexpected token 5 at line 1 column 6 near \"x IS 5\"; expected [NOT] NULL, TRUE|FALSE or "
                            "[NOT] DISTINCT FROM"},
        ErrorCase{"x IS DISTINCT y", "Unexpected token DISTINCT at line 1 column 6 near \"x IS DISTINCT y\"; expected "
                                     "[NOT] NULL, TRUE|FALSE or [NOT] DISTINCT FROM"},
        ErrorCase{"x NOT SIMILAR y", "Unexpected token SIMILAR at line 1 column 7 near \"x NOT SIMILAR y\"; expected IN "
                                     "or BETWEEN"},
        ErrorCase{"x IN ()", "Unexpected token ) at line 1 column 7 near \"x IN ()\"; expected an expression"},
        ErrorCase{"x IN (1, 2", "Unexpected end of input at line 1 column 11 near \"x IN (1, 2\"; expected )"},
        ErrorCase{"x IN (SELECT a FROM c)",
                  "Unexpected token SELECT at line 1 column 7 near \"x IN (SELECT a FROM c)\"; expected an expression"},
        ErrorCase{"x BETWEEN 1 OR 2", "Unexpected token OR at line 1 column 13 near \"x BETWEEN 1 OR 2\"; expected AND"},
        ErrorCase{"s LIKE 'a' ESCAPE 'ab'", "Expect a char, found \"ab\""},
        ErrorCase{"s LIKE 'a' ESCAPE SELECT",
                  "Unexpected token SELECT at line 1 column 19 near \"s LIKE 'a' ESCAPE SELECT\"; expected literal "
                  "string"},
        ErrorCase{"a.(b)", "Unexpected token ( at line 1 column 3 near \"a.(b)\"; expected an identifier or a '*' after '.'"},
        ErrorCase{"a NOT b", "Unexpected token NOT at line 1 column 3 near \"a NOT b\""}));

// Quotes inside a token appear in the message with a backslash, so the C++ literals here escape
// twice. A placeholder name in double quotes is refused because such a token is a string, not an
// identifier; backquotes work. The reserved $$(...)$$ spelling is rejected both as a whole name
// and as a field after a dot.
INSTANTIATE_TEST_SUITE_P(
    LiteralsAndNames, ExprError,
    ::testing::Values(
        ErrorCase{":\"p\"", "Unexpected token \\\"p\\\" at line 1 column 2 near \":\\\"p\\\"\"; expected identifier"},
        ErrorCase{"$1", "Unexpected token $1 at line 1 column 1 near \"$1\"; expected a value"},
        ErrorCase{"@a.b.c", "Expected a one- or two-part variable name."},
        ErrorCase{"@`x`", "Expected a variable name without delimiters."},
        ErrorCase{"`$$(x)$$`", "Reserved identifier syntax"},
        ErrorCase{"a.`$$(projection)$$`", "Reserved identifier syntax"}));

// Calls refuse the trailing comma that arrays allow: f(a,) wants another expression, while [1, )]
// wants the closing bracket. A parenthesised query and EXISTS both need SELECT as their first
// word, so WITH is refused there. OVER takes only a window in parentheses, not a name. The two
// POSITION rows share a message because in both the first operand ends before something other than
// IN.
INSTANTIATE_TEST_SUITE_P(
    Forms, ExprError,
    ::testing::Values(
        ErrorCase{"f(x ORDER BY y)", "Unexpected token ORDER at line 1 column 5 near \"f(x ORDER BY y)\"; expected )"},
        ErrorCase{"f(a,)", "Unexpected token ) at line 1 column 5 near \"f(a,)\"; expected an expression"},
        ErrorCase{"f(1 => 2)", "Unexpected token 1 at line 1 column 3 near \"f(1 => 2)\"; expected identifier"},
        ErrorCase{"f(ALL DISTINCT a)", "Cannot specify both ALL and DISTINCT"},
        ErrorCase{"f(x) OVER (ROWS 5)", "Unexpected token ) at line 1 column 18 near \"f(x) OVER (ROWS 5)\"; expected "
                                        "PRECEDING or FOLLOWING"},
        ErrorCase{"f(x) OVER (SLIDES 5 PRECEDING)", "Unexpected token SLIDES at line 1 column 12 near \"f(x) OVER "
                                                    "(SLIDES 5 PRECEDING)\"; expected ROWS, RANGE or GROUPS"},
        ErrorCase{"f(x) OVER w", "Unexpected token w at line 1 column 11 near \"f(x) OVER w\"; expected ("},
        ErrorCase{"CASE x THEN 1 END", "Unexpected token THEN at line 1 column 8 near \"CASE x THEN 1 END\"; expected WHEN"},
        ErrorCase{"CASE WHEN a THEN 1", "Unexpected end of input at line 1 column 19 near \"CASE WHEN a THEN 1\"; expected END"},
        ErrorCase{"CAST(a AS DATE)", "Unexpected token DATE at line 1 column 11 near \"CAST(a AS DATE)\"; expected a "
                                     "valid data type name"},
        ErrorCase{"CAST(a AS 5)", "Unexpected token 5 at line 1 column 11 near \"CAST(a AS 5)\"; expected a data type "
                                  "name"},
        ErrorCase{"CAST(a)", "Unexpected token ) at line 1 column 7 near \"CAST(a)\"; expected AS"},
        ErrorCase{"EXISTS (1)", "Unexpected token 1 at line 1 column 9 near \"EXISTS (1)\"; expected SELECT"},
        ErrorCase{"(WITH q AS (SELECT a FROM c) SELECT a FROM q)",
                  "Unexpected token WITH at line 1 column 2 near \"(WITH q AS (SELECT a FROM c) SELECT a FROM q)\"; "
                  "expected SELECT"},
        ErrorCase{"POSITION('b', s)", "Position function must include IN keyword"},
        ErrorCase{"POSITION(a = b IN s)", "Position function must include IN keyword"},
        ErrorCase{"[1, )]", "Unexpected token ) at line 1 column 5 near \"[1, )]\"; expected ]"},
        // A member that fails is put back: the closing brace is expected at its start.
        ErrorCase{"{'a' 1}", "Unexpected token \\'a\\' at line 1 column 2 near \"{'a' 1}\"; expected }"},
        ErrorCase{"ARRAY v FOR v IN arr", "Unexpected end of input at line 1 column 21 near \"ARRAY v FOR v IN arr\"; expected END"},
        ErrorCase{"OBJECT k FOR k IN obj END", "Unexpected token FOR at line 1 column 10 near \"OBJECT k FOR k IN obj "
                                               "END\"; expected :"},
        ErrorCase{"ANY v OF arr SATISFIES v END", "Unexpected token OF at line 1 column 7 near \"ANY v OF arr "
                                                  "SATISFIES v END\"; expected IN or WITHIN"},
        ErrorCase{"ANY v IN arr WHERE v END", "Unexpected token WHERE at line 1 column 14 near \"ANY v IN arr WHERE v "
                                              "END\"; expected SATISFIES"}));


// Deep nesting of every kind the grammar can recur through ends in RecursionLimitExceeded (and
// never in a stack overflow); the same kinds at a modest depth parse.
struct NestingCase {
  // Used only by PrintTo below, so a failure names the kind and does not dump a text of many
  // thousand characters.
  std::string name;
  // A function and not a finished string, because the tests ask for different depths and the
  // largest texts are then built only when needed. The lambdas in the table must capture nothing,
  // or they would not convert to this pointer.
  std::string (*text)(int depth);
};

void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

// Gives the empty string when n is zero or negative.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ExprNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(ExprNesting, IsRefusedBeyondTheBudget) {
  // The first depth is well beyond the budget; the second is there to exhaust the stack if some
  // path recursed without drawing on the budget.
  for (int depth : {1'000, 100'000}) {
    auto e = parse(GetParam().text(depth));
    ASSERT_FALSE(e.has_value()) << depth;
    // The kind is checked because a mistake in the generated text would also fail to parse, and
    // would pass a plain check for failure. The message is cut to keep the output readable.
    EXPECT_EQ(e.error().kind(), ParserError::Kind::RecursionLimitExceeded) << depth << ": " << e.error().to_string().substr(0, 200);
  }
}

TEST_P(ExprNesting, ParsesWithinTheBudget) {
  // The budget is 100 levels, as the parentheses test below shows. At 40, a kind that spent two
  // levels per repetition would still fit with about 80.
  auto e = parse(GetParam().text(40));
  EXPECT_TRUE(e.has_value()) << e.error().to_string().substr(0, 200);
}

// The bracketed and prefix kinds nest because the parser calls itself. Chains such as a - a - a or
// 5!!! could be read in a loop, yet each step puts the tree so far under a new node, so they must
// count against the budget as well. AND and OR are absent because their chains are balanced and
// may be far longer; ExprChains covers them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExprNesting,
    ::testing::Values(
        NestingCase{"Parentheses", [](int n) { return repeat("(", n) + "1" + repeat(")", n); }},
        NestingCase{"Calls", [](int n) { return repeat("f(", n) + "1" + repeat(")", n); }},
        NestingCase{"Arrays", [](int n) { return repeat("[", n) + repeat("]", n); }},
        NestingCase{"Objects", [](int n) { return repeat("{'a': ", n) + "1" + repeat("}", n); }},
        NestingCase{"Tuples", [](int n) { return repeat("(1, ", n) + "1" + repeat(")", n); }},
        NestingCase{"UnaryMinus", [](int n) { return repeat("- ", n) + "1"; }},
        NestingCase{"Not", [](int n) { return repeat("NOT ", n) + "a"; }},
        NestingCase{"Elements", [](int n) { return repeat("a[", n) + "0" + repeat("]", n); }},
        NestingCase{"DynamicFields", [](int n) { return "a" + repeat(".[k]", n); }},
        NestingCase{"Case", [](int n) { return repeat("CASE WHEN ", n) + "a" + repeat(" THEN 1 END", n); }},
        NestingCase{"Position", [](int n) { return repeat("POSITION(", n) + "a" + repeat(" IN s)", n); }},
        NestingCase{"Searches", [](int n) { return repeat("ANY v IN ", n) + "a" + repeat(" SATISFIES v END", n); }},
        NestingCase{"Arrow", [](int n) { return "a" + repeat(" -> a", n); }},
        NestingCase{"Subtraction", [](int n) { return "a" + repeat(" - a", n); }},
        NestingCase{"Comparison", [](int n) { return "a" + repeat(" = a", n); }},
        NestingCase{"Factorial", [](int n) { return "5" + repeat("!", n); }},
        NestingCase{"IsNull", [](int n) { return "a" + repeat(" IS NULL", n); }},
        NestingCase{"InChain", [](int n) { return "x" + repeat(" IN y", n); }},
        NestingCase{"LikePatterns", [](int n) { return "a" + repeat(" LIKE (b", n) + repeat(")", n); }}));

// How deep the visitor's walk goes: the longest chain of expressions inside expressions.
class DepthMeter final : public Visitor<int> {
 public:
  // Counts on the way in, so the root has depth 1 and max_depth is the number of expressions on
  // the longest path. The value comes from the walk itself, not from the query text.
  ControlFlow<int> pre_visit_expr(const Expr&) override {
    max_depth = std::max(max_depth, ++depth);
    return ControlFlow<int>::Continue();
  }
  ControlFlow<int> post_visit_expr(const Expr&) override {
    // Undoes the step taken on entry; siblings are therefore measured from the same level.
    --depth;
    return ControlFlow<int>::Continue();
  }
  // Back at 0 after a complete walk, which the test uses to check that each entry had its matching
  // exit.
  int depth = 0;
  int max_depth = 0;
};

// The walks over a tree (visitor, printer, copy, comparison, destructor) recurse once per level
// of it, so they are safe exactly when the trees the parser hands out stay shallow: the deepest
// text of every kind that still parses gives a tree at most twice the budget deep.
TEST_P(ExprNesting, TheDeepestTreeThatParsesStaysShallowForTheWalks) {
  // The search runs downwards, so the first text that parses is the deepest one. The start must
  // lie above the limit of each kind in the table: if a text parsed at once, nothing would show
  // that it was the deepest. Parentheses, for example, are refused from 150 down to 100 and
  // accepted at 99.
  int depth = 150;
  std::expected<Expr, ParserError> e = parse(GetParam().text(depth));
  for (; !e && depth > 1; e = parse(GetParam().text(--depth))) {
    // Only the budget may refuse a text on the way down. Any other error means that the generated
    // text is wrong.
    ASSERT_EQ(e.error().kind(), ParserError::Kind::RecursionLimitExceeded) << depth;
  }
  ASSERT_TRUE(e.has_value()) << e.error();
  // Keeps the test from passing on trivial trees if a change to the budget made a kind stop after
  // a few levels.
  EXPECT_GT(depth, 30);

  DepthMeter meter;
  // The walk has to finish normally, or the depth measured would cover only part of the tree.
  EXPECT_TRUE(ast::visit(*e, meter).is_continue());
  EXPECT_EQ(meter.depth, 0);
  // Redundant parentheses collapse; a dynamic field or a LIKE pattern in parentheses costs two
  // levels of tree per level of budget.
  EXPECT_LE(meter.max_depth, 2 * static_cast<int>(Parser::kRecursionLimit)) << depth;

  // Runs the other walks on this deepest tree: printing, copying and comparing here, and the
  // destructors when the test returns. The local name hides the helper printed for the rest of the
  // scope.
  const std::string printed = to_string(*e);
  const Expr copy = *e;
  EXPECT_EQ(copy, *e);
  EXPECT_EQ(to_string(copy), printed);
}

TEST(ExprNesting, NinetyNineParenthesesParseAndAHundredDoNot) {
  // parse_isolated_expr's own parse_expr takes one level, each parenthesis one more.
  EXPECT_TRUE(parse(repeat("(", 99) + "1" + repeat(")", 99)).has_value());
  // Compares the whole error with the one the factory makes, not just its kind.
  EXPECT_EQ(parse(repeat("(", 100) + "1" + repeat(")", 100)).error(), ParserError::recursion_limit_exceeded());
}

// The depth of a tree of binary operations (others count as leaves).
int binary_depth(const Expr& e) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  // Nested, NOT, IS and the other forms stop the count even if they contain binary operations, so
  // a test text must not wrap its chain in parentheses.
  if (b == nullptr) return 0;
  // A comparison of two leaves has depth 1.
  return 1 + std::max(binary_depth(*b->left), binary_depth(*b->right));
}

// Nested to one side, this chain would be thousands of levels deep and every walk over the tree
// would recurse that far.
TEST(ExprChains, LongAndOrChainsAreBalancedAndKeepTheirOrder) {
  std::string text = "c0 = 0";
  // Different names and numbers in each operand make a swapped, lost or repeated one visible in
  // the print below.
  for (int i = 1; i < 10'000; ++i) text += " AND c" + std::to_string(i) + " = " + std::to_string(i);
  auto e = parse(text);
  ASSERT_TRUE(e.has_value()) << e.error();
  // 2^13 is 8,192 and too few, 2^14 is 16,384 and enough, so the AND part has 14 levels; the = in
  // each operand adds the last one.
  EXPECT_EQ(binary_depth(*e), 14 + 1);  // ceil(log2(10000)) levels of AND over the comparisons
  // Printing flattens the chain again: the operands come out in source order.
  EXPECT_EQ(to_string(*e), "(" + [] {
    std::string s = "(c0 = 0)";
    for (int i = 1; i < 10'000; ++i) s += " AND (c" + std::to_string(i) + " = " + std::to_string(i) + ")";
    return s;
  }() + ")");

  // OR over AND groups: both levels are balanced.
  std::string mixed = "a AND a";
  // Gives 5,001 groups of a AND a. They need 13 levels of OR, since 4,096 < 5,001 <= 8,192, and
  // the AND inside a group adds one more.
  for (int i = 0; i < 5'000; ++i) mixed += " OR a AND a";
  auto m = parse(mixed);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(binary_depth(*m), 13 + 1);
}

// By the time the last operand fails, 50,001 good ones have been read and must be destroyed on the
// way out. Kept as a one-sided tree, they would make the destructor recurse about as many levels.
TEST(ExprChains, AFailureAtTheEndOfALongChainUnwindsSafely) {
  std::string text = "a";
  for (int i = 0; i < 50'000; ++i) text += " AND a";
  auto e = parse(text + " AND )");
  ASSERT_FALSE(e.has_value());
  // Looks only for the stable part of the message, which otherwise includes a position and an
  // excerpt.
  EXPECT_NE(e.error().text().find("expected an expression"), std::string::npos);
}

}  // namespace
}  // namespace zelto::zql_parser::parse_expr_test

namespace zelto::zql_parser::parse_expr_test {
namespace {

// A dialect that takes over where ZQL's own rules would apply: a word `magic` reads as the
// identifier `replaced`, `*` ends every expression, and a statement starting with `nope` fails.
class HookedDialect final : public detail::ZqlCharacterRules {
 public:
  std::string_view name() const noexcept override { return "HookedDialect"; }
  // The hooks have three outcomes: an empty optional leaves the work to the parser, a value is
  // used as the result, and an error ends the parse.
  std::optional<std::expected<Expr, ParserError>> parse_prefix(Parser& parser) const override {
    // Held by value, so it does not depend on the parser's state once next_token moves on.
    const TokenWithLocation next = parser.peek_token();
    const Word* w = next.token.if_word();
    if (w == nullptr || w->value != "magic") return std::nullopt;
    // A hook that answers has to consume what it read. Without this step magic would still be the
    // next token after the expression it was turned into.
    parser.next_token();
    return Expr::identifier("replaced");
  }
  std::optional<std::expected<std::uint8_t, ParserError>> get_next_precedence(const Parser& parser) const override {
    // Precedence 0 means that nothing binds here, so the expression ends before the star. The hook
    // gets a const parser and can only look at the token, not take it.
    if (parser.peek_token().token.kind() == TokenKind::Mul) return std::uint8_t{0};
    return std::nullopt;
  }
  std::optional<std::expected<Statement, ParserError>> parse_statement(Parser& parser) const override {
    const TokenWithLocation next = parser.peek_token();
    const Word* w = next.token.if_word();
    if (w == nullptr || w->value != "nope") return std::nullopt;
    // Refuses the statement without consuming the word; the error goes out as it is, and the
    // parser does not try its own rules afterwards.
    return std::unexpected(ParserError::parser("refused by the dialect"));
  }
};

TEST(DialectHooks, AreOfferedBeforeTheParsersOwnRules) {
  const HookedDialect dialect;
  // Calls parse_expr and not the isolated form, because a * b deliberately leaves "* b" unread,
  // which the isolated form would report as an error.
  auto parse_with = [&](std::string_view text) -> std::string {
    auto parser = Parser(dialect).try_with_sql(text);
    if (!parser) return parser.error().to_string();
    auto e = parser->parse_expr();
    return e ? to_string(*e) : e.error().to_string();
  };
  // The parser goes on with its own infix rules after a prefix supplied by the hook.
  EXPECT_EQ(parse_with("magic + 1"), "(replaced + 1)");
  // With no word or token that a hook claims, the parser's own rules apply unchanged.
  EXPECT_EQ(parse_with("a + b"), "(a + b)");
  EXPECT_EQ(parse_with("a * b"), "a");

  auto parser = Parser(dialect).try_with_sql("nope");
  ASSERT_TRUE(parser.has_value());
  // The statement hook is reached through the isolated entry point; the error must arrive with the
  // usual prefix and the dialect's own text.
  auto statement = parser->parse_isolated_statement();
  ASSERT_FALSE(statement.has_value());
  EXPECT_EQ(statement.error().to_string(), "ZQL parser error: refused by the dialect");
}

}  // namespace
}  // namespace zelto::zql_parser::parse_expr_test
