#include "core/zelto_core.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "auth/client/cache.h"
#include "auth/client/client.h"
#include "auth/identity_source.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/inner.h"
#include "configuration/config_snapshot.h"
#include "configuration/index.h"
#include "configuration/layer.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "core/authentication.h"
#include "sync_docs/engine/status.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/tombstone_reaper/tombstone_reaper.h"
#include "core/fs_observer/fs_observer.h"
#include "lume_peer_store/write/local_peer.h"
#include "core/live_query/live_query_store.h"
#include "core/live_query/store_live_query.h"
#include "core/session/session.h"
#include "peer/remote_query/access.h"
#include "peer/subsystems/debug_socket/debug_socket.h"
#include "peer/system_collections/sync_collections.h"
#include "core/store_functions/internal_functions.h"
#include "core/transport_sync/platform.h"
#include "peer/composition/lazy_peer.h"
#include "peer/composition/peer.h"
#include "peer/dto/transports_diagnostics.h"
#include "presence/graph.h"
#include "core/transport_sync/transport_sync.h"
#include "fs/disk_usage.h"
#include "logging/log.h"
#include "logging/lume_peer.h"
#include "logging/panic.h"
#include "logging/pre_tracing.h"
#include "metrics_exporters/trelix/prometheus.h"
#include "peer/app/application.h"
#include "peer/app/application_repo.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/single_app/single_app_builder.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/time.h"
#include "sdk_version/sdk_version.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/sync_scope.h"
#include "transports/model/ids.h"
#include "types/value/value_json.h"
#include "types/ids/transport_config.h"
#include "utils/kron.h"
#include "utils/task_executor.h"
#include "zql/datasource/datasource.h"
#include "zql/engine/engine.h"
#include "zql_shared/collection_change_notifier.h"
#include "system_info/records.h"
#include "system_info/system_info.h"
#include "backend_sqlite3/opening/builder.h"

namespace zelto::core {

namespace {

constexpr std::string_view kTarget = "zelto_core";
constexpr std::string_view kNonDefaultFolder = "non_default_system_parameter";
constexpr std::string_view kCoreNamespace = "core";

namespace si = ::zelto::system_info;
using si::AbstractSystemInfoSender;
using si::SystemInfo;
using ParameterMonitor = utils::KronTaskHandle<void>;

Error io_error(const types::PersistenceDirectoryError& e) { return Error(Error::Io{e.code, e.message}); }


// Letters and digits of any script (alphabetic, or a number of any kind).
bool is_letter_or_digit(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The retry parameters of the directory lock as the layers that exist before the lock give them
// (the configuration record and the environment): the overrides file in the directory is not
// read before the directory is ours.
filelock::LockParameters lock_parameters(const configuration::LayerList& layers) {
  filelock::LockParameters parameters;
  auto value_of = [&](std::string_view name) {
    const auto* record = configuration::find_parameter(name);
    if (record == nullptr) zelto::panic("undeclared parameter " + std::string(name));
    return configuration::resolve(layers, *record).dynamic_value;
  };
  if (auto delay = configuration::ValueType<configuration::Milliseconds>::from_value(value_of("filelock_retry_delay"))) {
    parameters.retry_delay = configuration::to_duration(*delay);
  }
  if (auto maximum = configuration::ValueType<configuration::Usize>::from_value(value_of("filelock_retry_maximum"))) {
    parameters.retry_maximum = maximum->value;
  }
  if (auto developer = configuration::ValueType<bool>::from_value(value_of("filelock_developer_mode"))) {
    parameters.developer_mode = *developer;
  }
  return parameters;
}

// The JSON object the snapshot falls back to when the configuration has no written form.
types::Value snapshot_fallback(const ZeltoConfig& config) {
  types::ValueObject object;
  object.emplace("database_id", types::Value(config.database_id.text));
  object.emplace("connect", types::Value(std::string("legacy_identity_config (not serializable)")));
  object.emplace("persistence_directory", config.persistence_directory
                                              ? types::Value(config.persistence_directory->string())
                                              : types::Value::null());
  return types::Value::object(std::move(object));
}

std::expected<std::filesystem::path, Error> created(
    const std::expected<types::PersistenceDirectory, types::PersistenceDirectoryError>& dir) {
  if (!dir) return std::unexpected(io_error(dir.error()));
  return dir->path();
}

// The sync server the instance connects to, when it connects to one.
std::optional<std::string> sync_server_url(const ZeltoConfig& config) {
  if (const auto* server = std::get_if<ZeltoConfigConnect::Server>(&config.connect.mode)) return server->url;
  return std::nullopt;
}

// Replaces the version file's content; false when it could not be written. A file that already
// holds the content is left as it is: reopening with the same version writes nothing.
bool write_version_file(const std::filesystem::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    std::string held(content.size() + 1, '\0');
    if (in && !in.read(held.data(), static_cast<std::streamsize>(held.size())) && in.eof() &&
        static_cast<std::size_t>(in.gcount()) == content.size() && held.compare(0, content.size(), content) == 0) {
      return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  out.flush();
  return static_cast<bool>(out);
}

// Set when the instance begins to close. The watch writes under the lock, so that once it is set
// none of its writes is under way.
struct ParameterWatchStop {
  std::mutex mutex;
  bool stopped = false;
};

void stop_parameter_watch(ParameterWatchStop& stop) {
  std::lock_guard lock(stop.mutex);
  stop.stopped = true;
}

// Follows every parameter's value into the "non_default_system_parameter" folder: an entry for
// each parameter away from its default, none for the others.
runtime::Task<void> monitor_parameters(std::shared_ptr<configuration::ParameterStore> params,
                                       AbstractSystemInfoSender sender, std::shared_ptr<ParameterWatchStop> stop) {
  auto stream = params->stream_all_values();
  while (true) {
    auto item = co_await stream.next();
    if (!item) break;
    // Every value is ready at once when the watch starts, so the task may not reach a wait, where
    // its abort takes effect, before a close lets the writer go: the close stops it first.
    std::lock_guard lock(stop->mutex);
    if (stop->stopped) break;
    std::string key = si::indexed_key(kNonDefaultFolder, item->first);
    if (params->is_default(item->first, item->second)) {
      sender->send_removal(key);
    } else {
      sender->send(key, std::move(item->second));
    }
  }
}

std::string peer_text(const types::PeerId& id) { return types::FullPeerId{id}.to_string(); }

// The instance's system information as the query engine sees it.
class EngineSystemInfo final : public zql::engine::SystemInfo {
 public:
  explicit EngineSystemInfo(si::SystemInfo system_info) : system_info_(std::move(system_info)) {}

  std::shared_ptr<zql::engine::SystemInfoSender> register_namespace(std::string_view name) override {
    auto sender = system_info_.register_namespace(name);
    if (!sender) {
      ZLOG_WARN(kTarget, "the query engine's system information namespace could not be registered",
                logging::display("error", sender.error().message()));
      return nullptr;
    }
    return std::make_shared<EngineSender>(std::move(*sender));
  }

 private:
  class EngineSender final : public zql::engine::SystemInfoSender {
   public:
    explicit EngineSender(AbstractSystemInfoSender sender) : sender_(std::move(sender)) {}
    void send(std::string_view key, types::Value value) override { sender_->send(key, std::move(value)); }

   private:
    AbstractSystemInfoSender sender_;
  };
  si::SystemInfo system_info_;
};

// The instance's system information as the authentication client sees it: its signed metadata
// maps become objects under their keys.
class AuthSystemInfoService final : public auth::client::SystemInfoService {
 public:
  explicit AuthSystemInfoService(si::SystemInfo system_info) : system_info_(std::move(system_info)) {}

  std::expected<std::shared_ptr<auth::client::SystemInfoNamespace>, std::string> register_namespace(
      std::string_view name) const override {
    auto sender = system_info_.register_namespace(name);
    if (!sender) return std::unexpected(sender.error().message());
    return std::make_shared<Namespace>(std::move(*sender));
  }

 private:
  class Namespace final : public auth::client::SystemInfoNamespace {
   public:
    explicit Namespace(AbstractSystemInfoSender sender) : sender_(std::move(sender)) {}
    void send(std::string_view key, const auth::keys::MetadataMap& map) override {
      boost::json::object object;
      for (const auto& [k, v] : map) object[k] = v;
      sender_->send(key, types::from_json_value(boost::json::value(std::move(object))));
    }
    runtime::Task<shutdown::Residue> shutdown() const override { return sender_->shutdown(); }

   private:
    AbstractSystemInfoSender sender_;
  };
  si::SystemInfo system_info_;
};

// The instance's system information as the local subscriptions see it: their entries live in
// the indexed folder they name ("local_subscriptions[<id>]") of the namespace "replication".
class LocalSubscriptionsSystemInfo final : public sync_docs::local_subscriptions::SystemInfoSender {
 public:
  explicit LocalSubscriptionsSystemInfo(AbstractSystemInfoSender sender) : sender_(std::move(sender)) {}
  bool is_active() const override { return !sender_->is_noop(); }
  void send(std::string_view folder, std::string_view key, types::Value value) override {
    // Stored in the record's own form: the query, then its arguments (null for none).
    if (value.is_object()) {
      const auto& object = value.object_ref();
      const auto query = object.find("query");
      if (query != object.end() && query->second.is_string()) {
        si::LocalSubscriptionEntry entry{query->second.string_ref(), std::nullopt};
        if (auto params = object.find("params"); params != object.end() && !params->second.is_null()) {
          entry.params = params->second;
        }
        sender_->send_cbor(si::indexed_key(folder, key), si::to_cbor(entry));
        return;
      }
    }
    sender_->send(si::indexed_key(folder, key), std::move(value));
  }
  void send_clear(std::string_view folder) override { sender_->send_clear(folder); }
  void send_removal(std::string_view folder, std::string_view key) override {
    sender_->send_removal(si::indexed_key(folder, key));
  }
  runtime::Task<shutdown::Residue> shutdown() const override { return sender_->shutdown(); }

 private:
  AbstractSystemInfoSender sender_;
};

// The instance's system information as the tombstone reaper sees it: a namespace registered a
// second time is an error; switched off, the sender is the no-op sender.
class ReaperSystemInfoService final : public sync_docs::tombstone_reaper::SystemInfoService {
 public:
  explicit ReaperSystemInfoService(si::SystemInfo system_info) : system_info_(std::move(system_info)) {}
  std::expected<std::shared_ptr<sync_docs::tombstone_reaper::SystemInfoSender>, std::string> register_namespace(
      std::string_view name) const override {
    auto sender = system_info_.register_namespace(name);
    if (!sender) return std::unexpected(sender.error().message());
    return std::make_shared<Sender>(std::move(*sender));
  }

 private:
  class Sender final : public sync_docs::tombstone_reaper::SystemInfoSender {
   public:
    explicit Sender(AbstractSystemInfoSender sender) : sender_(std::move(sender)) {}
    void send(std::string_view key, types::Value value) override { sender_->send(key, std::move(value)); }

   private:
    AbstractSystemInfoSender sender_;
  };
  si::SystemInfo system_info_;
};

}  // namespace

// ------------------------------------------------------------------------------------------ Error

std::string Error::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Lock>) {
          return v.error.message();
        } else if constexpr (std::is_same_v<V, Io>) {
          return v.message;
        } else if constexpr (std::is_same_v<V, AuthClient>) {
          return v.error.message();
        } else if constexpr (std::is_same_v<V, InvalidPersistenceDirectory>) {
          return "the persistence directory is invalid: " + v.reason;
        } else if constexpr (std::is_same_v<V, Configuration>) {
          return v.error.to_string();
        } else {
          return v.error.message();
        }
      },
      get());
}

std::string Error::debug() const {
  static constexpr std::string_view kNames[] = {"Lock",          "Io",    "AuthClient", "InvalidPersistenceDirectory",
                                                "Configuration", "Zelto", "Store"};
  return fmt::format("{}({})", kNames[get().index()], message());
}

// ------------------------------------------------------------------------------ the directory

bool directory_has_database(const std::filesystem::path& directory) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(directory / kVersionFileName, ec);
  if (ec) return false;
  (void)std::filesystem::status(directory / kVersionFileName, ec);
  return !ec && std::filesystem::exists(directory / kVersionFileName, ec) && !ec;
}

std::string default_directory_name(std::string_view database_id) {
  // Runs of dashes are collapsed within the id only: an id that begins with a refused character
  // keeps a dash of its own after the prefix's.
  std::string out = "zelto-";
  bool last_dash = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(database_id.data());
  const auto length = static_cast<std::int32_t>(database_id.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c == '_' || (c >= 0 && is_letter_or_digit(c))) {
      out.append(database_id.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      last_dash = false;
    } else if (!last_dash) {
      out += '-';
      last_dash = true;
    }
  }
  return out;
}

std::expected<std::filesystem::path, Error> choose_persistence_directory(const ZeltoConfig& config,
                                                                         const std::filesystem::path& default_root) {
  if (config.persistence_directory) {
    if (config.persistence_directory->native().find('\0') != std::string::npos) {
      return std::unexpected(Error(Error::InvalidPersistenceDirectory{"contains illegal null(s)"}));
    }
    return default_root / *config.persistence_directory;
  }
  std::filesystem::path v5 = default_root / default_directory_name(config.database_id.text);
  if (config.legacy_persistence_directory && directory_has_database(*config.legacy_persistence_directory)) {
    const auto& legacy = *config.legacy_persistence_directory;
    if (directory_has_database(v5)) {
      ZLOG_ERROR(kTarget,
                 "Conflicting pre-existing default persistence directories and database locations found. Since the "
                 "v5 default contains zelto data, defaulting to that one, thereby ignoring the legacy v4. To silence "
                 "this warning, delete or move away the contents of the legacy v4 persistence directory, or provide "
                 "an explicit choice of the desired `persistenceDirectory` through `ZeltoConfig`.",
                 logging::display("persistence_directory.explicited", std::string("None")),
                 logging::field("persistence_directory.default.legacy_v4", legacy.string()),
                 logging::field("persistence_directory.default.v5", v5.string()));
      return v5;
    }
    ZLOG_WARN(kTarget,
              "Conflicting pre-existing default persistence directories found. Since the v5 default contains no "
              "zelto data, defaulting to legacy v4. To silence this warning, move the contents of the legacy v4 "
              "default persistence directory over to the v5 location, or provide an explicit choice of the desired "
              "`persistenceDirectory` through `ZeltoConfig`.",
              logging::display("persistence_directory.explicited", std::string("None")),
              logging::field("persistence_directory.default.legacy_v4", legacy.string()),
              logging::field("persistence_directory.default.v5", v5.string()));
    return legacy;
  }
  return v5;
}

// The "logs" namespace of this instance's system information, as the logging state publishes it.
class LogsInfoSender final : public logging::lume_peer::InfoSender {
 public:
  explicit LogsInfoSender(AbstractSystemInfoSender sender) : sender_(std::move(sender)) {}
  void publish_enabled(bool enabled) override { sender_->send("enabled", types::Value(enabled)); }
  void publish_minimum_level(std::string_view level) override {
    sender_->send("minimum_level", types::Value(std::string(level)));
  }
  void publish_recent_errors(const std::map<std::string, std::string>& fields) override {
    types::ValueObject object;
    for (const auto& [name, text] : fields) types::insert_member(object, name, types::Value(text));
    sender_->send("recent_errors", types::Value::object(std::move(object)));
  }
  const AbstractSystemInfoSender& sender() const { return sender_; }

 private:
  AbstractSystemInfoSender sender_;
};

// ------------------------------------------------------------------------------------- the parts

// The parts in the order their shutdown visits them.
// Also the instance the transport state machine steers: what it reaches of the identity, the
// configuration and the peer.
struct ZeltoCore::Inner final : transport_sync::Instance {
  // Held while an encrypted instance lives, first made and last gone: its store hides its schema,
  // so no log line of the process names its collections, indexes or fields meanwhile.
  std::optional<logging::SecretSchema> secret_schema;
  utils::TaskExecutor executor;
  ZeltoConfig config;
  types::PersistenceDirectory persistence_directory;
  service_registry::ServiceRegistry registry;
  AbstractSystemInfoSender core_sender;
  // This instance's sender of the logging state; the logging keeps the latest instance's.
  std::shared_ptr<LogsInfoSender> logs_sender;
  // The applications of the instance, built by the single-app builder, and the one this instance
  // serves (its identity's app id). The store, the attachments and the document sync are its.
  std::shared_ptr<const peer::app::ApplicationRepo> app_repo;
  // The repository's builder, which owns the on-disk logs it set up: the close ends them last.
  std::shared_ptr<const peer::single_app::SingleAppBuilder> app_builder;
  std::shared_ptr<peer::app::Application> application;
  std::shared_ptr<shutdown::UntilShutdown<Store>> store;
  std::shared_ptr<fs::DiskUsageMonitor> disk_usage_monitor;
  std::shared_ptr<shutdown::UntilShutdown<ParameterMonitor>> parameter_monitor;
  // Set when the close begins: the parameter watch writes nothing from then on.
  std::shared_ptr<ParameterWatchStop> parameter_watch_stop = std::make_shared<ParameterWatchStop>();
  std::shared_ptr<shutdown::UntilShutdown<fs_observer::FsObserver>> disk_observer;
  // The local socket that takes statements, while `debug_socket` names a path.
  std::shared_ptr<peer::subsystems::debug_socket::DebugSocketSubsystem> debug_socket;
  // The host's observers. The live query itself (its runs and diffs) is plugged in by the store's
  // maker; without one, registrations are refused.
  std::shared_ptr<const live_query::LiveQueryStore> live_queries;
  std::shared_ptr<const session::Session> session;
  // The local sync subscriptions; the application's document sync follows them and shuts them
  // down with itself.
  std::shared_ptr<shutdown::UntilShutdown<sync_docs::local_subscriptions::DocSyncSubscriptions>> local_subscriptions;
  filelock::FileLockHandle lock;
  mutable std::mutex completion_mu;
  mutable std::optional<shutdown::ShutdownCompletionHandle> completion;
  mutable runtime::Mutex<std::optional<types::ValueObject>> metadata;

  // The stage of the store's database environment, whose end (every connection closed, the
  // path's count released) the first close waits for, bounded by `sqlite3_env_drop_timeout_secs`;
  // none for a store on another backend.
  std::optional<runtime::watch::Receiver<backend_sqlite3::EnvStage>> store_stage;
  std::chrono::milliseconds store_end_limit{0};
  // The store's environment, weakly: the close lets its idle connections go early.
  std::weak_ptr<const backend_sqlite3::EnvInner> store_env;
  // The attachments' database environment, weakly, for the same; none on another backend.
  std::weak_ptr<const backend_sqlite3::EnvInner> attachments_env;

  // Set once the first close has completed; later and racing closes wait for it.
  std::pair<runtime::watch::Sender<bool>, runtime::watch::Receiver<bool>> closed;

  std::filesystem::path tempfile_dir;
  auth::identity_config::IdentityConfig identity;
  std::shared_ptr<auth::client::AuthClient> auth_client;
  std::vector<std::uint8_t> peer_id_bytes;
  // The networked side, composed when the transport state machine or a call first needs it; the
  // state machine steers it through its operations.
  std::shared_ptr<const peer::LazyPeer> lume_peer;
  std::shared_ptr<transport_sync::SharedTransportSync> transport_sync;
  // The identity's validity reports on their way to the state machine.
  std::optional<authentication::ValidityForwarding> validity_forwarding;

  // The state machine is wired to the instance only once the construction has succeeded.
  const peer::PeerOperations& peer_operations() const override {
    if (!lume_peer) zelto::panic("the transport state machine runs before the Lume Peer is built");
    return *lume_peer;
  }
  // Set before the state machine is wired, and kept for the instance's life.
  mutable std::shared_ptr<const transport_sync::PlatformTransports> own_platform;
  mutable transport_sync::PlatformInitCell own_platform_init;
  const transport_sync::PlatformTransports& platform() const override {
    return own_platform ? *own_platform : transport_sync::process_platform();
  }
  transport_sync::PlatformInitCell& platform_init() const override {
    return own_platform ? own_platform_init : transport_sync::process_platform_init();
  }
  bool is_server_connection() const override {
    return std::holds_alternative<ZeltoConfigConnect::Server>(config.connect.mode);
  }
  bool web_valid() const override {
    auto source = registry.try_get<auth::identity_source::IdentitySource>();
    return source && (*source)->web().borrow()->has_value();
  }
  bool x509_valid() const override {
    auto source = registry.try_get<auth::identity_source::IdentitySource>();
    return source && (*source)->x509().borrow()->has_value();
  }
  std::string app_id() const override { return auth_client->app_id(); }
  std::optional<std::string> user_id() const override { return auth_client->user_id(); }
  runtime::Task<void> ensure_credentials() const override {
    auto issued = co_await auth_client->ensure_credentials();
    if (!issued) {
      ZLOG_ERROR(kTarget, "the local credentials could not be issued",
                 logging::display("error", issued.error().message()));
    }
  }
  bool is_login_provider_set() const override {
    auto source = registry.try_get<auth::identity_source::IdentitySource>();
    return source && (*source)->is_login_provider_set();
  }
  void set_lume_peer_info_transport_config(const types::TransportConfig& transport_config) const override;

  Inner(utils::TaskExecutor executor, ZeltoConfig config, types::PersistenceDirectory persistence_directory,
        filelock::FileLockHandle lock)
      : executor(std::move(executor)),
        config(std::move(config)),
        persistence_directory(std::move(persistence_directory)),
        lock(std::move(lock)),
        metadata(std::nullopt),
        closed(runtime::watch::channel<bool>(false)) {}
};

// ----------------------------------------------------------------------------------- construction

namespace {

// What construction proper hands on to the parts built after it.
struct Built {
  service_registry::ServiceRegistry registry;
  AbstractSystemInfoSender core_sender;
  std::shared_ptr<LogsInfoSender> logs_sender;
  std::optional<filelock::FileLockHandle> lock;
  std::optional<shutdown::ShutdownCompletionHandle> completion;
  std::optional<lume_peer_store::lume_peer_store::LumePeerStore> store;
  std::shared_ptr<const peer::app::ApplicationRepo> app_repo;
  std::shared_ptr<const peer::single_app::SingleAppBuilder> app_builder;
  std::shared_ptr<peer::app::Application> application;
  std::shared_ptr<sync_docs::local_subscriptions::DocSyncSubscriptions> local_subscriptions;
  std::filesystem::path tempfile_dir;
  std::optional<auth::identity_config::IdentityConfig> identity;
  std::shared_ptr<auth::client::AuthClient> auth_client;
  // The query engine as it was registered: the session, the live queries and their observer accesses
  // are handed this one.
  std::shared_ptr<zql::engine::Engine> engine;
};

// A refusal of the store's database: a passphrase that does not fit keeps the code the host knows
// it by; a database that cannot be used is the store's error.
Error refused_opening(store::error::Error e) {
  const auto* backend = e.backend_error();
  if (backend != nullptr && (backend->kind() == store_backend::BackendErrorKind::InvalidPassphrase ||
                             backend->kind() == store_backend::BackendErrorKind::PassphraseNotGiven ||
                             backend->kind() == store_backend::BackendErrorKind::ExtraneousPassphraseGiven)) {
    return Error(Error::Zelto{peer::single_app::zelto_error_from_store(e)});
  }
  return Error(Error::Store{std::move(e)});
}

// The database environment of a backend on SQLite; none for another backend.
std::shared_ptr<const backend_sqlite3::EnvInner> sqlite_env_of(const store_backend::Backend* backend) {
  const auto* sqlite = dynamic_cast<const backend_sqlite3::Backend*>(backend);
  return sqlite != nullptr ? sqlite->env() : nullptr;
}

// What the opening began ahead of its turn, beside the system information's database.
struct OpenedAhead {
  std::shared_ptr<auth::client::CacheAhead> cache;
  std::shared_ptr<lume_peer_store::lume_peer_store::OpenAhead> store;
  std::shared_ptr<backend_sqlite3::builder::OpeningAhead> attachments;

  // Waits for each opening that nobody took and lets it go, so that nothing of it holds its files
  // once this returns.
  runtime::Task<void> let_go() {
    if (cache) (void)co_await cache->take();
    if (store) co_await store->let_go();
    if (attachments) co_await attachments->let_go();
  }
};

// The directory of a component's database when that database is there to be opened again: a
// regular file, without a WAL or rollback journal beside it that its opening would recover. Only
// such a one is opened ahead: a refused opening then leaves its files as they were, where making a
// new one, or recovering a journal, would not.
std::optional<std::filesystem::path> database_to_reopen(const std::filesystem::path& persistence_directory,
                                                        types::PersistenceComponent component) {
  const std::filesystem::path dir = persistence_directory / std::string(types::persistence_component_name(component));
  const std::filesystem::path file = dir / std::string(backend_sqlite3::kDatabaseFileName);
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::regular) return std::nullopt;
  for (const char* beside : {"-wal", "-journal"}) {
    auto other = file;
    other += beside;
    std::error_code other_ec;
    if (std::filesystem::symlink_status(other, other_ec).type() != std::filesystem::file_type::not_found) {
      return std::nullopt;
    }
  }
  return dir;
}

// The attachments' database to open ahead: as above, and not one left in the clear under a
// passphrase, which its opening encrypts where it lies.
std::optional<std::filesystem::path> attachments_to_reopen(const std::filesystem::path& persistence_directory,
                                                           bool with_passphrase) {
  auto dir = database_to_reopen(persistence_directory, types::PersistenceComponent::Attachments);
  if (dir && with_passphrase &&
      backend_sqlite3::check_encryption_file(*dir / std::string(backend_sqlite3::kDatabaseFileName)) ==
          backend_sqlite3::EncryptionProbe::Plain) {
    return std::nullopt;
  }
  return dir;
}

// The system information's database opened over the service made before it; the failure's text
// when it could not be.
runtime::Task<std::optional<std::string>> open_system_info(backend_sqlite3::builder::Builder builder,
                                                           std::shared_ptr<si::Arrival> arrival) {
  auto backend = co_await std::move(builder).build();
  if (!backend) {
    arrival->refuse(backend.error());
    co_return backend.error().message();
  }
  auto arrived = co_await arrival->arrive(std::move(*backend));
  if (!arrived) co_return arrived.error().message();
  co_return std::nullopt;
}

// The opening of the system information's database, awaited once; later awaits repeat its outcome.
struct SystemInfoOpening {
  std::optional<utils::KronTaskHandle<std::optional<std::string>>> task;
  std::optional<std::optional<std::string>> outcome;

  // The opening's error when the database could not be opened; none once it is open.
  runtime::Task<std::optional<Error>> failure() {
    if (!outcome) {
      auto joined = co_await task->join();
      task.reset();
      outcome.emplace(joined ? std::move(*joined) : std::optional<std::string>(joined.error().message()));
    }
    if (!*outcome) co_return std::nullopt;
    co_return Error(Error::Zelto{types::ZeltoError("Failed to open the system information database: " + **outcome,
                                                   types::ZeltoErrorCode::Unknown)});
  }
};

// An opening refused once its system information was made, before the error returns: the
// identity's client, when it was made, lets its cache's lock go (only dropped, it would go with
// whatever let go of the client last, and an opening right after this one could find the cache
// still locked); what was opened ahead and not taken lets its files go; the system information's
// writer, which holds the registry, ends (left running, neither would go).
runtime::Task<Error> refuse_opening(Error error, OpenedAhead& ahead, const SystemInfo& system_info,
                                    const auth::client::AuthClient* client) {
  if (client != nullptr) {
    shutdown::Residue released = co_await client->shutdown();
  }
  co_await ahead.let_go();
  (void)co_await system_info.shutdown();
  co_return std::move(error);
}

// Whether making the identity's client only reads what its cache holds: a kind without a server
// whose site information is there. Any other may write the cache or reach a server.
bool client_only_reads(const auth::identity_config::IdentityConfig& identity, const std::filesystem::path& dir) {
  namespace ic = auth::identity_config;
  if (std::holds_alternative<ic::ManualIdentityConfig>(identity)) return true;
  if (!std::holds_alternative<ic::OfflinePlaygroundIdentityConfig>(identity) &&
      !std::holds_alternative<ic::SharedKeyIdentityConfig>(identity)) {
    return false;
  }
  std::error_code ec;
  return std::filesystem::symlink_status(dir / std::string(auth::client::kCacheDirName) /
                                             std::string(auth::client::kSiteInfoFile),
                                         ec)
             .type() == std::filesystem::file_type::regular;
}

runtime::Task<std::expected<Built, Error>> new_inner(utils::TaskExecutor executor, const ZeltoConfig& config,
                                                     const types::PersistenceDirectory& persistence_directory) {
  const std::filesystem::path& dir = persistence_directory.path();
  Built built;
  service_registry::ServiceRegistry& registry = built.registry;

  if (registry.register_inner(executor)) zelto::panic("task executor to be registered once");
  if (registry.register_inner(zql_shared::CollectionChangeNotifier())) {
    zelto::panic("collection change notifier to be registered once");
  }

  // The layers that live outside the directory come first; the overrides file inside it is read
  // only once the directory is locked, so a second instance never reads or rewrites it while
  // another one owns the directory.
  auto map_layer = configuration::MapLayer::create(config.system_parameters);
  if (!map_layer) co_return std::unexpected(Error(Error::Configuration{std::move(map_layer.error())}));
  auto config_layer = std::make_shared<configuration::MapLayer>(std::move(*map_layer));
  // What the environment layer says of the variables it reads belongs in the instance's on-disk
  // log files too, which exist only once the application is built: it is held until then.
  auto environment_report = std::make_shared<logging::pre_tracing::HeldEvents>();
  std::shared_ptr<configuration::MapLayer> environment_layer;
  {
    logging::pre_tracing::HeldEvents::Capture capture(*environment_report);
    environment_layer = std::make_shared<configuration::MapLayer>(configuration::MapLayer::from_environment());
  }

  const filelock::LockParameters parameters = lock_parameters({environment_layer, config_layer});
  // A lock file this opening makes goes again with a refusal: a refused opening leaves nothing.
  std::error_code lock_file_ec;
  const bool lock_file_existed = std::filesystem::symlink_status(dir / kLockFileName, lock_file_ec).type() !=
                                 std::filesystem::file_type::not_found;
  // Its pid is recorded only once the opening is settled, so that a refused one leaves the lock
  // file as it was.
  auto lock = runtime::block_in_place([&] {
    return filelock::FileLockHandle::with_parameters(dir, kLockFileName, parameters, filelock::OwnerRecord::Later);
  });
  if (!lock) co_return std::unexpected(Error(Error::Lock{std::move(lock.error())}));
  built.lock.emplace(std::move(*lock));

  auto overrides = configuration::PersistableFileLayer::with_capacity(dir / configuration::kOverridesFileName, 2);
  if (!overrides) co_return std::unexpected(Error(Error::Configuration{std::move(overrides.error())}));
  auto params = configuration::ParameterStore::create(executor, {*overrides, environment_layer, config_layer},
                                                      *overrides);
  if (registry.register_inner(params)) zelto::panic("parameter store to be registered once");

  // A configuration the identity cannot be made of is reported before the passphrase; it reads
  // nothing on disk.
  auto identity = config.connect.try_into_identity(config.database_id);
  if (!identity) co_return std::unexpected(Error(Error::AuthClient{identity.error()}));

  // The passphrase is settled against what the directory holds before anything is made or
  // written there: an identity cache opened under the wrong passphrase, or none, would write the
  // peer's private key beside the encrypted one, or in the clear.
  {
    const auto busy_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        configuration::to_duration(params.get<configuration::Seconds>("sqlite3_busy_timeout_secs")));
    auto settled = runtime::block_in_place(
        [&] { return peer::single_app::settle_passphrase(dir, config.experimental.passphrase, busy_timeout); });
    if (!settled) {
      // Removed while still held: an opening waiting for the lock file sees it replaced and
      // takes the lock of the new one.
      if (!lock_file_existed) {
        std::error_code ignored;
        std::filesystem::remove(dir / kLockFileName, ignored);
      }
      co_return std::unexpected(refused_opening(std::move(settled.error())));
    }
  }
  auto recorded = runtime::block_in_place([&] { return built.lock->record_owner(); });
  if (!recorded) co_return std::unexpected(Error(Error::Lock{std::move(recorded.error())}));
  if (registry.register_inner(store::sync_scope::SyncStateService(false))) {
    zelto::panic("sync state to be registered once");
  }

  built.completion.emplace();

  peer::single_app::SingleAppConfig app_config{
      .persistence_directory = persistence_directory,
      .enable_on_disk_logs = true,
      .encryption = config.experimental.passphrase,
      .sync_server_url = sync_server_url(config),
      .held_events = environment_report,
      .store_ahead = nullptr,
      .attachments_ahead = nullptr,
  };
  auto tempfile_dir = created(app_config.tempfile_dir());
  if (!tempfile_dir) co_return std::unexpected(std::move(tempfile_dir.error()));
  built.tempfile_dir = std::move(*tempfile_dir);
  auto system_info_dir = created(app_config.system_info_dir());
  if (!system_info_dir) co_return std::unexpected(std::move(system_info_dir.error()));

  // The identity's cache store, when its kind keeps one, opens beside the system information's
  // database: neither reads the other's files. A refused opening waits for it and lets it go, so
  // that its lock is free when the error is returned.
  OpenedAhead ahead;
  if (auth::client::CacheAhead::kept_for(*identity)) {
    ahead.cache = auth::client::CacheAhead::start(executor, registry, dir, config.experimental.passphrase);
  }
  // So does the document store's database, when it is there already: what its opening logs and
  // reports is held until the application's build takes it up, where it would have opened, and the
  // passphrase was settled against it above. Every refusal from here on lets it go first.
  if (auto store_dir = database_to_reopen(dir, types::PersistenceComponent::Store)) {
    ahead.store = lume_peer_store::lume_peer_store::OpenAhead::start(*store_dir, config.experimental.passphrase, registry);
    app_config.store_ahead = ahead.store;
  }
  // And so does the attachments' database, on the same terms, which the attachment store takes up
  // at its turn in the application's build.
  if (auto attachments_dir = attachments_to_reopen(dir, config.experimental.passphrase.has_value())) {
    ahead.attachments = peer::attachments::AttachmentMetadata::open_ahead(*attachments_dir, registry,
                                                                          config.experimental.passphrase);
    app_config.attachments_ahead = ahead.attachments;
  }

  // The system information keeps a database of its own, under the instance's passphrase like the
  // store. It opens as a task beside what follows, which only registers and sends and reads nothing
  // back; its outcome is awaited before anything is written after it, and by every refusal before
  // that, so that its failure is still the opening's error and nothing more has landed on disk.
  auto [system_info, system_info_arrival] = SystemInfo::before_backend(registry);
  SystemInfoOpening system_info_opening;
  {
    auto builder = backend_sqlite3::Backend::builder(*system_info_dir, registry);
    if (config.experimental.passphrase) {
      builder = std::move(builder).with_encryption(std::string(config.experimental.passphrase->expose()));
    }
    // In the opening's own span, so that what the database's opening logs reads as it did.
    system_info_opening.task.emplace(
        executor.spawn_scoped(utils::TaskSpan{logging::Span::current(), "system_info_database_opening"},
                              open_system_info(std::move(builder), std::move(system_info_arrival))));
  }
  if (registry.register_inner(system_info)) zelto::panic("system information to be registered once");

  configuration::ZeltoConfigSnapshot snapshot;
  if (auto json = config.to_json()) {
    snapshot.value = std::move(*json);
  } else {
    ZLOG_WARN(kTarget, "ZeltoConfig could not be serialized for support bundle snapshot: " + json.error().message +
                           ". This is expected when using a legacy identity configuration.");
    snapshot.value = snapshot_fallback(config);
  }
  if (registry.register_inner(std::move(snapshot))) zelto::panic("configuration snapshot to be registered once");

  auto core_sender = system_info.register_namespace(kCoreNamespace);
  if (!core_sender) zelto::panic("register the 'core' system info namespace");
  built.core_sender = std::move(*core_sender);
  auto logs_sender = system_info.register_namespace("logs");
  if (!logs_sender) zelto::panic("no publisher for the logs namespace should already have been registered");
  built.logs_sender = std::make_shared<LogsInfoSender>(std::move(*logs_sender));

  store_functions::register_lume_peer_internal_functions();

  {
    auto engine = zql::engine::Engine::with_config(*registry.get<configuration::ParameterStore>(),
                                                            std::make_shared<EngineSystemInfo>(system_info), "");
    std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier =
        registry.get<zql_shared::CollectionChangeNotifier>();
    engine = zql::engine::Engine::with_collection_change_notifier(std::move(engine), std::move(notifier));
    if (registry.register_inner(std::move(engine))) zelto::panic("query engine to be registered once");
    built.engine = registry.get<zql::engine::Engine>();
  }

  if (registry.register_inner(
          auth::client::AuthSystemInfo{std::make_shared<AuthSystemInfoService>(system_info)})) {
    zelto::panic("the auth client's system information to be registered once");
  }
  // The client's cache lives in the persistence directory, encrypted under the storage passphrase
  // when there is one; the keep-alive tells its tasks whether the instance is still open. The
  // opening settles who the peer is; the credentials a kind issues for itself wait until the peer
  // or sync first needs them: signing them costs milliseconds of every opening, which an instance
  // that only reads and writes its own store never has a use for.
  auto keepalive = std::make_shared<const shutdown::WeakKeepAlive>(built.completion->new_weak_keepalive());
  // A client that may write its cache or reach a server is made only once the database is known to
  // be there.
  if (!client_only_reads(*identity, dir)) {
    if (auto failed = co_await system_info_opening.failure()) {
      co_return std::unexpected(co_await refuse_opening(std::move(*failed), ahead, system_info, nullptr));
    }
  }
  auto client = co_await auth::client::AuthClient::create(*identity, registry, auth::client::SharedHandle(keepalive), dir,
                                                          config.experimental.passphrase,
                                                          auth::client::AuthClient::Issue::WhenFirstNeeded, ahead.cache);
  if (!client) {
    auto failed = co_await system_info_opening.failure();
    // Named before the await: g++ 12 copies a temporary made by a conditional or by braces among
    // an awaited call's arguments into the frame bit for bit and destroys both.
    Error refusal = failed ? std::move(*failed) : Error(Error::AuthClient{client.error()});
    co_return std::unexpected(co_await refuse_opening(std::move(refusal), ahead, system_info, nullptr));
  }
  built.identity = std::move(*identity);
  built.auth_client = *client;

  built.core_sender->send("peer_key", types::Value(peer_text((*client)->peer_id())));
  built.core_sender->send("database_id", types::Value((*client)->app_id()));
  if (registry.register_inner(auth::identity_source::IdentitySource(*client))) {
    zelto::panic("identity source to be registered once");
  }
  // The store's propagation traces name the peer a local change was made on; the store reads the
  // key through this, as it cannot reach the identity source itself.
  {
    std::weak_ptr<const auth::client::AuthClient> identity = *client;
    if (registry.register_inner(lume_peer_store::collection::LocalPeerKey([identity] {
          auto source = identity.lock();
          return source ? source->peer_id().key : base::PeerPubkey();
        }))) {
      zelto::panic("local peer key to be registered once");
    }
  }

  const types::SdkVersion sdk = sdk_version::sdk_version_copy();
  if (auto failed = co_await system_info_opening.failure()) {
    co_return std::unexpected(co_await refuse_opening(std::move(*failed), ahead, system_info, client->get()));
  }
  logging::lume_peer::register_info_sender(built.logs_sender);

  built.core_sender->send("zelto_sdk_platform", types::Value(std::string(types::platform_name(sdk.platform))));
  built.core_sender->send("zelto_sdk_language", types::Value(std::string(types::language_name(sdk.language))));
  built.core_sender->send("zelto_sdk_version", types::Value(sdk.version));
  built.core_sender->send("zelto_sdk_commit", types::Value(sdk.commit));

  if (!write_version_file(dir / kVersionFileName, sdk.to_human_readable_string())) {
    ZLOG_ERROR(kTarget, "failed to write " + std::string(kVersionFileName) + " (ignored)",
               logging::field("app_id", (*client)->app_id()), logging::field("peer_id", peer_text((*client)->peer_id())));
  }

  if (registry.register_inner(sync_docs::tombstone_reaper::ReaperSystemInfo{
          std::make_shared<const ReaperSystemInfoService>(system_info)})) {
    zelto::panic("the tombstone reaper's system information to be registered once");
  }

  // The instance's local sync subscriptions, mirrored into its system information; the
  // application's document sync follows them.
  {
    auto sender = system_info.register_namespace(si::kReplicationNamespace);
    if (!sender) zelto::panic("register the 'replication' system info namespace");
    built.local_subscriptions = std::make_shared<sync_docs::local_subscriptions::DocSyncSubscriptions>(
        std::make_shared<LocalSubscriptionsSystemInfo>(std::move(*sender)));
  }

  // The application of the identity's app id opens the document store; a store or disk failure
  // on the way is an error of this opening.
  auto builder = std::make_shared<const peer::single_app::SingleAppBuilder>(
      std::move(app_config), registry, built.completion->new_weak_keepalive(), built.local_subscriptions);
  built.app_builder = builder;
  built.app_repo = std::make_shared<const peer::app::ApplicationRepo>(std::move(builder));
  auto application = co_await built.app_repo->get_or_create((*client)->app_id());
  // Taken by the build unless it failed before the store and the attachment store opened.
  co_await ahead.let_go();
  if (!application) {
    // Named before the await, as above.
    Error refusal(Error::Zelto{std::move(application.error())});
    co_return std::unexpected(co_await refuse_opening(std::move(refusal), ahead, system_info, client->get()));
  }
  built.application = std::move(*application);
  auto app_store = built.application->store("open the instance");
  if (!app_store) co_return std::unexpected(Error(Error::Zelto{types::ZeltoError(app_store.error().message(), types::ZeltoErrorCode::Unknown)}));
  built.store.emplace(**app_store);

  ZLOG_INFO(kTarget, "starting Zelto...", logging::field("app_id", (*client)->app_id()),
            logging::field("local.peer_id", peer_text((*client)->peer_id())),
            logging::field("sdk.platform", types::platform_name(sdk.platform)),
            logging::field("sdk.language", types::language_name(sdk.language)),
            logging::field("sdk.version", sdk.version), logging::field("sdk.commit", sdk.commit),
            logging::field("absolute_persistence_directory", dir.string()));
  co_return built;
}

// One line of the debug socket, run as the host's statements are; the instance is reached weakly
// so that an open socket never keeps a closed instance alive.
// A statement from the debug socket passes the checks a statement from another peer passes (which
// statement kinds, transactions, limits), over the default application's store; an eviction it
// makes is not handed to replication clean-up.
runtime::Task<peer::subsystems::debug_socket::StatementResult> run_debug_statement(
    std::weak_ptr<const ZeltoCore::Inner> weak, std::string statement) {
  auto inner = weak.lock();
  if (!inner || !inner->application) co_return std::unexpected(std::string("the Zelto instance was closed"));
  auto engine = inner->registry.try_get<zql::engine::Engine>();
  if (!engine) zelto::panic("ZQL engine should have been registered");
  auto app = inner->application;
  auto registry = inner->registry;
  inner.reset();
  auto running = peer::remote_query::run_local_statement(std::move(statement), std::move(app), std::move(registry),
                                                         std::move(engine));
  auto objects = co_await std::move(running);
  if (!objects) co_return std::unexpected(std::move(objects.error()));
  std::vector<types::Value> items;
  items.reserve(objects->size());
  for (auto& object : *objects) items.push_back(types::Value::object(std::move(object)));
  co_return items;
}

runtime::Task<std::expected<ZeltoCore, Error>> create_inner(utils::TaskExecutor executor, ZeltoConfig config,
                                                            std::filesystem::path default_root_directory,
                                                            std::shared_ptr<ZeltoCore::Inner>& out) {
  auto chosen = choose_persistence_directory(config, default_root_directory);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // No directory could take an empty passphrase: refused before the directory is made.
  if (auto empty = peer::single_app::refuse_empty_passphrase(config.experimental.passphrase); !empty) {
    co_return std::unexpected(Error(Error::Zelto{std::move(empty.error())}));
  }
  // Before anything of the store is opened or logged.
  std::optional<logging::SecretSchema> secret_schema;
  if (config.experimental.passphrase) secret_schema.emplace();
  auto persistence_directory = types::PersistenceDirectory::create_from_path(*chosen);
  if (!persistence_directory) co_return std::unexpected(io_error(persistence_directory.error()));

  auto built = co_await utils::detail::in_span(logging::Span(logging::Level::Info, "zelto_init"),
                                               new_inner(executor, config, *persistence_directory));
  if (!built) co_return std::unexpected(std::move(built.error()));

  auto inner = std::make_shared<ZeltoCore::Inner>(executor, std::move(config), std::move(*persistence_directory),
                                                  std::move(*built->lock));
  inner->secret_schema = std::move(secret_schema);
  inner->registry = built->registry;
  inner->core_sender = built->core_sender;
  inner->logs_sender = built->logs_sender;
  inner->app_repo = built->app_repo;
  inner->app_builder = built->app_builder;
  inner->application = built->application;
  // Statements and observers find the replication's system collections here from now on.
  if (const auto& doc_sync = inner->application->doc_sync()) {
    (void)inner->registry.register_service(peer::system_collections::SyncSystemCollections{
        std::make_shared<const sync_docs::engine::status::DocSyncSystemCollections>(doc_sync->session_storage_repo())});
  }
  ZeltoCore::Store live_store = *built->store;
  if (auto env = sqlite_env_of(live_store.backend().get())) {
    inner->store_stage.emplace(env->stage());
    inner->store_end_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        configuration::to_duration(env->params().get<configuration::Seconds>("sqlite3_env_drop_timeout_secs")));
    inner->store_env = std::move(env);
  }
  if (const auto& attachments = inner->application->attachments()) {
    inner->attachments_env = sqlite_env_of(attachments->metadata().backend().get());
  }
  inner->store = std::make_shared<shutdown::UntilShutdown<ZeltoCore::Store>>(std::move(*built->store));
  inner->tempfile_dir = std::move(built->tempfile_dir);
  inner->identity = std::move(*built->identity);
  inner->auth_client = built->auth_client;
  {
    const auto peer = built->auth_client->peer_id();
    const auto bytes = peer.key.bytes();
    inner->peer_id_bytes.assign(bytes.begin(), bytes.end());
  }

  inner->disk_usage_monitor = std::make_shared<fs::DiskUsageMonitor>(
      inner->persistence_directory.path(),
      inner->registry.get<configuration::ParameterStore>()->watch<configuration::Milliseconds>(
          "disk_usage_monitor_interval"),
      executor);
  inner->disk_observer = std::make_shared<shutdown::UntilShutdown<fs_observer::FsObserver>>(fs_observer::FsObserver::create(
      inner->disk_usage_monitor, inner->registry, inner->persistence_directory.path(), inner->core_sender));

  inner->core_sender->send_clear(kNonDefaultFolder);
  auto params = inner->registry.get<configuration::ParameterStore>();
  auto task_span = utils::TaskSpan::named("system_parameter_change_monitor");
  inner->parameter_monitor = std::make_shared<shutdown::UntilShutdown<ParameterMonitor>>(
      executor.spawn_scoped(std::move(task_span), monitor_parameters(std::move(params), inner->core_sender,
                                                                     inner->parameter_watch_stop)));

  // Observers run on the engine built above, through the observer access the factory makes for
  // each of their runs.
  auto access_factory = live_query::observer_access_factory(live_store, built->engine, inner->registry);
  inner->live_queries = std::make_shared<const live_query::LiveQueryStore>(
      live_store, std::move(access_factory), inner->registry,
      live_query::store_live_query_maker(built->engine, inner->registry),
      live_query::RequiresTimer(&zql::datasource::requires_timer));

  // The session must not keep the instance alive: its eviction hook reaches the core weakly.
  std::weak_ptr<const ZeltoCore::Inner> weak_inner = inner;
  inner->session = std::make_shared<const session::Session>(session::Parts{
      .store = inner->store,
      .registry = inner->registry,
      .engine = built->engine,
      .executor = executor,
      .app_id = std::make_shared<const std::string>(inner->auth_client->app_id()),
      .post_evict_hook =
          [weak_inner](std::vector<std::pair<std::string, types::DocumentId>> evicted) {
            if (auto alive = weak_inner.lock()) ZeltoCore(std::move(alive)).enqueue_post_evict_doc_sync_gc(std::move(evicted));
          },
  });

  inner->debug_socket = std::make_shared<peer::subsystems::debug_socket::DebugSocketSubsystem>(
      peer::subsystems::debug_socket::DebugSocketSubsystem::create(
          *inner->registry.get<configuration::ParameterStore>(), executor,
          [weak_inner](std::string statement) { return run_debug_statement(weak_inner, std::move(statement)); }));

  inner->local_subscriptions =
      std::make_shared<shutdown::UntilShutdown<sync_docs::local_subscriptions::DocSyncSubscriptions>>(
          sync_docs::local_subscriptions::DocSyncSubscriptions(*built->local_subscriptions));

  inner->transport_sync = std::make_shared<transport_sync::SharedTransportSync>(inner->registry);
  inner->validity_forwarding = authentication::forward_validity(inner->executor, inner->transport_sync);
  inner->auth_client->set_validity_listener(inner->validity_forwarding->listener);

  // The Lume Peer, composed when first needed: the instance's close waits for the keep-alive it
  // takes then.
  inner->lume_peer = std::make_shared<const peer::LazyPeer>(peer::LazyPeer::Recipe{
      .registry = inner->registry,
      .app_repo = inner->app_repo,
      .keep_alive = built->completion->new_weak_keepalive(),
      .observability_paths = {inner->tempfile_dir},
  });

  inner->completion.emplace(std::move(*built->completion));
  out = inner;
  co_return ZeltoCore(std::move(inner));
}

}  // namespace

runtime::Task<std::expected<ZeltoCore, Error>> ZeltoCore::create(utils::TaskExecutor executor, ZeltoConfig config,
                                                                 std::filesystem::path default_root_directory) {
  std::shared_ptr<Inner> unused;
  auto core = co_await create_inner(std::move(executor), std::move(config), std::move(default_root_directory), unused);
  if (!core) {
    ZLOG_ERROR(kTarget, "failure in ZeltoCore::new()", logging::display("error", core.error().message()));
  }
  co_return core;
}

// ---------------------------------------------------------------------------------------- access

const utils::TaskExecutor& ZeltoCore::executor() const noexcept { return inner_->executor; }
const ZeltoConfig& ZeltoCore::config() const noexcept { return inner_->config; }
const types::PersistenceDirectory& ZeltoCore::persistence_directory() const noexcept {
  return inner_->persistence_directory;
}
const service_registry::ServiceRegistry& ZeltoCore::registry() const noexcept { return inner_->registry; }
const std::shared_ptr<fs::DiskUsageMonitor>& ZeltoCore::disk_usage_monitor() const noexcept {
  return inner_->disk_usage_monitor;
}
std::expected<shutdown::GuardSome<ZeltoCore::Store>, shutdown::UntilShutdownError> ZeltoCore::store(
    std::string_view action) const {
  return inner_->store->try_borrow_to(action);
}
const std::filesystem::path& ZeltoCore::tempfile_dir() const noexcept { return inner_->tempfile_dir; }
const auth::identity_config::IdentityConfig& ZeltoCore::identity() const noexcept { return inner_->identity; }
const std::string& ZeltoCore::app_id() const noexcept { return inner_->auth_client->app_id(); }
const std::vector<std::uint8_t>& ZeltoCore::peer_id() const noexcept { return inner_->peer_id_bytes; }
const std::shared_ptr<const peer::app::ApplicationRepo>& ZeltoCore::app_repo() const noexcept {
  return inner_->app_repo;
}
const std::shared_ptr<peer::app::Application>& ZeltoCore::application() const noexcept { return inner_->application; }
const std::shared_ptr<const peer::attachments::Attachments>& ZeltoCore::attachments() const noexcept {
  return inner_->application->attachments();
}
const live_query::LiveQueryStore& ZeltoCore::live_queries() const noexcept { return *inner_->live_queries; }
const session::Session& ZeltoCore::session() const noexcept { return *inner_->session; }

std::expected<shutdown::GuardSome<sync_docs::local_subscriptions::DocSyncSubscriptions>, shutdown::UntilShutdownError>
ZeltoCore::local_subscriptions(std::string_view action) const {
  return inner_->local_subscriptions->try_borrow_to(action);
}

std::expected<std::optional<sync_docs::local_subscriptions::SubscriptionHandle>, shutdown::UntilShutdownError>
ZeltoCore::modify_local_subscriptions_with(std::string_view action,
                                           sync_docs::local_subscriptions::LocalSubscriptionChange change) const {
  auto set = local_subscriptions(action);
  if (!set) return std::unexpected(std::move(set.error()));
  if (inner_->lume_peer) {
    if (auto peer = inner_->lume_peer->composed()) return peer->modify_local_subscriptions_with(std::move(change));
  }
  return (*set)->modify_local_subscriptions_with(std::move(change));
}

// -------------------------------------------------------------------------------------- shutdown

runtime::Task<shutdown::Residue> ZeltoCore::shutdown() const {
  const Inner& in = *inner_;
  std::vector<shutdown::Residue> parts;
  // The watch of the parameters writes into system information: it stops first, or a close
  // while it still reports the values it started with drops each of them with a warning.
  stop_parameter_watch(*in.parameter_watch_stop);
  parts.push_back(co_await in.parameter_monitor->shutdown());
  // No more statements from the debug socket once closing has begun.
  if (in.debug_socket) parts.push_back(co_await in.debug_socket->shutdown());
  // The peer first: its sessions and transports use the store and the registry's services.
  if (in.lume_peer) parts.push_back(co_await in.lume_peer->shutdown());
  parts.push_back(co_await in.executor.shutdown());
  parts.push_back(co_await shutdown::shutdown_of(in.config));
  // The store goes before the registry's services it uses (parameters, executor, notifier).
  parts.push_back(co_await in.store->shutdown());
  if (in.disk_usage_monitor) in.disk_usage_monitor->shutdown();
  parts.push_back(co_await in.disk_observer->shutdown());
  parts.push_back(co_await in.live_queries->shutdown());
  // Neither the host nor an observer reaches the store any more: its idle connections close
  // now, beside the application's shutdown, while what they cached is still warm, and not one
  // after another once the application has let the store go.
  if (auto env = in.store_env.lock()) env->close_idle_connections();
  // The application repository shuts its builder down, then the application: its document sync
  // (with the local subscriptions it follows) and its attachments.
  if (in.app_repo) parts.push_back(co_await in.app_repo->shutdown());
  if (in.local_subscriptions) parts.push_back(co_await in.local_subscriptions->shutdown());
  parts.push_back(co_await in.registry.shutdown());
  parts.push_back(co_await in.core_sender->shutdown());
  if (in.logs_sender) {
    logging::lume_peer::deregister_info_sender(in.logs_sender.get());
    parts.push_back(co_await in.logs_sender->sender()->shutdown());
  }
  parts.push_back(co_await in.lock.shutdown());
  // The completion slot is emptied by close itself; nothing else in it has anything to stop.
  {
    auto guard = co_await in.metadata.lock();
  }
  co_return shutdown::make_composite(std::move(parts));
}

namespace {

// The core as the target of the coordinated shutdown.
class CoreTarget final : public shutdown::Shutdown {
 public:
  explicit CoreTarget(const ZeltoCore& core) : core_(core) {}
  runtime::Task<shutdown::Residue> shutdown() const override { return core_.shutdown(); }

 private:
  const ZeltoCore& core_;
};

// Once the shutdown has let the store's environment go, its connections close where its last
// holder let go, which may be a thread of its own or a task's frame a moment later: the close
// returns only after they have, so the database is free for another process when it does. A
// stopped task of the instance may still hold the environment itself for a moment, so a store
// still in use is given a short while to be let go; one a host's handle still holds after that
// ends when that handle goes. A connection stuck beyond the limit is logged.
constexpr std::chrono::milliseconds kStoreLetGoGrace{250};

runtime::Task<void> wait_for_store_end(const ZeltoCore::Inner& in) {
  using backend_sqlite3::EnvStage;
  if (!in.store_stage) co_return;
  runtime::watch::Receiver<EnvStage> stage = *in.store_stage;
  if (*stage.borrow() == EnvStage::Live) {
    auto let_go = co_await runtime::select(stage.wait_for([](const EnvStage& s) { return s != EnvStage::Live; }),
                                           runtime::sleep_for(kStoreLetGoGrace));
    if (let_go.index == 1) co_return;
  }
  auto raced = co_await runtime::select(stage.wait_for([](const EnvStage& s) { return s == EnvStage::Ended; }),
                                        runtime::sleep_for(in.store_end_limit));
  if (raced.index == 1) ZLOG_ERROR(kTarget, "the store's database was still in use when the close ended");
}

runtime::Task<void> close_inner(ZeltoCore core) {
  const ZeltoCore::Inner& in = *core.inner();
  std::optional<shutdown::ShutdownCompletionHandle> handle;
  {
    std::lock_guard guard(in.completion_mu);
    if (in.completion) {
      handle.emplace(std::move(*in.completion));
      in.completion.reset();
    }
  }
  if (handle) {
    CoreTarget target(core);
    co_await shutdown::coordinated_shutdown(target, std::move(*handle));
    co_await wait_for_store_end(in);
    // The attachments' tasks ended with the application, so nothing of the instance reads their
    // database any more: its idle connections close now, while the logs are written out, and not
    // on the host's thread when the application is dropped; closed before the store's end, they
    // would only hold it up. The database itself stays until then, and a later read opens a
    // connection of its own.
    if (auto env = in.attachments_env.lock()) env->close_idle_connections();
    ZLOG_INFO(kTarget, "Zelto shutdown complete");
    // The close is in the instance's log files; nothing after it is.
    if (in.app_builder) in.app_builder->end_on_disk_logs();
    in.closed.first.send_replace(true);
  } else {
    // Another close runs the sequence (or has run it): its end is this close's end too.
    auto rx = in.closed.second;
    (void)co_await rx.wait_for([](const bool& done) { return done; });
    ZLOG_INFO(kTarget, "Zelto shutdown complete");
  }
}

}  // namespace

runtime::Task<void> ZeltoCore::close() const {
  // The parameter watch writes into system information, whose writer the close lets go early:
  // from here on it writes nothing.
  stop_parameter_watch(*inner_->parameter_watch_stop);
  std::string peer;
  if (auto source = inner_->registry.try_get<auth::identity_source::IdentitySource>()) {
    peer = peer_text((**source).peer_id());
  }
  ZLOG_INFO(kTarget, "shutting down Zelto", logging::field("local.peer_id", peer));
  co_await utils::detail::in_span(logging::Span(logging::Level::Info, "zelto_close", logging::field("local.peer_id", peer)),
                                  close_inner(*this));
}

// --------------------------------------------------------------------------- device information

namespace {

runtime::Task<std::optional<types::ValueObject>> get_metadata(std::shared_ptr<const ZeltoCore::Inner> inner) {
  // The cache stays locked across the read of system information, so a get and a set never
  // interleave.
  auto guard = co_await inner->metadata.lock();
  if (guard->has_value()) co_return **guard;
  auto system_info = inner->registry.try_get<SystemInfo>();
  if (!system_info) co_return std::nullopt;
  auto stored = co_await system_info->get(kCoreNamespace, si::Folder<types::Value>{"metadata"});
  if (!stored || !*stored || !(*stored)->first.is_object()) co_return std::nullopt;
  co_return (*stored)->first.object_ref();
}

runtime::Task<void> set_metadata(std::shared_ptr<const ZeltoCore::Inner> inner, types::ValueObject metadata) {
  {
    auto guard = co_await inner->metadata.lock();
    *guard = metadata;
  }
  inner->core_sender->send("metadata", types::Value::object(std::move(metadata)));
}

}  // namespace

bool ZeltoCore::lume_peer_info_is_enabled() const {
  if (inner_->lume_peer) {
    if (auto peer = inner_->lume_peer->composed()) return peer->get_lume_peer_info_is_enabled();
  }
  auto params = registry().try_get<configuration::ParameterStore>();
  return params && params->get<bool>("lume_peer_info_is_enabled");
}

void ZeltoCore::set_lume_peer_info_is_enabled(bool enabled) const {
  if (inner_->lume_peer) {
    if (auto peer = inner_->lume_peer->composed()) return peer->set_lume_peer_info_is_enabled(enabled);
  }
  auto params = registry().try_get<configuration::ParameterStore>();
  if (!params) return;
  if (auto stored = params->set<bool>("lume_peer_info_is_enabled", enabled); !stored) {
    ZLOG_WARN("zelto_core::device_info", "failed to set lume peer info switch",
              logging::field("error", stored.error().to_string()));
  }
}

runtime::Task<std::optional<types::ValueObject>> ZeltoCore::get_lume_peer_info_metadata() const {
  return utils::detail::in_span(logging::Span(logging::Level::Info, "get_lume_peer_info_metadata"),
                                get_metadata(inner_));
}

runtime::Task<void> ZeltoCore::set_lume_peer_info_metadata(types::ValueObject metadata) const {
  return utils::detail::in_span(logging::Span(logging::Level::Info, "set_lume_peer_info_metadata"),
                                set_metadata(inner_, std::move(metadata)));
}

void ZeltoCore::set_lume_peer_info_transport_config(const types::TransportConfig& transport_config) const {
  inner_->set_lume_peer_info_transport_config(transport_config);
}

void ZeltoCore::Inner::set_lume_peer_info_transport_config(const types::TransportConfig& transport_config) const {
  logging::Span span(logging::Level::Info, "set_lume_peer_info_transport_config");
  auto entered = span.enter();
  if (core_sender->is_noop()) return;
  // Remote statements read system information: the secret keys never enter it.
  auto bytes = transport_config.redacted().to_cbor();
  if (!bytes) return;
  core_sender->send_cbor("transport_config", std::move(*bytes));
}

// ------------------------------------------------------------------------ transports and sync

const std::shared_ptr<transport_sync::SharedTransportSync>& ZeltoCore::transport_sync() const noexcept {
  return inner_->transport_sync;
}

void ZeltoCore::use_platform(std::shared_ptr<const transport_sync::PlatformTransports> platform) const {
  inner_->own_platform = std::move(platform);
}

runtime::Task<void> ZeltoCore::wire_transport_sync(types::TransportConfig transport_config) const {
  std::weak_ptr<const transport_sync::Instance> instance = inner_;
  co_await inner_->transport_sync->set_zelto_fields(std::move(transport_config), std::move(instance));
}

// ------------------------------------------------------------------------------------ the peer

runtime::Task<std::shared_ptr<const peer::Peer>> ZeltoCore::peer() const { return inner_->lume_peer->get(); }

runtime::Task<bool> ZeltoCore::perform_out_of_band_upgrade(std::vector<std::uint8_t> raw_flags) const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (!lume_peer) co_return false;
  bool done = co_await lume_peer->perform_out_of_band_upgrade(std::move(raw_flags));
  co_return done;
}

runtime::Task<std::string> ZeltoCore::transports_diagnostics() const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (!lume_peer) co_return peer::dto::TransportsDiagnostics{}.to_json();
  co_return co_await lume_peer->transports_diagnostics();
}

runtime::Task<std::string> ZeltoCore::presence_graph_json() const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (!lume_peer) co_return presence::PresenceGraph{}.to_json();
  co_return co_await lume_peer->presence_graph_json();
}

runtime::Task<std::expected<peer::subsystems::mesh::PresenceObserverId, shutdown::UntilShutdownError>>
ZeltoCore::presence_register_observer(peer::subsystems::mesh::PresenceObserverCallback callback) const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (!lume_peer) co_return std::unexpected(shutdown::UntilShutdownError("register presence observer"));
  co_return co_await lume_peer->presence_register_observer(std::move(callback));
}

runtime::Task<void> ZeltoCore::presence_observer_cancel(peer::subsystems::mesh::PresenceObserverId id) const {
  if (auto lume_peer = inner_->lume_peer->composed()) co_await lume_peer->presence_observer_cancel(id);
}

runtime::Task<bool> ZeltoCore::presence_observer_is_cancelled(peer::subsystems::mesh::PresenceObserverId id) const {
  auto lume_peer = inner_->lume_peer->composed();
  if (!lume_peer) co_return true;
  co_return co_await lume_peer->presence_observer_is_cancelled(id);
}

runtime::Task<void> ZeltoCore::set_legacy_presence_callback(
    std::optional<peer::subsystems::mesh::PresenceObserverCallback> callback) const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (lume_peer) co_await lume_peer->set_legacy_presence_callback(std::move(callback));
}

runtime::Task<bool> ZeltoCore::run_replication_gc() const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (!lume_peer) co_return false;
  auto outcome = co_await lume_peer->database().run_manual_replication_gc();
  co_return outcome.has_value();
}

runtime::Task<void> ZeltoCore::set_transport_condition_handler(
    std::optional<peer::subsystems::transport::ConditionHandler> handler) const {
  peer::subsystems::transport::ConditionSender sender = peer::subsystems::transport::refusing_condition_sender();
  if (std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get()) {
    auto cell = lume_peer->transport();
    auto guard = co_await cell->read();
    sender = guard->get_condition_sender();
  }
  const bool told = handler.has_value();
  // A refused message is dropped here, and the handler in it with it.
  (void)sender.try_send(peer::subsystems::transport::HandlerChange{std::move(handler)});
  // The exporter's listener is bound while the instance opens, before any host could register a
  // callback, and never again: a new callback is told at once that it stays off.
  if (told && metrics_exporters::trelix::prometheus_listener_failed()) {
    (void)sender.try_send(peer::subsystems::transport::ConditionReport{
        transports::condition_source::kMetricsExporter,
        static_cast<std::uint32_t>(transports::TransportCondition::TcpListenFailure)});
  }
}

runtime::Task<void> ZeltoCore::set_connection_request_handler(std::optional<ConnectionRequestHandler> handler) const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await peer();
  if (!lume_peer) co_return;
  auto mesh = lume_peer->mesh();
  auto guard = co_await mesh->read();
  const auto& slot = guard->connection_request_handler();
  if (handler) {
    slot->store(on_connecting_of(std::move(*handler)));
  } else {
    slot->remove();
  }
}

runtime::Task<void> ZeltoCore::report_transport_condition(std::uint32_t source, std::uint32_t condition) const {
  std::shared_ptr<const peer::Peer> lume_peer = co_await inner_->lume_peer->get();
  if (!lume_peer) co_return;
  auto cell = lume_peer->transport();
  auto guard = co_await cell->read();
  (void)guard->get_condition_sender().try_send(peer::subsystems::transport::ConditionReport{source, condition});
}

void ZeltoCore::enqueue_post_evict_doc_sync_gc(std::vector<std::pair<std::string, types::DocumentId>> evicted) const {
  auto params = inner_->registry.get<configuration::ParameterStore>();
  if (params->get<bool>("disable_replication_gc_on_evict")) return;
  // A peer not composed yet has no replication state to clean up after.
  if (auto lume_peer = inner_->lume_peer->composed()) {
    lume_peer->database().fire_and_forget_replication_gc_task(
        peer::tasks::gc::GCMode::all_apps().with_eviction_cleanup(std::move(evicted)));
  }
}

}  // namespace zelto::core
