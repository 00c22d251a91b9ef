// Statement planning: the planner's entry for one resolved statement. A SELECT goes to SELECT
// planning; INSERT, UPDATE and the remove statements become a sequence that reads the documents
// to change and then changes them; index DDL and EXECUTE FUNCTION become one node each; ALTER
// SYSTEM and SHOW get no plan because the engine runs them directly.
#pragma once

#include <expected>
#include <optional>

#include "runtime/task.h"
#include "zql/errors.h"
#include "zql/plan/plan_operator.h"
#include "zql/planner/planner.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::planner {

// No plan: the engine runs the statement without a plan tree (ALTER SYSTEM, SHOW, and DML that
// is to run the legacy way).
using StatementPlan = std::expected<std::optional<plan::PlanOperator>, errors::Error>;

// Plans the planner's statement. `for_explain` is set when the engine plans the inner statement
// of an EXPLAIN: index DDL then skips its check that the collection supports indexes.
runtime::Task<StatementPlan> plan_statement(Planner& planner, bool for_explain);

}  // namespace zelto::zql::planner
