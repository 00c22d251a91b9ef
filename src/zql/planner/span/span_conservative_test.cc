// The span set of a predicate holds every document that satisfies it: checked by evaluating
// generated predicates on generated documents with the evaluator, which knows nothing of spans.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "types/value/value_ord.h"
#include "zql/expression/analysis.h"
#include "zql/planner/span/span_generator.h"
#include "zql/planner/span/span_test_util.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::planner::rule_based {
namespace {

using namespace span::testing;
using zql_shared::SpanValue;

// The pool is small so that generated literals and document fields often meet at equal values,
// where an included and an excluded bound differ. inRange leaves out its upper end: the integers
// run from -2 to 6 and the halves from -1.5 to 6.5. The strings share prefixes, hold wildcard
// characters as plain text and include a two-byte character, which is what the prefix range of
// LIKE has to cope with.
rc::Gen<Value> gen_value() {
  return rc::gen::oneOf(
      rc::gen::map(rc::gen::inRange<std::int64_t>(-2, 7), [](std::int64_t n) { return Value(n); }),
      rc::gen::map(rc::gen::inRange<std::int64_t>(-2, 7), [](std::int64_t n) { return Value(n + 0.5); }),
      rc::gen::map(rc::gen::elementOf(std::vector<std::string>{"", "a", "ab", "abc", "ac", "b", "a%", "a_b", "\xC3\xA9",
                                                               "a\xC3\xA9", "A"}),
                   [](std::string s) { return Value(std::move(s)); }),
      rc::gen::just(Value::null()), rc::gen::map(rc::gen::arbitrary<bool>(), [](bool b) { return Value(b); }),
      rc::gen::just(Value::array({Value(1)})), rc::gen::just(Value::array({Value(1), Value(2)})),
      rc::gen::just(Value::array({})), rc::gen::just(Value(Value::Object{{"a", Value(1)}})));
}

// A document whose fields x and y may be absent; x may be an object with a member a.
rc::Gen<Value> gen_document() {
  // Both draws for x can fail, and so can the one for y, so a field may be absent and MISSING gets
  // tested as a key value.
  return rc::gen::exec([] {
    Value::Object doc;
    if (*rc::gen::inRange(0, 4) != 0) doc.emplace("x", *gen_value());
    if (*rc::gen::inRange(0, 4) == 0) doc.emplace("x", Value(Value::Object{{"a", *gen_value()}}));
    if (*rc::gen::inRange(0, 4) != 0) doc.emplace("y", *gen_value());
    return Value(std::move(doc));
  });
}

// The last key reads an array element, a step an index path has no name for, so the truncated case
// is covered beside the plain fields and the nested member.
rc::Gen<SE> gen_key() {
  return rc::gen::oneOf(rc::gen::just(fld("x")), rc::gen::just(fld("y")),
                        rc::gen::just(fld(std::vector<std::string>{"x", "a"})), rc::gen::just(at(fld("x"), 0)));
}

// MISSING is added here because it is an expression and not a Value, so gen_value() cannot produce
// it.
rc::Gen<SE> gen_literal() {
  return rc::gen::oneOf(rc::gen::map(gen_value(), [](Value v) { return lit(std::move(v)); }), rc::gen::just(missing()));
}

// The alphabet holds both wildcards, the default escape character and the # that gen_predicate()
// may pass as ESCAPE, so escaped wildcards and a trailing escape both come up.
rc::Gen<SE> gen_pattern() {
  return rc::gen::map(rc::gen::container<std::string>(rc::gen::elementOf(std::string("ab%_|\\#"))),
                      [](std::string s) { return str(std::move(s)); });
}

// Builds a weighted list of leaf predicates and, while depth lasts, adds AND, OR and NOT over
// predicates one level shallower, which ends the recursion at depth 0. The leaf weights sum to 19,
// and the three connectives raise that to 28.
rc::Gen<SE> gen_predicate(int depth) {
  std::vector<std::pair<std::size_t, rc::Gen<SE>>> leaves = {
      {6, rc::gen::exec([] {
         auto op = *rc::gen::elementOf(std::vector<std::string>{"=", "<>", "<", "<=", ">", ">="});
         // The key may stand on either side, so the generator's swapping of operands is tested
         // too.
         if (*rc::gen::arbitrary<bool>()) return cmp(op, *gen_key(), *gen_literal());
         return cmp(op, *gen_literal(), *gen_key());
       })},
      {2, rc::gen::exec([] { return in_(*gen_key(), *rc::gen::container<std::vector<SE>>(gen_literal())); })},
      {2, rc::gen::exec([] {
         return in_array(*gen_key(), *rc::gen::container<Value::Array>(gen_value()));
       })},
      {1, rc::gen::exec([] { return between(*gen_key(), *gen_literal(), *gen_literal()); })},
      {3, rc::gen::exec([] {
         const SE k = *gen_key();
         switch (*rc::gen::inRange(0, 4)) {
           case 0: return is_null(k);
           case 1: return is_not_null(k);
           case 2: return is_missing(k);
           default: return is_not_missing(k);
         }
       })},
      {3, rc::gen::exec([] {
         std::optional<SE> escape;
         if (*rc::gen::arbitrary<bool>()) escape = str("#");
         // Both flags are mostly false, since SpanGenerator::like() takes a range only when the
         // two are literal false.
         return like(*gen_key(), *gen_pattern(), *rc::gen::inRange(0, 4) == 0, *rc::gen::inRange(0, 4) == 0,
                     std::move(escape));
       })},
      {1, gen_key()},
      {1, rc::gen::map(rc::gen::arbitrary<bool>(), [](bool b) { return boolean(b); })},
  };
  if (depth > 0) {
    leaves.push_back({3, rc::gen::exec([depth] {
                        // The count runs from 0 to 3, so empty and single-operand lists occur as
                        // well.
                        return and_(*rc::gen::container<std::vector<SE>>(*rc::gen::inRange(0, 4),
                                                                         gen_predicate(depth - 1)));
                      })});
    leaves.push_back({3, rc::gen::exec([depth] {
                        return or_(*rc::gen::container<std::vector<SE>>(*rc::gen::inRange(0, 4),
                                                                        gen_predicate(depth - 1)));
                      })});
    leaves.push_back({3, rc::gen::map(gen_predicate(depth - 1), [](SE e) { return not_(std::move(e)); })});
  }
  std::size_t total = 0;
  for (const auto& [w, gen] : leaves) total += w;
  return rc::gen::exec([leaves, total] {
    // Walks the weights with r: at r = 7 the comparison (weight 6) is passed, r becomes 1, and the
    // IN list (weight 2) is taken. Since r is below the total, the loop finds an entry.
    std::size_t r = *rc::gen::inRange<std::size_t>(0, total);
    for (const auto& [w, gen] : leaves) {
      if (r < w) return *gen;
      r -= w;
    }
    return *leaves.back().second;
  });
}

// Only the boolean true satisfies. An evaluation error, MISSING, NULL or a value of another type
// counts as not satisfied, so such a document puts no demand on the spans.
bool satisfies(const SE& predicate, const Value& doc) {
  const zql_shared::ObjectEvalDocument d(doc.object_ref());
  zql_shared::EvalVisitor<zql_shared::EvalError, zql_shared::ObjectEvalDocument> v(d);
  if (!v.visit(predicate)) return false;
  const auto result = v.consume();
  const Value* x = result.get();
  return x && x->if_bool() && *x->if_bool();
}

bool in_span(const PlannedSpan& s, const SpanValue& v) {
  const auto side = [&](const access::SpanBound& b, bool low) {
    if (b.is_unbounded()) return true;
    auto bound = expression::evaluate_isolated_expr(b.value);
    if (!bound) return true;  // computed by the scan: no limit now
    const SpanValue bv = bound->get() ? SpanValue(types::ValueOrd(*bound->get())) : SpanValue::missing();
    const auto c = zql_shared::SpanCompare<SpanValue>{}(v, bv);
    if (b.kind == access::SpanBound::Kind::Included) return low ? c >= 0 : c <= 0;
    return low ? c > 0 : c < 0;
  };
  return side(s.low, true) && side(s.high, false);
}

// An Or needs one member to hold, an And needs all of them, and a map needs the value at each path
// inside that path's span. An absent field is compared as MISSING. Paths start at the field,
// because make_span() has already dropped the alias.
bool in_set(const SpanSet& set, const Value& doc) {
  if (const auto* o = set.if_or()) {
    return std::ranges::any_of(o->list, [&](const SpanSet& s) { return in_set(s, doc); });
  }
  if (const auto* a = set.if_and()) {
    return std::ranges::all_of(a->list, [&](const SpanSet& s) { return in_set(s, doc); });
  }
  for (const auto& [path, s] : *set.spans()) {
    const auto names = path.components();
    auto v = doc.materialize_crdt_path(std::vector<std::string>(names.begin(), names.end()));
    const SpanValue key = v ? SpanValue(types::ValueOrd(std::move(*v))) : SpanValue::missing();
    if (!in_span(s, key)) return false;
  }
  return true;
}

// Tests one direction only: a document that satisfies the predicate must lie in the spans, while
// one that lies in them without satisfying it is fine, as spans may be too wide.
RC_GTEST_PROP(SpanConservative, EverySatisfyingDocumentLiesInTheSpans, ()) {
  const SE predicate = *gen_predicate(3);
  SpanGenerator g;
  g.alias = "c";
  g.extract_names = {"c"};
  g.complex_bounds = *rc::gen::inRange(0, 4) != 0;
  // A false result or an empty span set makes no claim about documents, so there is nothing to
  // test.
  if (!g.get_spans(predicate) || !g.spans) return;
  RC_TAG(g.spans->if_or() ? "or" : g.spans->if_and() ? "and" : "spans");
  const auto docs = *rc::gen::container<std::vector<Value>>(16, gen_document());
  for (const Value& doc : docs) {
    if (!satisfies(predicate, doc)) continue;
    RC_ASSERT(in_set(*g.spans, doc));
  }
}

}  // namespace
}  // namespace zelto::zql::planner::rule_based
