// LIMIT: rows after the first `limit` are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::limit {

struct LimitOperator {
  std::uint64_t id = 0;
  std::uint64_t limit = 0;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::limit
