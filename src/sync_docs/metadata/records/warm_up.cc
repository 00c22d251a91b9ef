/*
 * Loads the id-subscription filters, the session sync record and the scan continuities into the
 * transaction's cache view. Each is read only when the view does not hold it yet, so a repeated
 * call on a filled view reads nothing. The first failure ends the call, and whatever was loaded
 * before it stays in the view.
 */
#include "sync_docs/metadata/database/warm_up.h"

#include <memory>

#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"

namespace zelto::sync_docs::metadata {

runtime::Task<std::expected<void, WriteTransactionError>> warm_up(Transaction& txn) {
  auto& cache = txn.cache();

  // The id-subscription filters; get_id_sub_filters stores what it builds into the view.
  if (!cache.id_sub_filters.get()) {
    auto filters = co_await get_id_sub_filters(txn);
    if (!filters) {
      if (const auto* m = filters.error().metadata()) co_return std::unexpected(WriteTransactionError(*m));
      const auto* full = filters.error().capacity_exceeded();
      co_return std::unexpected(WriteTransactionError(WriteTransactionError::FilterFull{full->message(), full->max_capacity}));
    }
  }

  // The session sync record; its absence is cached too.
  if (!cache.session_sync_meta.get()) {
    auto record = co_await get_session_sync_meta(txn);
    if (!record) co_return std::unexpected(WriteTransactionError(std::move(record.error())));
    // get_session_sync_meta does not fill the view, so it is done here. A null pointer means not
    // looked up yet; a pointer to an empty optional means no record exists.
    cache.session_sync_meta.get_mut() = std::make_shared<std::optional<SessionSyncMeta>>(std::move(*record));
  }

  // Both scan continuities, synced then sending.
  if (!cache.scan_continuities.get()) {
    auto continuities = co_await load_scan_continuities(txn);
    if (!continuities) co_return std::unexpected(WriteTransactionError(std::move(continuities.error())));
    cache.scan_continuities.get_mut() = std::make_shared<ScanContinuities>(std::move(*continuities));
  }

  co_return std::expected<void, WriteTransactionError>();
}

}  // namespace zelto::sync_docs::metadata
