#include "sync_docs/storage/cache.h"

#include <utility>

#include "logging/log.h"
#include "runtime/select.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/error/reset_cause.h"

namespace zelto::sync_docs::storage {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::storage";

// Waits until the storage watch publishes a storage that is still alive; changes that do not
// upgrade are passed over. Null when the watch closed.
runtime::Task<std::shared_ptr<ClaimableSessionStorage>> next_live_storage(StorageReceiver rx) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) co_return nullptr;
    if (auto live = rx.borrow_and_update()->lock()) co_return live;
  }
}

}  // namespace

// ------------------------------------------------------------------ CachedSession

CachedSession CachedSession::make_default() {
  auto [state_tx, state_rx] = runtime::watch::channel(CachedSessionState{});
  auto [storage_tx, storage_rx] = runtime::watch::channel(StorageRef{});
  auto lock = std::make_shared<StorageClaimLock>(StorageClaim{std::move(state_tx), std::move(storage_tx)});
  return CachedSession(std::move(lock), std::move(state_rx), std::move(storage_rx));
}

runtime::Task<StorageOrClaim> CachedSession::get_storage_or_claim() const {
  if (auto live = live_storage()) co_return StorageOrClaim{std::move(live)};
  StorageReceiver rx = storage_;
  (void)rx.borrow_and_update();
  // A storage published between the look above and the copy is already marked seen: look again.
  if (auto live = rx.borrow()->lock()) co_return StorageOrClaim{std::move(live)};
  auto raced = co_await runtime::select(StorageClaimLock::lock(claim_lock_), next_live_storage(StorageReceiver(rx)));
  if (raced.index == 0) co_return StorageOrClaim{std::move(*raced.first)};
  if (std::shared_ptr<ClaimableSessionStorage> live = std::move(*raced.second)) {
    // A guard the lock branch got before it was cancelled is dropped here, which lets it go.
    raced.first.reset();
    co_return StorageOrClaim{std::move(live)};
  }
  // The watch closed: nothing will be published again, so only the lock is left to wait for.
  if (raced.first) co_return StorageOrClaim{std::move(*raced.first)};
  // Named before it is wrapped: g++ 12 would copy a braced result of the await into the frame bit
  // for bit and destroy both copies, letting the lock go twice.
  StorageClaimGuard guard = co_await StorageClaimLock::lock(claim_lock_);
  co_return StorageOrClaim{std::move(guard)};
}

runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError>>
CachedSession::open_storage_with_corruption_recovery(std::shared_ptr<const SessionStorageConfig> config,
                                                     const StorageClaimGuard& guard,
                                                     service_registry::ServiceRegistry registry) const {
  auto opened = co_await ClaimableSessionStorage::open(config, guard, StateReceiver(state_), registry);
  if (opened) co_return std::move(*opened);
  if (!opened.error().is_corruption()) co_return std::unexpected(opened.error().to_storage_error());

  ZLOG_WARN(kTarget,
            "session metadata database was corrupt on open; deleting and reinitializing this peer's metadata, then "
            "retrying",
            logging::field("remote.peer_id", config->remote_peer_text()),
            logging::field("error", opened.error().message()));
  const error::ResetCause cause(error::ResetRequired::metadata_corrupt(error::dyn_error(opened.error().message())));
  if (auto deleted = co_await config->do_delete_all(); !deleted) co_return std::unexpected(std::move(deleted.error()));
  diagnostics::sync_metrics::METADATA_CORRUPT_RECOVERIES.with_labels({zelto::metrics::Label("cause", std::string(cause.metric_label()))})
      .increment(1);

  auto reopened = co_await ClaimableSessionStorage::open(config, guard, StateReceiver(state_), std::move(registry));
  if (!reopened) co_return std::unexpected(reopened.error().to_storage_error());
  co_return std::move(*reopened);
}

runtime::Task<shutdown::Residue> CachedSession::shutdown() const {
  co_await claim_lock_->shutdown();
  co_return shutdown::Residue{};
}

// ------------------------------------------------------------------ SessionCache

runtime::Task<std::optional<CachedSession>> SessionCache::get_cached(const types::PeerId& remote) {
  auto read = co_await inner_.read();
  auto it = read->sessions.find(remote);
  if (it == read->sessions.end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<CachedSession> SessionCache::get_or_create_cached(const types::PeerId& remote) {
  {
    auto read = co_await inner_.read();
    auto it = read->sessions.find(remote);
    if (it != read->sessions.end()) co_return it->second;
  }
  auto write = co_await inner_.write();
  auto [it, inserted] = write->sessions.try_emplace(remote, CachedSession::make_default());
  (void)inserted;
  co_return it->second;
}

runtime::Task<void> SessionCache::remove_cached_if_unreferenced(const types::PeerId& remote,
                                                               const SessionStorageConfig& config) {
  // The disk is asked before the write lock is taken, so that no claim waits on a slow disk. A
  // storage can only come into being through a claim of its entry, which keeps the entry below;
  // one deleted after the check leaves a fresh entry whose storage is gone, which readers skip.
  auto exists = co_await config.metadata_db_exists();
  auto write = co_await inner_.write();
  auto node = write->sessions.extract(remote);
  if (node.empty()) co_return;
  std::shared_ptr<StorageClaimLock> lock = std::move(node.mapped().claim_lock_);
  auto handed_back = StorageClaimLock::try_consume(std::move(lock));
  if (handed_back) {
    ZLOG_TRACE(kTarget, "session is still referenced; leaving in cache",
               logging::field("remote.peer_id", config.remote_peer_text()));
    node.mapped().claim_lock_ = std::move(*handed_back);
    write->sessions.insert(std::move(node));
    co_return;
  }
  // The lock is gone and with it both watches; the entry is either dropped or started afresh.
  if (!exists) {
    ZLOG_DEBUG(kTarget, "cannot verify deletion of session storage; retaining in cache",
               logging::field("remote.peer_id", config.remote_peer_text()),
               logging::field("error", exists.error().message()));
    write->sessions.try_emplace(remote, CachedSession::make_default());
  } else if (*exists) {
    write->sessions.try_emplace(remote, CachedSession::make_default());
  }
}

runtime::Task<shutdown::Residue> SessionCache::shutdown() {
  auto read = co_await inner_.read();
  for (const auto& [remote, session] : read->sessions) co_await session.shutdown();
  co_return shutdown::Residue{};
}

}  // namespace zelto::sync_docs::storage
