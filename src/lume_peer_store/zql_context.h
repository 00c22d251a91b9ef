#pragma once
// What a store-backed internal ZQL function sees of the document store while a statement runs:
// the store, the statement's execution context (with its feature word) and the transaction the
// statement runs in. The query engine hands the functions only its execution context; a store
// access over the document store offers the rest through LumePeerStoreAccess.
#include <cstdint>
#include <memory>
#include <optional>

#include "lume_peer_store/by_id/transactions_by_id.h"
#include "lume_peer_store/lume_peer_store.h"
#include "store/error.h"

namespace zelto::zql::execution {
class ExecutionContext;
}

namespace zelto::lume_peer_store::zql_context {

// Implemented by the store accesses through which statements reach the document store.
class LumePeerStoreAccess {
 public:
  virtual ~LumePeerStoreAccess() = default;
  virtual const lume_peer_store::LumePeerStore& lume_peer_store() const = 0;
  virtual by_id::TransactionRef statement_transaction() const = 0;
};

struct LumePeerStoreContext {
  lume_peer_store::LumePeerStore store;
  std::shared_ptr<zql::execution::ExecutionContext> execution;
  by_id::TransactionRef transaction;

  // None when the statement's store access is not over the document store.
  static std::optional<LumePeerStoreContext> of(std::shared_ptr<zql::execution::ExecutionContext> execution);
};

}  // namespace zelto::lume_peer_store::zql_context
