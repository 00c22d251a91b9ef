// A collection scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::zql::plan::scan {

struct ScanOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  std::string alias;
  access::ScanDescriptor scan;
  // How storage reads the collection, when the planner asked for it (EXPLAIN); null otherwise.
  types::Value path;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::scan
