// The union of access paths.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::union_scan {

struct UnionScanOperator {
  std::uint64_t id = 0;
  std::vector<PlanOperator> children;
  // Every child row is kept, duplicates included; otherwise a row whose document id was already
  // emitted is dropped.
  bool all = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::union_scan
