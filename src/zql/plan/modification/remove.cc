/*
 * Builds the plan node that removes incoming rows in one of three modes, and renders it for
 * EXPLAIN with the mode spelled out by name.
 */
#include "zql/plan/modification/remove.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


std::string_view remove::remove_mode_name(zql_shared::ast::RemoveMode mode) noexcept {
  // The views returned here refer to string literals, so callers may keep them. Without a default
  // label, a compiler can warn when a new mode has no case.
  switch (mode) {
    case zql_shared::ast::RemoveMode::Evict:
      return "Evict";
    case zql_shared::ast::RemoveMode::Delete:
      return "Delete";
    case zql_shared::ast::RemoveMode::Tombstone:
      return "Tombstone";
  }
  // Covers a value that matches no enumerator, and agrees with the default mode of RemoveOperator.
  return "Evict";
}

PlanOperator PlanOperator::new_remove(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                      std::string collection, zql_shared::ast::RemoveMode mode, bool returning) {
  return PlanOperator(std::make_shared<const remove::RemoveOperator>(remove::RemoveOperator{
      id, std::move(descriptor), std::move(datasource), std::move(collection), mode, returning}));
}

Value::Object remove::RemoveOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("remove");
  o.emplace("datasource", Value::string(datasource));
  o.emplace("collection", Value::string(collection));
  o.emplace("mode", Value::string(std::string(remove_mode_name(mode))));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
