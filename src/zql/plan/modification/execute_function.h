// EXECUTE FUNCTION.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/plan/plan_operator.h"
#include "zql_shared/ast/ident.h"

namespace zelto::zql::plan::execute_function {

struct ExecuteFunctionOperator {
  std::uint64_t id = 0;
  // The function name as written, with its quote style.
  zql_shared::ast::Ident function;
  std::vector<zql_shared::CompiledExpr> args;

  types::Value::Object to_value_object(const RunStatistics* profile) const;
};

}  // namespace zelto::zql::plan::execute_function
