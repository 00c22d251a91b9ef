#include "zql/execution/modification/modification_operators.h"

#include <utility>
#include <variant>

#include "zql/execution/modification/execute_function.h"
#include "zql/execution/modification/remote_query_scan.h"
#include "zql/execution/modification/remote_remove.h"
#include "zql/plan/execute_function.h"
#include "zql/plan/remote_query_scan.h"
#include "zql/plan/remote_remove.h"

namespace zelto::zql::execution::modification {

std::unique_ptr<ExecutionOperator> build_modification_operator(OperatorParts& parts) {
  // Execute function and the operators that run on other peers.
  if (const auto* call = std::get_if<std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator>>(&parts.node)) {
    return std::make_unique<ExecuteFunctionOperator>(*call, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* scan = std::get_if<std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator>>(&parts.node)) {
    if (!parts.remote) return nullptr;
    return std::make_unique<RemoteQueryScanOperator>(*scan, std::move(parts.remote), std::move(parts.output),
                                                     std::move(parts.input));
  }
  if (const auto* remove = std::get_if<std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator>>(&parts.node)) {
    if (!parts.remote) return nullptr;
    return std::make_unique<RemoteRemoveOperator>(*remove, std::move(parts.remote), std::move(parts.output),
                                                  std::move(parts.input));
  }
  return nullptr;
}

}  // namespace zelto::zql::execution::modification
