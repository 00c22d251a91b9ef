/*
 * Builds union scan nodes over owned child plans and renders the children recursively with the
 * same profile.
 */
#include "zql/plan/scan/union_scan.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_union_scan(std::uint64_t id, std::vector<PlanOperator> children, bool all) {
  return PlanOperator(
      std::make_shared<const union_scan::UnionScanOperator>(union_scan::UnionScanOperator{id, std::move(children), all}));
}

Value::Object union_scan::UnionScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("unionScan");
  o.emplace("children", render::nodes(children, profile));
  // Shown only when true, so a missing "all" means that duplicates are dropped.
  if (all) o.emplace("all", Value(true));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
