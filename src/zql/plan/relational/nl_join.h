// A nested-loop join: the inner plan runs for every outer row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::nl_join {

struct NlJoinOperator {
  std::uint64_t id = 0;
  bool outer = false;
  PlanOperator inner;
  std::optional<zql_shared::ScalarExpr> condition;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::nl_join
