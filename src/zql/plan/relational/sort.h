// ORDER BY, with the statement's LIMIT and OFFSET so that the sort keeps only the rows that can
// be emitted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::sort {

// {"key": expression text, "direction": "asc" | "desc"}.
types::Value sort_term_to_value(const SortTerm& term);

struct SortOperator {
  std::uint64_t id = 0;
  std::vector<SortTerm> order_by;
  std::optional<std::uint64_t> limit;
  // 0 when the statement has no OFFSET.
  std::uint64_t offset = 0;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::sort
