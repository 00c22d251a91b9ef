// A range of values of one index key, and the arithmetic the index scan does with ranges before
// it scans: whether a range can hold anything, the range of values in two ranges, and the
// smallest range holding two ranges. A range over a composite index is a list of spans, one per
// key.
//
// Bound values need only a partial order (less, equal, greater or unordered); where two bound
// values are unordered the rules below take the second span's bound, and a span whose bounds
// are unordered holds nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include "types/value/value.h"
#include "types/value/value_ord.h"

namespace zelto::zql_shared {

// The partial order of bound values. By default T's own <=>.
template <class T>
struct SpanCompare {
  std::partial_ordering operator()(const T& a, const T& b) const { return a <=> b; }
};

// Index keys: values or MISSING, in the query language's collation with MISSING after every
// value (the order of index entries in the store).
template <>
struct SpanCompare<types::EvalValue<types::ValueOrd>> {
  std::partial_ordering operator()(const types::EvalValue<types::ValueOrd>& a,
                                   const types::EvalValue<types::ValueOrd>& b) const {
    return types::collate(a, b, types::QlKind::Zql);
  }
};

template <class T>
struct BasicSpanBound {
  // Variant order: Included, Excluded, Unbounded.
  enum class Kind : std::uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  T value{};  // unused when Unbounded

  static BasicSpanBound included(T v) { return {Kind::Included, std::move(v)}; }
  static BasicSpanBound excluded(T v) { return {Kind::Excluded, std::move(v)}; }
  static BasicSpanBound unbounded() { return {}; }

  bool is_unbounded() const noexcept { return kind == Kind::Unbounded; }

  friend bool operator==(const BasicSpanBound& a, const BasicSpanBound& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Unbounded || a.value == b.value;
  }
};

template <class T, class Cmp = SpanCompare<T>>
struct BasicSpan {
  using Bound = BasicSpanBound<T>;
  using Kind = typename Bound::Kind;

  Bound lower;
  Bound upper;

  // Whether the span can hold any value. A side unbounded holds something; otherwise
  // [l, u] needs l <= u and every other combination l < u. Unordered bounds hold nothing.
  bool is_normalised() const {
    if (lower.is_unbounded() || upper.is_unbounded()) return true;
    const std::partial_ordering c = Cmp{}(lower.value, upper.value);
    if (lower.kind == Kind::Included && upper.kind == Kind::Included) return c == 0 || c < 0;
    return c < 0;
  }

  // The span of values in both, or nothing when that is empty.
  static std::optional<BasicSpan> intersect(const BasicSpan& a, const BasicSpan& b) {
    BasicSpan out{tighter(a.lower, b.lower, /*lower=*/true), tighter(a.upper, b.upper, /*lower=*/false)};
    if (!out.is_normalised()) return std::nullopt;
    return out;
  }

  // The smallest span holding both (their hull, any gap between them included): the caller
  // merges only spans that intersect.
  static BasicSpan union_of(const BasicSpan& a, const BasicSpan& b) {
    return BasicSpan{looser(a.lower, b.lower, /*lower=*/true), looser(a.upper, b.upper, /*lower=*/false)};
  }

  friend bool operator==(const BasicSpan&, const BasicSpan&) = default;

 private:
  // The bound that admits less: the greater lower bound or the smaller upper bound; at equal
  // values the excluding one.
  static Bound tighter(const Bound& a, const Bound& b, bool lower) {
    if (a.is_unbounded()) return b;
    if (b.is_unbounded()) return a;
    const std::partial_ordering c = Cmp{}(a.value, b.value);
    if (c == 0) return a.kind == Kind::Excluded ? a : b;
    if (c < 0) return lower ? b : a;
    if (c > 0) return lower ? a : b;
    return b;  // unordered
  }

  // The bound that admits more: the smaller lower bound or the greater upper bound; at equal
  // values the including one.
  static Bound looser(const Bound& a, const Bound& b, bool lower) {
    if (a.is_unbounded()) return a;
    if (b.is_unbounded()) return b;
    const std::partial_ordering c = Cmp{}(a.value, b.value);
    if (c == 0) return a.kind == Kind::Included ? a : b;
    if (c < 0) return lower ? a : b;
    if (c > 0) return lower ? b : a;
    return b;  // unordered
  }
};

using SpanValue = types::EvalValue<types::ValueOrd>;
using SpanBound = BasicSpanBound<SpanValue>;
using Span = BasicSpan<SpanValue>;

}  // namespace zelto::zql_shared
