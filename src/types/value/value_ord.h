// Orders of values.
//
//  - zql_collate: total; Bool < numbers < Binary < String < Array < Object < Null.
//  - old_builder_query_collate: total; Null < Bool < numbers < Binary < String < Array < Object.
//    This is ValueOrd's order. Set members are stored in it, so it must never change.
//  - old_builder_query_partial_cmp: the older language's comparison operators; no order
//    between unrelated kinds, NaN unordered, arrays comparable with byte strings.
//  - zql_partial_cmp: the query language's three-valued comparison under one operator.
//
// Numbers compare by exact numeric value across U64, I64 and F64 (never through a lossy
// conversion). In the collations NaN is above every number and equal to NaN.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "types/value/value.h"

namespace zelto::types {

std::strong_ordering zql_collate(const Value& a, const Value& b) noexcept;
std::strong_ordering old_builder_query_collate(const Value& a, const Value& b) noexcept;
std::partial_ordering old_builder_query_partial_cmp(const Value& a, const Value& b) noexcept;
std::strong_ordering collate_value_objects(const ValueObject& a, const ValueObject& b) noexcept;
std::strong_ordering old_builder_query_collate_value_objects(const ValueObject& a, const ValueObject& b) noexcept;
// The collation selected by `kind` (Zql or OldBuilderQuery).
std::strong_ordering collate(const Value& a, const Value& b, QlKind kind) noexcept;
// The order of the double x relative to the integer (magnitude, negative); unordered for
// NaN. An integer of magnitude 0 is non-negative whatever the flag says.
std::partial_ordering partial_cmp_float_int_impl(std::uint64_t magnitude, bool negative, double x) noexcept;

// Collation of EvalValues (MISSING as absent): Zql puts MISSING after everything (after Null),
// OldBuilderQuery before everything.
template <class T>
std::strong_ordering collate(const EvalValue<T>& a, const EvalValue<T>& b, QlKind kind) noexcept;

// ---------------------------------------------------------------------------------------------
// Query comparison.

enum class ComparisonOp : std::uint8_t { Eq, Ne, Lt, Gt, Le, Ge };
// The operator that gives the same answer with the operands swapped.
ComparisonOp converse(ComparisonOp op) noexcept;

enum class CmpOutcome : std::uint8_t { False = 0, True = 1, Incomparable = 2, Null = 0xFF };

struct CmpResult {
  bool equal = false;  // the two values were found equal (numbers across variants included)
  CmpOutcome outcome = CmpOutcome::Incomparable;
  friend bool operator==(const CmpResult&, const CmpResult&) = default;
};

CmpResult zql_partial_cmp(ComparisonOp op, const Value& left, const Value& right) noexcept;

// Merge-join over the entries of two objects in key order.
class CompareValueObjects {
 public:
  struct Step {
    const ValueObject::value_type* left = nullptr;
    const ValueObject::value_type* right = nullptr;
  };
  CompareValueObjects(const ValueObject& a, const ValueObject& b) noexcept
      : ai_(a.begin()), ae_(a.end()), bi_(b.begin()), be_(b.end()) {}
  // False when both are exhausted.
  bool next(Step& step) noexcept;

 private:
  ValueObject::const_iterator ai_, ae_, bi_, be_;
};

// The ZQL comparison of two objects member by member (used for Eq and Ne).
CmpResult pairwise_cmp(ComparisonOp op, const ValueObject& a, const ValueObject& b) noexcept;

// ---------------------------------------------------------------------------------------------

// A Value under the older collation: the key of ordered and hashed containers (grouping,
// distinct, sorting, the CRDT layer's sets and maps). Serialised exactly as the Value.
struct ValueOrd {
  Value value;

  ValueOrd() = default;
  ValueOrd(Value v) noexcept : value(std::move(v)) {}

  friend bool operator==(const ValueOrd& a, const ValueOrd& b) noexcept {
    return old_builder_query_collate(a.value, b.value) == 0;
  }
  friend std::strong_ordering operator<=>(const ValueOrd& a, const ValueOrd& b) noexcept {
    return old_builder_query_collate(a.value, b.value);
  }
};

// A hash that agrees with ValueOrd's equality: numbers are hashed by numeric value, so
// U64(1), I64(1) and F64(1.0) (and [1] and [1.0]) land in one bucket; every NaN alike and
// both zeros alike. Not the stable hash (value_hash.h) and not for storage: process-local.
// Sets of values a peer may choose pass a random `seed` of their own, so that no chosen values
// aim at one bucket.
std::size_t value_ord_hash(const Value& v, std::uint64_t seed = 0) noexcept;

// ---------------------------------------------------------------------------------------------

template <class T>
std::strong_ordering collate(const EvalValue<T>& a, const EvalValue<T>& b, QlKind kind) noexcept {
  const bool am = a.is_missing(), bm = b.is_missing();
  if (am || bm) {
    if (am && bm) return std::strong_ordering::equal;
    const bool missing_last = kind == QlKind::Zql;
    return (am == missing_last) ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto value_of = [](const T& t) -> const Value& {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Value>) {
      return t;
    } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, ValueOrd>) {
      return t.value;
    } else if constexpr (std::is_pointer_v<T>) {
      if constexpr (std::is_same_v<std::remove_cvref_t<std::remove_pointer_t<T>>, ValueOrd>) {
        return t->value;
      } else {
        return *t;
      }
    } else {
      return t;
    }
  };
  return collate(value_of(*a.get()), value_of(*b.get()), kind);
}

}  // namespace zelto::types

template <>
struct std::hash<zelto::types::ValueOrd> {
  std::size_t operator()(const zelto::types::ValueOrd& v) const noexcept { return zelto::types::value_ord_hash(v.value); }
};
