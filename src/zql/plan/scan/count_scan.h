// A count of the collection's documents, stored in a single row under each of the count aliases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::count_scan {

struct CountScanOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  std::string alias;
  std::vector<std::string> count_aliases;
  // Passed to the collection's count.
  std::optional<zql_shared::ScalarExpr> filter;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::count_scan
