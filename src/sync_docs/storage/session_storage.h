// One open session storage (its metadata database, its configuration, the peer's claim lock and
// state), and the storage claimed by one party.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backend_sqlite3/environment.h"
#include "blob_storage/error.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/storage/claim.h"
#include "sync_docs/storage/error.h"
#include "sync_docs/storage/layout.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::storage {

class OpenSessionStorageError {
 public:
  enum class Variant : std::uint8_t { Metadata, Other };

  static OpenSessionStorageError metadata(metadata::SessionMetadataOpenError error);
  static OpenSessionStorageError other(StorageError error);

  Variant variant() const noexcept { return variant_; }
  // Corrupt: "session metadata database is corrupt: " and the inner text; otherwise the inner text.
  std::string message() const;
  std::string debug() const;
  // Metadata of kind Corrupt; Metadata of kind Other when a backend error in its causes reports
  // corruption; never Other.
  bool is_corruption() const noexcept;
  // The error as a dynamic error: its message over the inner error's chain.
  StorageError to_storage_error() const;
  const metadata::SessionMetadataOpenError* metadata_error() const noexcept { return std::get_if<0>(&inner_); }

 private:
  explicit OpenSessionStorageError(std::variant<metadata::SessionMetadataOpenError, StorageError> inner)
      : inner_(std::move(inner)) {}
  std::variant<metadata::SessionMetadataOpenError, StorageError> inner_;
  Variant variant_ = Variant::Other;
};

// The failure of clearing a claimed storage: the metadata part (opening the write transaction,
// which may also fail on a full cache filter, or the clearing itself) or the update files.
class SessionStorageResetError {
 public:
  enum class Variant : std::uint8_t { Metadata, BlobStore };
  static SessionStorageResetError metadata(metadata::WriteTransactionError e) { return SessionStorageResetError(std::move(e)); }
  static SessionStorageResetError blob_store(blob_storage::BlobStoreError e) { return SessionStorageResetError(std::move(e)); }

  Variant variant() const noexcept { return static_cast<Variant>(inner_.index()); }
  const metadata::WriteTransactionError* metadata_error() const noexcept { return std::get_if<0>(&inner_); }
  const blob_storage::BlobStoreError* blob_store_error() const noexcept { return std::get_if<1>(&inner_); }
  std::string message() const;
  std::string debug() const;

 private:
  explicit SessionStorageResetError(std::variant<metadata::WriteTransactionError, blob_storage::BlobStoreError> inner)
      : inner_(std::move(inner)) {}
  std::variant<metadata::WriteTransactionError, blob_storage::BlobStoreError> inner_;
};

class ClaimedSessionStorage;

class ClaimableSessionStorage : public std::enable_shared_from_this<ClaimableSessionStorage> {
 public:
  using Backend = backend_sqlite3::Backend;

  // Opens (or creates) the storage and publishes it through `guard`: the metadata database,
  // brought to the current layout in one write transaction, its table, and the update-file
  // directory.
  static runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, OpenSessionStorageError>> open(
      std::shared_ptr<const SessionStorageConfig> config, const StorageClaimGuard& guard, StateReceiver state,
      service_registry::ServiceRegistry registry);

  // The storage claimed, when nobody holds its claim lock; never waits.
  std::optional<ClaimedSessionStorage> try_claim();
  // The storage claimed, once every earlier claimant has let go.
  runtime::Task<ClaimedSessionStorage> claim();

  const std::shared_ptr<const SessionStorageConfig>& config() const noexcept { return config_; }
  const std::shared_ptr<metadata::SessionMetadata>& metadata() const noexcept { return metadata_; }
  const StateReceiver& state() const noexcept { return state_; }
  const std::shared_ptr<zql_shared::CollectionChangeNotifier>& data_sync_info_notifier() const noexcept {
    return notifier_;
  }

  ClaimableSessionStorage(std::shared_ptr<const SessionStorageConfig> config,
                          std::shared_ptr<metadata::SessionMetadata> metadata,
                          std::shared_ptr<StorageClaimLock> claim_lock, StateReceiver state,
                          std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier)
      : metadata_(std::move(metadata)),
        config_(std::move(config)),
        claim_lock_(std::move(claim_lock)),
        state_(std::move(state)),
        notifier_(std::move(notifier)) {}

 private:
  ClaimedSessionStorage claimed(StorageClaimGuard guard);

  std::shared_ptr<metadata::SessionMetadata> metadata_;
  std::shared_ptr<const SessionStorageConfig> config_;
  std::shared_ptr<StorageClaimLock> claim_lock_;
  StateReceiver state_;
  std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier_;
};

// A storage claimed by one party; while it exists nobody else holds the claim lock. Dropping it
// sets the status to not connected and tells the data_sync_info collection, then lets go.
class ClaimedSessionStorage {
 public:
  ClaimedSessionStorage(StorageClaimGuard guard, std::shared_ptr<ClaimableSessionStorage> storage)
      : guard_(std::move(guard)), storage_(std::move(storage)) {}
  ClaimedSessionStorage(ClaimedSessionStorage&& o) noexcept
      : guard_(std::exchange(o.guard_, std::nullopt)), storage_(std::move(o.storage_)) {}
  ClaimedSessionStorage& operator=(ClaimedSessionStorage&&) = delete;
  ~ClaimedSessionStorage();

  const std::shared_ptr<ClaimableSessionStorage>& storage() const noexcept { return storage_; }
  const SessionStorageConfig& config() const noexcept { return *storage_->config(); }

  // Publishes the live session's status (connected, or disabled) and wakes the state watchers.
  void set_status(SyncSessionStatus status) const { guard_->set_status(status); }

  // Empties the storage and leaves it open and claimed: the whole metadata table in one
  // transaction, then every update file (older single files included); other files stay.
  runtime::Task<std::expected<void, SessionStorageResetError>> clear() const;

  UpdateFile inbound_update(message::UpdateFileIndex index) const;
  UpdateFile outbound_update(message::UpdateFileIndex index) const;

 private:
  std::optional<StorageClaimGuard> guard_;
  std::shared_ptr<ClaimableSessionStorage> storage_;
};

}  // namespace zelto::sync_docs::storage
