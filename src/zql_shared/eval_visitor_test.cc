#include "zql_shared/eval_visitor.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <cmath>
#include <optional>
#include <string_view>

#include "types/value/value_json.h"
#include "zql_shared/eval_context.h"

namespace zelto::zql_shared {
namespace {

using types::Value;
using SE = ScalarExpr;
using Result = std::expected<EvalValue, EvalError>;

Value J(std::string_view json) {
  auto v = Value::from_json_str(json);
  if (!v) ADD_FAILURE() << "bad JSON in a test: " << json;
  return v ? std::move(*v) : Value();
}
SE lit(std::string_view json) { return SE::literal(J(json)); }
SE missing() { return SE(SE::Missing{}); }
SE var(std::string name) { return SE(SE::BindingRef{"", std::move(name)}); }
SE field(std::string name) { return SE::field({std::move(name)}); }
// A call that always fails: no function has this name.
SE failing() { return SE(SE::Function{functions::FuncName{.name = "no_such_function"}, {}}); }
SE eq(SE a, SE b) { return SE::comparison("=", std::move(a), std::move(b)); }
SE and_(std::vector<SE> l) { return SE(SE::And{std::move(l)}); }
SE or_(std::vector<SE> l) { return SE(SE::Or{std::move(l)}); }
SE in(SE x, std::vector<SE> l) { return SE(SE::In{std::move(x), std::move(l)}); }
SE is_null(SE x) { return SE(SE::IsNull{std::move(x)}); }
SE is_not_null(SE x) { return SE(SE::IsNotNull{std::move(x)}); }
SE is_missing(SE x) { return SE(SE::IsMissing{std::move(x)}); }
SE is_not_missing(SE x) { return SE(SE::IsNotMissing{std::move(x)}); }
// base, then member names and position expressions.
SE path(SE base, std::vector<std::variant<std::string, SE>> steps) {
  std::vector<PathStep> p;
  for (auto& s : steps) {
    if (auto* n = std::get_if<std::string>(&s)) {
      p.push_back(PathStep::field(*n));
    } else {
      p.push_back(PathStep::index(std::move(std::get<SE>(s))));
    }
  }
  return SE(SE::ValuePath{std::move(base), std::move(p)});
}
SE case_(std::optional<SE> simple, std::vector<std::pair<SE, SE>> pairs, std::optional<SE> otherwise) {
  SE::Case c;
  if (simple) c.simple = std::move(*simple);
  for (auto& [w, t] : pairs) c.when_then.push_back({std::move(w), std::move(t)});
  if (otherwise) c.case_else = std::move(*otherwise);
  return SE(std::move(c));
}
SE search(ArraySearchOp op, std::string v, bool within, SE in, SE cond, std::optional<std::string> name = {}) {
  return SE(SE::ArraySearch{op, std::move(name), std::move(v), within, std::move(in), std::move(cond)});
}
SE array_for(SE value, std::string v, bool within, SE in, std::optional<SE> when = {},
             std::optional<std::string> index = {}) {
  SE::ArrayObjectTransform t{std::nullopt, std::move(value), std::move(index), std::move(v), std::move(in),
                             std::nullopt, within};
  if (when) t.condition = std::move(*when);
  return SE(std::move(t));
}
SE object_for(SE name, SE value, std::string v, bool within, SE in, std::optional<SE> when = {},
              std::optional<std::string> index = {}) {
  SE e = array_for(std::move(value), std::move(v), within, std::move(in), std::move(when), std::move(index));
  std::get<SE::ArrayObjectTransform>(e.node()).n_expr = std::move(name);
  return e;
}

// Evaluates `e` and checks that the visitor is left as it was found: one value, no binding frame.
template <class Doc>
Result eval_on(const SE& e, const Doc& doc, const EvalContext* ctx = nullptr) {
  EvalVisitor<EvalError, Doc> v(doc, ctx);
  auto r = v.visit(e);
  if (!r) return std::unexpected(std::move(r.error()));
  EXPECT_EQ(v.stack_size(), 1u) << e;
  EXPECT_EQ(v.bindings().depth(), 0u) << e;
  return v.consume().to_owned();
}
Result eval_blank(const SE& e) { return eval_on(e, BlankEvalDocument()); }

const std::optional<Value> kMissing;

struct Case {
  SE expr;
  std::optional<Value> want;  // nothing: MISSING
};

void expect_cases(std::span<const Case> cases, const Value::Object& doc = {}) {
  const ObjectEvalDocument d(doc);
  for (const Case& c : cases) {
    auto r = eval_on(c.expr, d);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error();
    if (c.want) {
      ASSERT_FALSE(r->is_missing()) << c.expr;
      EXPECT_EQ(*r->get(), *c.want) << c.expr << " gave " << r->debug_string();
    } else {
      EXPECT_TRUE(r->is_missing()) << c.expr << " gave " << r->debug_string();
    }
  }
}

// A parameter reads the request's argument; without one (planning has no request) it has no
// value and fails, so that nothing folds it into a constant.
TEST(EvalVisitorTest, ParametersReadTheRequestsArguments) {
  const SE p(SE::Parameter{"x"});
  const EvalContext with("r", "a", "t", std::make_shared<const Value::Object>(Value::Object{{"x", J(R"("abc")")}}));
  const EvalContext without("r", "a", "t");
  auto bound = eval_on(eq(p, lit(R"("abc")")), BlankEvalDocument(), &with);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(*bound->get(), Value(true));
  EXPECT_FALSE(eval_on(p, BlankEvalDocument(), &without).has_value());
  EXPECT_FALSE(eval_on(SE(SE::Parameter{"y"}), BlankEvalDocument(), &with).has_value());
  EXPECT_FALSE(eval_blank(p).has_value());
}

TEST(EvalVisitorTest, IsTestsTellMissingFromNull) {
  const Case cases[] = {
      {is_null(missing()), J("false")},         {is_not_null(missing()), J("true")},
      {is_missing(missing()), J("true")},       {is_not_missing(missing()), J("false")},
      {is_null(lit("null")), J("true")},        {is_not_null(lit("null")), J("false")},
      {is_missing(lit("null")), J("false")},    {is_not_missing(lit("null")), J("true")},
      {is_null(lit("0")), J("false")},          {is_not_null(lit("0")), J("true")},
      {is_missing(field("absent")), J("true")}, {is_null(field("n")), J("true")},
  };
  expect_cases(cases, {{"n", Value()}});
}

// The outcome of AND and OR over every pair of TRUE, FALSE, NULL and MISSING, in both orders.
TEST(EvalVisitorTest, AndOrTruthTables) {
  const SE T = lit("true"), F = lit("false"), N = lit("null"), M = missing();
  const std::optional<Value> t = J("true"), f = J("false"), n = J("null");
  // Row: left operand, column: right operand, in the order T F N M.
  const SE ops[] = {T, F, N, M};
  const std::optional<Value> and_table[4][4] = {
      {t, f, n, kMissing}, {f, f, f, f}, {n, f, n, kMissing}, {kMissing, f, kMissing, kMissing}};
  const std::optional<Value> or_table[4][4] = {{t, t, t, t}, {t, f, n, kMissing}, {t, n, n, n}, {t, kMissing, n, kMissing}};
  std::vector<Case> cases;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      cases.push_back({and_({ops[i], ops[j]}), and_table[i][j]});
      cases.push_back({or_({ops[i], ops[j]}), or_table[i][j]});
    }
  }
  expect_cases(cases);
}

TEST(EvalVisitorTest, ShortCircuitsNeverEvaluateTheSkippedOperands) {
  // Each of these would fail if the failing call were evaluated.
  const Case skipped[] = {
      {and_({lit("false"), failing()}), J("false")},
      {and_({lit("true"), lit("false"), failing()}), J("false")},
      {or_({lit("true"), failing()}), J("true")},
      {or_({lit("null"), lit("true"), failing()}), J("true")},
      {in(missing(), {lit("1"), failing()}), kMissing},
      {in(lit("null"), {lit("1"), failing()}), J("null")},
      {case_(lit("1"), {{lit("2"), failing()}, {lit("1"), lit("\"x\"")}}, failing()), J("\"x\"")},
      {case_(std::nullopt, {{lit("true"), lit("1")}, {failing(), failing()}}, failing()), J("1")},
  };
  expect_cases(skipped);
  // ... while these do evaluate it.
  const SE evaluated[] = {
      and_({missing(), failing()}),
      and_({lit("true"), failing()}),
      or_({lit("false"), failing()}),
      in(lit("1"), {lit("1"), failing()}),
      case_(lit("1"), {{lit("2"), lit("0")}}, failing()),
      case_(lit("1"), {{failing(), lit("0")}}, std::nullopt),
  };
  for (const SE& e : evaluated) {
    auto r = eval_blank(e);
    ASSERT_FALSE(r.has_value()) << e;
    EXPECT_EQ(r.error(), EvalError::internal_func_not_found("no_such_function")) << e;
  }
}

TEST(EvalVisitorTest, CaseForms) {
  const Case cases[] = {
      // Simple CASE compares by exact value: numbers of different kinds never match.
      {case_(lit("1"), {{lit("1.0"), lit("\"x\"")}}, std::nullopt), J("null")},
      {case_(lit("1"), {{lit("2"), lit("\"a\"")}, {lit("1"), lit("\"b\"")}}, lit("\"c\"")), J("\"b\"")},
      {case_(lit("[1, {\"a\": 2}]"), {{lit("[1, {\"a\": 2}]"), lit("\"eq\"")}}, std::nullopt), J("\"eq\"")},
      {case_(lit("\"q\""), {{missing(), lit("1")}}, lit("2")), J("2")},
      // A NULL or MISSING operand matches nothing, not even NULL.
      {case_(lit("null"), {{lit("null"), lit("\"x\"")}}, std::nullopt), J("null")},
      {case_(missing(), {{missing(), lit("\"x\"")}}, lit("\"else\"")), J("\"else\"")},
      // Searched CASE: only the Bool true matches.
      {case_(std::nullopt, {{lit("1"), lit("\"x\"")}}, lit("\"y\"")), J("\"y\"")},
      {case_(std::nullopt, {{lit("null"), lit("1")}, {eq(lit("1"), lit("1.0")), lit("2")}}, std::nullopt), J("2")},
      {case_(std::nullopt, {{missing(), lit("1")}}, std::nullopt), J("null")},
      // The THEN value may itself be MISSING.
      {case_(std::nullopt, {{lit("true"), missing()}}, lit("1")), kMissing},
  };
  expect_cases(cases);
}

TEST(EvalVisitorTest, PathsAndLiterals) {
  const Value::Object doc{{"a", J("[10, 20, 30]")}, {"o", J("{\"b\": {\"c\": 1}}")}, {"n", Value()}};
  const auto at = [](SE index) { return path(field("a"), {std::move(index)}); };
  const Case cases[] = {
      {at(lit("1")), J("20")},
      {at(lit("1.0")), J("20")},
      {at(SE::literal(Value::i64(2))), J("30")},
      {at(lit("1.5")), kMissing},
      {at(lit("-1")), kMissing},
      {at(lit("\"1\"")), kMissing},
      {at(lit("null")), kMissing},
      {at(missing()), kMissing},
      {at(lit("3")), kMissing},
      {at(lit("1e300")), kMissing},
      {at(lit("18446744073709551615")), kMissing},
      {path(field("a"), {"b"}), kMissing},
      {path(field("n"), {"b"}), kMissing},
      {path(field("o"), {"b", "c"}), J("1")},
      {path(field("o"), {"b", lit("0")}), kMissing},
      {path(lit("[[1, [2, 3]]]"), {lit("0"), lit("1"), lit("0")}), J("2")},
      {path(missing(), {"b"}), kMissing},
      {path(field("absent"), {lit("0")}), kMissing},
      // Array literals: MISSING elements become NULL.
      {SE(SE::DynamicArrayLiteral{{lit("1"), missing(), field("a")}}), J("[1, null, [10, 20, 30]]")},
      // Object literals: MISSING values and NULL or MISSING keys drop the pair; the later of
      // two equal keys wins; any other key kind makes the whole literal NULL.
      {SE(SE::DynamicObjectLiteral{{lit("\"a\""), missing(), lit("\"b\""), lit("2")}}), J("{\"b\": 2}")},
      {SE(SE::DynamicObjectLiteral{{lit("null"), lit("1"), missing(), lit("2"), lit("\"k\""), lit("3")}}),
       J("{\"k\": 3}")},
      {SE(SE::DynamicObjectLiteral{{lit("\"a\""), lit("1"), lit("\"a\""), lit("2")}}), J("{\"a\": 2}")},
      {SE(SE::DynamicObjectLiteral{{lit("\"a\""), lit("1"), lit("1"), lit("2"), lit("\"c\""), lit("3")}}), J("null")},
      {SE(SE::DynamicObjectLiteral{{lit("\"a\""), lit("1"), lit("\"b\"")}}), kMissing},
      {SE(SE::DynamicObjectLiteral{}), J("{}")},
  };
  expect_cases(cases, doc);
}

TEST(EvalVisitorTest, AttachmentPathsNeverFail) {
  auto handle = types::AttachmentHandle::create({}, 3, Value::Object{{"a", Value("b")}});
  ASSERT_TRUE(handle.has_value());
  auto untyped = handle->to_untyped_value();
  ASSERT_TRUE(untyped.has_value());
  const Value::Object doc{{"att", *untyped}, {"n", Value(1)}};
  const auto part = [](SE base, types::AttachmentInnerPathKind kind, std::string key = {}) {
    return SE(SE::AttachmentPath{std::move(base), types::AttachmentInnerPath{kind, std::move(key)}});
  };
  using enum types::AttachmentInnerPathKind;
  const Case cases[] = {
      {part(field("att"), MetadataKey, "a"), J("\"b\"")},
      {part(field("att"), MetadataKey, "zz"), kMissing},
      {part(field("n"), Len), kMissing},  // not an attachment: the error is absorbed
      {part(missing(), Len), kMissing},
  };
  expect_cases(cases, doc);
}

TEST(EvalVisitorTest, DocumentReads) {
  const Value::Object doc{{"_id", J("5")}, {"x", J("{\"y\": 1}")}, {"count(true)", J("7")}};
  Aggregate count;
  count.arg = lit("true");
  const SE agg(SE::Aggregate{count});
  const Case cases[] = {
      {SE(SE::GetDocumentId{"alias-is-ignored"}), J("5")},
      {var("x"), J("{\"y\": 1}")},
      // A qualified name reads the member of the part the qualifier names.
      {SE(SE::BindingRef{"x", "y"}), J("1")},
      {SE(SE::BindingRef{"x", "z"}), kMissing},
      {SE(SE::BindingRef{"nope", "y"}), kMissing},
      {agg, J("7")},
  };
  expect_cases(cases, doc);

  // With no document the id and aggregates fail naming what was read; names read nothing.
  struct Failing {
    SE expr;
    EvalError want;
  };
  const Failing failing_cases[] = {
      {SE(SE::GetDocumentId{}), EvalError::internal_no_document("_id")},
      {agg, EvalError::internal_no_document("count(true)")},
      {field("a"), EvalError::internal_no_document("a")},
      {SE(SE::MaterializeCrdt{"coll", {{"a", std::nullopt}}, {}, OnUnknownType::Register}),
       EvalError::internal_no_document("coll")},
      {SE(SE::AsyncFunction{functions::FuncName{.name = "store_fn"}, {lit("1")}}),
       EvalError::internal_execution_error("function 'store_fn' requires asynchronous evaluation")},
  };
  for (const auto& c : failing_cases) {
    auto r = eval_blank(c.expr);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error(), c.want) << c.expr;
    EXPECT_EQ(r.error().message(), c.want.message());
  }
  for (const SE& e : {var("a"), SE(SE::BindingRef{"q", "a"})}) {
    auto r = eval_blank(e);
    ASSERT_TRUE(r.has_value()) << e;
    EXPECT_TRUE(r->is_missing()) << e;
  }
  auto whole = eval_blank(SE::field_path({}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, EvalValue(Value()));
}

TEST(EvalVisitorTest, LiteralsAreBorrowedAndComputedValuesOwned) {
  const SE l = lit("[1, 2, 3]");
  const BlankEvalDocument doc;
  EvalVisitor<EvalError, BlankEvalDocument> v(doc);
  auto r = v.visit(l);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->is_borrowed());
  EXPECT_EQ((*r)->get(), &l.get_if<SE::Literal>()->value);
  v.consume();
  auto p = v.visit(path(l, {lit("0")}));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE((*p)->is_borrowed());
}

TEST(EvalVisitorTest, Searches) {
  using enum ArraySearchOp;
  const SE v = var("v");
  const SE vb = path(var("v"), {"b"});
  const Case cases[] = {
      // Empty arrays and objects.
      {search(Any, "v", false, lit("[]"), lit("true")), J("false")},
      {search(Every, "v", false, lit("[]"), lit("false")), J("true")},
      {search(AnyAndEvery, "v", false, lit("[]"), lit("true")), J("false")},
      {search(Any, "v", false, lit("{}"), lit("true")), J("false")},
      {search(Every, "v", false, lit("{}"), lit("false")), J("true")},
      {search(AnyAndEvery, "v", false, lit("{}"), lit("true")), J("false")},
      // The search stops at the deciding element: the third element would fail.
      {search(Any, "v", false, lit("[false, true, 3]"), v), J("true")},
      // Only the Bool true satisfies.
      {search(Every, "v", false, lit("[true, null]"), v), J("false")},
      {search(AnyAndEvery, "v", false, lit("[true, 1]"), v), J("false")},
      {search(Every, "v", false, lit("[true, true]"), v), J("true")},
      // MISSING ends an Any search at once, unless WITHIN, where it descends and goes on.
      {search(Any, "v", false, lit("[{\"x\": 1}, {\"b\": true}]"), vb), J("false")},
      {search(Any, "v", true, lit("[{\"x\": 1}, {\"b\": true}]"), vb), J("true")},
      {search(Any, "v", true, lit("[[1, [2, [3, 42]]]]"), eq(v, lit("42"))), J("true")},
      {search(Every, "v", true, lit("[[true], true]"), is_not_null(v)), J("true")},
      {search(Every, "v", true, lit("[[true, null], true]"), is_not_null(v)), J("false")},
      {search(AnyAndEvery, "v", true, lit("[[]]"), is_not_null(v)), J("false")},
      // A failing condition is false, for Any as well.
      {search(Any, "v", false, lit("[1]"), failing()), J("false")},
      {search(Every, "v", false, lit("[1]"), failing()), J("false")},
      // Positions and keys; objects in key order.
      {search(Any, "v", false, lit("[\"a\", \"b\"]"), and_({eq(var("i"), lit("1")), eq(v, lit("\"b\""))}), "i"),
       J("true")},
      {search(Any, "v", false, lit("{\"k\": 1, \"j\": 2}"), and_({eq(var("i"), lit("\"j\"")), eq(v, lit("2"))}), "i"),
       J("true")},
      // An index variable named like the element variable sees the element.
      {search(Every, "v", false, lit("[\"x\", \"x\"]"), eq(v, lit("\"x\"")), "v"), J("true")},
      // Nested searches read the outer variable through the lower frame.
      {search(Any, "x", false, lit("[[1, 2]]"), search(Any, "y", false, var("x"), is_not_null(var("y")))), J("true")},
      // Wrong kinds.
      {search(Any, "v", false, lit("\"abc\""), lit("true")), J("null")},
      {search(Any, "v", false, lit("null"), lit("true")), J("null")},
      {search(Any, "v", false, missing(), lit("true")), kMissing},
  };
  expect_cases(cases);
}

TEST(EvalVisitorTest, Transforms) {
  const SE v = var("v");
  const Case cases[] = {
      {array_for(path(v, {"a"}), "v", false, lit("[{\"a\": 1}, {\"b\": 2}, {\"a\": 3}]")), J("[1, 3]")},
      {array_for(var("i"), "v", false, lit("[\"x\", \"y\"]"), std::nullopt, "i"), J("[0, 1]")},
      {array_for(var("k"), "v", false, lit("{\"b\": 1, \"a\": 2}"), std::nullopt, "k"), J("[\"a\", \"b\"]")},
      {array_for(v, "v", true, lit("[1, [2, 3]]")), J("[1, [2, 3], 2, 3]")},
      {array_for(v, "v", true, lit("[{\"ok\": false, \"sub\": {\"ok\": true}}]"), path(v, {"ok"})), J("[]")},
      {array_for(path(v, {"n"}), "v", true, lit("[{\"ok\": true, \"n\": 1, \"s\": {\"ok\": true, \"n\": 2}}]"),
                 path(v, {"ok"})),
       J("[1, 2]")},
      // WHEN: only the Bool true keeps the element; a failing WHEN or value drops it.
      {array_for(v, "v", false, lit("[1, 2, 3, 4]"), SE::comparison(">", v, lit("2"))), J("[3, 4]")},
      {array_for(v, "v", false, lit("[1, null]"), v), J("[]")},
      {array_for(v, "v", false, lit("[1, 2]"), failing()), J("[]")},
      {array_for(failing(), "v", false, lit("[1, 2]")), J("[]")},
      {object_for(path(v, {"k"}), path(v, {"n"}), "v", false, lit("[{\"k\": \"a\", \"n\": 1}, {\"k\": \"a\", \"n\": 2}]")),
       J("{\"a\": 2}")},
      {object_for(v, lit("1"), "v", false, lit("[1, \"x\"]")), J("{\"x\": 1}")},
      {object_for(v, missing(), "v", false, lit("[\"x\"]")), J("{}")},
      // The value is evaluated only for a String name.
      {object_for(v, failing(), "v", false, lit("[1, null]")), J("{}")},
      {object_for(var("k"), v, "v", true, lit("{\"a\": {\"b\": 1}, \"c\": 2}"), std::nullopt, "k"),
       J("{\"a\": {\"b\": 1}, \"b\": 1, \"c\": 2}")},
      // Wrong kinds.
      {array_for(v, "v", false, lit("\"s\"")), J("null")},
      {array_for(v, "v", false, lit("null")), J("null")},
      {object_for(v, v, "v", false, lit("3")), J("null")},
      {array_for(v, "v", false, missing()), kMissing},
  };
  expect_cases(cases);
}

TEST(EvalVisitorTest, VariablesAreUnboundAfterTheirForm) {
  // The document has a member "v": outside the forms the name reads it again.
  const Value::Object doc{{"v", J("\"doc\"")}};
  const Case cases[] = {
      {SE(SE::DynamicArrayLiteral{{array_for(var("v"), "v", false, lit("[1]")), var("v")}}), J("[[1], \"doc\"]")},
      {SE(SE::DynamicArrayLiteral{{search(ArraySearchOp::Any, "v", false, lit("[1]"), lit("true")), var("v")}}),
       J("[true, \"doc\"]")},
      // An inner form hides the outer variable only while it runs.
      {array_for(SE(SE::DynamicArrayLiteral{{array_for(var("v"), "v", false, lit("[9]")), var("v")}}), "v", false,
                 lit("[1]")),
       J("[[[9], 1]]")},
  };
  expect_cases(cases, doc);
}

// An IN over an array read from the row must not be answered from a set cached for an earlier
// row, even with a request context and a list long enough to be cached.
TEST(EvalVisitorTest, InListOfTheRowIsEvaluatedPerRow) {
  const EvalContext ctx("req", "app", "now");
  const SE by_row(SE::InExpr(lit("7"), field("tags")));
  const Value::Object row1{{"tags", J("[1, 2, 3, 4, 5, 6]")}};
  const Value::Object row2{{"tags", J("[7, 8, 9, 10, 11, 12]")}};
  for (int round = 0; round < 2; ++round) {
    auto a = eval_on(by_row, ObjectEvalDocument(row1), &ctx);
    auto b = eval_on(by_row, ObjectEvalDocument(row2), &ctx);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, EvalValue(Value(false)));
    EXPECT_EQ(*b, EvalValue(Value(true)));
  }

  // A constant list is kept in the context under its key and answers every row from there.
  const SE::InExpr constant(field("x"), lit("[1, 2, 3, 4, 5, 6]"));
  ASSERT_NE(constant.list_key(), 0u);
  const SE by_constant(constant);
  const Value::Object x3{{"x", J("3")}}, x9{{"x", J("9")}};
  EXPECT_FALSE(ctx.match_in_list(constant.list_key(), J("3")).has_value());
  EXPECT_EQ(eval_on(by_constant, ObjectEvalDocument(x3), &ctx), Result(EvalValue(Value(true))));
  EXPECT_EQ(ctx.match_in_list(constant.list_key(), J("3")), std::optional<bool>(true));
  EXPECT_EQ(eval_on(by_constant, ObjectEvalDocument(x9), &ctx), Result(EvalValue(Value(false))));
}

TEST(EvalVisitorTest, LikeNodesPickTheOperatorByTheFlagExpression) {
  // 'a' matches '(a|b)' as SIMILAR TO only.
  const auto like = [](SE flag_similar, std::optional<SE> escape = {}) {
    SE::Like l{lit("\"a\""), lit("\"(a|b)\""), std::nullopt, lit("false"), std::move(flag_similar)};
    if (escape) l.escape_char = std::move(*escape);
    return SE(std::move(l));
  };
  const Case cases[] = {
      {like(lit("true")), J("true")},
      {like(lit("false")), J("false")},
      // Only the literal TRUE selects SIMILAR TO: an expression that evaluates to true does not.
      {like(eq(lit("1"), lit("1"))), J("false")},
      {like(lit("true"), missing()), J("true")},
      {like(lit("true"), lit("null")), J("null")},
  };
  expect_cases(cases);
  SE::Like bad{lit("\"abc\""), lit("\"(\""), std::nullopt, lit("false"), lit("true")};
  auto r = eval_blank(SE(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EvalErrorKind::ParsingError);
}

TEST(EvalVisitorTest, BetweenAndComparisonsGoThroughTheOperatorFunctions) {
  const auto between = [](SE x, SE lo, SE hi) { return SE(SE::Between{std::move(x), std::move(lo), std::move(hi)}); };
  const Case cases[] = {
      {between(lit("2"), lit("1"), lit("3")), J("true")},
      {between(lit("4"), lit("1"), lit("3")), J("false")},
      {between(missing(), lit("1"), lit("3")), kMissing},
      {eq(lit("1"), missing()), kMissing},
      {eq(lit("1"), lit("null")), J("null")},
  };
  expect_cases(cases);
}


// Every comparison operator over pairs of kinds, with the operands as literals of the expression
// (borrowed), as members of the document (owned) and as members under a collection's name. The
// answers of "=", "<>", "<", "<=", ">", ">=" in that order: T, F, N (NULL), M (MISSING). Numbers
// of different kinds compare by their exact values.
TEST(EvalVisitorTest, ComparisonsOverPairsOfKinds) {
  struct Row {
    std::optional<Value> l, r;  // nothing: MISSING
    std::string_view want;
  };
  const Row rows[] = {
      {J("1"), J("1.0"), "TFFTFT"},
      {Value::i64(-1), J("0"), "FTTTFF"},
      {Value::i64(5), Value::u64(5), "TFFTFT"},
      {Value::u64(18446744073709551615u), Value(18446744073709551616.0), "FTTTFF"},
      {Value::u64(9007199254740993u), Value(9007199254740992.0), "FTFFTT"},
      {J("2.5"), J("2"), "FTFFTT"},
      {Value(std::nan("")), J("1"), "MMMMMM"},
      {J(R"("b")"), J(R"("a")"), "FTFFTT"},
      {J(R"("1")"), J("1"), "MMMMMM"},
      {J("true"), J("false"), "FTFFTT"},
      {J("true"), J("1"), "MMMMMM"},
      {J("null"), J("1"), "NNNNNN"},
      {J("null"), J("null"), "NNNNNN"},
      {kMissing, J("null"), "MMMMMM"},
      {J("1"), kMissing, "MMMMMM"},
      {J("[1,2]"), J("[1,3]"), "FTTTFF"},
      {J("[1,2]"), J("[1,2,0]"), "FTTTFF"},
      {J("[1,null]"), J("[1,2]"), "NNNNNN"},
      {J("[1]"), J(R"(["a"])"), "MMMMMM"},
      {J("[1]"), J("{}"), "MMMMMM"},
      {J(R"({"a":1})"), J(R"({"a":2})"), "FTTTFF"},
      {J(R"({"a":1})"), J(R"({"a":1.0})"), "TFFTFT"},
  };
  const std::string_view ops[] = {"=", "<>", "<", "<=", ">", ">="};
  const auto outcome = [](const Result& r) {
    if (!r) return 'E';
    if (r->is_missing()) return 'M';
    if (r->get()->is_null()) return 'N';
    const bool* b = r->get()->if_bool();
    return b == nullptr ? '?' : (*b ? 'T' : 'F');
  };
  const auto under = [](std::string name) {
    return SE(SE::MaterializeCrdt{"t", {CrdtPathSegment{std::move(name), std::nullopt}}, {}, OnUnknownType::Register});
  };
  for (const Row& row : rows) {
    Value::Object members;
    if (row.l) members.insert_or_assign("l", *row.l);
    if (row.r) members.insert_or_assign("r", *row.r);
    Value::Object fields = members;
    fields.insert_or_assign("t", Value(members));
    const ObjectEvalDocument d(fields);
    const auto operand = [](const std::optional<Value>& v) { return v ? SE::literal(*v) : missing(); };
    for (std::size_t i = 0; i < std::size(ops); ++i) {
      const SE forms[] = {SE::comparison(ops[i], operand(row.l), operand(row.r)),
                          SE::comparison(ops[i], field("l"), field("r")),
                          SE::comparison(ops[i], under("l"), under("r"))};
      for (const SE& e : forms) EXPECT_EQ(outcome(eval_on(e, d)), row.want[i]) << e;
    }
  }
}

// With the flag set only deterministic functions may be called through the function table; the
// same expression evaluates normally without it. Operators and BETWEEN are deterministic.
TEST(EvalVisitorTest, DeterministicOnlyRefusesNonDeterministicFunctions) {
  const auto call = [](std::string_view name, std::vector<SE> args) {
    auto f = functions::FuncName::lookup(name, true);
    EXPECT_TRUE(f.has_value()) << name;
    return SE(SE::Function{f ? *f : functions::FuncName{}, std::move(args)});
  };
  const SE clock = call("clock", {});
  const SE in_list = and_({eq(call("lower", {lit("\"A\"")}), lit("\"a\"")),
                           SE(SE::Between{lit("2"), lit("1"), lit("3")}), is_not_null(clock)});
  const BlankEvalDocument doc;
  for (const SE* e : {&clock, &in_list}) {
    EvalVisitor<EvalError, BlankEvalDocument> free(doc);
    EXPECT_TRUE(free.visit(*e).has_value()) << *e;

    EvalVisitor<EvalError, BlankEvalDocument> strict(doc, nullptr, /*deterministic_only=*/true);
    auto r = strict.visit(*e);
    ASSERT_FALSE(r.has_value()) << *e;
    EXPECT_EQ(r.error(), EvalError::inconsistent_function_not_permitted("clock"));
    EXPECT_EQ(r.error().message(), "Inconsistent function \"clock\" is not permitted");
  }
  EvalVisitor<EvalError, BlankEvalDocument> strict(doc, nullptr, true);
  const SE fine = and_({eq(call("lower", {lit("\"A\"")}), lit("\"a\"")), SE(SE::Between{lit("2"), lit("1"), lit("3")})});
  ASSERT_TRUE(strict.visit(fine).has_value());
  EXPECT_EQ(strict.consume().to_owned(), EvalValue(Value(true)));
}

// Runs `f` on a thread with a stack of `bytes`.
template <class F>
void on_stack_of(std::size_t bytes, F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  const auto run = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = std::size_t{2} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kSmallStack = std::size_t{2} << 20;
#else
constexpr std::size_t kSmallStack = std::size_t{1} << 20;
#endif
#else
constexpr std::size_t kSmallStack = std::size_t{1} << 20;
#endif

// Trees come from peers' statements. The parser bounds their depth (a budget of nesting levels,
// AND and OR chains balanced) but not their width, so every walk over a compiled tree (print,
// copy, compare, hash, the aggregate and constancy walks, evaluation, destruction) may recurse by
// depth only. On a small stack the deepest trees are walked, while a walk recursing once per
// element of a list of twenty thousand would overflow it. (The evaluator is the hungriest walk:
// about 10 KiB a level under the address sanitizer.)
TEST(EvalVisitorTest, WalksRecurseByDepthNotByWidth) {
  on_stack_of(kSmallStack, [] {
    constexpr std::size_t kWide = 20000;
    const auto many = [](std::string_view json) {
      std::vector<SE> l;
      l.reserve(kWide);
      for (std::size_t i = 0; i < kWide; ++i) l.push_back(lit(json));
      return l;
    };
    SE::Case wide_case;
    for (std::size_t i = 0; i < kWide; ++i) wide_case.when_then.push_back({lit("false"), lit("1")});
    wide_case.case_else = lit("2");
    std::vector<PathStep> steps;
    for (std::size_t i = 0; i < kWide; ++i) steps.push_back(PathStep::field("a"));
    const functions::FuncName coalesce = *functions::FuncName::lookup("coalesce", true);
    // A hundred levels nested through the ways a node holds a child, each level giving back the
    // value of the one below: deeper than any statement reaches.
    SE deep = lit("\"x\"");
    for (int i = 0; i < 102; ++i) {
      switch (i % 6) {
        case 0: deep = SE(SE::DynamicArrayLiteral{{std::move(deep)}}); break;
        case 1: deep = path(std::move(deep), {lit("0")}); break;
        case 2: deep = case_(std::nullopt, {{lit("true"), std::move(deep)}}, std::nullopt); break;
        case 3: deep = array_for(std::move(deep), "v", false, lit("[1]")); break;
        case 4: deep = path(std::move(deep), {lit("0")}); break;
        default: deep = SE(SE::Function{coalesce, {missing(), std::move(deep)}});
      }
    }
    EXPECT_TRUE(deep.to_string().starts_with("coalesce(MISSING,(ARRAY ")) << deep.to_string().substr(0, 60);
    std::vector<Case> cases;
    cases.push_back({SE(SE::And{many("true")}), J("true")});
    cases.push_back({SE(SE::Or{many("false")}), J("false")});
    cases.push_back({in(lit("7"), many("1")), J("false")});
    cases.push_back({SE(SE::InExpr(lit("7"), SE(SE::DynamicArrayLiteral{many("1")}))), J("false")});
    cases.push_back({SE(SE::Function{coalesce, many("null")}), J("null")});
    cases.push_back({SE(SE::DynamicObjectLiteral{many("\"k\"")}), J("{\"k\": \"k\"}")});
    cases.push_back({SE(std::move(wide_case)), J("2")});
    cases.push_back({SE(SE::ValuePath{lit("{}"), std::move(steps)}), kMissing});
    cases.push_back({std::move(deep), J("\"x\"")});

    const EvalContext ctx("r", "a", "t");
    const Value::Object doc;
    for (Case& c : cases) {
      const std::string printed = c.expr.to_string();
      const std::string what = printed.substr(0, 40);
      {
        const SE copy = c.expr;
        EXPECT_EQ(copy, c.expr) << what;
        EXPECT_EQ(copy.stable_hash(), c.expr.stable_hash()) << what;
        EXPECT_EQ(copy.to_string(), printed) << what;
        AggregateSet aggregates;
        EXPECT_FALSE(copy.extract_aggregates_to(aggregates)) << what;
        EXPECT_TRUE(is_request_constant(copy)) << what;
      }
      auto r = eval_on(c.expr, ObjectEvalDocument(doc), &ctx);
      ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
      if (c.want) {
        ASSERT_FALSE(r->is_missing()) << what;
        EXPECT_EQ(*r->get(), *c.want) << what;
      } else {
        EXPECT_TRUE(r->is_missing()) << what;
      }
      c.expr = SE();
    }
  });
}

}  // namespace
}  // namespace zelto::zql_shared
