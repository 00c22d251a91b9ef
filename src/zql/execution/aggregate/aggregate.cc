/*
 * Folds argument values into per-kind state and turns that state into a result on request. Both
 * process variants evaluate the argument, or take a literal as it stands, and end in accept_value,
 * which applies each kind's filter. DISTINCT count, sum and avg collect values in a set and add
 * them up only when the result is read; a DISTINCT median instead holds each key at one
 * occurrence. Sums stay exact integers until they leave 64 bits, while averages and midpoints are
 * computed as doubles and narrowed back when whole.
 */
#include "zql/execution/aggregate/aggregate.h"

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "types/value/value_hash.h"
#include "xxh3/xxh3.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::aggregate {

using types::Value;
using zql_shared::EvalValue;

namespace {

// Only for numbers: what is neither U64 nor I64 is read as F64 without a test. Integers beyond
// 2^53 may be rounded.
double to_float(const Value& v) noexcept {
  if (const auto* u = v.if_u64()) return static_cast<double>(*u);
  if (const auto* i = v.if_i64()) return static_cast<double>(*i);
  return *v.if_f64();
}

Value float_sum(const Value& a, const Value& b) { return Value::f64(to_float(a) + to_float(b)); }

// A float result as an integer when it is whole: positive ones as U64, the rest as I64, both
// saturating (infinities included).
Value narrow(double x) {
  // NaN fails the ordered comparisons below and would reach the integer cast, which is undefined
  // for it, so it leaves here as F64.
  if (std::isnan(x)) return Value::f64(x);
  if (std::isfinite(x) && x != std::trunc(x)) return Value::f64(x);
  // Zero is not positive, so 0.0 and -0.0 both become I64 0, while 3.0 becomes U64 3.
  if (x > 0) {
    // The bound is 2^64 because the largest U64 has no exact double; a cast from 2^64 or more
    // would be undefined.
    if (x >= 18446744073709551616.0) return Value::u64(std::numeric_limits<std::uint64_t>::max());
    return Value::u64(static_cast<std::uint64_t>(x));
  }
  if (x <= -9223372036854775808.0) return Value::i64(std::numeric_limits<std::int64_t>::min());
  return Value::i64(static_cast<std::int64_t>(x));
}

// Half of a two-value sum, as the average of the pair; Null when the sum is not a number.
EvalValue half_of(const Value& sum) {
  if (!sum.is_number()) return EvalValue(Value::null());
  return EvalValue(narrow(to_float(sum) * 0.5));
}

// Needs n < 0. 7 + -7 gives U64 0; 5 + -7 gives I64 -2.
Value add_unsigned_and_negative(std::uint64_t u, std::int64_t n) {
  // The magnitude of n, exact even for the smallest I64.
  const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(n);
  if (u >= m) return Value::u64(u - m);
  // Here u < m <= 2^63, so n + u lies in [smallest I64, -1]: exact, whatever n is.
  return Value::i64(n + static_cast<std::int64_t>(u));
}

// Takes the place of a hasher in stable_hash_generic, keeping the raw stream so that insert can
// hash it with its own seed.
struct StreamCollector {
  std::string bytes;
  void update(std::span<const std::uint8_t> s) { bytes.append(reinterpret_cast<const char*>(s.data()), s.size()); }
};

// The seed affects only which bucket an element lands in; membership and iteration order do not
// depend on it.
std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

Value add_values(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return a;
  if (a.is_f64() || b.is_f64()) return float_sum(a, b);
  const auto* au = a.if_u64();
  const auto* bu = b.if_u64();
  const auto* ai = a.if_i64();
  const auto* bi = b.if_i64();
  if (au && bu) {
    std::uint64_t s = 0;
    // The float sum starts again from the operands, not from the wrapped s: U64 max + 1 gives 2^64
    // as F64, not 0.
    if (__builtin_add_overflow(*au, *bu, &s)) return float_sum(a, b);
    return Value::u64(s);
  }
  if (ai && bi) {
    std::int64_t s = 0;
    if (__builtin_add_overflow(*ai, *bi, &s)) return float_sum(a, b);
    // The variant follows the sign, so a running sum can change it between rows: I64 -3 + I64 5 is
    // U64 2.
    return s >= 0 ? Value::u64(static_cast<std::uint64_t>(s)) : Value::i64(s);
  }
  // One U64, one I64.
  const std::uint64_t u = au ? *au : *bu;
  const std::int64_t n = ai ? *ai : *bi;
  if (n >= 0) {
    std::uint64_t s = 0;
    if (__builtin_add_overflow(u, static_cast<std::uint64_t>(n), &s)) return float_sum(a, b);
    return Value::u64(s);
  }
  return add_unsigned_and_negative(u, n);
}

// ---------------------------------------------------------------------------------------------

// Same variant and same value, floats compared by their canonical bits as the stream writes them.
bool same_element(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case types::ValueKind::F64:
      return types::detail::canonical_f64_bits(*a.if_f64()) == types::detail::canonical_f64_bits(*b.if_f64());
    // Recursing instead of using == carries the canonical float rule into nested values, so two
    // arrays that each hold a NaN can be equal.
    case types::ValueKind::Array: {
      const auto& x = a.array_ref();
      const auto& y = b.array_ref();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_element(x[i], y[i])) return false;
      }
      return true;
    }
    case types::ValueKind::Object: {
      const auto& x = a.object_ref();
      const auto& y = b.object_ref();
      if (x.size() != y.size()) return false;
      // Members are compared pairwise in iteration order; the size test above keeps j in range.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_element(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}


DistinctValues::DistinctValues() : seed_(random_seed()) {}

bool DistinctValues::insert(const Value& v) {
  StreamCollector c;
  types::stable_hash_generic(v, c);
  const std::uint64_t h = xxh3::hash64(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), seed_);
  auto [first, last] = buckets_.equal_range(h);
  // An equal hash is only a hint. A value is a duplicate only if same_element confirms it against
  // a stored one.
  for (auto it = first; it != last; ++it) {
    if (same_element(values_[it->second], v)) return false;
  }
  // The size before push_back is the new element's position, so the index entry has to be made
  // first.
  buckets_.emplace(h, values_.size());
  values_.push_back(v);
  return true;
}

// ---------------------------------------------------------------------------------------------

Aggregate::Aggregate(std::string name, zql_shared::ScalarExpr arg, Kind kind, bool distinct)
    : name_(std::move(name)), arg_(std::move(arg)), kind_(kind), distinct_(distinct) {
  // Min, Max and Mid need no set, since repeats cannot move an extreme. Median applies DISTINCT
  // through occurrences_.
  if (distinct && (kind == Kind::Count || kind == Kind::Sum || kind == Kind::Avg)) set_.emplace();
}

Aggregate Aggregate::from(std::string name, const plan::group_by::AsyncAggregate& plan) {
  return Aggregate(std::move(name), plan.expr, plan.function, plan.distinct);
}

// row and ctx are references held by the coroutine, so the caller keeps both alive until the task
// has finished.
runtime::Task<std::expected<void, zql_shared::EvalError>> Aggregate::process(const value::Item& row,
                                                                             const ExecutionContext& ctx) {
  if (const auto* lit = arg_.get_if<zql_shared::ScalarExpr::Literal>()) {
    accept_value(lit->value);
    co_return std::expected<void, zql_shared::EvalError>{};
  }
  std::shared_ptr<access::StoreAccess> store = ctx.store_access();
  const async_expression::detail::Document doc = async_expression::document_of(row);
  async_expression::SharedEvalContext eval_ctx = ctx.eval_context();
  auto r = co_await async_expression::evaluate_expr<std::shared_ptr<access::StoreAccess>>(std::move(store), arg_, doc,
                                                                                          std::move(eval_ctx));
  if (!r) co_return std::unexpected(std::move(r.error()));
  accept(*r);
  co_return std::expected<void, zql_shared::EvalError>{};
}

// Follows the same steps as process; a change to the literal shortcut or the error exit belongs in
// both.
std::expected<void, zql_shared::EvalError> Aggregate::process_direct(const value::Item& row,
                                                                     const ExecutionContext& ctx) {
  if (const auto* lit = arg_.get_if<zql_shared::ScalarExpr::Literal>()) {
    accept_value(lit->value);
    return {};
  }
  const auto& eval_ctx = ctx.eval_context();
  auto r = async_expression::detail::evaluate_direct(arg_, async_expression::document_of(row), eval_ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  accept(*r);
  return {};
}

// An explicit NULL is a value and does reach accept_value, where min and max can take it.
void Aggregate::accept(const EvalValue& v) {
  if (const Value* p = v.get()) accept_value(*p);
}

void Aggregate::accept_value(const Value& v) {
  switch (kind_) {
    case Kind::Count: {
      if (v.is_null()) return;
      // Only the boolean false is skipped; a numeric 0 still counts.
      if (const bool* b = v.if_bool(); b != nullptr && !*b) return;
      if (set_) {
        set_->insert(v);
      } else {
        ++counter_;
      }
      return;
    }
    case Kind::Sum:
      if (!v.is_number()) return;
      if (set_) {
        set_->insert(v);
      } else if (!has_value_) {
        // Stored as it is, not added to the initial U64 0, so a lone I64 5 stays I64 5 where an
        // addition would give U64 5.
        value_ = v;
        has_value_ = true;
      } else {
        value_ = add_values(value_, v);
      }
      return;
    case Kind::Min:
    case Kind::Max: {
      if (!has_value_) {
        value_ = v;
        has_value_ = true;
        return;
      }
      const auto c = types::zql_collate(value_, v);
      // The strict comparison keeps the earlier of two equal values: F64 2.0 followed by U64 2
      // leaves F64 2.0.
      if (kind_ == Kind::Min ? c > 0 : c < 0) value_ = v;
      return;
    }
    case Kind::Avg:
      if (!v.is_number()) return;
      if (set_) {
        // Counts new elements only, so the average divides by the number of distinct values.
        if (set_->insert(v)) ++counter_;
      } else if (counter_ == 0) {
        value_ = v;
        counter_ = 1;
      } else {
        value_ = add_values(value_, v);
        ++counter_;
      }
      return;
    case Kind::Mid:
      if (!v.is_number()) return;
      if (!has_value_) {
        value_ = v;
        largest_ = v;
        has_value_ = true;
        return;
      }
      if (types::zql_collate(largest_, v) < 0) largest_ = v;
      if (types::zql_collate(value_, v) > 0) value_ = v;
      return;
    case Kind::Median: {
      if (!v.is_number()) return;
      auto [it, inserted] = occurrences_.try_emplace(types::ValueOrd(v), 1);
      if (!inserted) {
        // Leaving before the increments keeps counter_ equal to the total of all occurrences,
        // which median relies on.
        if (distinct_) return;
        ++it->second;
      }
      ++counter_;
      return;
    }
  }
}

// Needs set_. Starting from U64 0 turns a lone I64 5 into U64 5, unlike the plain sum. Adding in
// insertion order fixes how floats round.
Value Aggregate::distinct_sum() const {
  Value s = Value::u64(0);
  for (const Value& v : set_->values()) s = add_values(s, v);
  return s;
}

// Walks the keys in ascending order, each covering the positions [start, end). For 7, 7, 7, 1 the
// count is 4 and k is 2: key 1 covers [0, 1) and key 7 covers [1, 4), so positions 1 and 2 both
// hold 7 and half of 14 is 7.
EvalValue Aggregate::median() const {
  if (counter_ == 0) return EvalValue::missing();
  const std::uint64_t k = counter_ / 2;
  const bool odd = counter_ % 2 == 1;
  const Value* low = nullptr;  // position k - 1 (even counts)
  std::uint64_t start = 0;     // position of the current key's first occurrence
  for (const auto& [key, n] : occurrences_) {
    const std::uint64_t end = start + n;  // one past its last occurrence
    // Must run before the test of k: when both middle positions fall inside one key, low is set in
    // the same step that uses it. An even, non-zero count makes k at least 1, so k - 1 does not
    // wrap.
    if (!odd && low == nullptr && k - 1 < end) low = &key.value;
    if (k < end) {
      // An odd count returns the key itself, with no narrowing: a lone F64 2.0 stays F64.
      if (odd) return EvalValue(key.value);
      return half_of(add_values(*low, key.value));
    }
    start = end;
  }
  return EvalValue::missing();
}

EvalValue Aggregate::result() const {
  switch (kind_) {
    case Kind::Count:
      return EvalValue(Value::u64(set_ ? set_->size() : counter_));
    case Kind::Sum:
      if (set_) return set_->size() == 0 ? EvalValue::missing() : EvalValue(distinct_sum());
      return has_value_ ? EvalValue(value_) : EvalValue::missing();
    case Kind::Min:
    case Kind::Max:
      return has_value_ ? EvalValue(value_) : EvalValue::missing();
    case Kind::Avg: {
      if (counter_ == 0) return EvalValue::missing();
      const Value s = set_ ? distinct_sum() : value_;
      if (!s.is_number()) return EvalValue(Value::null());
      return EvalValue(narrow(to_float(s) / static_cast<double>(counter_)));
    }
    case Kind::Mid:
      if (!has_value_) return EvalValue::missing();
      return half_of(add_values(value_, largest_));
    case Kind::Median:
      return median();
  }
  return EvalValue::missing();
}

}  // namespace zelto::zql::execution::aggregate
