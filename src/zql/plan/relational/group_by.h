// GROUP BY and the aggregates computed per group.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql/plan/relational/binding.h"
#include "zql_shared/scalar_expr/aggregate.h"

namespace zelto::zql::plan::group_by {

// One aggregate of the group, computed through the store context.
struct AsyncAggregate {
  zql_shared::Aggregate::Kind function = zql_shared::Aggregate::Kind::Count;
  bool distinct = false;
  // The aggregated expression.
  AsyncScalarExpr expr;

  static AsyncAggregate from(const zql_shared::Aggregate& aggregate);

  friend bool operator==(const AsyncAggregate&, const AsyncAggregate&) = default;
};

struct GroupByOperator {
  std::uint64_t id = 0;
  std::vector<AsyncBinding> keys;
  // By aggregate name (Aggregate::name).
  std::unordered_map<std::string, AsyncAggregate> aggregates;

  // The keys as bindings and every aggregate of the statement under its name.
  static GroupByOperator make(std::uint64_t id, std::vector<resolver::select::Binding> keys,
                              const zql_shared::AggregateSet& aggregates);

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::group_by
