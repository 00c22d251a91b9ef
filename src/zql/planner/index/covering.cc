/*
 * Decides whether index keys alone can supply the paths a statement reads. check_covering lets id
 * paths through without looking at the plan and hands the others to covers one by one. That
 * function recurses through intersections and unions until it reaches index scans, where the keys
 * are compared.
 */
#include "zql/planner/index/covering.h"

#include <algorithm>

#include "logging/panic.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/union_scan.h"

namespace zelto::zql::planner::rule_based {

using zql_shared::IndexPath;

namespace check_covering_detail {

bool covers(const plan::PlanOperator& plan, const IndexPath& path) {
  if (const auto* scan = plan.get_if<plan::index_scan::IndexScanOperator>()) {
    const access::IndexScanOperation* op = scan->scan.operation.if_index_scan();
    return op && std::ranges::any_of(op->index.keys, [&](const zql_shared::IndexKey& k) { return k.key.covers(path); });
  }
  if (const auto* inter = plan.get_if<plan::intersect_scan::IntersectScanOperator>()) {
    return std::ranges::any_of(inter->children, [&](const plan::PlanOperator& c) { return covers(c, path); });
  }
  if (const auto* uni = plan.get_if<plan::union_scan::UnionScanOperator>()) {
    // A union without children covers any path, as all_of over nothing is true.
    return std::ranges::all_of(uni->children, [&](const plan::PlanOperator& c) { return covers(c, path); });
  }
  zelto::panic("internal error: entered unreachable code");
}

}  // namespace check_covering_detail

bool check_covering(const plan::PlanOperator& plan, std::span<const IndexPath> paths) {
  // Without this, all_of would report an empty list as covered.
  if (paths.empty()) return false;
  return std::ranges::all_of(paths, [&](const IndexPath& p) {
    return p.starts_at_id() || check_covering_detail::covers(plan, p);
  });
}

}  // namespace zelto::zql::planner::rule_based
