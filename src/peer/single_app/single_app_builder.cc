#include "peer/single_app/single_app_builder.h"

#include <span>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "backend_sqlite3/opening/builder.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "blob_storage/encrypted/store.h"
#include "logging/log.h"
#include "logging/lume_peer.h"
#include "logging/panic.h"
#include "lume_peer_store/info/info_worker.h"
#include "lume_peer_store/info/sync_scopes_watcher.h"
#include "metrics_exporters/install.h"
#include "on_disk_logs/on_disk_logs.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/links/task_bodies.h"
#include "peer/attachments/worker/attachments_tasks.h"
#include "peer/single_app/protocol_flags.h"
#include "store_backend/error.h"
#include "sync_docs/documents_peer/components.h"
#include "sync_docs/engine/doc_sync.h"
#include "system_info/records.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::peer::single_app {

namespace {

using types::PersistenceComponent;
using types::ZeltoError;
using BuildResult = std::expected<std::shared_ptr<app::Application>, ZeltoError>;

SingleAppConfig::Dir entry(const types::PersistenceDirectory& root, PersistenceComponent component) {
  return types::PersistenceDirectory::create_from_path(root.path() /
                                                       std::string(types::persistence_component_name(component)));
}

ZeltoError directory_error(const types::PersistenceDirectoryError& e) { return ZeltoError(e.message, types::ZeltoErrorCode::Unknown); }

ZeltoError blob_store_error(std::string_view which, const blob_storage::BlobStoreError& e) {
  return ZeltoError("failed to create the " + std::string(which) + " blob store: " + e.message(),
                    types::ZeltoErrorCode::Unknown);
}

}  // namespace

SingleAppConfig::Dir SingleAppConfig::store_dir() const { return entry(persistence_directory, PersistenceComponent::Store); }
SingleAppConfig::Dir SingleAppConfig::replication_dir() const {
  return entry(persistence_directory, PersistenceComponent::Replication);
}
SingleAppConfig::Dir SingleAppConfig::attachments_dir() const {
  return entry(persistence_directory, PersistenceComponent::Attachments);
}
SingleAppConfig::Dir SingleAppConfig::logs_dir() const { return entry(persistence_directory, PersistenceComponent::Logs); }
SingleAppConfig::Dir SingleAppConfig::metrics_dir() const {
  return entry(persistence_directory, PersistenceComponent::Metrics);
}
SingleAppConfig::Dir SingleAppConfig::system_info_dir() const {
  return entry(persistence_directory, PersistenceComponent::SystemInfo);
}
SingleAppConfig::Dir SingleAppConfig::tempfile_dir() const {
  return entry(persistence_directory, PersistenceComponent::TempFile);
}

blob_storage::DynStorageChoice derive_dyn_storage_choice_from(const configuration::ParameterStore& params,
                                                             const std::optional<text_utils::Passphrase>& encryption) {
  const bool tiered = params.get<bool>("use_tiered_blob_store_doc_sync");
  if (!encryption) return tiered ? blob_storage::DynStorageChoice::tiered() : blob_storage::DynStorageChoice::fs();
  if (tiered) {
    ZLOG_INFO(kSingleAppTarget,
              "ignoring tiered blob storage configuration; encrypted blob store is not compatible with "
              "`USE_TIERED_BLOB_STORE_DOC_SYNC = true`");
  }
  return blob_storage::DynStorageChoice::encrypted(*encryption);
}

ZeltoError zelto_error_from_store(const store::error::Error& e) {
  if (const auto* backend = e.backend_error()) {
    return ZeltoError::from_backend_error(store_backend::backend_error_kind_name(backend->kind()), e.message());
  }
  return ZeltoError(e.message(), types::ZeltoErrorCode::Unknown);
}

namespace {

using store_backend::BackendError;
using store_backend::BackendErrorKind;

types::ZeltoError refusal(BackendError e) { return zelto_error_from_store(store::error::Error(std::move(e))); }

// What one blob store's directory says of the passphrase, when it does not refuse it.
enum class BlobAnswer : std::uint8_t {
  Nothing,     // missing or empty: nothing to ask
  Plain,       // plain files without a salt: it takes no passphrase
  Unsealed,    // a salt with nothing sealed under it yet: it would take any passphrase
  Opens,       // its sealed name registry opens under the passphrase
  Unreadable,  // it could not be asked: the opening reports what is wrong
};

std::expected<BlobAnswer, BackendError> ask_blob_store(const std::filesystem::path& dir,
                                                      const std::optional<text_utils::Passphrase>& passphrase) {
  namespace enc = blob_storage::encrypted;
  std::error_code ec;
  const bool salted = std::filesystem::exists(dir / enc::kSaltFileName, ec);
  if (ec) return BlobAnswer::Unreadable;
  if (!salted) {
    // Plain files hold no salt; an empty or missing directory holds nothing at all.
    const bool holds_something = std::filesystem::is_directory(dir, ec) && !ec &&
                                 std::filesystem::directory_iterator(dir, ec) != std::filesystem::directory_iterator();
    if (ec || !holds_something) return BlobAnswer::Nothing;
    if (passphrase) return std::unexpected(BackendError::extraneous_passphrase_given());
    return BlobAnswer::Plain;
  }
  if (!passphrase) return std::unexpected(BackendError::passphrase_not_given());
  auto verdict = enc::check_passphrase(dir, passphrase->expose());
  if (!verdict) return BlobAnswer::Unreadable;
  switch (*verdict) {
    case enc::PassphraseVerdict::Refused: return std::unexpected(BackendError::invalid_passphrase());
    case enc::PassphraseVerdict::Opens: return BlobAnswer::Opens;
    case enc::PassphraseVerdict::NoStore:
    case enc::PassphraseVerdict::Unsealed: break;
  }
  return BlobAnswer::Unsealed;
}

// Whether the blob stores prove right the passphrase (or its absence) that the store's database
// refused: none of them refuses it or cannot be asked, and one at least holds plain files (no
// passphrase) or opens its sealed registry under it. The database is then damaged, not encrypted
// under another passphrase.
bool blob_stores_prove(std::span<const std::filesystem::path> dirs,
                       const std::optional<text_utils::Passphrase>& passphrase) {
  bool proven = false;
  for (const auto& dir : dirs) {
    auto answer = ask_blob_store(dir, passphrase);
    if (!answer || *answer == BlobAnswer::Unreadable) return false;
    if (*answer == BlobAnswer::Plain || *answer == BlobAnswer::Opens) proven = true;
  }
  return proven;
}

BackendError damaged_database(const std::filesystem::path& file, bool with_passphrase) {
  return BackendError::corrupt(
      SQLITE_NOTADB,
      file.string() + " is damaged: " +
          (with_passphrase ? "it is not a database under the passphrase that opens the instance's other stores"
                           : "it is not a database, and the instance's other stores are not encrypted"));
}

}  // namespace

std::expected<void, types::ZeltoError> refuse_empty_passphrase(const std::optional<text_utils::Passphrase>& passphrase) {
  if (passphrase && passphrase->expose().empty()) return std::unexpected(refusal(BackendError::invalid_passphrase()));
  return {};
}

std::expected<void, store::error::Error> settle_passphrase(const std::filesystem::path& persistence_directory,
                                                           const std::optional<text_utils::Passphrase>& passphrase,
                                                           std::chrono::milliseconds busy_timeout) {
  if (passphrase && passphrase->expose().empty()) return std::unexpected(BackendError::invalid_passphrase());
  const auto component = [&](PersistenceComponent c) {
    return persistence_directory / std::string(types::persistence_component_name(c));
  };
  const std::filesystem::path blob_dirs[] = {
      component(PersistenceComponent::Auth),
      component(PersistenceComponent::Replication),
      component(PersistenceComponent::Attachments),
  };
  const std::filesystem::path store_dir = component(PersistenceComponent::Store);
  auto store = backend_sqlite3::settle_passphrase(store_dir, passphrase ? &*passphrase : nullptr, busy_timeout);
  if (!store) {
    // Bytes that are no database read as encrypted under some other passphrase, or none: the
    // blob stores, made with the same passphrase, tell whether the database is rather damaged.
    const auto kind = store.error().kind();
    const bool undecided = kind == BackendErrorKind::PassphraseNotGiven || kind == BackendErrorKind::InvalidPassphrase;
    if (undecided && blob_stores_prove(blob_dirs, passphrase)) {
      const auto file = store_dir / std::string(backend_sqlite3::kDatabaseFileName);
      return std::unexpected(damaged_database(file, passphrase.has_value()));
    }
    return std::unexpected(std::move(store.error()));
  }
  if (*store) return {};
  for (const auto& dir : blob_dirs) {
    auto answer = ask_blob_store(dir, passphrase);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer == BlobAnswer::Unsealed || *answer == BlobAnswer::Opens || *answer == BlobAnswer::Unreadable) return {};
  }
  return {};
}

SingleAppBuilder::SingleAppBuilder(SingleAppConfig config, service_registry::ServiceRegistry registry,
                                   shutdown::WeakKeepAlive keep_alive,
                                   std::shared_ptr<const sync_docs::local_subscriptions::DocSyncSubscriptions> subscriptions)
    : config_(std::move(config)),
      services_(std::move(registry)),
      keep_alive_(std::move(keep_alive)),
      subscriptions_(std::move(subscriptions)) {}

namespace {

// The blob stores of the document sync and of the attachments, and the attachments' own
// database: none of them reads the document store, so they are made beside its opening.
struct StoreSideParts {
  blob_storage::DynamicBlobStore doc_sync_blob;
  std::shared_ptr<attachments::Attachments> attachments;
};

// The attachment store over a blob store of its own: encrypted like the store, never tiered.
runtime::Task<std::expected<std::shared_ptr<attachments::Attachments>, ZeltoError>> build_attachments(
    const SingleAppConfig& config, const service_registry::ServiceRegistry& services) {
  auto attachments_dir = config.attachments_dir();
  if (!attachments_dir) co_return std::unexpected(directory_error(attachments_dir.error()));
  auto tempfile_dir = config.tempfile_dir();
  if (!tempfile_dir) co_return std::unexpected(directory_error(tempfile_dir.error()));
  blob_storage::DynStorageChoice attachments_choice = config.encryption
                                                          ? blob_storage::DynStorageChoice::encrypted(*config.encryption)
                                                          : blob_storage::DynStorageChoice::fs();
  ZLOG_INFO(kSingleAppTarget, "Setting up blob storage for attachment-sync",
            logging::display("blob_storage.kind", "Dynamic"),
            logging::display("blob_storage.dyn_choice", "Some(" + attachments_choice.debug() + ")"));
  blob_storage::BlobStoreConfig attachments_config{
      .working_dir = attachments_dir->path(),
      .temp_dir = tempfile_dir->path(),
      .storage_choice = std::nullopt,
      .registry = services,
  };
  auto attachments_blob = co_await blob_storage::DynamicBlobStore::create(
      std::move(attachments_config).dyn_storage_choice(std::move(attachments_choice)));
  if (!attachments_blob) co_return std::unexpected(blob_store_error("attachment", attachments_blob.error()));

  attachments_dir = config.attachments_dir();
  if (!attachments_dir) co_return std::unexpected(directory_error(attachments_dir.error()));
  auto identity = services.try_get<auth::identity_source::IdentitySource>();
  if (!identity) zelto::panic("the attachment store was built without an identity source");
  attachments::Attachments::Parts attachments_parts{
      .local_peer_id = (*identity)->peer_id(),
      .blob_store = std::move(*attachments_blob),
      // This system has no shared blob store to give it.
      .shared_blob_store = nullptr,
      .directory = attachments_dir->path(),
      .registry = services,
      .passphrase = config.encryption,
      .metadata_ahead = config.attachments_ahead,
  };
  auto built_attachments = co_await attachments::Attachments::create(std::move(attachments_parts));
  if (!built_attachments) {
    co_return std::unexpected(
        ZeltoError("Failed to open the attachment store: " + built_attachments.error().message(),
                   types::ZeltoErrorCode::Unknown));
  }
  co_return std::move(*built_attachments);
}

runtime::Task<std::expected<StoreSideParts, ZeltoError>> build_store_side_parts(SingleAppConfig config,
                                                                                 service_registry::ServiceRegistry services) {
  // Doc-sync blob store.
  auto replication_dir = config.replication_dir();
  if (!replication_dir) co_return std::unexpected(directory_error(replication_dir.error()));
  auto tempfile_dir = config.tempfile_dir();
  if (!tempfile_dir) co_return std::unexpected(directory_error(tempfile_dir.error()));
  blob_storage::DynStorageChoice doc_sync_choice = derive_dyn_storage_choice_from(*services.get<configuration::ParameterStore>(), config.encryption);
  ZLOG_INFO(kSingleAppTarget, "Setting up blob storage for doc-sync", logging::display("blob_storage.kind", "Dynamic"),
            logging::display("blob_storage.dyn_choice", "Some(" + doc_sync_choice.debug() + ")"));
  blob_storage::BlobStoreConfig doc_sync_config{
      .working_dir = replication_dir->path(),
      .temp_dir = tempfile_dir->path(),
      .storage_choice = std::nullopt,
      .registry = services,
  };
  // The doc-sync blob store shares nothing with the attachment store, so it is made beside it,
  // in this span, where each waited on the other's trips to the blocking pool. It is joined on
  // every path, and its failure is still the one reported first.
  auto doc_sync_blob_task = services.get<utils::TaskExecutor>()->spawn_scoped(
      utils::TaskSpan{logging::Span::current(), "doc_sync_blob_store_opening"},
      blob_storage::DynamicBlobStore::create(std::move(doc_sync_config).dyn_storage_choice(std::move(doc_sync_choice))));
  auto attachments = co_await build_attachments(config, services);
  auto doc_sync_blob = co_await doc_sync_blob_task.join();
  if (!doc_sync_blob) co_return std::unexpected(ZeltoError(doc_sync_blob.error().message(), types::ZeltoErrorCode::Unknown));
  if (!*doc_sync_blob) co_return std::unexpected(blob_store_error("doc-sync", doc_sync_blob->error()));
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  co_return StoreSideParts{std::move(**doc_sync_blob), std::move(*attachments)};
}

// The build proper; the builder lives for its whole length (the repository holds it).
// The on-disk logs it installs go into `logs`, whose owner ends them.
runtime::Task<BuildResult> build_application(const SingleAppConfig& config, const service_registry::ServiceRegistry& services,
                                             const shutdown::UntilShutdown<shutdown::WeakKeepAlive>& keep_alive,
                                             std::shared_ptr<const sync_docs::local_subscriptions::DocSyncSubscriptions> subscriptions,
                                             std::string app_id, std::weak_ptr<const app::ApplicationDelegate> self,
                                             std::optional<on_disk_logs::Installation>& logs_installed) {
  auto params = services.get<configuration::ParameterStore>();
  logging::lume_peer::init_once();

  // A directory that cannot be made fails the build; rotating files that cannot be opened in it
  // leave the instance without on-disk logs.
  if (config.enable_on_disk_logs) {
    auto logs = config.logs_dir();
    if (!logs) co_return std::unexpected(directory_error(logs.error()));
    auto set_up = on_disk_logs::set_up_on_disk_logging(logs->path(), *params, *services.get<utils::TaskExecutor>());
    logs_installed.emplace(std::move(set_up.installation));
    if (set_up.result) {
      ZLOG_DEBUG(kSingleAppTarget, "successfully set on-disk directory for zelto logs", logging::field("dir", logs->path().native()));
    } else {
      ZLOG_WARN(kSingleAppTarget, "unable to start on-disk logging",
                logging::display("error", set_up.result.error().message()));
    }
  }
  if (config.held_events) config.held_events->release();
  auto metrics = config.metrics_dir();
  if (!metrics) co_return std::unexpected(directory_error(metrics.error()));
  metrics_exporters::install_with_server_url(metrics->path(), *params, config.sync_server_url, app_id);

  const std::uint64_t site_id = (**services.get<auth::identity_source::IdentitySource>()).current_site_id();

  auto lent = keep_alive.try_borrow_to("build single application");
  if (!lent) co_return std::unexpected(ZeltoError(lent.error().message(), types::ZeltoErrorCode::Unknown));
  shutdown::WeakKeepAlive store_keep_alive = **lent;

  auto store_dir = config.store_dir();
  if (!store_dir) co_return std::unexpected(directory_error(store_dir.error()));
  // Begun before the store opens, joined before anything else is done: whatever fails, nothing
  // of it outlives this build.
  auto side_parts = services.get<utils::TaskExecutor>()->spawn_scoped(
      utils::TaskSpan::named("build_store_side_parts", logging::Level::Info), build_store_side_parts(config, services));
  auto opened = co_await app::Store::open(store_dir->path(), site_id, config.encryption, services,
                                          std::move(store_keep_alive), {}, config.store_ahead);
  auto side_built = co_await side_parts.join();
  if (!opened) co_return std::unexpected(zelto_error_from_store(opened.error()));
  app::Store store = std::move(*opened);
  if (!side_built) co_return std::unexpected(ZeltoError(side_built.error().message(), types::ZeltoErrorCode::Unknown));
  if (!*side_built) co_return std::unexpected(std::move(side_built->error()));
  StoreSideParts side = std::move(**side_built);
  std::shared_ptr<attachments::Attachments> attachments = std::move(side.attachments);

  // Link recording, collection and queue cleanup follow the store's committed changes from now on.
  std::weak_ptr<attachments::Attachments> weak_attachments = attachments;
  auto task_bodies = attachments::links::make_task_bodies(store.subscribe_database_events(),
                                                          std::optional<app::Store>(store), weak_attachments, services);
  auto attachment_tasks = std::make_shared<const attachments::AttachmentsTasks>(
      attachments::AttachmentsTasks::start(std::move(task_bodies), weak_attachments, services));

  auto replication_dir = config.replication_dir();
  if (!replication_dir) co_return std::unexpected(directory_error(replication_dir.error()));
  sync_docs::engine::DocSyncConfig engine_config;
  engine_config.storage_root = replication_dir->path();
  engine_config.passphrase = config.encryption;
  auto doc_sync = std::make_shared<sync_docs::engine::DocSync>(
      sync_docs::documents_peer::DocsComponents::over(store, std::move(side.doc_sync_blob)), std::move(subscriptions),
      services, std::move(engine_config));

  auto application = std::make_shared<app::Application>(app::Application::Parts{
      .app_id = std::make_shared<const std::string>(std::move(app_id)),
      .store = store,
      .doc_sync = std::move(doc_sync),
      .attachments = std::move(attachments),
      .attachment_tasks = std::move(attachment_tasks),
      .delegate = std::move(self),
  });

  ZLOG_INFO(kSingleAppTarget, "Persisting app protocol flags");
  auto persisted = co_await maybe_persist_implied_protocol_flags(store);
  if (!persisted) {
    // The unfinished application is dropped with its parts; its engine holds no session yet.
    co_return std::unexpected(ZeltoError(persisted.error().message(), types::ZeltoErrorCode::Unknown));
  }
  co_return application;
}

}  // namespace

namespace {

// The collector of the store's counts and the watcher of its sync scopes, started once per built store.
StoreInfoTasks start_store_info(const service_registry::ServiceRegistry& services, const app::Store& store) {
  const auto params = services.get<configuration::ParameterStore>();
  StoreInfoTasks tasks{
      lume_peer_store::info_worker::start(store.backend(), services,
                                          params->watch<std::uint64_t>("system_info_store_worker_interval_secs")),
      std::nullopt};
  if (auto mirror = store.take_sync_scopes_mirror_inputs()) {
    auto sender = services.get<system_info::SystemInfo>()->register_namespace(system_info::kSyncScopesNamespace);
    if (!sender) zelto::panic("register the 'sync_scopes' system info namespace");
    auto startup = lume_peer_store::sync_scopes_watcher::startup_entries(mirror->initial, time::datetime());
    tasks.sync_scopes.emplace(lume_peer_store::sync_scopes_watcher::start(*services.get<utils::TaskExecutor>(),
                                                                          std::move(*sender), std::move(*mirror),
                                                                          std::move(startup)));
  }
  return tasks;
}

}  // namespace

runtime::Task<BuildResult> SingleAppBuilder::build(std::string app_id, std::weak_ptr<const app::ApplicationDelegate> self) const {
  // The repository builds each app once, so a second build asks for another app: a server-side
  // peer (the wildcard app identity) agrees with each remote on the remote's app. That app comes
  // from the peer, and this peer holds one application; it is refused, not a reason to end.
  if (built_.exchange(true, std::memory_order_seq_cst)) {
    co_return std::unexpected(ZeltoError("Single app already initialized: no application for " + app_id,
                                         types::ZeltoErrorCode::Unknown));
  }
  std::optional<on_disk_logs::Installation> logs;
  auto built = co_await build_application(config_, services_, keep_alive_, subscriptions_, std::move(app_id),
                                          std::move(self), logs);
  // A failed build leaves no application behind, nor log files that go on being written: the
  // repository may ask again.
  if (!built) {
    logs.reset();
    built_.store(false, std::memory_order_seq_cst);
    co_return built;
  }
  {
    std::lock_guard lock(reaper_mutex_);
    on_disk_logs_ = std::move(logs);
  }
  if (auto store = (*built)->store("start the tombstone reaper")) {
    std::lock_guard lock(reaper_mutex_);
    reaper_.emplace(sync_docs::tombstone_reaper::start(services_, **store));
    store_info_.emplace(start_store_info(services_, **store));
  }
  co_return built;
}

void SingleAppBuilder::end_on_disk_logs() const {
  std::optional<on_disk_logs::Installation> logs;
  {
    std::lock_guard lock(reaper_mutex_);
    logs.swap(on_disk_logs_);
  }
  // Outside the lock: the writer writes out its queue first.
  logs.reset();
}

namespace {

// The application's store for one flag operation; after the application's shutdown the operation
// fails with the until-shutdown error.
std::expected<app::Store, ChooserError> flag_store(const app::Application& app, std::string_view action) {
  auto store = app.store(action);
  if (!store) return std::unexpected(ChooserError::until_shutdown(store.error()));
  return **store;
}

}  // namespace

runtime::Task<app::FlagResult<app::ProtocolFlags>> SingleAppBuilder::active_flags(std::shared_ptr<app::Application> app) const {
  auto store = flag_store(*app, "read the active protocol flags");
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await single_app::active_flags(std::move(*store));
}

runtime::Task<app::FlagResult<bool>> SingleAppBuilder::should_perform_blocking_upgrade(std::shared_ptr<app::Application> app,
                                                                                     app::ProtocolFlags remote) const {
  auto store = flag_store(*app, "check for a blocking upgrade");
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await single_app::should_perform_blocking_upgrade(std::move(*store), std::move(remote));
}

runtime::Task<app::FlagResult<void>> SingleAppBuilder::perform_blocking_upgrade(std::shared_ptr<app::Application> app,
                                                                              app::ProtocolFlags remote) const {
  auto store = flag_store(*app, "perform a blocking upgrade");
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await single_app::perform_blocking_upgrade(std::move(*store), std::move(remote));
}

runtime::Task<app::FlagResult<crdt::CRDTVersion>> SingleAppBuilder::current_crdt_version(
    std::shared_ptr<app::Application> app) const {
  auto store = flag_store(*app, "read the CRDT version of local writes");
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return co_await single_app::current_crdt_version(std::move(*store));
}

runtime::Task<shutdown::Residue> SingleAppBuilder::shutdown() const {
  std::optional<sync_docs::tombstone_reaper::TombstoneReaper> reaper;
  {
    std::lock_guard lock(reaper_mutex_);
    reaper.swap(reaper_);
  }
  std::optional<StoreInfoTasks> store_info;
  {
    std::lock_guard lock(reaper_mutex_);
    store_info.swap(store_info_);
  }
  // The reaper's tasks hold the store and the collector its backend: all of them are gone before
  // the store is shut down. Each is told to stop before any is waited for, so their ends come
  // side by side rather than one wake-up after another.
  if (reaper) {
    reaper->scheduled.abort();
    reaper->test_cycle.abort();
  }
  if (store_info) {
    store_info->collector.abort();
    if (store_info->sync_scopes) store_info->sync_scopes->abort();
  }
  if (reaper) {
    (void)co_await reaper->scheduled.join();
    (void)co_await reaper->test_cycle.join();
  }
  if (store_info) {
    (void)co_await store_info->collector.join();
    if (store_info->sync_scopes) (void)co_await store_info->sync_scopes->join();
  }
  // The configuration and the flag hold nothing to stop.
  co_return co_await keep_alive_.shutdown();
}

}  // namespace zelto::peer::single_app
