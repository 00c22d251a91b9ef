#include "sync_docs/storage/repo.h"

#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "backend_sqlite3/environment.h"
#include "logging/log.h"
#include "time/backend.h"
#include "runtime/select.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "utils/task_executor.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::storage {

namespace repo_local {

constexpr std::string_view kTarget = "zelto_sync_docs::storage";

// A watch wakes its receiver once per published value; a reader waiting for a derived state
// gives up after this many wake-ups without one (the other branch answers meanwhile).
constexpr int kMaxStateWakeups = 1 << 16;
// How long a deletion waits for a just-released database to finish closing.
constexpr auto kCloseWaitStep = std::chrono::milliseconds(1);
constexpr int kMaxCloseWaits = 5000;

using StatusOrError = std::expected<SessionStatusInfo, StorageError>;

StorageError from_metadata(const store_backend::MetadataError& e) {
  if (const auto* backend = e.backend_error()) return StorageError::backend(*backend);
  return StorageError::msg(e.message());
}

// Backend failures end the reading; anything that did not decode is only absent.
template <class T>
std::expected<std::optional<T>, StorageError> absent_unless_backend(store_backend::MetadataResult<std::optional<T>> r) {
  if (r) return std::move(*r);
  if (r.error().kind() == store_backend::MetadataError::Kind::Backend) return std::unexpected(from_metadata(r.error()));
  return std::optional<T>();
}

// The commit id up to which the remote acknowledged a complete scan of all it subscribes to.
std::optional<std::uint64_t> synced_commit_id(const std::optional<metadata::ScanContinuityRecord>& synced,
                                              const std::optional<subscription::SyncQuerySet>& remote_subs) {
  if (!synced || !synced->continuity || !remote_subs) return std::nullopt;
  if (!remote_subs->everything && remote_subs->queries.empty()) return std::nullopt;
  for (const auto& status : remote_subs->all_statuses()) {
    auto since = status.scanned_since();
    if (!since || *since > synced->seq.value) return std::nullopt;
  }
  return synced->continuity->scan_marker.min_diff_mark();
}

std::optional<types::PeerId> peer_id_of(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::u8string text = name.u8string();
  return types::PeerId::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// The directories directly under `root`; a root that cannot be opened gives none, and an error
// while reading ends the listing with what was found so far.
std::vector<std::filesystem::path> child_dirs_of(const std::filesystem::path& root, bool* opened) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  *opened = !ec;
  if (ec) return out;
  const std::filesystem::directory_iterator end;
  while (it != end) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) out.push_back(it->path());
    it.increment(ec);
    if (ec) break;
  }
  return out;
}

// Waits until the state watch holds a derived state; none when the watch closed or kept changing
// without one.
runtime::Task<std::optional<SessionStatusInfo>> wait_for_derived(StateReceiver rx) {
  for (int wakeups = 0; wakeups < kMaxStateWakeups; ++wakeups) {
    {
      auto state = rx.borrow_and_update();
      if (state->derived) co_return SessionStatusInfo::from(*state->derived, state->status);
    }
    if (!co_await rx.changed()) co_return std::nullopt;
  }
  co_return std::nullopt;
}

SessionStatusInfo current_or_empty(const StateReceiver& rx) {
  auto state = rx.borrow();
  return SessionStatusInfo::from(state->derived.value_or(DerivedSessionState{}), state->status);
}

}  // namespace repo_local
using namespace repo_local;

// ------------------------------------------------------------------ derived state

runtime::Task<std::expected<DerivedSessionState, StorageError>> derive_session_state(metadata::Transaction& txn) {
  DerivedSessionState out;
  auto last_seen = absent_unless_backend(co_await metadata::get_last_seen(txn));
  if (!last_seen) co_return std::unexpected(std::move(last_seen.error()));
  out.last_seen = *last_seen;

  std::optional<metadata::ScanContinuityRecord> synced;
  if (const auto& loaded = txn.cache().scan_continuities.get()) {
    synced = loaded->synced;
  } else if (txn.documents_meta()) {
    auto stored = absent_unless_backend(co_await metadata::get_stored_scan_continuity(
        txn.backend(), *txn.documents_meta(), metadata::kSyncedContinuityKey));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    synced = std::move(*stored);
  }
  auto remote_subs = absent_unless_backend(co_await metadata::get_remote_subscriptions(txn));
  if (!remote_subs) co_return std::unexpected(std::move(remote_subs.error()));
  out.synced_up_to_local_commit_id = synced_commit_id(synced, *remote_subs);

  auto received = absent_unless_backend(co_await metadata::get_last_update_received_time(txn));
  if (!received) co_return std::unexpected(std::move(received.error()));
  out.last_update_received_time = *received;

  auto wildcard = absent_unless_backend(co_await metadata::get_remote_is_wildcard(txn));
  if (!wildcard) co_return std::unexpected(std::move(wildcard.error()));
  out.remote_is_wildcard = *wildcard;
  co_return out;
}

// ------------------------------------------------------------------ SessionStream

runtime::Task<std::optional<SessionStreamItem>> SessionStream::next() {
  if (!remotes_) remotes_.emplace(co_await repo_->listed_remotes());
  while (next_ < remotes_->size()) {
    const types::PeerId remote = (*remotes_)[next_++];
    auto cached = co_await repo_->cache().get_cached(remote);
    if (!cached) continue;
    {
      auto state = cached->state().borrow();
      if (state->derived) co_return SessionStreamItem{remote, SessionStatusInfo::from(*state->derived, state->status)};
    }
    auto status = co_await repo_->get_session_status_info(*cached, remote);
    if (!status) {
      // No metadata database: the entry goes unless something still refers to it.
      cached.reset();
      co_await repo_->remove_if_unreferenced(remote);
      continue;
    }
    co_return SessionStreamItem{remote, std::move(*status)};
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------ SessionStorageRepo

SessionStorageRepo::SessionStorageRepo(Parts parts)
    : local_peer_id_(std::move(parts.local_peer_id)),
      local_site_id_(parts.local_site_id),
      local_peer_storage_root_(std::move(parts.local_peer_storage_root)),
      blob_store_(std::move(parts.blob_store)),
      cache_(std::make_shared<SessionCache>()),
      service_registry_(std::move(parts.service_registry)),
      passphrase_(std::move(parts.passphrase)) {}

std::shared_ptr<const SessionStorageConfig> SessionStorageRepo::session_storage_config(const types::PeerId& remote) const {
  return SessionStorageConfig::make(types::FullPeerId{local_peer_id_}.to_string(), types::FullPeerId{remote}.to_string(),
                                    local_peer_storage_root_, blob_store_, passphrase_);
}

void SessionStorageRepo::notify_data_sync_info_change() const {
  if (auto notifier = service_registry_.try_get<zql_shared::CollectionChangeNotifier>()) {
    notifier->notify(std::string(zql_shared::system_collections::kDataSyncInfo));
  }
}

runtime::Task<void> SessionStorageRepo::attempt_delete_session(types::PeerId remote) const {
  {
    auto cached = co_await cache_->get_cached(remote);
    if (!cached) co_return;
    const std::string remote_text = types::FullPeerId{remote}.to_string();
    auto guard = StorageClaimLock::try_lock(cached->claim_lock());
    if (!guard) {
      ZLOG_TRACE(kTarget, "session selected for deletion, but cannot be deleted because it is claimed",
                 logging::field("remote.peer_id", remote_text));
      co_return;
    }
    if (cached->live_storage()) {
      ZLOG_TRACE(kTarget, "session selected for deletion, but cannot be deleted because it is in use",
                 logging::field("remote.peer_id", remote_text));
      co_return;
    }
    auto config = session_storage_config(remote);
    // A storage let go just now may still be closing its connections; the deletion waits for that
    // rather than failing on it.
    for (int waited = 0; waited < kMaxCloseWaits && backend_sqlite3::Backend::in_use(config->metadata_dir()); ++waited) {
      auto delay = time::delay_for(kCloseWaitStep);
      if (!co_await delay.wait()) break;
    }
    auto deleted = co_await config->do_delete_all();
    if (!deleted) {
      ZLOG_INFO(kTarget, "session selected for deletion, but metadata deletion failed",
                logging::field("error", deleted.error().chain_text()), logging::field("remote.peer_id", remote_text));
    } else {
      ZLOG_DEBUG(kTarget, "metadata deleted for document sync session", logging::field("remote.peer_id", remote_text));
      notify_data_sync_info_change();
    }
    // The guard and this copy of the entry go here, before the entry is looked at again.
  }
  co_await remove_if_unreferenced(std::move(remote));
}

runtime::Task<void> SessionStorageRepo::remove_if_unreferenced(types::PeerId remote) const {
  auto config = session_storage_config(remote);
  co_await cache_->remove_cached_if_unreferenced(remote, *config);
}

runtime::Task<std::vector<types::PeerId>> SessionStorageRepo::get_refresh_ids() const {
  std::set<types::PeerId> found;
  const std::string local_text = types::FullPeerId{local_peer_id_}.to_string();
  auto blob_dirs = co_await blob_store_.get_child_dirs(std::filesystem::path(local_text));
  if (!blob_dirs) {
    ZLOG_TRACE(kTarget, "no replication dirs present in blob store (yet)");
  } else {
    for (const auto& dir : *blob_dirs) {
      if (auto id = peer_id_of(dir)) found.insert(*id);
    }
  }
  struct Listing {
    bool opened = false;
    std::vector<std::filesystem::path> dirs;
  };
  auto job = utils::TaskExecutor::current().spawn_blocking("session_storage_listing", [root = local_peer_storage_root_] {
    Listing listing;
    listing.dirs = child_dirs_of(root, &listing.opened);
    return listing;
  });
  auto listed = co_await job.join();
  if (!listed || !listed->opened) {
    ZLOG_TRACE(kTarget, "no replication dirs present in local_peer_storage_root (yet)");
  } else {
    for (const auto& dir : listed->dirs) {
      if (auto id = peer_id_of(dir)) found.insert(*id);
    }
  }
  co_return std::vector<types::PeerId>(found.begin(), found.end());
}

runtime::Task<std::vector<types::PeerId>> SessionStorageRepo::listed_remotes() const {
  std::vector<types::PeerId> remotes;
  bool refresh = false;
  {
    auto read = co_await cache_->lock().read();
    refresh = read->refresh_need.needed;
    if (!refresh) {
      for (const auto& [remote, session] : read->sessions) remotes.push_back(remote);
    }
  }
  if (refresh) {
    // The disk is listed before the write lock is taken: a listing can take long on a slow disk,
    // and every session's claim waits on that lock meanwhile. A storage deleted between the
    // listing and the lock leaves an entry whose storage is gone, which readers skip and the next
    // removal of unreferenced entries drops; one created meanwhile is in the cache already.
    const std::vector<types::PeerId> found = co_await get_refresh_ids();
    auto write = co_await cache_->lock().write();
    if (write->refresh_need.needed) {
      for (const auto& remote : found) write->sessions.try_emplace(remote, CachedSession::make_default());
      write->refresh_need.needed = false;
    }
    for (const auto& [remote, session] : write->sessions) remotes.push_back(remote);
  }
  co_return remotes;
}

runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError>> SessionStorageRepo::get_or_open_storage(
    const CachedSession& session, const types::PeerId& remote) const {
  auto got = co_await session.get_storage_or_claim();
  if (got.is_storage()) co_return std::move(*got.storage());
  auto config = session_storage_config(remote);
  auto exists = co_await config->metadata_db_exists();
  if (!exists) co_return std::unexpected(StorageError::backend(std::move(exists.error())));
  if (!*exists) co_return std::shared_ptr<ClaimableSessionStorage>();
  co_return co_await session.open_storage_with_corruption_recovery(std::move(config), *got.claim(), service_registry_);
}

runtime::Task<std::optional<std::expected<SessionStatusInfo, StorageError>>> SessionStorageRepo::get_session_status_info(
    const CachedSession& session, const types::PeerId& remote) const {
  using Outcome = std::optional<StatusOrError>;
  auto derive = [](const SessionStorageRepo* self, CachedSession session, types::PeerId remote) -> runtime::Task<Outcome> {
    auto storage = co_await self->get_or_open_storage(session, remote);
    if (!storage) {
      ZLOG_DEBUG(kTarget, "failed to open session metadata for dormant session - using defaults",
                 logging::field("error", storage.error().chain_text()));
      co_return StatusOrError(current_or_empty(session.state()));
    }
    if (!*storage) co_return std::nullopt;
    // Held while deriving, so that no session starts meanwhile; a live session keeps it.
    auto guard = StorageClaimLock::try_lock(session.claim_lock());
    auto txn = co_await (*storage)->metadata()->read_transaction();
    if (!txn) co_return StatusOrError(std::unexpected(StorageError::backend(std::move(txn.error()))));
    auto derived = co_await derive_session_state(*txn);
    if (!derived) co_return StatusOrError(std::unexpected(std::move(derived.error())));
    if (guard) guard->set_cached_derived_state(*derived);
    const SyncSessionStatus status = session.state().borrow()->status;
    co_return StatusOrError(SessionStatusInfo::from(*derived, status));
  };
  StateReceiver watched(session.state());
  auto waiting = wait_for_derived(std::move(watched));
  auto reading = derive(this, session, remote);
  auto raced = co_await runtime::select(std::move(waiting), std::move(reading));
  if (raced.index == 0 && raced.first && *raced.first) co_return StatusOrError(std::move(**raced.first));
  if (raced.second) co_return std::move(*raced.second);
  // The watch closed (or never settled) before the reader got anywhere: the reading alone.
  co_return co_await derive(this, session, remote);
}

runtime::Task<shutdown::Residue> SessionStorageRepo::shutdown() const {
  // The blob store's copy held here would otherwise keep its directory locked until the engine
  // is dropped; shutting it down again later (the components share it) does nothing.
  std::vector<shutdown::Residue> residues;
  residues.push_back(co_await blob_store_.shutdown());
  residues.push_back(co_await cache_->shutdown());
  co_return shutdown::Residue::hold(std::move(residues));
}

}  // namespace zelto::sync_docs::storage
