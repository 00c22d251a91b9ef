/*
 * Checks span arithmetic in two ways: tables of hand-worked cases, then random spans compared with
 * a membership test that never calls the span's own operations. The tables mostly compare results
 * as text through show, so a failure prints readable ranges. The property draws two spans and asks
 * holds, at each probe point, whether is_normalised, intersect and union_of agree with it. Probes
 * must reach between and beyond the drawn bounds, or a span that holds something would look empty.
 */
#include "zql_shared/span.h"

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace zelto::zql_shared {
namespace {

using types::Value;

SpanValue v(double x) { return SpanValue(types::ValueOrd(Value(x))); }
SpanValue vi(std::uint64_t x) { return SpanValue(types::ValueOrd(Value::u64(x))); }

SpanBound inc(std::uint64_t x) { return SpanBound::included(vi(x)); }
SpanBound exc(std::uint64_t x) { return SpanBound::excluded(vi(x)); }
SpanBound unb() { return SpanBound::unbounded(); }

std::string show(const SpanBound& b, bool lower) {
  if (b.is_unbounded()) return lower ? "(-" : "+)";
  std::ostringstream o;
  o << b.value.get()->value;
  const bool in = b.kind == SpanBound::Kind::Included;
  return lower ? (in ? "[" : "(") + o.str() : o.str() + (in ? "]" : ")");
}
std::string show(const Span& s) { return show(s.lower, true) + ", " + show(s.upper, false); }
std::string show(const std::optional<Span>& s) { return s ? show(*s) : "nothing"; }

TEST(SpanTest, IsNormalised) {
  // (4, 5) expects true although no integer lies inside: only the bounds are compared, 4 < 5, and
  // a value such as 4.5 fits. An unbounded side gives true without any comparison.
  const std::pair<Span, bool> cases[] = {
      {{inc(5), inc(5)}, true},  {{inc(5), exc(5)}, false}, {{exc(5), inc(5)}, false}, {{exc(5), exc(5)}, false},
      {{inc(6), inc(5)}, false}, {{exc(4), exc(5)}, true},  {{inc(4), exc(5)}, true},   {{unb(), exc(0)}, true},
      {{inc(9), unb()}, true},   {{unb(), unb()}, true},
      // MISSING sorts after every value; NULL after every other value.
      {{SpanBound::included(SpanValue::missing()), SpanBound::included(vi(1))}, false},
      {{SpanBound::excluded(SpanValue(types::ValueOrd(Value::null()))), SpanBound::included(SpanValue::missing())}, true},
      {{SpanBound::included(SpanValue(types::ValueOrd(Value("a")))), SpanBound::included(vi(1))}, false},
      // Numbers compare by value across kinds.
      {{SpanBound::included(v(5.0)), SpanBound::included(vi(5))}, true},
      {{SpanBound::excluded(v(4.5)), SpanBound::excluded(vi(5))}, true},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(s.is_normalised(), want) << show(s);
}

TEST(SpanTest, Intersect) {
  struct Case {
    Span a, b;
    std::optional<Span> want;
  };
  const Span all{unb(), unb()};
  // [1, 5) with [5, 8] takes the greater lower bound, included 5, and the smaller upper bound,
  // excluded 5; [5, 5) can hold nothing, so the result is nullopt. [1, 5] and (1, 3] appear in
  // both orders because the choice at equal values tests only the first operand's kind.
  const Case cases[] = {
      {{inc(1), inc(5)}, {inc(3), inc(8)}, Span{inc(3), inc(5)}},
      {{inc(1), exc(5)}, {inc(5), inc(8)}, std::nullopt},
      {{inc(1), inc(5)}, {exc(1), inc(3)}, Span{exc(1), inc(3)}},
      {{exc(1), inc(3)}, {inc(1), inc(5)}, Span{exc(1), inc(3)}},  // at equal values Excluded wins
      {{inc(1), inc(5)}, {inc(1), exc(5)}, Span{inc(1), exc(5)}},
      {{inc(1), inc(5)}, {inc(6), inc(8)}, std::nullopt},
      {{inc(1), inc(5)}, {inc(5), inc(8)}, Span{inc(5), inc(5)}},
      {{inc(1), inc(5)}, all, Span{inc(1), inc(5)}},
      {all, {exc(2), unb()}, Span{exc(2), unb()}},
      {{unb(), inc(3)}, {unb(), exc(3)}, Span{unb(), exc(3)}},
      {{unb(), inc(3)}, {inc(4), unb()}, std::nullopt},
      {all, all, all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(Span::intersect(c.a, c.b)), show(c.want)) << show(c.a) << " ∩ " << show(c.b);
  }
}

TEST(SpanTest, Union) {
  struct Case {
    Span a, b, want;
  };
  // (1, 3] with [1, 2] meets equal lower values, where the included 1 wins, and takes 3 as the
  // greater upper bound, giving [1, 3]. A side unbounded in either operand stays unbounded.
  const Case cases[] = {
      {{inc(1), inc(3)}, {inc(2), inc(5)}, {inc(1), inc(5)}},
      {{exc(1), inc(3)}, {inc(1), inc(2)}, {inc(1), inc(3)}},
      {{inc(1), exc(3)}, {inc(2), inc(3)}, {inc(1), inc(3)}},  // at equal values Included wins
      {{inc(1), inc(2)}, {inc(4), inc(5)}, {inc(1), inc(5)}},  // the hull, gap included
      {{unb(), inc(2)}, {inc(1), inc(5)}, {unb(), inc(5)}},
      {{inc(1), inc(2)}, {inc(0), unb()}, {inc(0), unb()}},
      {{exc(1), exc(2)}, {exc(1), exc(2)}, {exc(1), exc(2)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(Span::union_of(c.a, c.b)), show(c.want)) << show(c.a) << " ∪ " << show(c.b);
  }
}

// Where bound values are unordered (here NaN), the second span's bound is taken and a span of
// unordered bounds holds nothing.
TEST(SpanTest, UnorderedBoundsTakeTheSecondSpansBound) {
  using D = BasicSpan<double>;
  using B = BasicSpanBound<double>;
  // NaN is unordered against every double, itself included, so even [NaN, NaN] fails
  // is_normalised. It never equals itself either, which is why the checks below use isnan where a
  // bound should hold it.
  const double nan = std::nan("");
  EXPECT_FALSE((D{B::included(nan), B::included(nan)}.is_normalised()));
  EXPECT_FALSE((D{B::included(1), B::excluded(nan)}.is_normalised()));
  EXPECT_TRUE((D{B::included(nan), B::unbounded()}.is_normalised()));

  const D a{B::included(1), B::included(nan)};
  const D b{B::included(nan), B::included(5)};
  // Both sides unordered: b's lower (NaN) and b's upper (5); NaN against 5 holds nothing.
  EXPECT_EQ(D::intersect(a, b), std::nullopt);
  const D u = D::union_of(a, b);
  EXPECT_TRUE(std::isnan(u.lower.value));
  EXPECT_EQ(u.upper, B::included(5));
  // Swapping the operands changes the answer: the hull of a and b runs from NaN to 5, that of b
  // and a from 1 to NaN.
  const D u2 = D::union_of(b, a);
  EXPECT_EQ(u2.lower, B::included(1));
  EXPECT_TRUE(std::isnan(u2.upper.value));
  // An unbounded lower side yields to the other bound, unordered or not.
  const auto i = D::intersect(D{B::unbounded(), B::included(3)}, D{B::excluded(nan), B::unbounded()});
  EXPECT_EQ(i, std::nullopt);  // NaN against 3 holds nothing
}

// ---- Properties over integer bounds, probed at every half step ----------------------------------

bool admits(const SpanBound& b, double x, bool lower) {
  if (b.is_unbounded()) return true;
  // Equality passes only for an included bound; otherwise x must lie strictly on the inner side.
  // As a lower bound, excluded 2 turns away 2.0 and admits 2.5.
  const auto c = SpanCompare<SpanValue>{}(v(x), b.value);
  if (b.kind == SpanBound::Kind::Included && c == 0) return true;
  return lower ? c > 0 : c < 0;
}
bool holds(const Span& s, double x) { return admits(s.lower, x, true) && admits(s.upper, x, false); }

SpanBound draw_bound() {
  const int kind = *rc::gen::inRange(0, 3);
  // The upper end of inRange is exclusive, so values run from 0 to 5; so few values make equal and
  // touching bounds common.
  const std::uint64_t x = *rc::gen::inRange<std::uint64_t>(0, 6);
  if (kind == 2) return SpanBound::unbounded();
  return kind == 0 ? inc(x) : exc(x);
}
// The two bounds are independent, so inverted spans such as [4, 2] turn up as well and exercise
// the empty results.
Span draw_span() { return Span{draw_bound(), draw_bound()}; }

template <class Prop>
void check(const char* name, Prop&& prop) {
  rc::detail::TestParams params;
  // Without the variable the seed is fixed, so each run repeats the same cases.
  const char* seed = std::getenv("ZELTO_RC_SEED");
  params.seed = seed ? std::strtoull(seed, nullptr, 10) : 0x59a2;
  params.maxSuccess = 400;
  rc::detail::TestMetadata md;
  md.id = name;
  md.description = name;
  const auto result = rc::detail::checkTestable(std::forward<Prop>(prop), md, params);
  // FAIL returns from the enclosing function, which is why check has to return void.
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream ss;
    rc::detail::printResultMessage(result, ss);
    FAIL() << ss.str();
  }
}

std::vector<double> probes() {
  std::vector<double> out;
  // Points from -1 to 6 in halves, all exact as doubles. Bounds lie in 0 to 5, so (4, 5) is seen
  // at 4.5, a span below 0 at -0.5 and one above 5 at 5.5.
  for (int h = -2; h <= 12; ++h) out.push_back(h / 2.0);
  return out;
}

TEST(SpanProperties, AlgebraAgreesWithMembership) {
  check("span algebra", [] {
    const Span a = draw_span();
    const Span b = draw_span();
    bool some_in_a = false, some_in_both = false;
    for (double x : probes()) {
      some_in_a |= holds(a, x);
      some_in_both |= holds(a, x) && holds(b, x);
    }
    RC_ASSERT(a.is_normalised() == some_in_a);

    const auto i = Span::intersect(a, b);
    RC_ASSERT(i.has_value() == some_in_both);
    const Span u = Span::union_of(a, b);
    for (double x : probes()) {
      if (i) RC_ASSERT(holds(*i, x) == (holds(a, x) && holds(b, x)));
      if (holds(a, x) || holds(b, x)) RC_ASSERT(holds(u, x));
      // Merged only when they intersect, the hull holds nothing else.
      if (some_in_both && a.is_normalised() && b.is_normalised()) RC_ASSERT(holds(u, x) == (holds(a, x) || holds(b, x)));
    }
    // Operand order makes no difference here because integer bounds are never unordered, unlike
    // the NaN case.
    RC_ASSERT(Span::union_of(a, b) == Span::union_of(b, a) || !(a.is_normalised() && b.is_normalised()));
  });
}

}  // namespace
}  // namespace zelto::zql_shared
