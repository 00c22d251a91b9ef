// Random ZQL expression trees in the parser's image, and the RapidCheck runner the expression
// properties share (the parser's own and the statement model's conversion).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "zql_shared/ast/expr.h"

namespace zelto::zql_parser::testing {

using namespace zql_shared::ast;  // NOLINT: tree types

// A fixed seed and a bounded number of cases; ZELTO_RC_SEED and ZELTO_RC_CASES run it longer.
template <class Prop>
void check_property(Prop&& prop, int cases = 300) {
  rc::detail::TestParams params;
  const char* seed = std::getenv("ZELTO_RC_SEED");
  const char* count = std::getenv("ZELTO_RC_CASES");
  // The variable is read in base 10, so the default seed has to be written as 10865 to repeat it
  // from outside; a 0x prefix would stop the conversion at the x and give 0.
  params.seed = seed ? std::strtoull(seed, nullptr, 10) : 0x2a71;
  params.maxSuccess = count ? std::atoi(count) : cases;
  params.maxSize = 100;
  // This is null when no test is running, so check_property must be called from inside a test
  // body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  rc::detail::TestMetadata metadata;
  metadata.id = std::string(info->test_suite_name()) + "/" + info->name();
  metadata.description = info->name();
  const auto result = rc::detail::checkTestable(std::forward<Prop>(prop), metadata, params);
  // Anything but success fails the test, including a run that gave up or could not be carried out,
  // not just a falsified property.
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream ss;
    rc::detail::printResultMessage(result, ss);
    ADD_FAILURE() << ss.str();
  }
}

// Both ends are included; inRange leaves out its upper end, hence the + 1. RapidCheck shrinks
// towards lo, so a failing tree drifts to the low-numbered cases of the switches below. The `*`
// draws a value on the spot, which works only while a property is running.
inline int pick(int lo, int hi) { return *rc::gen::inRange(lo, hi + 1); }
inline bool coin() { return pick(0, 1) == 1; }
template <class T>
const T& one_of(const std::vector<T>& items) {
  // The list must not be empty, as pick(0, -1) has no value to give. The result refers into the
  // list, so a caller that passes a temporary has to copy the element within the same expression.
  return items[static_cast<std::size_t>(pick(0, static_cast<int>(items.size()) - 1))];
}

// Random trees in the parser's image. Every compound that could bind differently next to an
// operator is wrapped in Nested where it stands as an operand, as a parenthesised text would
// give it; same-operator chains grow to the left, as the parser builds them.
class TreeGen {
 public:
  // Whether every AND/OR chain is short enough that its balanced rebuild equals the left-deep
  // tree generated (up to three operands).
  bool lossless = true;
  // The names calls are given; empty for random (mostly unknown) names.
  std::vector<std::string> call_names;

  // Builds one tree, with depth as the limit on recursion. Helpers take the caller's depth and
  // subtract one themselves when they descend. The test is `<= 0` because the value can skip zero:
  // path(1) may reach call(0), which asks for expr(-1). Nested wrappers added by operand are not
  // counted, so a tree can be deeper than the number suggests.
  Expr expr(int depth) {
    if (depth <= 0) return atom();
    switch (pick(0, 21)) {
      case 0:
      case 1:
      case 2: return binary(depth);
      case 3: return Expr::unary(one_of(std::vector{UnaryOperator::Minus, UnaryOperator::Plus, UnaryOperator::Not}),
                                 operand(depth - 1));
      case 4: return Expr::unary(UnaryOperator::PGPostfixFactorial, operand(depth - 1));
      case 5: return is_form(depth);
      case 6: return in_form(depth);
      case 7: return Expr::Between{operand(depth - 1), coin(), operand(depth - 1), operand(depth - 1)};
      case 8: return like(depth);
      case 9: return Expr::JsonAccess{operand(depth - 1), JsonOperator::Arrow, expr(depth - 1)};
      case 10: return call(depth);
      case 11: return path(depth);
      case 12: return case_expr(depth);
      case 13: return special(depth);
      case 14: return search(depth);
      case 15: return transform(depth);
      case 16: return Array{list(depth, 0)};
      case 17: {
        Object o;
        for (int i = pick(0, 3); i > 0; --i) o.members.push_back(KeyValuePair{expr(depth - 1), expr(depth - 1)});
        return o;
      }
      // At least two items, because a single expression in parentheses is a Nested and not a
      // tuple.
      case 18: return Expr::Tuple{list(depth, 2)};
      case 19: return Expr::nested(expr_not_nested(depth - 1));
      default: return atom();
    }
  }

 private:
  // Keeps Nested from directly wrapping another Nested, by swapping in a leaf. Since binary
  // returns its chain already wrapped, a chain drawn here is dropped as well.
  Expr expr_not_nested(int depth) {
    Expr e = expr(depth);
    return e.is<Expr::Nested>() ? atom() : e;
  }

  // An expression that keeps its meaning next to any operator.
  Expr operand(int depth) {
    Expr e = expr(depth);
    // A chain from binary arrives as Nested, which is not on the list below, so it is not wrapped
    // a second time.
    if (needs_parentheses(e)) return Expr::nested(std::move(e));
    return e;
  }

  // Lists the forms with an open end that a neighbouring operator could capture. Calls, CASE,
  // paths and array searches are left bare. A new operator-like form that expr can produce has to
  // be added here, or operand will put it unwrapped beside another operator.
  static bool needs_parentheses(const Expr& e) {
    return e.is<Expr::BinaryOp>() || e.is<Expr::UnaryOp>() || e.is<Expr::IsNull>() || e.is<Expr::IsNotNull>() ||
           e.is<Expr::IsMissing>() || e.is<Expr::IsNotMissing>() || e.is<Expr::IsOp>() ||
           e.is<Expr::IsDistinctFrom>() || e.is<Expr::IsNotDistinctFrom>() || e.is<Expr::InExpr>() ||
           e.is<Expr::InList>() || e.is<Expr::Between>() || e.is<Expr::Like>() || e.is<Expr::ILike>() ||
           e.is<Expr::SimilarTo>() || e.is<Expr::JsonAccess>();
  }

  // Between min and 4 items, each one level below the depth passed in, so callers hand over their
  // own depth unreduced.
  std::vector<Expr> list(int depth, int min) {
    std::vector<Expr> items;
    for (int i = pick(min, 4); i > 0; --i) items.push_back(expr(depth - 1));
    return items;
  }

  // Up to `max` pieces of `alphabet`, each a whole character.
  static std::string text(const std::vector<std::string>& alphabet, int max) {
    std::string s;
    for (int i = pick(0, max); i > 0; --i) s += one_of(alphabet);
    return s;
  }

  Ident name() {
    // One name in six is quoted. The fixed `q ` in front keeps it from being empty and puts a
    // space in it, so it cannot be written without its quotes.
    if (pick(0, 5) == 0) return Ident::quoted("q " + text({"a", "b", "`", "'", "\"", " ", ".", "\\"}, 4), '`');
    return Ident::from(one_of(std::vector<std::string>{"a", "b", "c1", "doc", "x_y", "tags"}));
  }

  Expr atom() {
    switch (pick(0, 11)) {
      case 0: return Value::number(std::to_string(pick(0, 99999)), pick(0, 4) == 0);
      // The parts are joined as text: 12, 5 and 3 give 12.5e3.
      case 1: return Value::number(std::to_string(pick(0, 99)) + "." + std::to_string(pick(0, 99)) + "e" + std::to_string(pick(1, 9)));
      case 2: return Value(Value::HexNumber{"ff" + std::to_string(pick(0, 9))});
      // The alphabets of the string literals mix letters with quotes, backslashes and control
      // characters, which are the ones that put escaping to work.
      case 3: return Value::string(text({"a", "b", "'", "\\", "\n", "\t", "\r", " ", "\"", "é"}, 6));
      case 4: return Value(Value::EscapedStringLiteral{text({"a", "b", "'", "\\", "\n", "\""}, 5)});
      case 5: return Value(Value::DoubleQuotedString{text({"a", "b", "'", "\\", "\n", "\t", " ", "é"}, 5)});
      case 6: return Value(Value::HexStringLiteral{"0F" + std::to_string(pick(0, 9))});
      case 7: return Value::boolean(coin());
      case 8: return one_of(std::vector{Value::null(), Value::missing()});
      case 9: return Value::placeholder(name());
      default: return name();
    }
  }

  Expr binary(int depth) {
    // The cast relies on the numbering of the enum: values 0 to 13 must all be valid operators,
    // and reordering them changes what is generated.
    const auto op = static_cast<BinaryOperator>(pick(0, 13));
    Expr e = Expr::binary(operand(depth - 1), op, operand(depth - 1));
    int operands = 2;
    // Adds up to three more operands with the same operator, each time putting the tree so far on
    // the left: a, b, c becomes (a op b) op c. A chain therefore has two to five operands.
    for (int i = pick(0, 3); i > 0; --i, ++operands) e = Expr::binary(std::move(e), op, operand(depth - 1));
    // With four operands the left-deep ((a b) c) d differs from the balanced (a b) (c d); with
    // three, both are (a b) c. The flag is only ever cleared here, even if the chain is later
    // dropped, so a generator used for a second tree carries over the first one's result.
    if ((op == BinaryOperator::And || op == BinaryOperator::Or) && operands > 3) lossless = false;
    return Expr::nested(std::move(e));
  }

  Expr is_form(int depth) {
    Expr e = operand(depth - 1);
    switch (pick(0, 6)) {
      case 0: return Expr::IsNull{std::move(e)};
      case 1: return Expr::IsNotNull{std::move(e)};
      case 2: return Expr::IsMissing{std::move(e)};
      case 3: return Expr::IsNotMissing{std::move(e)};
      case 4: return Expr::IsOp{std::move(e), static_cast<IsOperator>(pick(0, 3))};
      // The left side was wrapped as an operand, but what follows DISTINCT FROM is a full
      // expression and may be a bare operator form.
      case 5: return Expr::IsDistinctFrom{std::move(e), expr(depth - 1)};
      default: return Expr::IsNotDistinctFrom{std::move(e), expr(depth - 1)};
    }
  }

  Expr in_form(int depth) {
    Expr left = operand(depth - 1);
    const bool negated = coin();
    switch (pick(0, 2)) {
      case 0: {
        // A list with a non-constant element (all constants become one array value).
        std::vector<Expr> items = list(depth, 0);
        // The name goes in after the random items, so the list is never empty and never all
        // constants, even when list returns nothing.
        items.push_back(name());
        return Expr::InList{std::move(left), std::move(items), negated};
      }
      case 1: {
        std::vector<Expr> values;
        for (int i = pick(1, 4); i > 0; --i) values.push_back(atom().is<Ident>() ? Expr(Value::null()) : atom());
        return Expr::InExpr{std::move(left), Expr(Array{std::move(values)}), negated};
      }
      default: {
        // The array after IN is one prefix form: no index after a bare name or parentheses.
        Expr array = one_of(std::vector<int>{0, 1}) == 0 ? Expr(name()) : Expr(Array{list(depth, 0)});
        return Expr::InExpr{std::move(left), std::move(array), negated};
      }
    }
  }

  Expr like(int depth) {
    std::optional<char32_t> escape;
    if (coin()) escape = static_cast<char32_t>(one_of(std::vector<char>{'!', '#', 'x', '%', ' '}));
    Expr expr = operand(depth - 1);
    Expr pattern = operand(depth - 1);
    const bool negated = coin();
    switch (pick(0, 2)) {
      case 0: return Expr::Like{negated, std::move(expr), std::move(pattern), escape};
      case 1: return Expr::ILike{negated, std::move(expr), std::move(pattern), escape};
      default: return Expr::SimilarTo{negated, std::move(expr), std::move(pattern), escape};
    }
  }

  // One argument in four is named, whatever its value turns out to be, so wildcards can carry a
  // name too.
  FunctionArg argument(int depth) {
    FunctionArgExpr value;
    switch (pick(0, 5)) {
      case 0: value = FunctionArgExpr::Wildcard{}; break;
      case 1: value = FunctionArgExpr::QualifiedWildcard{Expr(Expr::Path{Expr(name()), fields()})}; break;
      default: {
        // An argument ending in .* is read as a qualified wildcard.
        Expr e = expr(depth - 1);
        // Rewrites a path that ends in a wildcard as the argument form a parser would give for the
        // same text. The inner expression is moved out of e, which is not used again.
        if (auto* w = e.get_if<Expr::WildcardPath>()) {
          value = FunctionArgExpr::QualifiedWildcard{std::move(*w->expr)};
        } else {
          value = FunctionArgExpr::Expr{std::move(e)};
        }
      }
    }
    if (pick(0, 3) == 0) return FunctionArg::Named{name(), std::move(value)};
    return FunctionArg::Unnamed{std::move(value)};
  }

  std::vector<PathComponent> fields() {
    std::vector<PathComponent> out;
    for (int i = pick(0, 2); i > 0; --i) out.emplace_back(PathComponent::Field{name()});
    return out;
  }

  WindowFrameBound bound(int depth) {
    // The row count is drawn before the kind of bound is chosen; CurrentRow simply drops it.
    std::optional<Box<Expr>> rows;
    if (coin()) rows = Box<Expr>(expr(depth - 1));
    switch (pick(0, 2)) {
      case 0: return WindowFrameBound::CurrentRow{};
      case 1: return WindowFrameBound::Preceding{std::move(rows)};
      default: return WindowFrameBound::Following{std::move(rows)};
    }
  }

  Expr call(int depth) {
    Function f;
    if (!call_names.empty()) {
      // Names given by the test are used as a single part; random ones get a second part one time
      // in five.
      f.name.parts.push_back(Ident::from(one_of(call_names)));
    } else {
      f.name.parts.push_back(name());
      if (pick(0, 4) == 0) f.name.parts.push_back(name());
    }
    for (int i = pick(0, 3); i > 0; --i) f.args.push_back(argument(depth));
    // DISTINCT is set only when there is an argument for it to apply to.
    f.distinct = !f.args.empty() && pick(0, 3) == 0;
    if (pick(0, 3) == 0) {
      WindowSpec w;
      w.partition_by = list(depth, 0);
      for (int i = pick(0, 2); i > 0; --i) {
        // The sort flag has three states, as an order left out must stay distinct from both
        // written ones.
        w.order_by.push_back(OrderByExpr{expr(depth - 1), one_of(std::vector<std::optional<bool>>{std::nullopt, true, false})});
      }
      if (coin()) {
        WindowFrame frame{static_cast<WindowFrameUnits>(pick(0, 2)), bound(depth), std::nullopt};
        // A frame may have a start only; an absent end is left empty and not filled in with a
        // default.
        if (coin()) frame.end_bound = bound(depth);
        w.window_frame = std::move(frame);
      }
      f.over = std::move(w);
    }
    return f;
  }

  Expr path(int depth) {
    Expr head = pick(0, 2) == 0 ? operand_head(depth) : Expr(name());
    std::vector<PathComponent> components;
    // A bare name needs at least one component, or the path would be nothing more than that name.
    // A call or a parenthesised head may have none, which suits the wildcard and dynamic forms.
    for (int i = pick(head.is<Ident>() ? 1 : 0, 3); i > 0; --i) {
      if (coin()) {
        components.emplace_back(PathComponent::Field{name()});
      } else {
        components.emplace_back(PathComponent::Element{expr(depth - 1)});
      }
    }
    switch (pick(0, 3)) {
      case 0: return Expr::WildcardPath{Expr(Expr::Path{std::move(head), std::move(components)})};
      case 1: {
        // The dynamic part closes off everything before it, so later fields go into an outer Path
        // that has the DynamicPath as its head. That outer list may be empty.
        Expr dynamic = Expr::DynamicPath{Expr(Expr::Path{std::move(head), std::move(components)}), expr(depth - 1)};
        return Expr::Path{std::move(dynamic), fields()};
      }
      default:
        // Reached with no components only when the head is a call or is parenthesised. A plain
        // path has to have a step, so one field is added.
        if (components.empty()) components.emplace_back(PathComponent::Field{name()});
        return Expr::Path{std::move(head), std::move(components)};
    }
  }

  // A head that is not a name has to be closed on its right, or the first step after it would bind
  // to its last piece; a call and a Nested both are.
  Expr operand_head(int depth) {
    if (coin()) return call(depth - 1);
    return Expr::nested(expr_not_nested(depth - 1));
  }

  Expr case_expr(int depth) {
    Expr::Case c;
    if (coin()) c.simple = Box<Expr>(expr(depth - 1));
    for (int i = pick(1, 3); i > 0; --i) {
      // Conditions and results share one flat list, condition first, so they are always pushed in
      // pairs: three branches give six entries.
      c.when_then.push_back(expr(depth - 1));
      c.when_then.push_back(expr(depth - 1));
    }
    if (coin()) c.case_else = Box<Expr>(expr(depth - 1));
    return c;
  }

  Expr special(int depth) {
    switch (pick(0, 3)) {
      case 0: {
        // CAST(x AS type) comes back as this call.
        Function f{ObjectName{{Ident::from("cast")}}, {FunctionArg(expr(depth - 1))}, std::nullopt, false, false};
        // The type travels as a second, string argument. The cast to DataType depends on values 0
        // to 6 being valid.
        f.args.emplace_back(Expr::string(value_type(static_cast<DataType>(pick(0, 6)))));
        return f;
      }
      case 1: return Expr::Position{operand(depth - 1), expr(depth - 1)};
      case 2: {
        Expr::Substring s{expr(depth - 1), std::nullopt, std::nullopt};
        // The two parts are drawn separately, so a length without a start is generated as well.
        if (coin()) s.substring_from = Box<Expr>(expr(depth - 1));
        if (coin()) s.substring_for = Box<Expr>(expr(depth - 1));
        return s;
      }
      default: {
        Expr::Trim t{expr(depth - 1), std::nullopt, std::nullopt};
        if (coin()) t.trim_where = static_cast<TrimWhereField>(pick(0, 2));
        if (coin()) t.trim_what = Box<Expr>(expr(depth - 1));
        return t;
      }
    }
  }

  Expr search(int depth) {
    // The first variable is optional and the second is always present, so both the one-name and
    // the two-name forms appear.
    std::optional<Ident> first;
    if (coin()) first = name();
    return Expr::ArraySearch{static_cast<ArraySearchOp>(pick(0, 2)), std::move(first), name(), coin(),
                             expr(depth - 1), expr(depth - 1)};
  }

  Expr transform(int depth) {
    Expr::ArrayObjectTransform t;
    if (coin()) t.n_expr = Box<Expr>(expr(depth - 1));
    t.v_expr = expr(depth - 1);
    // OBJECT n:v prints no space after the colon: a parameter as v would read as "::".
    if (t.n_expr && to_string(*t.v_expr).starts_with(':')) {
      t.v_expr = Expr::nested(std::move(*t.v_expr));
    }
    if (coin()) t.index = name();
    t.var = name();
    t.source = expr(depth - 1);
    if (coin()) t.condition = Box<Expr>(expr(depth - 1));
    t.nested = coin();
    return t;
  }
};

}  // namespace zelto::zql_parser::testing
