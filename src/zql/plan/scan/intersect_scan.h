// The intersection of index access paths: ids that every child delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::intersect_scan {

struct IntersectScanOperator {
  std::uint64_t id = 0;
  std::string alias;
  std::vector<PlanOperator> children;
  // Whether the scan may end as soon as no candidate id is left.
  bool early_out = true;
  // Set by as_covering.
  bool covering = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::intersect_scan
