/*
 * Builds the plan node that inserts incoming rows under a conflict strategy, and renders it for
 * EXPLAIN with the strategy spelled out by name.
 */
#include "zql/plan/modification/insert.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


std::string_view insert::conflict_strategy_name(resolver::modification::ConflictStrategy s) noexcept {
  using S = resolver::modification::ConflictStrategy;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a strategy is added. The returned views refer to string literals and stay valid for the
  // whole program.
  switch (s) {
    case S::Fail:
      return "Fail";
    case S::UpdateAll:
      return "UpdateAll";
    case S::UpdateDifferent:
      return "UpdateDifferent";
    case S::InsertIfAbsent:
      return "InsertIfAbsent";
    case S::InsertInitialIfAbsent:
      return "InsertInitialIfAbsent";
  }
  // Reached only for a value outside the enumerators above, such as one cast from an integer.
  return "Fail";
}

PlanOperator PlanOperator::new_insert(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                      std::string collection, resolver::modification::ConflictStrategy strategy,
                                      zql_shared::ast::CrdtTypeMap def, bool returning, flags::FeatureFlags feature_flags) {
  return PlanOperator(std::make_shared<const insert::InsertOperator>(
      insert::InsertOperator{id, std::move(descriptor), std::move(datasource), std::move(collection), strategy,
                             std::move(def), returning, feature_flags}));
}

Value::Object insert::InsertOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("insert");
  o.emplace("datasource", Value::string(datasource));
  o.emplace("collection", Value::string(collection));
  // The view is copied into an owning string because Value::string is given a std::string here.
  o.emplace("strategy", Value::string(std::string(conflict_strategy_name(strategy))));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
