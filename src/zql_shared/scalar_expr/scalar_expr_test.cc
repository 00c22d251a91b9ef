/*
 * Checks the ZQL scalar expression tree without a store or an evaluator: how a tree prints, which
 * parts the walks hand out, how trees order, compare and hash, and how CompiledExpr caches that
 * hash. Small builders at the top make the trees, and the tests run tables of them through the
 * printer, the walks and the comparison operators. The walk tests compare printed text, so a
 * change in printing can fail them too. one_of_each feeds both the ordering test and the hashing
 * test, and its order must match the node variant's. The tests share no mutable state and can run
 * in any order.
 */
#include "zql_shared/scalar_expr/scalar_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <unordered_set>

#include "hashio/siphash13.h"
#include "zql_shared/scalar_expr/compiled_expr.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql_shared {
namespace {

using types::Value;
using SE = ScalarExpr;
using functions::FuncName;

SE lit(Value v) { return SE::literal(std::move(v)); }
// A default MaterializeCrdt prints as empty text, so a path over it prints only its steps:
// path(doc(), {a}) gives `a` with no leading dot.
SE doc() { return SE(SE::MaterializeCrdt{}); }
// Keeps the steps in a ValuePath node and does not fold them into the base. path(SE::field({"a"}),
// {b}) prints the same text as SE::field({"a", "b"}) but is a different variant, so the two are
// not equal.
SE path(SE base, std::vector<PathStep> steps) { return SE(SE::ValuePath{std::move(base), std::move(steps)}); }
SE binding(std::string alias, std::string name) { return SE(SE::BindingRef{std::move(alias), std::move(name)}); }
// Accepts nought or more arguments. The first of the three flags matters to the IN-list key test:
// with it set, a call over constants counts as fixed, while the clock function there clears it and
// gets no key.
FuncName fn(std::string name) { return FuncName{std::move(name), 0, INT32_MAX, true, true, true}; }
// Nothing looks the name up here, so operators go through the same node as named functions. The
// printer picks the form from the name: "+" prints between its arguments, "-::unary" before its
// one argument, and "lower" as a call.
SE call(std::string name, std::vector<SE> args) { return SE(SE::Function{fn(std::move(name)), std::move(args)}); }
// Gives a braced list a concrete type where a node takes its operands. The elements are copied,
// since an initializer_list hands out const elements only.
std::vector<SE> list(std::initializer_list<SE> l) { return std::vector<SE>(l); }
// Without `simple` this builds a searched CASE, whose arms are conditions; with it, the arms are
// values to compare with the subject.
SE case_of(std::optional<SE> simple, std::vector<std::pair<SE, SE>> when_then, std::optional<SE> otherwise) {
  SE::Case c;
  if (simple) c.simple = Box<SE>(std::move(*simple));
  // when_then is a by-value parameter, so moving out of its pairs empties only this function's own
  // copy.
  for (auto& [w, t] : when_then) c.when_then.push_back({Box<SE>(std::move(w)), Box<SE>(std::move(t))});
  if (otherwise) c.case_else = Box<SE>(std::move(*otherwise));
  return SE(std::move(c));
}
// The two flags become literal expressions, because the node holds expressions there and not
// bools. When both are true, `similar` wins in print: the text says SIMILAR TO, not ILIKE.
SE like(SE e, SE pattern, bool ci, bool similar, std::optional<SE> escape = std::nullopt) {
  SE::Like l{std::move(e), std::move(pattern), std::nullopt, lit(Value(ci)), lit(Value(similar))};
  if (escape) l.escape_char = Box<SE>(std::move(*escape));
  return SE(std::move(l));
}

TEST(ScalarExprPrintTest, Table) {
  const SE a = path(doc(), {PathStep::field("a")});
  struct Case {
    SE expr;
    std::string_view want;
  };
  // Exact spacing is part of the expected text and depends on the node: an And prints "(`a` AND
  // true)", while a Function named AND prints "(`a`AND`a`)". Object literals print their keys
  // sorted, so k, a comes out as a, k. A dynamic object literal pairs its list by position, and an
  // odd list ends in a lone key: k, a, l gives {"k":`a`,"l"}.
  const Case cases[] = {
      {SE(SE::GetDocumentId{}), "`_id`"},
      {SE(SE::GetDocumentId{"c"}), "`c`.`_id`"},
      {binding("", "x"), "`x`"},
      {binding("c", "x"), "`c`.`x`"},
      // Embedded backticks are doubled, so the printed text reads back as the same name.
      {binding("we`ird", "a``b"), "`we``ird`.`a````b`"},
      {SE::field({"a", "b"}), "`a`.`b`"},
      {SE(SE::MaterializeCrdt{"c", {{"a", std::nullopt}}, {}, OnUnknownType::Register}), "`c`.`a`"},
      {doc(), ""},
      {path(doc(), {PathStep::field("a"), PathStep::field("b")}), "`a`.`b`"},
      {path(SE(SE::MaterializeCrdt{"c", {}, {}, OnUnknownType::Register}), {PathStep::field("a"), PathStep::field("b")}),
       "`c`.`a`.`b`"},
      {path(doc(), {PathStep::field("a"), PathStep::index(lit(Value(0)))}), "`a`[0]"},
      {path(SE::field({"a"}), {PathStep::field("b")}), "`a`.`b`"},
      {SE(SE::AttachmentPath{a, {types::AttachmentInnerPathKind::MetadataKey, "k"}}), "`a`.`metadata`.`k`"},
      {SE(SE::AttachmentPath{a, {types::AttachmentInnerPathKind::Len, ""}}), "`a`.`len`"},
      {lit(Value("plain")), "\"plain\""},
      {lit(Value("back\\slash")), "e\"back\\\\slash\""},
      {lit(Value("quo\"te")), "e\"quo\\\"te\""},
      {lit(Value("line\n")), "e\"line\\n\""},
      {lit(Value::binary(std::string_view("\x01\x02"))), "[1,2]"},
      {lit(Value(Value::Object{{"k", Value(1)}, {"a", Value::array({Value(true), Value()})}})), "{\"a\":[true,null],\"k\":1}"},
      {lit(Value(1.5)), "1.5"},
      {SE(SE::IsMissing{a}), "`a` IS MISSING"},
      {SE(SE::IsNotMissing{a}), "`a` IS NOT MISSING"},
      {SE(SE::IsNull{a}), "`a` IS NULL"},
      {SE(SE::IsNotNull{a}), "`a` IS NOT NULL"},
      {SE(SE::And{list({a, lit(Value(true))})}), "(`a` AND true)"},
      {SE(SE::Or{list({a, lit(Value(false)), a})}), "(`a` OR false OR `a`)"},
      {SE(SE::And{}), "()"},
      {SE(SE::Or{}), "()"},
      {SE(SE::Not{a}), "NOT (`a`)"},
      {SE(SE::In{a, list({lit(Value(1)), lit(Value(2))})}), "`a` IN (1,2)"},
      {SE(SE::InExpr(a, SE(SE::DynamicArrayLiteral{list({lit(Value(1))})}))), "`a` IN [1]"},
      {SE(SE::Is{a, fn("IS TRUE")}), "IS TRUE(`a`)"},
      {SE::comparison("=", a, lit(Value(1))), "(`a` = 1)"},
      {call("+", list({lit(Value(1)), lit(Value(2)), lit(Value(3))})), "(1+2+3)"},
      {call("||", list({a, lit(Value("x"))})), "(`a`||\"x\")"},
      {call("AND", list({a, a})), "(`a`AND`a`)"},
      {call("-::unary", list({binding("", "x")})), "-(`x`)"},
      {call("lower", list({a, lit(Value(1))})), "lower(`a`,1)"},
      {call("clock", {}), "clock()"},
      {SE(SE::AsyncFunction{fn("system_trace"), list({a})}), "system_trace(`a`)"},
      {like(a, lit(Value("x%")), false, false), "(`a` LIKE \"x%\")"},
      {like(a, lit(Value("x%")), true, false), "(`a` ILIKE \"x%\")"},
      {like(a, lit(Value("x%")), true, true), "(`a` SIMILAR TO \"x%\")"},
      {like(a, lit(Value("x!%")), false, false, lit(Value("!"))), "(`a` LIKE \"x!%\" ESCAPE \"!\")"},
      // Only the literal TRUE sets a flag: the string "true" does not.
      {SE(SE::Like{a, lit(Value("p")), std::nullopt, lit(Value("true")), a}), "(`a` LIKE \"p\")"},
      {SE(SE::Missing{}), "MISSING"},
      {SE(SE::Aggregate{Aggregate{Aggregate::Kind::Count, a, true}}), "count(distinct`a`)"},
      {SE(SE::Aggregate{Aggregate{Aggregate::Kind::Median, lit(Value(true)), false}}), "median(true)"},
      {SE(SE::DynamicObjectLiteral{list({lit(Value("k")), a, lit(Value("l")), lit(Value(2))})}), "{\"k\":`a`,\"l\":2}"},
      {SE(SE::DynamicObjectLiteral{list({lit(Value("k")), a, lit(Value("l"))})}), "{\"k\":`a`,\"l\"}"},
      {SE(SE::DynamicObjectLiteral{}), "{}"},
      {SE(SE::DynamicArrayLiteral{list({a, lit(Value())})}), "[`a`,null]"},
      {SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v", false, a, SE::comparison("=", binding("", "v"), lit(Value(1)))}),
       "ANY v IN `a` SATISFIES (`v` = 1) END"},
      {SE(SE::ArraySearch{ArraySearchOp::AnyAndEvery, "i", "v", true, a, lit(Value(true))}),
       "ANY AND EVERY i:v WITHIN `a` SATISFIES true END"},
      {SE(SE::ArraySearch{ArraySearchOp::Every, std::nullopt, "v", false, a, lit(Value(true))}),
       "EVERY v IN `a` SATISFIES true END"},
      {SE(SE::ArrayObjectTransform{std::nullopt, binding("", "v"), std::nullopt, "v", a, std::nullopt, false}),
       "ARRAY `v` FOR v IN `a` END"},
      {SE(SE::ArrayObjectTransform{Box<SE>(binding("", "k")), binding("", "v"), "k", "v", a, Box<SE>(lit(Value(true))), true}),
       "OBJECT `k`:`v` FOR k:v WITHIN `a` WHEN true END"},
      {SE(SE::Between{a, lit(Value(1)), lit(Value(2))}), "`a` BETWEEN 1 AND 2"},
      {case_of(std::nullopt, {{lit(Value(true)), lit(Value("x"))}}, std::nullopt), "CASE WHEN true THEN \"x\" END"},
      {case_of(a, {{lit(Value(1)), lit(Value("x"))}, {lit(Value(2)), lit(Value("y"))}}, lit(Value())),
       "CASE `a` WHEN 1 THEN \"x\" WHEN 2 THEN \"y\" ELSE null END"},
      {SE::comparison("=", a, SE(SE::Parameter{"id"})), "(`a` = :id)"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports the other failing rows as
  // well.
  for (const auto& c : cases) EXPECT_EQ(c.expr.to_string(), c.want);
}

// Operands whose printed form would bind differently inside an operator are enclosed, so that
// the text reads back as the same tree; at the top level the forms print as before.
TEST(ScalarExprPrintTest, OperandsReadBack) {
  const SE a = path(doc(), {PathStep::field("a")});
  const SE one = lit(Value(1));
  // This is a literal holding a negative number, not a unary minus call. Both need enclosing as
  // operands: the literal gives (`a`-(-1)), the call gives (`a`-(-(`a`))).
  const SE minus_one = lit(Value(-1));
  struct Case {
    SE expr;
    std::string_view want;
  };
  // Names are quoted only where the bare word would not read back. The loop variable v_2 stays
  // bare, while "1i" starts with a digit, "i 1" holds a space and "v`w" holds a backtick, so those
  // are quoted. The function name trim is bare with one argument but quoted with two. A number is
  // enclosed before a path step, as (1).`b`.
  const Case cases[] = {
      {SE(SE::IsNull{a}), "`a` IS NULL"},
      {call("+", list({a, SE(SE::IsNull{one})})), "(`a`+(1 IS NULL))"},
      {SE(SE::IsNull{SE(SE::Not{a})}), "(NOT (`a`)) IS NULL"},
      {SE::comparison("=", SE(SE::Between{a, one, one}), one), "((`a` BETWEEN 1 AND 1) = 1)"},
      {SE(SE::Between{SE(SE::In{a, list({one})}), one, one}), "(`a` IN (1)) BETWEEN 1 AND 1"},
      {SE(SE::InExpr(SE(SE::IsMissing{a}), a)), "(`a` IS MISSING) IN `a`"},
      {like(SE(SE::Not{a}), lit(Value("x")), false, false), "((NOT (`a`)) LIKE \"x\")"},
      {minus_one, "-1"},
      {call("*", list({minus_one, a})), "((-1)*`a`)"},
      {call("-", list({a, minus_one})), "(`a`-(-1))"},
      {call("-", list({a, call("-::unary", list({a}))})), "(`a`-(-(`a`)))"},
      {path(one, {PathStep::field("b")}), "(1).`b`"},
      {path(SE(SE::IsNull{a}), {PathStep::index(one)}), "(`a` IS NULL)[1]"},
      {path(SE(SE::BindingRef{"", "v"}), {PathStep::field("b")}), "`v`.`b`"},
      {call("trim", list({a})), "trim(`a`)"},
      {call("trim", list({a, lit(Value("x"))})), "`trim`(`a`,\"x\")"},
      {SE(SE::ArraySearch{ArraySearchOp::Any, "i 1", "v`w", false, a, lit(Value(true))}),
       "ANY `i 1`:`v``w` IN `a` SATISFIES true END"},
      {SE(SE::ArrayObjectTransform{std::nullopt, binding("", "v_2"), "1i", "v_2", a, std::nullopt, false}),
       "ARRAY `v_2` FOR `1i`:v_2 IN `a` END"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expr.to_string(), c.want);
}

TEST(ScalarExprTest, Children) {
  const SE a = SE::field({"a"});
  const SE b = SE::field({"b"});
  const SE one = lit(Value(1));
  struct Case {
    SE expr;
    std::vector<const SE*> (*want)(const SE&);
  };
  // Turns the returned pointers into text, so a row can state its operands as strings. The strings
  // own their bytes, which lets callers pass temporary trees: the pointers are used only while the
  // tree is alive.
  auto kids = [](const SE& e) {
    std::vector<std::string> out;
    for (const SE* c : e.get_children()) out.push_back(c->to_string());
    return out;
  };
  using V = std::vector<std::string>;
  // Only index steps hold an expression. The field step x adds nothing to the operands, and the
  // order follows the path from left to right.
  EXPECT_EQ(kids(path(a, {PathStep::index(one), PathStep::field("x"), PathStep::index(b)})), (V{"`a`", "1", "`b`"}));
  // The two flags are operands like the rest because they are expressions in the tree; the
  // optional escape character comes last.
  EXPECT_EQ(kids(like(a, b, true, false, one)), (V{"`a`", "`b`", "true", "false", "1"}));
  EXPECT_EQ(kids(SE(SE::In{a, list({one, b})})), (V{"`a`", "1", "`b`"}));
  EXPECT_EQ(kids(SE(SE::DynamicObjectLiteral{list({lit(Value("k")), a})})), (V{"\"k\"", "`a`"}));
  // The condition b is absent: it depends on v, which has a value only while the search goes
  // through the elements of `a`.
  EXPECT_EQ(kids(SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v", false, a, b})), (V{"`a`"}));
  EXPECT_EQ(kids(SE(SE::ArrayObjectTransform{Box<SE>(b), b, std::nullopt, "v", a, Box<SE>(b), false})), (V{"`a`"}));
  // Even the ELSE part stays out of a searched CASE's operands, since it runs only if no arm
  // matched. With a subject, as in the next check, the subject alone is listed.
  EXPECT_EQ(kids(case_of(std::nullopt, {{a, b}}, one)), V{});
  EXPECT_EQ(kids(case_of(one, {{a, b}}, std::nullopt)), (V{"1"}));
  EXPECT_EQ(kids(SE(SE::Aggregate{Aggregate{Aggregate::Kind::Sum, a, false}})), V{});
  EXPECT_EQ(kids(SE::comparison("<", a, b)), (V{"`a`", "`b`"}));
  EXPECT_EQ(kids(SE(SE::Between{a, one, b})), (V{"`a`", "1", "`b`"}));
  // The references point into the tree.
  const SE cmp = SE::comparison("<", a, b);
  // Compares addresses, not text, so handing out copies would fail here. Both sides must come from
  // the same named tree, and such pointers are good only while that tree lives unchanged.
  EXPECT_EQ(cmp.get_children()[0], std::get<SE::Comparison>(cmp.node()).lhs.get());
}

// The walk of every part: the operands as the evaluator orders them, then what the node
// evaluates itself (CASE arms, a search's condition, a transform's bodies) and an aggregate's
// argument, which get_children leaves out.
TEST(ScalarExprTest, SubexprWalkSeesEveryPart) {
  // The names and the literal all print differently, so a wrong order shows up in the expected
  // lists and not just a missing part.
  const SE a = SE::field({"a"});
  const SE b = SE::field({"b"});
  const SE c = SE::field({"c"});
  const SE one = lit(Value(1));
  using V = std::vector<std::string>;
  // for_each_subexpr visits direct parts only and does not descend by itself, so this lists a
  // single level. The expression is const here, which makes the walk hand over an InExpr's own
  // parts and not copies.
  auto parts = [](const SE& e) {
    V out;
    for_each_subexpr(e, [&](const SE& x) { out.push_back(x.to_string()); });
    return out;
  };
  struct Case {
    SE expr;
    V want;
  };
  // The order is the order of evaluation, not of the fields. The transform with all its parts is
  // built with name c, value b, source a and condition 1, yet it is walked as a, 1, c, b: the
  // condition comes before the name and value. A CASE gives its subject, then each WHEN with its
  // THEN, then ELSE.
  const Case cases[] = {
      {path(a, {PathStep::index(one), PathStep::field("x"), PathStep::index(b)}), {"`a`", "1", "`b`"}},
      {like(a, b, true, false, one), {"`a`", "`b`", "true", "false", "1"}},
      {SE(SE::In{a, list({one, b})}), {"`a`", "1", "`b`"}},
      {SE(SE::InExpr(a, b)), {"`a`", "`b`"}},
      {SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v", false, a, b}), {"`a`", "`b`"}},
      {SE(SE::ArrayObjectTransform{Box<SE>(c), b, std::nullopt, "v", a, Box<SE>(one), false}),
       {"`a`", "1", "`c`", "`b`"}},
      {SE(SE::ArrayObjectTransform{std::nullopt, b, std::nullopt, "v", a, std::nullopt, false}), {"`a`", "`b`"}},
      {case_of(std::nullopt, {{a, b}}, one), {"`a`", "`b`", "1"}},
      {case_of(c, {{a, b}, {one, one}}, std::nullopt), {"`c`", "`a`", "`b`", "1", "1"}},
      {SE(SE::Aggregate{Aggregate{Aggregate::Kind::Sum, a, false}}), {"`a`"}},
      {SE(SE::AsyncFunction{fn("g"), list({a, b})}), {"`a`", "`b`"}},
      {SE(SE::Between{a, one, b}), {"`a`", "1", "`b`"}},
      {SE(SE::Parameter{"p"}), {}},
      {binding("", "v"), {}},
  };
  // Streaming the expression names the failing row, since the lists of parts alone may be alike
  // for different nodes.
  for (const Case& k : cases) EXPECT_EQ(parts(k.expr), k.want) << k.expr;

  // A search nested in a CASE arm is found by the walk below both.
  const SE nested = case_of(std::nullopt, {{lit(Value(true)), SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v",
                                                                                   false, a, SE(SE::Parameter{"p"})})}},
                            std::nullopt);
  // The parameter sits in the condition of a search inside a THEN arm. Neither link is in
  // get_children, so a walk over the operands alone would stop at the CASE and miss it.
  EXPECT_TRUE(any_subexpr(nested, [](const SE& x) { return x.get_if<SE::Parameter>() != nullptr; }));
  // With nothing to find, the walk has to go through the whole tree before it answers false.
  EXPECT_FALSE(any_subexpr(nested, [](const SE& x) { return x.get_if<SE::Aggregate>() != nullptr; }));

  // Changed in place, an IN over an array rebuilds its list key from the new array.
  SE in = SE(SE::InExpr(a, SE(SE::DynamicArrayLiteral{list({b})})));
  // The array reads field b and so differs from row to row, which means no key. Starting from 0 is
  // what makes the later key check prove that the node was rebuilt.
  ASSERT_EQ(in.get_if<SE::InExpr>()->list_key(), 0u);
  // A std::function is used because the lambda calls itself by name through its own reference. It
  // turns fields into the literal 1 but spares those equal to `a`, so the left side of the IN
  // survives and only b inside the array changes.
  std::function<void(SE&)> constant_fields = [&](SE& x) {
    if (x.get_if<SE::MaterializeCrdt>() != nullptr && x != a) {
      x = one;
      return;
    }
    // The recursion finishes with a part before the walk goes on. For an InExpr, the copied array
    // [`b`] has already become [1] when the node is rebuilt, so the new key is computed from the
    // final array.
    for_each_subexpr(x, constant_fields);
  };
  constant_fields(in);
  EXPECT_EQ(in.to_string(), "`a` IN [1]");
  // The array now holds constants only, so the key moves from 0 to the hash of [1]. Keeping the
  // old node's key would leave 0 here.
  EXPECT_EQ(in.get_if<SE::InExpr>()->list_key(), SE(SE::DynamicArrayLiteral{list({one})}).stable_hash());
}

TEST(ScalarExprTest, LiteralsAndValues) {
  EXPECT_EQ(lit(Value(3)).as_literal(), Value(3));
  // The empty optional means "not a literal". It differs from a literal NULL, which is a literal
  // holding a null value.
  EXPECT_EQ(SE::field({"a"}).as_literal(), std::nullopt);
  EXPECT_EQ(lit(Value("x")).as_value(), Value("x"));
  // For this expression, which is not a literal, as_value gives the printed text as a string,
  // backticks included.
  EXPECT_EQ(CompiledExpr::from_id().expr().as_value(), Value("`_id`"));
  EXPECT_EQ(CompiledExpr::true_expr().expr().to_string(), "true");
}

// One expression of every variant, in declaration order.
std::vector<SE> one_of_each() {
  // A new variant needs a row at its declared position, because the ordering test compares each
  // row's position with its variant index. The rows must also stay unequal to one another, or the
  // set in the hashing test comes out too small.
  const SE a = SE::field({"a"});
  return {
      SE(SE::GetDocumentId{}),
      binding("", "x"),
      a,
      lit(Value(1)),
      SE(SE::IsMissing{a}),
      SE(SE::IsNotMissing{a}),
      SE(SE::IsNull{a}),
      SE(SE::IsNotNull{a}),
      path(a, {PathStep::field("b")}),
      SE(SE::AttachmentPath{a, {types::AttachmentInnerPathKind::Id, ""}}),
      SE(SE::And{list({a})}),
      SE(SE::Or{list({a})}),
      SE(SE::Not{a}),
      SE(SE::In{a, {}}),
      SE(SE::InExpr(a, a)),
      SE(SE::Is{a, fn("IS TRUE")}),
      SE::comparison("=", a, a),
      call("f", {}),
      SE(SE::AsyncFunction{fn("f"), {}}),
      like(a, a, false, false),
      SE(SE::Missing{}),
      SE(SE::Aggregate{Aggregate{Aggregate::Kind::Count, a, false}}),
      SE(SE::DynamicObjectLiteral{}),
      SE(SE::DynamicArrayLiteral{}),
      SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v", false, a, a}),
      SE(SE::ArrayObjectTransform{std::nullopt, a, std::nullopt, "v", a, std::nullopt, false}),
      SE(SE::Between{a, a, a}),
      SE(SE::Case{}),
      SE(SE::Parameter{"p"}),
  };
}

TEST(ScalarExprTest, OrderFollowsVariantsThenFields) {
  const auto all = one_of_each();
  // Stops the test at once if a variant has no row, since the index checks below would then fail
  // for unrelated variants too.
  ASSERT_EQ(all.size(), std::variant_size_v<SE::Node>);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].index(), i);
    // Covers each pair in both directions and each expression against itself. Row 2 against row 5
    // must be less, row 5 against row 2 greater, and row 2 against itself equal, whatever the
    // fields hold.
    for (std::size_t j = 0; j < all.size(); ++j) EXPECT_EQ(all[i] <=> all[j], i <=> j) << i << " " << j;
  }
  // Pairs in ascending order: within one variant the first differing field decides.
  const SE a = SE::field({"a"});
  // Several rows make the later fields point the other way, so that only the right field order
  // passes. Sum of 9 with distinct still sorts before Min of 1 without it, because the kind is
  // compared first. The bounds -1 and 0 show that argument counts compare as signed numbers.
  const std::pair<SE, SE> ascending[] = {
      {binding("", "z"), binding("a", "a")},                      // alias before name; empty first
      {SE::field({"a"}), SE::field({"a", "b"})},                   // a prefix path first
      {SE(SE::MaterializeCrdt{"", {{"a", std::nullopt}}, {}, OnUnknownType::Register}),
       SE(SE::MaterializeCrdt{"", {{"a", types::CrdtType::Map}}, {}, OnUnknownType::Register})},  // absent type first
      {SE(SE::MaterializeCrdt{"", {}, {}, OnUnknownType::Register}),
       SE(SE::MaterializeCrdt{"", {}, {{"f", DeclaredCrdtType::reg()}}, OnUnknownType::Register})},
      {SE(SE::MaterializeCrdt{}), SE(SE::MaterializeCrdt{"", {}, {}, OnUnknownType::LatestVariant})},
      {lit(Value(true)), lit(Value(0))},                          // the ZQL collation: Bool < numbers
      {lit(Value(2)), lit(Value("1"))},                           // numbers < String
      {lit(Value("z")), lit(Value())},                            // NULL last
      {path(a, {PathStep::index(lit(Value(9)))}), path(a, {PathStep::field("a")})},  // ArrayIndex first
      {SE(SE::AttachmentPath{a, {types::AttachmentInnerPathKind::MetadataKey, "a"}}),
       SE(SE::AttachmentPath{a, {types::AttachmentInnerPathKind::MetadataKey, "b"}})},
      {SE(SE::And{list({a})}), SE(SE::And{list({a, a})})},      // a prefix list first
      {SE::comparison("<", a, a), SE::comparison("=", a, a)},      // FuncName by name first
      {SE(SE::Function{FuncName{"f", 1, 1, true, true, true}, {}}), SE(SE::Function{FuncName{"f", 1, 2, true, true, true}, {}})},
      {SE(SE::Function{FuncName{"f", -1, 1, true, true, true}, {}}), SE(SE::Function{FuncName{"f", 0, 1, true, true, true}, {}})},
      {SE(SE::Function{FuncName{"f", 0, 1, false, true, true}, {}}), SE(SE::Function{FuncName{"f", 0, 1, true, false, false}, {}})},
      {like(a, a, false, false), like(a, a, false, false, a)},    // no escape first
      {SE(SE::Aggregate{Aggregate{Aggregate::Kind::Sum, lit(Value(9)), true}}),
       SE(SE::Aggregate{Aggregate{Aggregate::Kind::Min, lit(Value(1)), false}})},  // kind first
      {SE(SE::Aggregate{Aggregate{Aggregate::Kind::Sum, lit(Value(1)), true}}),
       SE(SE::Aggregate{Aggregate{Aggregate::Kind::Sum, lit(Value(2)), false}})},  // then argument, then distinct
      {SE(SE::ArraySearch{ArraySearchOp::Every, "z", "v", true, a, a}),
       SE(SE::ArraySearch{ArraySearchOp::AnyAndEvery, std::nullopt, "a", false, a, a})},
      {SE(SE::ArraySearch{ArraySearchOp::Any, std::nullopt, "v", false, a, a}),
       SE(SE::ArraySearch{ArraySearchOp::Any, "a", "a", false, a, a})},
      {case_of(std::nullopt, {{a, a}}, a), case_of(a, {}, std::nullopt)},
  };
  for (const auto& [lo, hi] : ascending) {
    EXPECT_LT(lo, hi) << lo << "  <  " << hi;
    // The reverse and the inequality are checked as well, so that the ordering and == cannot
    // disagree about a pair.
    EXPECT_GT(hi, lo);
    EXPECT_NE(lo, hi);
    // Unequal trees may share a hash in principle, but these pairs must not: each differs in few
    // places, so a field left out of the hashed bytes would show up here.
    EXPECT_NE(lo.stable_hash(), hi.stable_hash()) << lo << " / " << hi;
  }
}

TEST(ScalarExprTest, EqualityCopiesAndHashAgree) {
  // Equal under the collation: the literals 1, 1.0 and -0.0/0 are the same constant, and hash
  // alike so that hash maps and CompiledExpr's hash test agree with ==.
  const std::pair<SE, SE> equal[] = {
      {lit(Value(1)), lit(Value(1.0))},
      {lit(Value::i64(5)), lit(Value::u64(5))},
      {lit(Value(0)), lit(Value(-0.0))},
      {lit(Value(std::nan(""))), lit(Value(-std::nan("")))},
      {lit(Value::array({Value(1), Value(Value::Object{{"a", Value(2.0)}})})),
       lit(Value::array({Value(1.0), Value(Value::Object{{"a", Value(2)}})}))},
      {SE::comparison("=", SE::field({"a"}), lit(Value(-3))), SE::comparison("=", SE::field({"a"}), lit(Value(-3.0)))},
  };
  // Equality is not that of IEEE doubles: NaN equals NaN whatever its sign. The rule also reaches
  // into nested values and operands, so [1, {"a": 2.0}] equals [1.0, {"a": 2}], and signed 5
  // equals unsigned 5.
  for (const auto& [x, y] : equal) {
    EXPECT_EQ(x, y) << x << " / " << y;
    EXPECT_EQ(x.stable_hash(), y.stable_hash()) << x << " / " << y;
  }
  // Guards the other side of treating 1 and 1.0 alike: a conversion that cut off the fraction
  // would turn 1.5 into 1 and merge two different constants.
  EXPECT_NE(lit(Value(1.5)), lit(Value(1)));
  EXPECT_NE(lit(Value(1.5)).stable_hash(), lit(Value(1)).stable_hash());

  // Deep copies are independent and equal.
  for (const SE& e : one_of_each()) {
    SE copy = e;
    EXPECT_EQ(copy, e);
    EXPECT_EQ(copy.stable_hash(), e.stable_hash());
    EXPECT_EQ(copy.to_string(), e.to_string());
  }
  SE original = SE(SE::And{list({SE::field({"a"})})});
  SE copy = original;
  // Changes the copy's operand list in place. The copy is now an AND of `a` and 1, and a list
  // shared between the two trees would carry the new operand into the original.
  std::get<SE::And>(copy.node()).list.push_back(lit(Value(1)));
  EXPECT_EQ(original.to_string(), "(`a`)");

  std::unordered_set<SE> set;
  for (const SE& e : one_of_each()) set.insert(e);
  // These are freshly built trees, equal to the first batch but at other addresses. The set must
  // find each by hash and value and add nothing, so its size stays at one entry for each variant.
  for (const SE& e : one_of_each()) set.insert(e);
  EXPECT_EQ(set.size(), std::variant_size_v<SE::Node>);
}

TEST(ScalarExprTest, StableHashIsSipHashOfTheStructure) {
  // The hash is the same in every process: pin one value so a change of the byte stream shows.
  struct Bytes {
    std::string bytes;
    // Appends with an explicit length, so zero bytes in the stream are kept and do not end the
    // string.
    void update(std::span<const std::uint8_t> s) { bytes.append(reinterpret_cast<const char*>(s.data()), s.size()); }
  };
  const SE e = SE::comparison("=", SE::field({"a"}), lit(Value("x")));
  Bytes b;
  // The sink writes into b, so b.bytes is complete only after hash_into returns.
  HashSinkOf<Bytes> sink(b);
  e.hash_into(sink);
  // Hashing the collected bytes in one go must give the same result as stable_hash, so the way the
  // stream is cut into updates cannot matter.
  EXPECT_EQ(e.stable_hash(), hashio::siphash13(b.bytes));
}

TEST(ScalarExprTest, InListKeyOnlyForArraysFixedForTheRequest) {
  const SE needle = SE::field({"x"});
  // An array need not be a plain literal to count as fixed: a deterministic call over constants,
  // here lower("A"), gives the same element for each row.
  const SE constant = SE(SE::DynamicArrayLiteral{list({lit(Value(1)), call("lower", list({lit(Value("A"))}))})});
  const SE literal_array = lit(Value::array({Value(1), Value(2)}));
  const SE::InExpr c(needle, constant);
  EXPECT_NE(c.list_key(), 0u);
  // The key is the array's hash alone. The needle plays no part, so two IN expressions with
  // different left sides over the same array get the same key.
  EXPECT_EQ(c.list_key(), constant.stable_hash());
  EXPECT_EQ(SE::InExpr(needle, constant).list_key(), c.list_key());  // the same in every evaluation
  EXPECT_NE(SE::InExpr(needle, literal_array).list_key(), 0u);
  // A key of 0 means the array may change within the request. The clock call reads no row but is
  // not deterministic. The async call gets no key even with no arguments and its first flag set.
  // The CASE and the transform hide field `a` in an arm and in a value body, so looking at
  // get_children alone would wrongly call them fixed.
  const SE row_dependent[] = {
      SE::field({"tags"}),
      SE(SE::DynamicArrayLiteral{list({lit(Value(1)), SE::field({"a"})})}),
      binding("", "v"),
      SE(SE::GetDocumentId{}),
      call("f", list({SE::field({"a"})})),
      SE(SE::Function{FuncName{"clock", 0, 2, false, true, true}, {}}),
      SE(SE::AsyncFunction{fn("g"), {}}),
      SE(SE::Aggregate{Aggregate{Aggregate::Kind::Count, lit(Value(true)), false}}),
      case_of(std::nullopt, {{lit(Value(true)), SE::field({"a"})}}, std::nullopt),
      SE(SE::ArrayObjectTransform{std::nullopt, SE::field({"a"}), std::nullopt, "v", literal_array, std::nullopt, false}),
  };
  for (const SE& arr : row_dependent) EXPECT_EQ(SE::InExpr(needle, arr).list_key(), 0u) << arr;
}

TEST(CompiledExprTest, LazyHashEqualityAndReset) {
  // Built separately from b, so the two are equal by content and neither has a cached hash to
  // begin with.
  CompiledExpr a(SE::comparison("=", SE::field({"a"}), lit(Value(1))));
  CompiledExpr b(SE::comparison("=", SE::field({"a"}), lit(Value(1))));
  EXPECT_FALSE(a.cached_hash().get());
  EXPECT_EQ(a, b);                     // neither computed
  EXPECT_FALSE(a.cached_hash().get()); // comparing never computes
  // Only this call fills the cache. From here a has a hash and b has none, which is the mixed case
  // the next comparison needs.
  const std::uint64_t h = a.hash();
  EXPECT_EQ(a.cached_hash().get(), h);
  EXPECT_EQ(h, a.expr().stable_hash());
  EXPECT_EQ(a, b);                     // one computed
  b.hash();
  EXPECT_EQ(a, b);                     // both computed, equal
  // The copy takes the cached hash along and need not compute it again.
  const CompiledExpr copy = a;
  EXPECT_EQ(copy.cached_hash().get(), h);

  // A change through mutable access is hashed afresh.
  a.inner_mut().expr = SE::comparison("=", SE::field({"a"}), lit(Value(2)));
  // The cache is empty before a new hash is asked for. Had h survived the change, a and b would
  // hold equal hashes for different expressions.
  EXPECT_FALSE(a.cached_hash().get());
  // Only b has a hash at this point, so the difference has to be found by comparing the
  // expressions themselves.
  EXPECT_NE(a, b);
  EXPECT_NE(a.hash(), h);
  EXPECT_NE(a, b);

  // The other parts count too.
  CompiledExpr c = b;
  // c starts as a copy of b, cached hash included. The expression stays the same, so only the
  // changed setting can make the two unequal.
  c.inner_mut().on_unknown_type = OnUnknownType::LatestVariant;
  EXPECT_NE(c, b);
  CompiledExpr d = b;
  d.inner_mut().only_top_paths.emplace("a", types::CrdtType::Register);
  EXPECT_NE(d, b);
  // Moves the expression out of d, which must not be used afterwards. The result equals b's
  // expression because only the path restrictions around it were changed.
  EXPECT_EQ(std::move(d).into_expr(), b.expr());

  const CompiledExpr id = CompiledExpr::from_id();
  EXPECT_EQ(id.inner().on_unknown_type, OnUnknownType::Register);
  EXPECT_TRUE(id.inner().only_top_paths.empty());
  EXPECT_FALSE(id.inner().id_guard);
}

TEST(CompiledExprTest, ConcurrentFirstRequestsAgree) {
  // The object is const and shared by the threads, so hash() has to fill its cache through a const
  // reference while others may be doing the same.
  const CompiledExpr e(SE(SE::And{list({SE::field({"a"}), SE::field({"b"}), lit(Value(3))})}));
  // Sized before the threads start: each thread writes its own element, so no lock is needed and
  // the storage never moves.
  std::vector<std::uint64_t> got(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop variable moves on while the thread runs. The
  // rest is captured by reference and must outlive the threads, which the joins below ensure.
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = e.hash(); });
  // Joining before reading makes the threads' writes visible here; without it the check below
  // would race with them.
  for (auto& t : threads) t.join();
  // Only the result is checked: the threads must all see the right hash, however many of them
  // computed it.
  for (auto g : got) EXPECT_EQ(g, e.expr().stable_hash());
}

}  // namespace
}  // namespace zelto::zql_shared
