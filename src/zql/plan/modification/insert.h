// INSERT of the rows it receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::insert {

// "Fail", "UpdateAll", "UpdateDifferent", "InsertIfAbsent", "InsertInitialIfAbsent".
std::string_view conflict_strategy_name(resolver::modification::ConflictStrategy s) noexcept;

// Only datasource, collection and strategy are rendered: an insert with returning set and one
// without it give the same EXPLAIN members, statistics aside.
struct InsertOperator {
  std::uint64_t id = 0;
  DescriptorPtr descriptor;
  std::string datasource;
  std::string collection;
  // The default matches the fallback name "Fail" in conflict_strategy_name; new_insert overrides
  // it with the strategy it is given.
  resolver::modification::ConflictStrategy strategy = resolver::modification::ConflictStrategy::Fail;
  zql_shared::ast::CrdtTypeMap def;
  bool returning = false;
  flags::FeatureFlags feature_flags;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::insert
