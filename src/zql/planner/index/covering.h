// Whether an index access path supplies the document paths a statement reads, so that index keys
// alone can answer it.
#pragma once

#include <span>

#include "zql/plan/plan_operator.h"
#include "zql_shared/index_path.h"

namespace zelto::zql::planner::rule_based {

// Whether the index access path `plan` supplies a value for every one of `paths` (the document id
// comes with every entry). False for no paths.
bool check_covering(const plan::PlanOperator& plan, std::span<const zql_shared::IndexPath> paths);

namespace check_covering_detail {
// Whether `plan` supplies `path`: an index scan through one of its keys, an intersection through
// any child, a union through every child. Any other node is a broken invariant.
bool covers(const plan::PlanOperator& plan, const zql_shared::IndexPath& path);
}  // namespace check_covering_detail

}  // namespace zelto::zql::planner::rule_based
