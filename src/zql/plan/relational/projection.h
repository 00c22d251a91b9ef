// A projection of the named columns.
#pragma once

#include <cstdint>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql/plan/relational/binding.h"

namespace zelto::zql::plan::projection {

struct ProjectionOperator {
  std::uint64_t id = 0;
  std::vector<AsyncBinding> projections;
  // The projected object goes into the row as the part "$$(projection)$$" and the input row is
  // kept for the operators after it; otherwise the projected object replaces the row (keeping
  // its document id).
  bool keep_input = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::projection
