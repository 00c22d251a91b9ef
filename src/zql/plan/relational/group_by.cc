/*
 * Builds the GROUP BY node from the statement's keys and aggregates and renders it in a repeatable
 * order. The factory hands over to make, which keeps the keys in statement order and files the
 * aggregates in a hash map by name; rendering reads the keys as they stand and sorts the
 * aggregates.
 */
#include "zql/plan/relational/group_by.h"

#include <algorithm>

#include "zql/plan/render.h"
#include "zql/resolver/records/select.h"

namespace zelto::zql::plan {

using types::Value;

group_by::AsyncAggregate group_by::AsyncAggregate::from(const zql_shared::Aggregate& aggregate) {
  return AsyncAggregate{aggregate.kind, aggregate.distinct, aggregate.arg};
}

group_by::GroupByOperator group_by::GroupByOperator::make(std::uint64_t id,
                                                          std::vector<resolver::select::Binding> keys,
                                                          const zql_shared::AggregateSet& aggregates) {
  GroupByOperator op{id, AsyncBinding::from_list(std::move(keys)), {}};
  op.aggregates.reserve(aggregates.size());
  // emplace keeps the earlier entry when a name is already present, so aggregates need different
  // names to be kept side by side.
  for (const auto& a : aggregates) op.aggregates.emplace(a.name(), AsyncAggregate::from(a));
  return op;
}

PlanOperator PlanOperator::new_group_by(std::uint64_t id, std::vector<resolver::select::Binding> keys,
                                        zql_shared::AggregateSet aggregates) {
  return PlanOperator(std::make_shared<const group_by::GroupByOperator>(
      group_by::GroupByOperator::make(id, std::move(keys), aggregates)));
}

Value::Object group_by::GroupByOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("groupBy");
  Value::Array key_values;
  key_values.reserve(keys.size());
  for (const auto& k : keys) key_values.push_back(k.to_value());
  o.emplace("keys", Value::array(std::move(key_values)));
  // The map has no order of its own; listing by name keeps the output the same from run to run.
  std::vector<const std::pair<const std::string, AsyncAggregate>*> entries;
  entries.reserve(aggregates.size());
  // Pointers spare a copy of the expressions and stay valid because the map is not changed while
  // they are in use.
  for (const auto& e : aggregates) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Value::Array aggregate_values;
  aggregate_values.reserve(entries.size());
  for (const auto* e : entries) {
    // The function and the distinct flag get no members of their own here.
    aggregate_values.push_back(Value::object({
        {"name", Value::string(e->first)},
        {"expr", render::expr_text(e->second.expr)},
    }));
  }
  o.emplace("aggregates", Value::array(std::move(aggregate_values)));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
