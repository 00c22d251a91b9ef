// The operators of this folder, built from the plan nodes they run.
#pragma once

#include <memory>

#include "zql/execution/execution_visitor.h"

namespace zelto::zql::execution::modification {

// The operator of the node when it is of a kind of this folder; null otherwise.
std::unique_ptr<ExecutionOperator> build_modification_operator(OperatorParts& parts);

}  // namespace zelto::zql::execution::modification
