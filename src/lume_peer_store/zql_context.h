#pragma once
// What a store-backed internal ZQL function sees of the document store while a statement runs:
// the store, the statement's execution context (with its feature word) and the transaction the
// statement runs in. The query engine hands the functions only its execution context; a store
// access over the document store offers the rest through LumePeerStoreAccess.
#include <cstdint>
#include <memory>
#include <optional>

#include "lume_peer_store/lume_peer_store.h"
#include "store/error.h"

namespace zelto::zql::execution {
class ExecutionContext;
}

namespace zelto::lume_peer_store::zql_context {

enum class TransactionKind : std::uint8_t { None = 0, Read = 1, Write = 2 };

// The transaction a statement runs in: registered under `id` (none for None), `commit_id` the
// store transaction's id.
struct StatementTransaction {
  TransactionKind kind = TransactionKind::None;
  store::error::Uuid id{};
  std::uint64_t commit_id = 0;
};

// Implemented by the store accesses through which statements reach the document store.
class LumePeerStoreAccess {
 public:
  virtual ~LumePeerStoreAccess() = default;
  virtual const lume_peer_store::LumePeerStore& lume_peer_store() const = 0;
  virtual StatementTransaction statement_transaction() const = 0;
};

struct LumePeerStoreContext {
  lume_peer_store::LumePeerStore store;
  std::shared_ptr<zql::execution::ExecutionContext> execution;
  StatementTransaction transaction;

  // None when the statement's store access is not over the document store.
  static std::optional<LumePeerStoreContext> of(std::shared_ptr<zql::execution::ExecutionContext> execution);
};

}  // namespace zelto::lume_peer_store::zql_context
