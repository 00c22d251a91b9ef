// A filter: rows for which the condition is not true are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::filter {

struct FilterOperator {
  std::uint64_t id = 0;
  zql_shared::ScalarExpr condition;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::filter
