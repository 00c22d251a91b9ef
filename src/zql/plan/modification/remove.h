// EVICT, DELETE or TOMBSTONE of the rows it receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::plan::remove {

// "Evict", "Delete", "Tombstone".
std::string_view remove_mode_name(zql_shared::ast::RemoveMode mode) noexcept;

struct RemoveOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  zql_shared::ast::RemoveMode mode = zql_shared::ast::RemoveMode::Evict;
  bool returning = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::remove
