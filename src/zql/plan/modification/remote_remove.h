// A remove statement sent to remote nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::plan::remote_remove {

struct RemoteRemoveOperator {
  std::uint64_t id = 0;
  std::string datasource;
  std::string collection;
  std::string alias;
  // Stays in the record; to_value_object does not write it to the EXPLAIN object.
  std::string auth;
  // URLs of the nodes.
  std::vector<std::string> nodes;
  // Empty when the statement gives no filter, which is distinct from a filter expression that
  // happens to be true; only a present one is rendered.
  std::optional<zql_shared::ScalarExpr> node_filter;
  zql_shared::ast::RemoveMode mode = zql_shared::ast::RemoveMode::Evict;
  bool returning = false;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::remote_remove
