// RAW projection: the value of the expression, an object, becomes the row, which keeps its
// document id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::raw_projection {

struct RawProjectionOperator {
  std::uint64_t id = 0;
  zql_shared::ScalarExpr expression;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::raw_projection
