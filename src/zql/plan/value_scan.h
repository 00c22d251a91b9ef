// Rows from a list of values: an empty result, or the documents of an INSERT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::value_scan {

struct ValueScanOperator {
  std::uint64_t id = 0;
  std::optional<std::string> alias;
  std::vector<types::Value> values;
  // The values are the documents of an INSERT.
  bool insert_source = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::value_scan
