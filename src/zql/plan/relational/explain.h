// EXPLAIN: the plan of the explained statement, which its operator renders as the one result row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::explain {

struct ExplainOperator {
  std::uint64_t id = 0;
  PlanOperator plan;

  // The explained plan's object, always without profile; nested EXPLAINs unwrap to the innermost
  // plan.
  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::explain
