// DISTINCT: rows equal to one already emitted are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::distinct {

struct DistinctOperator {
  std::uint64_t id = 0;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::distinct
