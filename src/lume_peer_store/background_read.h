// The store's read for work nobody waits on (store_backend::Backend::background_read_transaction):
// the opening's catch-up scans, collectors and maintenance looks. A reader must not wait for
// another background reader while its transaction is open.
#pragma once

#include <memory>
#include <utility>

#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "store_backend/backend.h"

namespace zelto::lume_peer_store {

inline runtime::Task<store::error::Result<transaction::ReadTransaction>> background_read_transaction(
    const lume_peer_store::LumePeerStore& store) {
  auto backend = store.backend();
  auto txn = co_await backend->background_read_transaction();
  if (!txn) co_return std::unexpected(store::error::Error(std::move(txn.error())));
  const auto id = (*txn)->id();
  co_return transaction::ReadTransaction(std::move(*txn), id);
}

}  // namespace zelto::lume_peer_store
