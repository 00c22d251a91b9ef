/*
 * Loads the session sync record into the transaction's cache unless it is already there; a failed
 * read returns its error and leaves the slot empty.
 */
#include "sync_docs/metadata/warm_up.h"

#include <memory>

#include "sync_docs/metadata/session_state.h"

namespace zelto::sync_docs::metadata {

runtime::Task<std::expected<void, WriteTransactionError>> warm_up(Transaction& txn) {
  auto& cache = txn.cache();

  // The session sync record; its absence is cached too.
  if (!cache.session_sync_meta.get()) {
    auto record = co_await get_session_sync_meta(txn);
    if (!record) co_return std::unexpected(WriteTransactionError(std::move(record.error())));
    // A null pointer means not read yet; a pointer to an empty optional means read and absent.
    cache.session_sync_meta.get_mut() = std::make_shared<std::optional<SessionSyncMeta>>(std::move(*record));
  }

  co_return std::expected<void, WriteTransactionError>();
}

}  // namespace zelto::sync_docs::metadata
