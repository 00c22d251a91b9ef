/*
 * Turns a statement's execution context into a view of the document store through a checked
 * downcast of its store access, giving none for a null context or any other kind of access.
 */
#include "lume_peer_store/zql_context.h"

#include "zql/access/store_access.h"
#include "zql/execution/execution_context.h"

namespace zelto::lume_peer_store::zql_context {

std::optional<LumePeerStoreContext> LumePeerStoreContext::of(std::shared_ptr<zql::execution::ExecutionContext> execution) {
  if (!execution) return std::nullopt;
  const auto* access = dynamic_cast<const LumePeerStoreAccess*>(execution->store_access().get());
  if (access == nullptr) return std::nullopt;
  return LumePeerStoreContext{access->lume_peer_store(), std::move(execution), access->statement_transaction()};
}

}  // namespace zelto::lume_peer_store::zql_context
