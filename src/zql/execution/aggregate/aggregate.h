// The running state of one aggregate call inside one group of the grouping operator: created
// from the plan's description when a group starts, fed every row of the group, asked for its
// value when the group is emitted.
//
// Counting and summing never fail on overflow: integer sums that leave the 64-bit ranges fall
// back to F64 (add_values).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "types/value/value_ord.h"
#include "zql/plan/relational/group_by.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/eval_value.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::value {
class Item;
}

namespace zelto::zql::execution {
class ExecutionContext;
}

namespace zelto::zql::execution::aggregate {

// Same variant and same value, floats by the canonical bits the stable hash writes (every NaN
// alike, both zeros alike): equality that agrees with the hash stream, for hashed sets of values.
bool same_element(const types::Value& a, const types::Value& b);

// The numeric sum of a and b. Integer results stay integers while they fit (U64 when
// non-negative, I64 when negative); a carry or overflow gives the F64 of the float sum. A
// non-numeric left operand is returned unchanged, a non-numeric right operand is ignored.
types::Value add_values(const types::Value& a, const types::Value& b);

// The set of distinct values of a DISTINCT aggregate. Elements are told apart by their
// variant as well as their value (U64 1 and F64 1.0 are two elements). The value's stable hash
// stream picks the bucket; elements in one bucket are compared member by member, because two
// different values can share a stream. Elements iterate in the order they were first inserted.
class DistinctValues {
 public:
  DistinctValues();
  // True when v was not in the set yet.
  bool insert(const types::Value& v);
  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<types::Value>& values() const noexcept { return values_; }

 private:
  std::uint64_t seed_;
  // Stream hash to the positions in values_ of the elements with that hash.
  std::unordered_multimap<std::uint64_t, std::size_t> buckets_;
  std::vector<types::Value> values_;
};

class Aggregate {
 public:
  using Kind = zql_shared::Aggregate::Kind;

  static Aggregate from(std::string name, const plan::group_by::AsyncAggregate& plan);

  // Evaluates the argument against the row (a literal argument is taken as it stands) and
  // updates the state. On an evaluation error the state is unchanged.
  runtime::Task<std::expected<void, zql_shared::EvalError>> process(const value::Item& row,
                                                                    const ExecutionContext& ctx);
  // The same on the calling thread, for an argument that calls no store-backed function.
  std::expected<void, zql_shared::EvalError> process_direct(const value::Item& row, const ExecutionContext& ctx);
  // The update with one row's argument value; MISSING changes nothing.
  void accept(const zql_shared::EvalValue& v);

  // The value; MISSING when there is none. Read-only.
  zql_shared::EvalValue result() const;
  std::string name() const { return name_; }
  Kind kind() const noexcept { return kind_; }
  bool distinct() const noexcept { return distinct_; }

 private:
  Aggregate(std::string name, zql_shared::ScalarExpr arg, Kind kind, bool distinct);
  void accept_value(const types::Value& v);
  types::Value distinct_sum() const;
  zql_shared::EvalValue median() const;

  std::string name_;
  zql_shared::ScalarExpr arg_;
  Kind kind_;
  bool distinct_;

  // count, avg: rows taken; median: total occurrences.
  std::uint64_t counter_ = 0;
  // sum, min, max, mid.
  bool has_value_ = false;
  // sum, avg: the running sum; min, max: the current value; mid: the smallest value.
  types::Value value_ = types::Value::u64(0);
  // mid: the largest value.
  types::Value largest_ = types::Value::u64(0);
  // count, sum, avg with DISTINCT.
  std::optional<DistinctValues> set_;
  // median: value -> occurrences.
  std::map<types::ValueOrd, std::uint64_t> occurrences_;
};

}  // namespace zelto::zql::execution::aggregate
