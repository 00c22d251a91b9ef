/*
 * Carries out the operations that work on a plan of whatever kind: naming a kind, reading the id,
 * rendering, and deriving a covering plan. Id and rendering go through std::visit, which hands the
 * call to the record the plan holds. The covering change rebuilds records along the path from the
 * root to the index scans and shares the rest. The record headers are needed because these calls
 * use the full struct definitions, while the plan header only declares them.
 */
#include "zql/plan/plan_operator.h"

#include "zql/plan/modification/create_index.h"
#include "zql/plan/modification/drop_index.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/modification/remote_remove.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/relational/distinct.h"
#include "zql/plan/relational/explain.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/plan/relational/group_by.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/projection.h"
#include "zql/plan/relational/raw_projection.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/plan/sequence.h"

namespace zelto::zql::plan {

std::string_view plan_kind_name(PlanKind kind) noexcept {
  switch (kind) {
#define ZELTO_ZQL_PLAN_NAME(K, s) \
  case PlanKind::K:               \
    return #K;
    // Expands to one case per entry of the kind list, returning the stringized first name: GroupBy
    // gives "GroupBy", not group_by. A new entry in the list therefore gets its name without a
    // change here.
    ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_NAME)
#undef ZELTO_ZQL_PLAN_NAME
  }
  return "";
}

std::uint64_t PlanOperator::id() const noexcept {
  // Compiles only if every record type in the list has an id convertible to std::uint64_t.
  return std::visit([](const auto& node) { return node->id; }, node_);
}

namespace {

// Recurses through as_covering for each child and keeps their order and number; the given vector
// is not modified.
std::vector<PlanOperator> covering_children(const std::vector<PlanOperator>& children) {
  std::vector<PlanOperator> out;
  out.reserve(children.size());
  for (const auto& c : children) out.push_back(c.as_covering());
  return out;
}

}  // namespace

PlanOperator PlanOperator::as_covering() const {
  if (const auto* scan = get_if<index_scan::IndexScanOperator>()) {
    return PlanOperator(std::make_shared<const index_scan::IndexScanOperator>(scan->as_covering()));
  }
  if (const auto* intersect = get_if<intersect_scan::IntersectScanOperator>()) {
    // A new record is needed because nodes are const and may be shared by other plans. It keeps
    // the id, so statistics recorded under that id still match, and the final true marks the
    // intersection itself as covering.
    return PlanOperator(std::make_shared<const intersect_scan::IntersectScanOperator>(
        intersect_scan::IntersectScanOperator{intersect->id, intersect->alias, covering_children(intersect->children),
                                              intersect->early_out, true}));
  }
  // A union has no covering mark of its own; only its children change.
  if (const auto* u = get_if<union_scan::UnionScanOperator>()) {
    return PlanOperator(std::make_shared<const union_scan::UnionScanOperator>(
        union_scan::UnionScanOperator{u->id, covering_children(u->children), u->all}));
  }
  // Any other kind ends the recursion and returns a plan sharing the same record, so an index scan
  // below, say, a sequence is not reached.
  return *this;
}

types::Value::Object PlanOperator::to_value_object(const RunStatistics* profile) const {
  return std::visit([profile](const auto& node) { return node->to_value_object(profile); }, node_);
}

}  // namespace zelto::zql::plan
