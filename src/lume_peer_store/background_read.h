// Reads for work nobody waits on: the opening's catch-up scans, collectors and maintenance looks.
// On the SQLite backend such readers take turns on one connection instead of opening one each, so
// a burst of them (as at an opening) costs one connection and one read of the schema; elsewhere
// they are ordinary reads. A reader must not wait for another background reader while its
// transaction is open.
#pragma once

#include <memory>
#include <utility>

#include "backend_sqlite3/environment.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "store_backend/backend.h"

namespace zelto::lume_peer_store {

inline runtime::Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>>
background_read_transaction(store_backend::Backend& backend) {
  if (auto* sqlite = dynamic_cast<backend_sqlite3::Backend*>(&backend)) return sqlite->background_read_transaction();
  return backend.read_transaction();
}

inline runtime::Task<store::error::Result<transaction::ReadTransaction>> background_read_transaction(
    const lume_peer_store::LumePeerStore& store) {
  auto backend = store.backend();
  auto txn = co_await background_read_transaction(*backend);
  if (!txn) co_return std::unexpected(store::error::Error(std::move(txn.error())));
  const auto id = (*txn)->id();
  co_return transaction::ReadTransaction(std::move(*txn), id);
}

}  // namespace zelto::lume_peer_store
