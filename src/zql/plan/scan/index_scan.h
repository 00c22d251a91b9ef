// An index scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::zql::plan::index_scan {

struct IndexScanOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  std::string alias;
  // Its operation is an IndexScan.
  access::ScanDescriptor scan;
  // The directives that shaped the index choice, joined with ",".
  std::string directives;

  // A copy whose scan is covering (same id). The node it is called on is unchanged.
  IndexScanOperator as_covering() const;
  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::index_scan
