/*
 * Opens a peer's metadata database and update-file directory, hands the storage out under that
 * peer's claim lock, and winds the claim down when its holder goes away. An open moves from the
 * backend to the layout transaction, the metadata object and the blob directory, and publishes the
 * storage through the claim guard last, so a failed step publishes nothing. Waiting and
 * non-waiting claims both end in claimed(), which drops the cached derived state first. Errors
 * keep their kind on the way out, so a caller can tell a corrupt database from a key that does not
 * fit.
 */
#include "sync_docs/storage/session_storage.h"

#include <sqlcipher/sqlite3.h>

#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "text_utils/utf8.h"
#include "sync_docs/storage/metadata_version.h"

namespace zelto::sync_docs::storage {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::storage";
constexpr std::string_view kCorruptPrefix = "session metadata database is corrupt: ";

// The open of a database under a passphrase that reads the header as "not a database" says that
// the key does not fit, whatever the backend calls it. Deleting such a database would wipe every
// peer's replication state on a mistyped key, so it is never reported as corruption.
bool is_key_failure(const store_backend::BackendError& e) {
  if (e.kind() == store_backend::BackendErrorKind::InvalidPassphrase) return true;
  const auto& sqlite = e.sqlite_error();
  // An error that carries no SQLite error is not a key failure.
  return sqlite && sqlite->primary_code() == SQLITE_NOTADB;
}

metadata::SessionMetadataOpenError classify_backend_open(store_backend::BackendError e, bool keyed) {
  // The keyed case replaces the backend's error with a plain invalid-passphrase one. Without a key
  // the same SQLITE_NOTADB goes on unchanged, since no passphrase can be to blame.
  if (keyed && is_key_failure(e)) {
    return metadata::SessionMetadataOpenError::from_backend_open(store_backend::BackendError::invalid_passphrase());
  }
  return metadata::SessionMetadataOpenError::from_backend_open(std::move(e));
}

std::string session_blob_error_debug(const blob_storage::BlobStoreError& e) {
  // The message goes between the quotes as it is; quotes inside it are not escaped.
  return std::string(e.variant_name()) + "(\"" + e.message() + "\")";
}

// The layout check and the table in the opener's one write transaction, committed only when it
// wrote something.
runtime::Task<std::expected<void, StorageError>> prepare_in_one_transaction(
    store_backend::Backend& backend) {
  auto txn = co_await backend.write_transaction();
  if (!txn) co_return std::unexpected(StorageError::backend(txn.error()));
  auto prepared = co_await prepare_metadata_table(**txn);
  // Leaving here destroys the transaction uncommitted, so a layout change that failed halfway is
  // rolled back.
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (prepared->changed) {
    if (auto committed = co_await (*txn)->commit(); !committed) {
      co_return std::unexpected(StorageError::backend(committed.error()));
    }
  }
  // A transaction without writes is dropped, which rolls it back.
  co_return std::expected<void, StorageError>{};
}

}  // namespace

// ------------------------------------------------------------------ errors

OpenSessionStorageError OpenSessionStorageError::metadata(metadata::SessionMetadataOpenError error) {
  // The argument's type selects the alternative in inner_, but variant_ starts as Other and has to
  // be set to agree with it.
  OpenSessionStorageError e(std::move(error));
  e.variant_ = Variant::Metadata;
  return e;
}

OpenSessionStorageError OpenSessionStorageError::other(StorageError error) {
  OpenSessionStorageError e(std::move(error));
  e.variant_ = Variant::Other;
  return e;
}

std::string OpenSessionStorageError::message() const {
  if (const auto* m = metadata_error()) {
    return m->is_corrupt() ? std::string(kCorruptPrefix) + m->message() : m->message();
  }
  // Index 1 is certain here: metadata_error() was null, and std::get would throw on the wrong
  // alternative.
  return std::get<1>(inner_).message();
}

std::string OpenSessionStorageError::debug() const {
  if (const auto* m = metadata_error()) {
    // A corrupt database whose chain reads "x" gives Metadata(Corrupt(x)).
    return std::string("Metadata(") + (m->is_corrupt() ? "Corrupt" : "Other") + "(" +
           StorageError::from_chain(m->error()).chain_text() + "))";
  }
  return "Other(" + std::get<1>(inner_).chain_text() + ")";
}

bool OpenSessionStorageError::is_corruption() const noexcept {
  const auto* m = metadata_error();
  if (m == nullptr) return false;
  return m->is_corrupt() || metadata::error_chain_is_corruption(m->error());
}

StorageError OpenSessionStorageError::to_storage_error() const {
  if (const auto* m = metadata_error()) {
    auto inner = StorageError::from_chain(m->error());
    // Only the corrupt kind gets an outer error, because the inner chain need not say that the
    // database is corrupt. The other kind passes through without an extra link.
    if (m->is_corrupt()) return StorageError::msg(message()).caused_by(std::move(inner));
    return inner;
  }
  return std::get<1>(inner_);
}

std::string SessionStorageResetError::message() const {
  if (const auto* m = metadata_error()) return m->message();
  // One of the two alternatives is held, so a null metadata error means the blob store error is
  // there to dereference.
  return blob_store_error()->message();
}

std::string SessionStorageResetError::debug() const {
  if (const auto* m = metadata_error()) return "Metadata(" + m->debug() + ")";
  return "BlobStore(" + session_blob_error_debug(*blob_store_error()) + ")";
}

// ------------------------------------------------------------------ opening

runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, OpenSessionStorageError>>
ClaimableSessionStorage::open(std::shared_ptr<const SessionStorageConfig> config, const StorageClaimGuard& guard,
                              StateReceiver state, service_registry::ServiceRegistry registry) {
  // The notifier is optional and may be null here; the destructor of a claim checks for that
  // before notifying.
  auto notifier = registry.try_get<zql_shared::CollectionChangeNotifier>();
  auto params = registry.get<configuration::ParameterStore>();
  auto relaxed = params->watch<bool>("relaxed_sync_metadata_durability");

  // Needed twice: to pass the key to the builder, and to decide whether a failed open may be
  // blamed on the passphrase.
  const bool keyed = config->passphrase() != nullptr;
  auto builder = Backend::builder(config->metadata_dir(), registry).with_relaxed_durability_watch(std::move(relaxed)).rebuildable();
  if (keyed) builder = std::move(builder).with_encryption(std::string(config->passphrase()->expose()));
  auto backend = co_await std::move(builder).build();
  if (!backend) co_return std::unexpected(OpenSessionStorageError::metadata(classify_backend_open(std::move(backend.error()), keyed)));

  // Has to finish before the metadata object below takes the backend over: it works on a
  // reference, and its transaction has ended by the time the backend is moved.
  auto prepared = co_await prepare_in_one_transaction(**backend);
  if (!prepared) {
    co_return std::unexpected(
        OpenSessionStorageError::metadata(metadata::SessionMetadataOpenError::from_migration(prepared.error().chain())));
  }
  auto session_metadata = std::make_shared<metadata::SessionMetadata>(std::move(*backend), registry);

  if (auto made = co_await config->blob_store().create_dir_all(config->blob_dir()); !made) {
    // Reported as Other, which is_corruption() never counts as corruption, so trouble with the
    // blob directory does not condemn the database.
    co_return std::unexpected(OpenSessionStorageError::other(StorageError::msg(made.error().message())));
  }

  // The storage receives the lock behind the guard, not the guard itself. The caller's claim
  // therefore stays in force, and try_claim() on the new storage returns nothing until the caller
  // lets go.
  auto storage = std::make_shared<ClaimableSessionStorage>(config, std::move(session_metadata), guard.lock(),
                                                           std::move(state), std::move(notifier));
  guard.set_storage(storage);
  co_return storage;
}

// ------------------------------------------------------------------ claiming

std::optional<ClaimedSessionStorage> ClaimableSessionStorage::try_claim() {
  auto guard = StorageClaimLock::try_lock(claim_lock_);
  if (!guard) return std::nullopt;
  return claimed(std::move(*guard));
}

runtime::Task<ClaimedSessionStorage> ClaimableSessionStorage::claim() {
  auto guard = co_await StorageClaimLock::lock(claim_lock_);
  co_return claimed(std::move(guard));
}

ClaimedSessionStorage ClaimableSessionStorage::claimed(StorageClaimGuard guard) {
  // What was derived while the storage was dormant goes stale once a session works on it.
  guard.clear_cached_derived_state();
  // shared_from_this() requires the storage to be owned by a shared_ptr, as open() makes it; the
  // claim then keeps it alive.
  return ClaimedSessionStorage(std::move(guard), shared_from_this());
}

ClaimedSessionStorage::~ClaimedSessionStorage() {
  // A moved-from claim has an empty guard, so moving a claim does not reset the status or notify.
  if (!guard_) return;
  // The status is reset while the lock is still held. After the release, a new claimant could
  // already have set Connected, and this write would overwrite it.
  guard_->set_status(SyncSessionStatus::NotConnected);
  if (const auto& notifier = storage_->data_sync_info_notifier()) {
    notifier->notify(std::string(zql_shared::system_collections::kDataSyncInfo));
  }
  // Members are destroyed in reverse order, which would drop storage_ before guard_; the explicit
  // reset lets go of the lock while the storage is still referenced.
  guard_.reset();
}

UpdateFile ClaimedSessionStorage::inbound_update(message::UpdateFileIndex index) const {
  // The prefix keeps the two directions apart for the same index, and clear() recognises update
  // files by it.
  return UpdateFile(config().blob_store(), config().blob_dir() / update_file_name(kInboundPrefix, index));
}

UpdateFile ClaimedSessionStorage::outbound_update(message::UpdateFileIndex index) const {
  return UpdateFile(config().blob_store(), config().blob_dir() / update_file_name(kOutboundPrefix, index));
}

runtime::Task<std::expected<void, SessionStorageResetError>> ClaimedSessionStorage::clear() const {
  using Out = std::expected<void, SessionStorageResetError>;
  {
    // The metadata is committed before any file is touched, and the two parts are not atomic
    // together. If a removal fails later, the table is already empty while some files remain; a
    // repeated call lists and removes those.
    auto txn = co_await storage_->metadata()->write_transaction();
    if (!txn) co_return std::unexpected(SessionStorageResetError::metadata(std::move(txn.error())));
    ZLOG_INFO(kTarget, "resetting session metadata and update storage");
    if (auto cleared = co_await txn->documents_meta_mut().clear(txn->write_backend()); !cleared) {
      co_return std::unexpected(SessionStorageResetError::metadata(std::move(cleared.error())));
    }
    // Emptied together with the table, so that cached entries do not outlive the records they came
    // from.
    txn->cache().clear();
    if (auto committed = co_await txn->commit(); !committed) {
      // A failed commit yields a bare backend error, wrapped here to fit the metadata alternative.
      co_return std::unexpected(
          SessionStorageResetError::metadata(store_backend::MetadataError::backend(std::move(committed.error()))));
    }
  }

  const auto& store = config().blob_store();
  auto files = co_await store.get_child_files(config().blob_dir());
  if (!files) co_return std::unexpected(SessionStorageResetError::blob_store(std::move(files.error())));
  for (const auto& file : *files) {
    const std::string name = file.filename().string();
    // Names that are not UTF-8 stay in place, even when they begin with an update prefix.
    if (!text_utils::is_utf8(name)) continue;
    // Indexed files match by prefix, while the two legacy names must match whole.
    const bool update = name.starts_with(kInboundPrefix) || name.starts_with(kOutboundPrefix) ||
                        name == kLegacyReceivingUpdate || name == kLegacySendingUpdate;
    if (!update) continue;
    // A file that has disappeared since the listing counts as removed.
    if (!co_await store.exist(file)) continue;
    // The first failure ends the loop, leaving the files after it in place.
    if (auto removed = co_await store.remove(file); !removed) {
      co_return std::unexpected(SessionStorageResetError::blob_store(std::move(removed.error())));
    }
  }
  co_return Out{};
}

}  // namespace zelto::sync_docs::storage
