// The range an index scan reads for one key, as the planner knows it: the bounds are compiled
// expressions, because a bound may be known only when the scan runs (a join partner's field, a
// bound variable). The scan evaluates them then; here they are only combined.
//
// The plan-time algebra is conservative: when two bounds cannot be compared now, the wider
// range is kept, since the predicate is applied again to every row the scan returns.
#pragma once

#include <optional>
#include <utility>

#include "types/value/value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"
#include "zql_shared/span.h"

namespace zelto::zql::access {

// Included, Excluded or Unbounded (tags 0, 1, 2), holding the bound's expression.
using SpanBound = zql_shared::BasicSpanBound<zql_shared::ScalarExpr>;

// The values of two bound expressions, both evaluated now, in argument order; nothing when
// either cannot be evaluated without a document (or calls a non-deterministic function).
std::optional<std::pair<zql_shared::SpanValue, zql_shared::SpanValue>> eval(const zql_shared::ScalarExpr& a,
                                                                           const zql_shared::ScalarExpr& b);

// Of two bounds of one side, the one that can be evaluated now when exactly one can; otherwise
// Unbounded.
SpanBound pick_evaluatable_bound(const SpanBound& a, const SpanBound& b);

// False only when `low` and `high` provably describe an empty range. Bounds that are the same
// expression decide without evaluation: only [e, e] holds something.
bool span_bounds_valid_order(const SpanBound& low, const SpanBound& high);

struct PlannedSpan {
  SpanBound low;
  SpanBound high;

  static PlannedSpan unbounded() { return {}; }

  bool is_unbounded() const noexcept { return low.is_unbounded() && high.is_unbounded(); }

  // The EXPLAIN form: {"high": {"expr": text, "included": bool}, "low": {...}}, a side left out
  // when it is unbounded.
  types::Value to_value_object() const;

  // The smallest span of this form holding both; a side whose bounds cannot be compared now
  // becomes unbounded.
  PlannedSpan union_with(const PlannedSpan& other) const;

  // The rows in both; nothing when that is provably empty.
  std::optional<PlannedSpan> intersect(const PlannedSpan& other) const;

  friend bool operator==(const PlannedSpan&, const PlannedSpan&) = default;
};

}  // namespace zelto::zql::access
