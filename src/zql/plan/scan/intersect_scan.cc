/*
 * Builds intersect scan nodes over owned child plans and renders them together with their
 * children, which share the one profile.
 */
#include "zql/plan/scan/intersect_scan.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_intersect_scan(std::uint64_t id, std::string alias, std::vector<PlanOperator> children,
                                              bool early_out) {
  // A new node starts as not covering.
  return PlanOperator(std::make_shared<const intersect_scan::IntersectScanOperator>(
      intersect_scan::IntersectScanOperator{id, std::move(alias), std::move(children), early_out, false}));
}

Value::Object intersect_scan::IntersectScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("intersectScan");
  o.emplace("children", render::nodes(children, profile));
  // "covering" appears only when true, while "early_out" is shown with either value.
  if (covering) o.emplace("covering", Value(true));
  o.emplace("early_out", Value(early_out));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
