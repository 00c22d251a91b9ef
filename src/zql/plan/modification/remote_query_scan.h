// A query run on one remote node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::zql::plan::remote_query_scan {

struct RemoteQueryScanOperator {
  std::uint64_t id = 0;
  std::string datasource;
  std::string alias;
  // Its operation is a RemoteQuery.
  access::ScanDescriptor scan;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::remote_query_scan
