/*
 * Turns a plan node into the execution operator that runs it, by testing the node's variant
 * against one plan type after another. The matching branch moves the exchange ends, and the
 * collection or remote where the operator takes one, out of the caller's parts. On a null result
 * nothing has been moved, so the caller still owns everything it passed in.
 */
#include "zql/execution/modification/modification_operators.h"

#include <utility>
#include <variant>

#include "zql/execution/modification/create_index.h"
#include "zql/execution/modification/drop_index.h"
#include "zql/execution/modification/insert.h"
#include "zql/execution/modification/remove.h"
#include "zql/execution/modification/update.h"
#include "zql/plan/modification/create_index.h"
#include "zql/plan/modification/drop_index.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/modification/update.h"
#include "zql/execution/modification/execute_function.h"
#include "zql/execution/modification/remote_query_scan.h"
#include "zql/execution/modification/remote_remove.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/modification/remote_remove.h"

namespace zelto::zql::execution::modification {

// The parts are taken by reference and are spent after a successful build: their output and input
// have been moved into the operator. The node itself is only read through a const pointer, so it
// stays in the parts. Names qualified with plan:: are plan nodes, while the unqualified ones are
// the operators being built.
std::unique_ptr<ExecutionOperator> build_modification_operator(OperatorParts& parts) {
  if (const auto* insert = std::get_if<std::shared_ptr<const plan::insert::InsertOperator>>(&parts.node)) {
    return std::make_unique<InsertOperator>(*insert, std::move(parts.collection), std::move(parts.output),
                                            std::move(parts.input));
  }
  if (const auto* update = std::get_if<std::shared_ptr<const plan::update::UpdateOperator>>(&parts.node)) {
    return std::make_unique<UpdateOperator>(*update, std::move(parts.collection), std::move(parts.output),
                                            std::move(parts.input));
  }
  if (const auto* remove = std::get_if<std::shared_ptr<const plan::remove::RemoveOperator>>(&parts.node)) {
    return std::make_unique<RemoveOperator>(*remove, std::move(parts.collection), std::move(parts.output),
                                            std::move(parts.input));
  }
  if (const auto* create = std::get_if<std::shared_ptr<const plan::create_index::CreateIndexOperator>>(&parts.node)) {
    return std::make_unique<CreateIndexOperator>(*create, std::move(parts.collection), std::move(parts.output),
                                                 std::move(parts.input));
  }
  if (const auto* drop = std::get_if<std::shared_ptr<const plan::drop_index::DropIndexOperator>>(&parts.node)) {
    return std::make_unique<DropIndexOperator>(*drop, std::move(parts.collection), std::move(parts.output),
                                               std::move(parts.input));
  }
  // Execute function and the operators that run on other peers.
  if (const auto* call = std::get_if<std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator>>(&parts.node)) {
    // Takes no collection, so one present in the parts is left there.
    return std::make_unique<ExecuteFunctionOperator>(*call, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* scan = std::get_if<std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator>>(&parts.node)) {
    // Checked before any move, so a missing remote leaves the output and input with the caller.
    // The null returned here looks the same as the one for a node of another kind; a caller that
    // must tell them apart has to look at the node or the remote itself.
    if (!parts.remote) return nullptr;
    return std::make_unique<RemoteQueryScanOperator>(*scan, std::move(parts.remote), std::move(parts.output),
                                                     std::move(parts.input));
  }
  if (const auto* remove = std::get_if<std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator>>(&parts.node)) {
    if (!parts.remote) return nullptr;
    return std::make_unique<RemoteRemoveOperator>(*remove, std::move(parts.remote), std::move(parts.output),
                                                  std::move(parts.input));
  }
  // Reached when no branch matched, for instance with a sort node.
  return nullptr;
}

}  // namespace zelto::zql::execution::modification
