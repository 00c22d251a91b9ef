// A pipeline: the first child produces rows and every later child consumes the rows of the one
// before it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::sequence {

struct SequenceOperator {
  std::uint64_t id = 0;
  std::vector<PlanOperator> children;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::sequence
