#pragma once
// The single-app builder: the application delegate of a Lume Peer, which serves exactly one
// application. Building it lays the application's directories out under the persistence
// directory, opens its document store, creates the doc-sync and attachment blob stores, the
// attachment store and the doc-sync engine, and makes sure the protocol flags this version
// implies are stored. It also answers the delegate's protocol-flag questions.
//
// Every failure of the build (a directory that cannot be made, a store that cannot be opened or
// migrated, a blob store that cannot be created, flags that cannot be stored) is an error of the
// build: what was built so far is dropped and nothing ends the process.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blob_storage/config.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/pre_tracing.h"
#include "on_disk_logs/on_disk_logs.h"
#include "peer/app/application.h"
#include "peer/app/application_delegate.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "store/error.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/tombstone_reaper/tombstone_reaper.h"
#include "text_utils/passphrase.h"
#include "types/error.h"
#include "types/ids/persistence_directory.h"

namespace zelto::backend_sqlite3::builder {
class OpeningAhead;
}

namespace zelto::peer::single_app {

// The directories and settings of the single application.
struct SingleAppConfig {
  types::PersistenceDirectory persistence_directory;
  // The rotating on-disk log files; the core instance always asks for them.
  bool enable_on_disk_logs = true;
  // The at-rest passphrase of the store and the blob stores.
  std::optional<text_utils::Passphrase> encryption;
  // The configured sync server, for metrics export.
  std::optional<std::string> sync_server_url;
  // What the opening logged before there were on-disk logs to take it: released into the log
  // outputs once the on-disk logs are set up (or found not to be).
  std::shared_ptr<logging::pre_tracing::HeldEvents> held_events;
  // The store's database, when the instance began opening it earlier: the store takes it from here.
  std::shared_ptr<lume_peer_store::lume_peer_store::OpenAhead> store_ahead;
  // The same for the attachments' database: the attachment store takes it from here.
  std::shared_ptr<backend_sqlite3::builder::OpeningAhead> attachments_ahead;

  // Each opens (creating when missing) its entry of the persistence directory.
  using Dir = std::expected<types::PersistenceDirectory, types::PersistenceDirectoryError>;
  Dir store_dir() const;        // "zelto_store"
  Dir replication_dir() const;  // "zelto_replication"
  Dir attachments_dir() const;  // "zelto_attachments"
  Dir logs_dir() const;         // "zelto_logs"
  Dir metrics_dir() const;      // "zelto_metrics"
  Dir system_info_dir() const;  // "zelto_system_info"
  Dir tempfile_dir() const;     // "zelto_tempfile"
};

// The storage of the doc-sync blob store: encrypted under a passphrase (which wins over
// "use_tiered_blob_store_doc_sync"), else tiered or plain files as that parameter says.
blob_storage::DynStorageChoice derive_dyn_storage_choice_from(const configuration::ParameterStore& params,
                                                             const std::optional<text_utils::Passphrase>& encryption);

// A store failure as the build reports it: storage failures keep their codes.
types::ZeltoError zelto_error_from_store(const store::error::Error& e);

// The refusal of an empty passphrase, which nothing on disk could ever accept: asked before the
// persistence directory is made or touched. The error is the store's own.
std::expected<void, types::ZeltoError> refuse_empty_passphrase(const std::optional<text_utils::Passphrase>& passphrase);

// Settles the passphrase against what the persistence directory already holds, reading only, so
// that a refused opening makes, changes and writes nothing there (the identity cache above all,
// which holds the peer's private key). The document store's database decides when there is one;
// without it the blob stores made before it do (the identity cache's, then the doc-sync and the
// attachment stores): a salt without a passphrase, a plain store with one, or a name registry
// that does not open under the passphrase is refused with the error the store gives for the same
// case. A directory with nothing to ask accepts any passphrase or none; a read that fails for
// another reason leaves the decision to the opening. A database that is no file is refused as
// such; one that reads as encrypted under another passphrase (or as encrypted, without one) while
// the blob stores prove the passphrase (or its absence) right is damaged: `Corrupt`. The error is
// the store's own.
std::expected<void, store::error::Error> settle_passphrase(const std::filesystem::path& persistence_directory,
                                                           const std::optional<text_utils::Passphrase>& passphrase,
                                                           std::chrono::milliseconds busy_timeout);

// The tasks that publish the built store's system information: the collector of its counts and
// the watcher of its sync scopes (none when another took the store's scope changes).
struct StoreInfoTasks {
  utils::KronTaskHandle<void> collector;
  std::optional<utils::KronTaskHandle<void>> sync_scopes;
};

class SingleAppBuilder final : public app::ApplicationDelegate {
 public:
  // `registry` holds the parameter store, the task executor and the identity source by the time
  // of the build; `subscriptions` are the instance's local sync subscriptions, which the doc-sync
  // engine follows; `keep_alive` is lent to the document store.
  SingleAppBuilder(SingleAppConfig config, service_registry::ServiceRegistry registry,
                   shutdown::WeakKeepAlive keep_alive,
                   std::shared_ptr<const sync_docs::local_subscriptions::DocSyncSubscriptions> subscriptions);

  const SingleAppConfig& config() const noexcept { return config_; }

  // A Lume Peer builds one application: a second build after a successful one is a broken
  // invariant ("Single app already initialized"). A build that failed may be tried again.
  runtime::Task<std::expected<std::shared_ptr<app::Application>, types::ZeltoError>> build(
      std::string app_id, std::weak_ptr<const app::ApplicationDelegate> self) const override;

  runtime::Task<app::FlagResult<app::ProtocolFlags>> active_flags(std::shared_ptr<app::Application> app) const override;
  runtime::Task<app::FlagResult<bool>> should_perform_blocking_upgrade(std::shared_ptr<app::Application> app,
                                                                       app::ProtocolFlags remote) const override;
  runtime::Task<app::FlagResult<void>> perform_blocking_upgrade(std::shared_ptr<app::Application> app,
                                                                app::ProtocolFlags remote) const override;
  runtime::Task<app::FlagResult<crdt::CRDTVersion>> current_crdt_version(
      std::shared_ptr<app::Application> app) const override;

  // Stops the tombstone reaper and the store's system-information tasks, and empties the keep-alive cell, so that a build after the
  // instance's close cannot start. The registry is the instance's, which shuts it down itself,
  // once. Idempotent.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const override;

  // Ends the on-disk logs the build installed (at the latest when the builder goes), once the
  // instance has logged its close: its log files are no longer written. Idempotent.
  void end_on_disk_logs() const;

 private:
  SingleAppConfig config_;
  mutable std::atomic<bool> built_{false};
  service_registry::ServiceRegistry services_;
  shutdown::UntilShutdown<shutdown::WeakKeepAlive> keep_alive_;
  std::shared_ptr<const sync_docs::local_subscriptions::DocSyncSubscriptions> subscriptions_;
  // The tombstone reaper of the built application's store, from the build until shutdown.
  mutable std::mutex reaper_mutex_;
  mutable std::optional<sync_docs::tombstone_reaper::TombstoneReaper> reaper_;
  // The store's system information (its counts, its sync-scope history): the same span of life.
  mutable std::optional<StoreInfoTasks> store_info_;
  // The on-disk logs of the built application, from the build until end_on_disk_logs.
  mutable std::optional<on_disk_logs::Installation> on_disk_logs_;
};

}  // namespace zelto::peer::single_app
