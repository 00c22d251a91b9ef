// CREATE INDEX.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::create_index {

// Two nodes that differ only in descriptor or datasource render alike, because to_value_object
// writes neither.
struct CreateIndexOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  std::string name;
  std::vector<zql_shared::IndexKey> keys;
  // Rendered in both states, so EXPLAIN shows false as well as true.
  bool fail_if_exists = true;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::create_index
