// The last step of a SELECT: emits one part of the row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::final_projection {

struct FinalProjectionOperator {
  std::uint64_t id = 0;
  // The row part that is emitted; an empty text names the projection part "$$(projection)$$".
  std::optional<std::string> part;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::final_projection
