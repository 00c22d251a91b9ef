/*
 * Pins the exact text printed for expressions, function calls, windows and aggregates, together
 * with the spellings of operators, data types and variant names. One table of nodes and expected
 * strings, rebuilt by each call to expression_cases, feeds two tests: one compares the printed
 * text and counts which variants were seen, the other checks how the structural rendering begins.
 * Function calls, window specifications and the finer aggregate forms have local tables in their
 * own tests. No mutable state is shared between tests, so they can run in any order.
 */
#include "zql_shared/ast/expr.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zql_shared/ast/ast_test_util.h"
#include "zql_shared/ast/debug.h"
#include "zql_shared/ast/format.h"

namespace zelto::zql_shared::ast {
namespace {

using namespace zelto::zql_shared::ast::testing;
using Op = BinaryOperator;

// One row of the shared table: the node to print and the exact text expected, spaces and
// parentheses included.
struct PrintCase {
  // Used only in failure messages, where it leads back to the row that failed.
  std::string name;
  Expr expr;
  std::string printed;
};

// Child slots of a node hold boxed expressions, so this keeps the rows below short. The argument
// is moved into the box.
Box<Expr> b(Expr e) { return Box<Expr>(std::move(e)); }
// The same boxing for slots that may be absent; a row writes std::nullopt where the clause is left
// out.
std::optional<Box<Expr>> opt(Expr e) { return Box<Expr>(std::move(e)); }

// One or more cases per variant; `covered` checks that no variant is left out.
std::vector<PrintCase> expression_cases() {
  // Shared by the five subquery rows, so its text, SELECT x FROM c, recurs in each of their
  // expected strings.
  const Query sub = select({id("x")}, "c");
  std::vector<PrintCase> cases;
  // Taking an Expr lets a row pass a node alternative such as Expr::Path directly and have it
  // converted at the call.
  const auto add = [&cases](std::string name, Expr e, std::string printed) {
    cases.push_back({std::move(name), std::move(e), std::move(printed)});
  };
  add("identifier", id("a"), "a");
  // The quote inside the name is doubled and the whole is wrapped in quotes: we"ird becomes
  // "we""ird".
  add("identifier quoted", Expr(Ident::quoted("we\"ird", '"')), "\"we\"\"ird\"");
  // A field step is joined with a dot, while an element step attaches its brackets directly to
  // what precedes it.
  add("path", Expr::Path{b(id("a")), {PathComponent::field("b"), PathComponent::element(num("0")),
                                       PathComponent::field("c")}},
      "a.b[0].c");
  add("path quoted field", Expr::Path{b(id("a")), {PathComponent(PathComponent::Field{Ident::quoted("x y", '`')})}},
      "a.`x y`");
  // Unlike the element step above, a dynamic key keeps the dot before its bracket.
  add("dynamic path", Expr::DynamicPath{b(id("a")), b(id("k"))}, "a.[k]");
  add("wildcard path", Expr::WildcardPath{b(id("a"))}, "a.*");
  // The colon is written tight against its operands; the arrow operators in the next rows take a
  // space on both sides.
  add("json colon", Expr::JsonAccess{b(id("a")), JsonOperator::Colon, b(id("b"))}, "a:b");
  add("json arrow", Expr::JsonAccess{b(id("a")), JsonOperator::Arrow, b(id("b"))}, "a -> b");
  add("json hash long arrow", Expr::JsonAccess{b(id("a")), JsonOperator::HashLongArrow, b(str("p"))}, "a #>> 'p'");
  add("is op", Expr::IsOp{b(id("a")), IsOperator::IsNotFalse}, "a IS NOT FALSE");
  add("is null", Expr::IsNull{b(id("a"))}, "a IS NULL");
  add("is not null", Expr::IsNotNull{b(id("a"))}, "a IS NOT NULL");
  add("is missing", Expr::IsMissing{b(id("a"))}, "a IS MISSING");
  add("is not missing", Expr::IsNotMissing{b(id("a"))}, "a IS NOT MISSING");
  add("is distinct from", Expr::IsDistinctFrom{b(id("a")), b(id("b"))}, "a IS DISTINCT FROM b");
  add("is not distinct from", Expr::IsNotDistinctFrom{b(id("a")), b(id("b"))}, "a IS NOT DISTINCT FROM b");
  add("in list", Expr::InList{b(id("x")), {num("1"), num("2")}, false}, "x IN (1, 2)");
  add("not in list", Expr::InList{b(id("x")), {num("1"), num("2")}, true}, "x NOT IN (1, 2)");
  // An empty list still prints its parentheses.
  add("in empty list", Expr::InList{b(id("x")), {}, false}, "x IN ()");
  add("in subquery", Expr::InSubquery{b(id("x")), sub, true}, "x NOT IN (SELECT x FROM c)");
  add("in unnest", Expr::InUnnest{b(id("x")), b(id("arr")), false}, "x IN UNNEST(arr)");
  add("in expr", Expr::InExpr{b(id("x")), b(id("arr")), false}, "x IN arr");
  // The right side here is an array expression, so it keeps square brackets; the InList rows print
  // round ones.
  add("not in expr", Expr::InExpr{b(id("x")), b(array({num("1")})), true}, "x NOT IN [1]");
  add("between", Expr::Between{b(id("x")), false, b(num("1")), b(num("2"))}, "x BETWEEN 1 AND 2");
  add("not between", Expr::Between{b(id("x")), true, b(num("1")), b(num("2"))}, "x NOT BETWEEN 1 AND 2");
  // A chain of one operator shares a single pair of parentheses: (a + b) + c prints as (a + b +
  // c).
  add("binary left chain", bin(bin(id("a"), Op::Plus, id("b")), Op::Plus, id("c")), "(a + b + c)");
  // The right-leaning tree gives the same text as the left-leaning one, so the text alone does not
  // tell the two shapes apart.
  add("binary right chain", bin(id("a"), Op::Plus, bin(id("b"), Op::Plus, id("c"))), "(a + b + c)");
  // An explicit nested node stops the flattening. One inner pair of parentheses comes from that
  // node, the other from the sum it holds.
  add("binary nested", bin(id("a"), Op::Plus, nested(bin(id("b"), Op::Plus, id("c")))), "(a + ((b + c)))");
  // A child with a different operator is not merged into the chain and keeps its own parentheses.
  add("binary other operator", bin(bin(id("a"), Op::And, id("b")), Op::Or, id("c")), "((a AND b) OR c)");
  add("binary minus chain", bin(bin(id("a"), Op::Minus, id("b")), Op::Minus, id("c")), "(a - b - c)");
  // Flattening reaches down both sides: the three ANDs become one chain of four operands, and only
  // the OR stays parenthesised.
  add("binary balanced and",
      bin(bin(id("a"), Op::And, id("b")), Op::And, bin(id("c"), Op::And, bin(id("d"), Op::Or, id("e")))),
      "(a AND b AND c AND (d OR e))");
  add("binary comparison", bin(id("color"), Op::Eq, str("blue")), "(color = 'blue')");
  add("binary not equal", bin(id("a"), Op::NotEq, id("b")), "(a <> b)");
  add("like", Expr::Like{false, b(id("a")), b(str("x%")), std::nullopt}, "a LIKE 'x%'");
  add("like escape", Expr::Like{false, b(id("a")), b(str("x!%")), U'!'}, "a LIKE 'x!%' ESCAPE '!'");
  // The escape character is a single code point, printed as UTF-8: U+00E9 comes out as the two
  // bytes C3 A9.
  add("like escape non-ascii", Expr::Like{true, b(id("a")), b(str("x")), U'\u00e9'},
      "a NOT LIKE 'x' ESCAPE '\xC3\xA9'");
  add("ilike", Expr::ILike{true, b(id("a")), b(str("x")), std::nullopt}, "a NOT ILIKE 'x'");
  // The escape character is written as a literal reads it back: a quote or backslash escaped.
  add("like escape quote", Expr::Like{false, b(id("a")), b(str("x")), U'\''}, "a LIKE 'x' ESCAPE '\\''");
  add("similar to", Expr::SimilarTo{false, b(id("a")), b(str("x")), U'#'}, "a SIMILAR TO 'x' ESCAPE '#'");
  add("any op", Expr::AnyOp{b(id("a"))}, "ANY(a)");
  add("all op", Expr::AllOp{b(id("a"))}, "ALL(a)");
  add("unary not", Expr::unary(UnaryOperator::Not, id("x")), "NOT x");
  add("unary minus", Expr::unary(UnaryOperator::Minus, id("x")), "-x");
  add("unary plus", Expr::unary(UnaryOperator::Plus, id("x")), "+x");
  add("unary bitwise not", Expr::unary(UnaryOperator::PGBitwiseNot, id("x")), "~x");
  add("unary square root", Expr::unary(UnaryOperator::PGSquareRoot, id("x")), "|/x");
  add("unary cube root", Expr::unary(UnaryOperator::PGCubeRoot, id("x")), "||/x");
  // The one unary operator in this table written after its operand.
  add("unary postfix factorial", Expr::unary(UnaryOperator::PGPostfixFactorial, id("x")), "x!");
  add("unary prefix factorial", Expr::unary(UnaryOperator::PGPrefixFactorial, id("x")), "!!x");
  add("unary abs", Expr::unary(UnaryOperator::PGAbs, id("x")), "@x");
  add("cast", Expr::Cast{b(id("x")), DataType::Integer}, "CAST(x AS INTEGER)");
  add("try cast", Expr::TryCast{b(id("x")), DataType::Boolean}, "TRY_CAST(x AS BOOLEAN)");
  add("safe cast", Expr::SafeCast{b(id("x")), DataType::Binary}, "SAFE_CAST(x AS BINARY)");
  add("at time zone", Expr::AtTimeZone{b(id("t")), "Europe/Paris"}, "t AT TIME ZONE 'Europe/Paris'");
  add("position", Expr::Position{b(str("a")), b(id("s"))}, "POSITION('a' IN s)");
  add("substring", Expr::Substring{b(id("s")), std::nullopt, std::nullopt}, "SUBSTRING(s)");
  add("substring from for", Expr::Substring{b(id("s")), opt(num("1")), opt(num("2"))}, "SUBSTRING(s FROM 1 FOR 2)");
  // FROM and FOR are independent, so a length without a start prints FOR alone.
  add("substring for", Expr::Substring{b(id("s")), std::nullopt, opt(num("2"))}, "SUBSTRING(s FOR 2)");
  add("trim", Expr::Trim{b(id("s")), std::nullopt, std::nullopt}, "TRIM(s)");
  add("trim what", Expr::Trim{b(id("s")), std::nullopt, opt(str("x"))}, "TRIM('x' FROM s)");
  add("trim where what", Expr::Trim{b(id("s")), TrimWhereField::Leading, opt(str("x"))}, "TRIM(LEADING 'x' FROM s)");
  // FROM separates the trimmed text from the source, so it disappears when there is no trimmed
  // text, even though a side is given.
  add("trim where", Expr::Trim{b(id("s")), TrimWhereField::Trailing, std::nullopt}, "TRIM(TRAILING s)");
  add("overlay", Expr::Overlay{b(id("s")), b(str("x")), b(num("2")), std::nullopt}, "OVERLAY(s PLACING 'x' FROM 2)");
  add("overlay for", Expr::Overlay{b(id("s")), b(str("x")), b(num("2")), opt(num("3"))},
      "OVERLAY(s PLACING 'x' FROM 2 FOR 3)");
  // Each part of the collation name keeps its own quoting: pg stays bare and de keeps its double
  // quotes.
  add("collate", Expr::Collate{b(id("s")), ObjectName{{Ident::from("pg"), Ident::quoted("de", '"')}}},
      "s COLLATE pg.\"de\"");
  add("nested", nested(id("a")), "(a)");
  add("value", Expr::value(Value::null()), "NULL");
  // The apostrophe is doubled here, whereas a single-quoted Value prints it with a backslash.
  add("typed string", Expr::TypedString{DataType::String, "it's"}, "STRING 'it''s'");
  add("function", Expr::call("f", {id("a"), num("1")}), "f(a, 1)");
  add("aggregate with filter", Expr::AggregateExpressionWithFilter{b(Expr::call("count", {id("x")})), b(id("ok"))},
      "count(x) FILTER (WHERE ok)");
  // Conditions and results alternate in one flat list: 1, 'a', 2, 'b' is read as two WHEN/THEN
  // pairs.
  add("case simple", Expr::Case{opt(id("x")), {num("1"), str("a"), num("2"), str("b")}, std::nullopt},
      "CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END");
  add("case searched else", Expr::Case{std::nullopt, {bin(id("x"), Op::Gt, num("1")), str("a")}, opt(str("b"))},
      "CASE WHEN (x > 1) THEN 'a' ELSE 'b' END");
  add("exists", Expr::Exists{sub, false}, "EXISTS (SELECT x FROM c)");
  add("not exists", Expr::Exists{sub, true}, "NOT EXISTS (SELECT x FROM c)");
  add("subquery", Expr::Subquery{sub}, "(SELECT x FROM c)");
  add("array subquery", Expr::ArraySubquery{sub}, "ARRAY(SELECT x FROM c)");
  add("listagg", ListAgg{false, b(id("name")), std::nullopt, std::nullopt, {}}, "LISTAGG(name)");
  add("array agg", ArrayAgg{false, b(id("x")), std::nullopt, std::nullopt, false}, "ARRAY_AGG(x)");
  // Grouping sets parenthesise even a set of one expression, giving (a).
  add("grouping sets", Expr::GroupingSets{{{id("a")}, {id("b"), id("c")}}}, "GROUPING SETS ((a), (b, c))");
  // CUBE and ROLLUP drop the parentheses around a set of one expression and keep them for longer
  // sets: a, then (b, c).
  add("cube", Expr::Cube{{{id("a")}, {id("b"), id("c")}}}, "CUBE (a, (b, c))");
  // An empty set prints as nothing, but its separator remains, hence the leading comma.
  add("cube empty set", Expr::Cube{{{}, {id("a")}}}, "CUBE (, a)");
  add("rollup", Expr::Rollup{{{id("a")}, {id("b"), id("c")}}}, "ROLLUP (a, (b, c))");
  add("tuple", Expr::Tuple{{id("a"), num("1")}}, "(a, 1)");
  add("array", array({num("1"), str("x"), array({})}), "[1, 'x', []]");
  add("array empty", array({}), "[]");
  add("object", Object{{KeyValuePair{str("a"), num("1")}, KeyValuePair{str("b"), num("2")}}}, "{'a': 1, 'b': 2}");
  add("object empty", Object{}, "{}");
  add("match against", Expr::MatchAgainst{{Ident::from("a"), Ident::from("b")}, Value::string("x"), std::nullopt},
      "MATCH (a, b) AGAINST ('x')");
  // The modifier belongs inside the AGAINST parentheses, after the search string.
  add("match against modifier",
      Expr::MatchAgainst{{Ident::from("a")}, Value::string("x"), SearchModifier::InNaturalLanguageModeWithQueryExpansion},
      "MATCH (a) AGAINST ('x' IN NATURAL LANGUAGE MODE WITH QUERY EXPANSION)");
  // The empty slot is the optional name variable, and the false flag selects IN.
  add("array search",
      Expr::ArraySearch{ArraySearchOp::Any, std::nullopt, Ident::from("v"), false, b(id("arr")),
                        b(bin(id("v"), Op::Gt, num("1")))},
      "ANY v IN arr SATISFIES (v > 1) END");
  // With a name variable the binding prints as i:v, and the true flag selects WITHIN instead of
  // IN.
  add("array search named within",
      Expr::ArraySearch{ArraySearchOp::AnyAndEvery, Ident::from("i"), Ident::from("v"), true, b(id("arr")),
                        b(bin(id("v"), Op::Gt, num("1")))},
      "ANY AND EVERY i:v WITHIN arr SATISFIES (v > 1) END");
  // With no key expression in the first slot the text starts with ARRAY. The next row fills that
  // slot with n, so it starts with OBJECT and prints n:v.
  add("array transform",
      Expr::ArrayObjectTransform{std::nullopt, b(bin(id("v"), Op::Multiply, num("2"))), std::nullopt, Ident::from("v"),
                                 b(id("arr")), opt(bin(id("v"), Op::Gt, num("0"))), false},
      "ARRAY (v * 2) FOR v IN arr WHEN (v > 0) END");
  add("object transform",
      Expr::ArrayObjectTransform{opt(id("n")), b(id("v")), Ident::from("i"), Ident::from("v"), b(id("src")),
                                 std::nullopt, true},
      "OBJECT n:v FOR i:v WITHIN src END");
  return cases;
}

TEST(AstExprTest, PrintsEveryVariant) {
  std::set<std::size_t> covered;
  for (const PrintCase& c : expression_cases()) {
    EXPECT_EQ(to_string(c.expr), c.printed) << c.name;
    // The set holds variant indexes, so several rows for one variant, such as the two identifier
    // rows, count once.
    covered.insert(c.expr.index());
  }
  // Adding an alternative to Expr::Node makes this fail until expression_cases has a row for it.
  // The counts do not say which alternative is missing.
  EXPECT_EQ(covered.size(), std::variant_size_v<Expr::Node>);
}

// The structural rendering names each variant; the exact forms are debug_test.cc's.
TEST(AstExprTest, RendersEveryVariantUnderItsName) {
  for (const PrintCase& c : expression_cases()) {
    // Only the beginning is compared, so changes to a node's rendered fields do not disturb this
    // test.
    EXPECT_TRUE(debug_string(c.expr).starts_with(variant_name(c.expr))) << c.name << ": " << debug_string(c.expr);
  }
}

// Goes through the formatters in format.h rather than to_string, and checks that text around the
// placeholder survives.
TEST(AstExprTest, FormatsThroughFmt) {
  const Expr e = bin(id("a"), Op::Plus, num("1"));
  EXPECT_EQ(fmt::format("[{}]", e), "[(a + 1)]");
  EXPECT_EQ(fmt::format("{}", Ident::quoted("x", '`')), "`x`");
}

TEST(AstExprTest, OperatorsPrintTheirWrittenForms) {
  // BinaryOperator's forms double as its parse table: each reads back as itself.
  const std::vector<std::string_view> binary{"+", "-", "*", "/", "%", "||", ">", "<", ">=", "<=", "=", "<>", "AND", "OR"};
  // The index is cast straight to the enum, so the list must follow the enumerators' order. A new
  // operator's spelling goes at the position matching its value.
  for (std::size_t i = 0; i < binary.size(); ++i) {
    const auto op = static_cast<BinaryOperator>(i);
    EXPECT_EQ(as_str(op), binary[i]);
    EXPECT_EQ(binary_operator_try_from(binary[i]), op) << binary[i];
  }
  // Parsing accepts only the exact written form: lower or mixed case, a leading space and the
  // empty string are refused, and so is != although <> is accepted.
  for (std::string_view refused : {"==", "!=", "and", "or", "And", " +", "", "<=>"}) {
    EXPECT_EQ(binary_operator_try_from(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(as_str(JsonOperator::AtQuestion), "@?");
  EXPECT_EQ(as_str(JsonOperator::HashMinus), "#-");
  EXPECT_EQ(as_str(IsOperator::IsFalse), "IS FALSE");
  EXPECT_EQ(as_str(SearchModifier::InBooleanMode), "IN BOOLEAN MODE");
}

TEST(AstExprTest, DataTypesNameTheirValueTypes) {
  const std::pair<DataType, std::string_view> types[] = {
      {DataType::Boolean, "boolean"}, {DataType::Float, "float"},   {DataType::Integer, "integer"},
      {DataType::String, "string"},   {DataType::Array, "array"},   {DataType::Object, "object"},
      {DataType::Binary, "binary"},
  };
  // These names are lowercase, unlike the uppercase type names that the CAST rows print.
  for (const auto& [type, name] : types) EXPECT_EQ(value_type(type), name);
}

TEST(AstExprTest, VariantNames) {
  EXPECT_EQ(variant_name(id("a")), "Identifier");
  EXPECT_EQ(variant_name(bin(id("a"), Op::Plus, id("b"))), "BinaryOp");
  // A default-constructed node is enough, because only the alternative being held matters for its
  // name.
  EXPECT_EQ(variant_name(Expr::ArrayObjectTransform{}), "ArrayObjectTransform");
  EXPECT_EQ(variant_name(Expr::value(Value::null())), "Value");
}

// ---------------------------------------------------------------------------------------------
// Function-call nodes.

Function call(std::string name, std::vector<FunctionArg> args) {
  // Flags and window keep their defaults; tests set them on the returned object.
  Function f;
  // The whole string becomes one unquoted part, so a dotted name has to be built by adding parts
  // afterwards.
  f.name.parts.push_back(Ident::from(name));
  f.args = std::move(args);
  return f;
}

// The direction has three states: absent prints nothing, true prints ASC and false prints DESC.
OrderByExpr order(Expr e, std::optional<bool> asc = std::nullopt) { return OrderByExpr{std::move(e), asc}; }

TEST(AstExprTest, PrintsFunctionCalls) {
  Function distinct = call("count", {id("x")});
  distinct.distinct = true;
  Function special = call("f", {id("x")});
  // A special function prints as its bare name. The argument, DISTINCT and window are set as well
  // to show that none of them reaches the text.
  special.special = true;
  special.distinct = true;
  special.over = WindowSpec{};
  Function empty_window = call("sum", {id("x")});
  // A window that is present but empty still prints OVER (); leaving the optional unset prints no
  // OVER at all.
  empty_window.over = WindowSpec{};
  Function windowed = call("sum", {id("x")});
  // A Preceding bound without a count means UNBOUNDED PRECEDING, and giving an end bound selects
  // the BETWEEN ... AND form.
  windowed.over = WindowSpec{{id("a"), id("b")},
                              {order(id("c"), false)},
                              WindowFrame{WindowFrameUnits::Rows, WindowFrameBound::Preceding{},
                                          WindowFrameBound(WindowFrameBound::CurrentRow{})}};
  Function dotted = call("x", {});
  // The qualifier goes in front of the existing part, giving `ns`.x with only the first part
  // quoted.
  dotted.name.parts.insert(dotted.name.parts.begin(), Ident::quoted("ns", '`'));

  const std::pair<Function, std::string_view> cases[] = {
      {distinct, "count(DISTINCT x)"},
      {call("count", {FunctionArg(FunctionArgExpr::Wildcard{})}), "count(*)"},
      {call("f", {FunctionArg(FunctionArgExpr::QualifiedWildcard{id("t")})}), "f(t.*)"},
      {call("f", {FunctionArg::Named{Ident::from("sep"), FunctionArgExpr(str(","))}}), "f(sep => ',')"},
      {call("now", {}), "now()"},
      {special, "f"},
      {empty_window, "sum(x) OVER ()"},
      {windowed, "sum(x) OVER (PARTITION BY a, b ORDER BY c DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
      {dotted, "`ns`.x()"},
  };
  for (const auto& [f, printed] : cases) EXPECT_EQ(to_string(f), printed);
}

TEST(AstExprTest, PrintsWindows) {
  // The specification prints without the parentheses that OVER adds. Partition, order and frame
  // are separated by a space only where both neighbours exist, and a frame whose end bound is
  // absent uses the short form, as in RANGE 3 PRECEDING.
  const std::pair<WindowSpec, std::string_view> specs[] = {
      {WindowSpec{}, ""},
      {WindowSpec{{id("p")}, {}, std::nullopt}, "PARTITION BY p"},
      {WindowSpec{{}, {order(id("o"), true), order(id("q"))}, std::nullopt}, "ORDER BY o ASC, q"},
      {WindowSpec{{}, {}, WindowFrame{WindowFrameUnits::Range, WindowFrameBound::Preceding{opt(num("3"))}, {}}},
       "RANGE 3 PRECEDING"},
      {WindowSpec{{id("p")}, {}, WindowFrame{WindowFrameUnits::Groups, WindowFrameBound::CurrentRow{}, {}}},
       "PARTITION BY p GROUPS CURRENT ROW"},
      {WindowSpec{{},
                  {},
                  WindowFrame{WindowFrameUnits::Rows, WindowFrameBound::Following{opt(num("1"))},
                              WindowFrameBound(WindowFrameBound::Following{})}},
       "ROWS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING"},
  };
  for (const auto& [spec, printed] : specs) EXPECT_EQ(to_string(spec), printed);
}

TEST(AstExprTest, PrintsAggregates) {
  // In LISTAGG the overflow clause stays inside the parentheses while the ordering follows in
  // WITHIN GROUP; the flag in Truncate chooses WITH or WITHOUT COUNT. In ARRAY_AGG the last flag
  // moves the ordering out to WITHIN GROUP, where the limit of 10 is not printed, and it changes
  // nothing when there is no ordering.
  const std::pair<Expr, std::string_view> cases[] = {
      {ListAgg{true, b(id("name")), opt(str(", ")),
               ListAggOnOverflow(ListAggOnOverflow::Truncate{opt(str("...")), false}), {order(id("name"))}},
       "LISTAGG(DISTINCT name, ', ' ON OVERFLOW TRUNCATE '...' WITHOUT COUNT) WITHIN GROUP (ORDER BY name)"},
      {ListAgg{false, b(id("name")), std::nullopt, ListAggOnOverflow(ListAggOnOverflow::Error{}), {}},
       "LISTAGG(name ON OVERFLOW ERROR)"},
      {ListAgg{false, b(id("n")), std::nullopt, ListAggOnOverflow(ListAggOnOverflow::Truncate{std::nullopt, true}),
               {order(id("a"), false), order(id("b"))}},
       "LISTAGG(n ON OVERFLOW TRUNCATE WITH COUNT) WITHIN GROUP (ORDER BY a DESC, b)"},
      {ArrayAgg{false, b(id("x")), Box<OrderByExpr>(order(id("y"), false)), opt(num("10")), false},
       "ARRAY_AGG(x ORDER BY y DESC LIMIT 10)"},
      {ArrayAgg{true, b(id("x")), std::nullopt, opt(num("10")), false}, "ARRAY_AGG(DISTINCT x LIMIT 10)"},
      {ArrayAgg{false, b(id("x")), Box<OrderByExpr>(order(id("y"))), opt(num("10")), true},
       "ARRAY_AGG(x) WITHIN GROUP (ORDER BY y)"},
      {ArrayAgg{false, b(id("x")), std::nullopt, std::nullopt, true}, "ARRAY_AGG(x)"},
  };
  for (const auto& [e, printed] : cases) EXPECT_EQ(to_string(e), printed);
}

}  // namespace
}  // namespace zelto::zql_shared::ast
