// ADVISE: the indexes suggested for a statement and those it already has, and the CREATE INDEX
// plans of ADVISE AND PROVISION.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::advise {

// One suggested or existing index; the reason is empty for existing ones.
struct SuggestedIndex {
  std::string datasource;
  std::string collection_name;
  std::string index_name;
  std::vector<zql_shared::IndexKey> keys;
  std::string reason;

  // {"datasource", "collectionName", "indexName", "keys", and "reason" unless empty}.
  types::Value to_value() const;

  friend bool operator==(const SuggestedIndex&, const SuggestedIndex&) = default;
};

struct AdviseOperator {
  std::uint64_t id = 0;
  // The statement that ADVISE examined.
  std::string statement;
  // The outcome of ADVISE planning, possibly empty; not shown by EXPLAIN.
  std::string note;
  std::vector<SuggestedIndex> suggested_indexes;
  std::vector<SuggestedIndex> existing_indexes;
  std::vector<PlanOperator> children;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::advise
