/*
 * Checks the value evaluator with expressions compiled from text and documents given mostly as
 * JSON. The run helper compiles, evaluates and turns the outcome into one string, so a table row
 * can expect a value or an error in the same form. Further tests build values JSON cannot carry,
 * look into a runtime error record, and cover number conversion and the predicates that work
 * without a document or decide a permission.
 */
#include "ql/eval_value.h"

#include <gtest/gtest.h>

#include <string>

#include "ql/expression.h"
#include "types/value/value_json.h"

namespace zelto::ql::eval {
namespace {

using types::Value;

// The value's debug text, or "error: <kind>" (with the runtime message for Runtime errors).
std::string run(std::string_view expr, const Value& doc) {
  auto e = Expression::compile_old_builder_query(expr);
  if (!e) return "parse error: " + e.error().text();
  // no_document keeps its default of false, so a field missing from the root is reported as
  // MissingField here, not as NoDocument.
  EvalContext ctx{&doc, expr, &jmespath_ext::Runtime::get()};
  auto r = eval_raw_old_builder_query(doc, *e->main().old_builder_query()->ast, ctx);
  if (!r) {
    std::string out = "error: " + std::string(kind_name(r.error().kind()));
    if (const auto& rt = r.error().runtime_error()) out += ": " + rt->message();
    return out;
  }
  // The debug text names the value's kind, so a row also fails when a number comes back as the
  // wrong numeric kind.
  return r->debug_string();
}

Value json(const char* text) { return *Value::from_json_str(text); }

TEST(OldBuilderEvalTest, Rules) {
  struct Case {
    const char* expr;
    const char* doc;
    const char* want;
  };
  // In a[][0] the flattening gives [1, 2, 3] and the index then applies to each element, so
  // indexing the number 1 is a TypeMismatch. An error on one element ends the whole projection:
  // the item without a price makes items[?price > 10] fail, though the first item passes. In error
  // messages regex numbers its arguments from 1, while map and sort_by number from 0, so Argument
  // 1 of sort_by(a, a) is the second one.
  const Case cases[] = {
      // Comparisons of unrelated kinds: only == and != answer.
      {"name == 5", R"({"name": "Ann"})", "Bool(false)"},
      {"name != 5", R"({"name": "Ann"})", "Bool(true)"},
      {"name < 5", R"({"name": "Ann"})", "error: TypeMismatch"},
      {"n >= 2 && n < 3.5", R"({"n": 3})", "Bool(true)"},
      {"n == 5", R"({"n": 5})", "Bool(true)"},
      // Indexes.
      {"a[-1]", R"({"a": [1, 2, 3]})", "U64(3)"},
      {"a[-1]", R"({"a": []})", "error: IndexOutOfRange"},
      {"a[3]", R"({"a": [1, 2, 3]})", "error: IndexOutOfRange"},
      {"a[-3]", R"({"a": [1, 2, 3]})", "U64(1)"},
      {"a[0]", R"({"a": {"0": 1}})", "error: TypeMismatch"},
      // Fields.
      {"a.b", R"({"a": 5})", "error: TypeMismatch"},
      {"a.b", R"({"a": {}})", "error: MissingField"},
      {"a", R"({})", "error: MissingField"},
      {"a['x y']", R"({"a": {"x y": null}})", "Null"},
      // Projections, filters, flattening.
      {"items[*].price", R"({"items": [{"price": 1}, {}]})", "error: MissingField"},
      {"items[*].price", R"({"items": [{"price": 1}, {"price": 2}]})", "Array([U64(1), U64(2)])"},
      {"items[?price > 10].name", R"({"items": [{"price": 11, "name": "a"}, {"price": 3, "name": "b"}, {"price": 12, "name": "c"}]})",
       R"(Array([String("a"), String("c")]))"},
      {"items[?price > 10]", R"({"items": [{"price": 11}, {"name": "b"}]})", "error: MissingField"},
      {"items[*]", R"({"items": {"a": 1}})", "error: TypeMismatch"},
      {"tags[?@ == 'red']", R"({"tags": ["red", "blue", "red"]})", R"(Array([String("red"), String("red")]))"},
      {"a[]", R"({"a": [[1, 2], 3, [[4]]]})", "Array([U64(1), U64(2), U64(3), Array([U64(4)])])"},
      {"a[][0]", R"({"a": [[1, 2], [3]]})", "error: TypeMismatch"},
      {"[?@]", R"([0, 1, "", "x", [], {}])", R"(Array([U64(1), String("x")]))"},
      // Truthiness: zero and empty things are falsy; && and || give an operand.
      {"!0", "{}", "Bool(true)"},
      {"!''", "{}", "Bool(true)"},
      {"![]", "{}", "Bool(true)"},
      {"!{}", "{}", "Bool(true)"},
      {"!-0.0", "{}", "Bool(true)"},
      {"0 || 'x'", "{}", R"(String("x"))"},
      {"1 && 0", "{}", "U64(0)"},
      {"1.5 && null", "{}", "Null"},
      {"-2", "{}", "I64(-2)"},
      // Functions.
      {"regex(name, '^a', 'i')", R"({"name": "Ann"})", "Bool(true)"},
      {"regex(name, '^a', 5)", R"({"name": "Ann"})", "Bool(false)"},
      {"regex(name, 'a', 'i', 'x')", R"({"name": "Ann"})", "Bool(true)"},
      {"regex(name)", R"({"name": "Ann"})", "error: Runtime: Not enough arguments: expected 2, found 1"},
      {"regex(n, n)", R"({"n": 5})", "error: Runtime: Argument 1 expects type string, given number"},
      {"regex('a', n)", R"({"n": 7})", "error: Runtime: Argument 2 expects type string, given number"},
      {"regex('ab\\ncd', '^cd$')", "{}", "Bool(false)"},
      {"regex('ab\\ncd', '^cd$', 'm')", "{}", "Bool(true)"},
      {"regex('a\\nb', 'a.b')", "{}", "Bool(false)"},
      {"regex('a\\nb', 'a.b', 's')", "{}", "Bool(true)"},
      {"regex('ab', 'a b # the letters', 'x')", "{}", "Bool(true)"},
      {"regex('a b', 'a[ ]b', 'x')", "{}", "Bool(true)"},
      {"to_number('2.0')", "{}", "U64(2)"},
      {"avg(a)", R"({"a": [1, 2]})", "F64(1.5)"},
      {"map(a, a)", R"({"a": [1]})", "error: Runtime: Argument 0 expects type expref, given array"},
      {"sort_by(a, a)", R"({"a": [1]})", "error: Runtime: Argument 1 expects type expref, given array"},
      {"max_by(a, a)", R"({"a": [1]})", "error: Runtime: Argument 1 expects type expref, given array"},
      {"min_by(a, a)", R"({"a": [1]})", "error: Runtime: Argument 1 expects type expref, given array"},
      {"nope(a)", R"({"a": 1})", "error: Runtime: Call to undefined function nope"},
      {"abs(a)", R"({"a": 1e300})", "F64(1e+300)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(run(c.expr, json(c.doc)), c.want);
  }
}

TEST(OldBuilderEvalTest, BinaryIsAnArrayOfBytesToFunctionsAndFloatsWithoutRuntimeFormAreNull) {
  // Built by hand because JSON has neither binary data nor NaN.
  Value::Object o;
  o.emplace("b", Value::binary(std::string_view("\x01\x02\xff")));
  o.emplace("nan", Value::f64(std::numeric_limits<double>::quiet_NaN()));
  const Value doc(std::move(o));
  EXPECT_EQ(run("length(b)", doc), "U64(3)");
  // Conversion for the runtime happens in call, so a plain read gives back the Binary, while
  // length above saw three elements.
  EXPECT_EQ(run("b", doc), "Binary([1, 2, 255])");
  // NaN has no form in the runtime, so the function receives null.
  EXPECT_EQ(run("type(nan)", doc), R"(String("null"))");
}

TEST(OldBuilderEvalTest, BadPatternIsAParseKindRuntimeError) {
  // Compiling succeeds: the bad pattern is an ordinary string argument until regex runs.
  auto e = Expression::compile_old_builder_query("regex(name, '(')");
  ASSERT_TRUE(e);
  const Value doc = json(R"({"name": "x"})");
  EvalContext ctx{&doc, "regex(name, '(')", &jmespath_ext::Runtime::get()};
  auto r = eval_raw_old_builder_query(doc, *e->main().old_builder_query()->ast, ctx);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().runtime_error());
  const auto& rt = *r.error().runtime_error();
  EXPECT_EQ(rt.kind, jmespath_ext::RuntimeError::Kind::Parse);
  EXPECT_TRUE(rt.text.starts_with("regular expression '(' parsing failed: ")) << rt.text;
  EXPECT_TRUE(rt.message().starts_with("Parse error: regular expression '('")) << rt.message();
  // The evaluator's call step copies this text from ctx, not from the compiled query.
  EXPECT_EQ(rt.expression, "regex(name, '(')");
}

TEST(OldBuilderEvalTest, RuntimeNumbersComeBackAsIntegersWhenWhole) {
  struct Case {
    Value in;
    Value want;
  };
  // A whole double comes back as an integer when one can hold it. 2^64 is one past the largest U64
  // and comes back as that maximum, while 2^65 stays a float; -2^63 is exactly the smallest I64,
  // and -1e19 lies below it and stays a float. Integers pass through a double too, so 2^53 + 1,
  // which a double cannot hold, comes back as 2^53.
  const Case cases[] = {
      {Value::f64(-0.0), Value::u64(0)},
      {Value::f64(3.0), Value::u64(3)},
      {Value::f64(-3.0), Value::i64(-3)},
      {Value::f64(2.5), Value::f64(2.5)},
      {Value::f64(18446744073709551616.0), Value::u64(18446744073709551615ull)},
      {Value::f64(36893488147419103232.0), Value::f64(36893488147419103232.0)},
      {Value::u64((1ull << 53) + 1), Value::u64(1ull << 53)},
      {Value::f64(-9223372036854775808.0), Value::i64(std::numeric_limits<std::int64_t>::min())},
      {Value::f64(-1e19), Value::f64(-1e19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.debug_string());
    EXPECT_EQ(value_from_rcvar(c.in), c.want);
  }
  // The other direction, from document value to runtime value: a positive I64 is expected as
  // U64(5), and infinity becomes null.
  EXPECT_EQ(rcvar_from_value(Value::i64(5)), Value::u64(5));
  EXPECT_EQ(rcvar_from_value(Value::f64(std::numeric_limits<double>::infinity())), Value());
}

TEST(OldBuilderEvalTest, AlwaysTrueTest) {
  struct Case {
    const char* text;
    const char* by_kind;  // "true", "false" or the error kind
  };
  // [0][1] indexes the literal array [0], which has one element, so it fails without touching the
  // document. a and @.x look up a field on the root and give NoDocument.
  const Case cases[] = {
      {"true", "true"}, {"1 == 1", "true"}, {"!false", "true"}, {"0", "false"},
      {"a == 1", "NoDocument"}, {"[0][1]", "IndexOutOfRange"}, {"@.x", "NoDocument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Expression::compile_old_builder_query(c.text);
    ASSERT_TRUE(e);
    auto r = is_truthy_by_kind(e->main());
    const std::string got = r ? (*r ? "true" : "false") : std::string(kind_name(r.error().kind()));
    EXPECT_EQ(got, c.by_kind);
    // is_truthy folds errors into false, so the error kinds told apart above must all give false
    // here.
    EXPECT_EQ(is_truthy(*e), got == "true");
  }
}

TEST(OldBuilderEvalTest, PermissionPredicates) {
  using zql_shared::ScalarExpr;
  const Value id_object = json(R"({"_id": "x"})");
  // ZQL: only the Boolean true grants.
  EXPECT_FALSE(eval_permission_is_truthy(ExpressionKind(ScalarExpr::literal(Value(1))), id_object));
  // A non-empty string is truthy in the older language but does not grant here.
  EXPECT_FALSE(eval_permission_is_truthy(ExpressionKind(ScalarExpr::literal(Value("yes"))), id_object));
  EXPECT_TRUE(eval_permission_is_truthy(ExpressionKind(ScalarExpr::literal(Value(true))), id_object));
  const auto id_is_x = ScalarExpr::comparison(types::ComparisonOp::Eq, ScalarExpr::field({"_id"}), ScalarExpr::literal(Value("x")));
  EXPECT_TRUE(eval_permission_is_truthy(ExpressionKind(id_is_x), id_object));
  EXPECT_FALSE(eval_permission_is_truthy(ExpressionKind(id_is_x), json(R"({"_id": "y"})")));
  // Refused for not being an object, before the comparison is evaluated.
  EXPECT_FALSE(eval_permission_is_truthy(ExpressionKind(id_is_x), Value("not an object")));
  // The older language: truthiness, errors deny.
  const auto old = [](const char* text) { return Expression::compile_old_builder_query(text)->main(); };
  EXPECT_TRUE(eval_permission_is_truthy(old("_id == 'x'"), id_object));
  // The value read is the non-empty string x, which grants without a comparison.
  EXPECT_TRUE(eval_permission_is_truthy(old("_id"), id_object));
  // The object has no owner, so the read is a MissingField error, which the predicate turns into a
  // denial.
  EXPECT_FALSE(eval_permission_is_truthy(old("owner == 'x'"), id_object));
  // ZQL without a document: a literal holds, a field read is NoDocument.
  EXPECT_TRUE(is_truthy(Expression::compile_zql(ScalarExpr::literal(Value(true)))));
  // The ZQL path gets no document at all, so reading _id is an error, not a missing value.
  auto r = is_truthy_by_kind(ExpressionKind(id_is_x));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EvalError::Kind::NoDocument);
}

}  // namespace
}  // namespace zelto::ql::eval
