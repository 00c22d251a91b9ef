// The core instance: the local-database side of one open instance.
//
// `ZeltoCore::create` chooses the persistence directory, locks it, and builds and registers the
// instance's local components in a fixed order; `close` shuts them down again in a fixed order
// and waits until every piece of work that holds the instance's keep-alive has let go. The
// directory stays locked until then.
//
// A `ZeltoCore` is a cheap handle: copies share every part. The C interface builds exactly one
// per instance and reaches the store, the registry's services and the configuration through it,
// and the local database's calls through its session (core/session/).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "auth/identity_config.h"
#include "base/error_variant.h"
#include "configuration/error.h"
#include "core/connection_request.h"
#include "core/transport_sync/platform.h"
#include "core/zelto_config.h"
#include "filelock/filelock.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/subsystems/mesh/presence_observers.h"
#include "peer/subsystems/transport/conditions.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "store/error.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "types/error.h"
#include "types/ids/document_id.h"
#include "types/ids/persistence_directory.h"
#include "types/value/value.h"

namespace zelto::utils {
class TaskExecutor;
}
namespace zelto::types {
struct TransportConfig;
}
namespace zelto::sync_docs::local_subscriptions {
class DocSyncSubscriptions;
}
namespace zelto::peer::app {
class Application;
class ApplicationRepo;
}  // namespace zelto::peer::app
namespace zelto::peer::attachments {
class Attachments;
}
namespace zelto::peer {
class Peer;
}

namespace zelto::fs {
class DiskUsageMonitor;
}

namespace zelto::core {
namespace live_query {
class LiveQueryStore;
}
namespace session {
class Session;
}
namespace transport_sync {
class SharedTransportSync;
}

inline constexpr std::string_view kLockFileName = "__zelto_lock_file";
inline constexpr std::string_view kVersionFileName = "__zelto_version.txt";

// The kinds of Error, in order.
struct ErrorKinds {
  struct Lock {
    filelock::FileLockError error;
  };
  struct Io {
    std::error_code code;
    std::string message;
  };
  struct AuthClient {
    auth::AuthClientError error;
  };
  struct InvalidPersistenceDirectory {
    std::string reason;
  };
  struct Configuration {
    configuration::Error error;
  };
  struct Zelto {
    types::ZeltoError error;
  };
  // The store's database cannot be used as it is: damaged, or no file at all.
  struct Store {
    store::error::Error error;
  };
  using Variant = std::variant<Lock, Io, AuthClient, InvalidPersistenceDirectory, Configuration, Zelto, Store>;
};

// The error of construction.
class Error : public base::ErrorVariant<ErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  // The carried error's own text; "the persistence directory is invalid: <reason>".
  std::string message() const;
  // Lock(...), Io(...), ...: the variant name around the message.
  std::string debug() const;
};

// Whether the directory holds a database: its version file can be inspected.
bool directory_has_database(const std::filesystem::path& directory);

// The default directory name for a database id: "zelto-" and the id with every character other
// than letters, digits and "_" replaced by "-", runs of "-" collapsed into one.
std::string default_directory_name(std::string_view database_id);

// The persistence directory a configuration opens under the default root (nothing is created).
std::expected<std::filesystem::path, Error> choose_persistence_directory(const ZeltoConfig& config,
                                                                         const std::filesystem::path& default_root);

class ZeltoCore {
 public:
  using Store = lume_peer_store::lume_peer_store::LumePeerStore;
  struct Inner;

  // Builds the instance. Runs on the instance's runtime (`executor` spawns its tasks).
  static runtime::Task<std::expected<ZeltoCore, Error>> create(utils::TaskExecutor executor, ZeltoConfig config,
                                                               std::filesystem::path default_root_directory);

  // Closes the instance: shuts every part down once, then waits for every holder of the
  // instance's keep-alive; only then is the directory released. A close that races with (or
  // follows) another waits until the first has finished. Never fails.
  runtime::Task<void> close() const;

  // The ordered shutdown of the parts (close runs it once).
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

  // ---- the parts
  const utils::TaskExecutor& executor() const noexcept;
  const ZeltoConfig& config() const noexcept;
  const types::PersistenceDirectory& persistence_directory() const noexcept;
  const service_registry::ServiceRegistry& registry() const noexcept;
  // The document store until the instance is closed; afterwards the until-shutdown error naming
  // `action` ("Attempted to <action> after the Zelto instance was closed").
  std::expected<shutdown::GuardSome<Store>, shutdown::UntilShutdownError> store(std::string_view action) const;
  // The directory for temporary files ("zelto_tempfile" in the persistence directory).
  const std::filesystem::path& tempfile_dir() const noexcept;
  // The identity the instance runs with, and its app id and local peer id.
  const auth::identity_config::IdentityConfig& identity() const noexcept;
  const std::string& app_id() const noexcept;
  const std::vector<std::uint8_t>& peer_id() const noexcept;
  // The applications of the instance, and the one it serves (built when the instance opened):
  // its document store, document sync and attachments.
  const std::shared_ptr<const peer::app::ApplicationRepo>& app_repo() const noexcept;
  const std::shared_ptr<peer::app::Application>& application() const noexcept;
  // The application's attachment files ("zelto_attachments" in the persistence directory).
  const std::shared_ptr<const peer::attachments::Attachments>& attachments() const noexcept;
  // The host's observers (live queries) of this instance.
  const live_query::LiveQueryStore& live_queries() const noexcept;
  // The instance's one facade over its local database: statements and explicit transactions.
  const session::Session& session() const noexcept;
  // The local sync subscriptions and the broadcast of their changes, until the instance is
  // closed; afterwards the until-shutdown error naming `action`.
  std::expected<shutdown::GuardSome<sync_docs::local_subscriptions::DocSyncSubscriptions>,
                shutdown::UntilShutdownError>
  local_subscriptions(std::string_view action) const;
  // Applies one change to the local subscriptions, through the Lume Peer once it is composed
  // (before, on the same set it will follow); the handle of an added subscription, or the
  // until-shutdown error naming `action` once the instance is closed.
  std::expected<std::optional<sync_docs::local_subscriptions::SubscriptionHandle>, shutdown::UntilShutdownError>
  modify_local_subscriptions_with(std::string_view action,
                                  sync_docs::local_subscriptions::LocalSubscriptionChange change) const;

  // ---- device information
  // The switch of the device-information document: through the Lume Peer once it is composed
  // (before, on the parameter the peer reads, so a host can set it up before sync starts without
  // composing the networked side for it). False when the parameters are gone.
  bool lume_peer_info_is_enabled() const;
  void set_lume_peer_info_is_enabled(bool enabled) const;
  // The metadata the host set, else the one system information holds, else none.
  runtime::Task<std::optional<types::ValueObject>> get_lume_peer_info_metadata() const;
  runtime::Task<void> set_lume_peer_info_metadata(types::ValueObject metadata) const;
  void set_lume_peer_info_transport_config(const types::TransportConfig& transport_config) const;
  // The monitor of the persistence directory's disk usage.
  const std::shared_ptr<fs::DiskUsageMonitor>& disk_usage_monitor() const noexcept;

  // ---- transports and sync
  // The instance's transport and sync state machine (built with the instance, steering the peer
  // through the instance and never keeping it alive).
  const std::shared_ptr<transport_sync::SharedTransportSync>& transport_sync() const noexcept;

  // ---- the Lume Peer
  // The networked side, composed the first time sync starts, the transports change or it is asked
  // for here; it runs no transport until the state machine starts one. None when the instance closed before
  // anything needed it.
  runtime::Task<std::shared_ptr<const peer::Peer>> peer() const;
  // Adopts the protocol flags (raw flag numbers) as a remote peer's would force them; false when
  // the upgrade failed.
  runtime::Task<bool> perform_out_of_band_upgrade(std::vector<std::uint8_t> raw_flags) const;
  // The JSON text of the peer's transports diagnostics (composing the peer if needed); that of a
  // peer without transports when the instance is closed.
  runtime::Task<std::string> transports_diagnostics() const;
  // The presence graph as JSON (composing the peer if needed); that of an empty local peer when
  // the instance is closed.
  runtime::Task<std::string> presence_graph_json() const;
  // The host's presence observers, through the peer's mesh; registration fails with the
  // until-shutdown error once the instance is closing, and an id of a closed instance reads as
  // cancelled.
  runtime::Task<std::expected<peer::subsystems::mesh::PresenceObserverId, shutdown::UntilShutdownError>>
  presence_register_observer(peer::subsystems::mesh::PresenceObserverCallback callback) const;
  runtime::Task<void> presence_observer_cancel(peer::subsystems::mesh::PresenceObserverId id) const;
  runtime::Task<bool> presence_observer_is_cancelled(peer::subsystems::mesh::PresenceObserverId id) const;
  // The older hosts' single presence callback; none clears it.
  runtime::Task<void> set_legacy_presence_callback(std::optional<peer::subsystems::mesh::PresenceObserverCallback> callback) const;
  // A manual run of the replication-state garbage collector, as if every document were evicted;
  // false when it failed or the instance is closed.
  runtime::Task<bool> run_replication_gc() const;
  // Replaces the host's transport-condition handler (none clears it). The handler is dropped at
  // once, giving back what it holds of the host, when the transports have shut down.
  runtime::Task<void> set_transport_condition_handler(std::optional<peer::subsystems::transport::ConditionHandler> handler) const;
  // Replaces the host's connection-request handler (none removes it, and every peer is admitted
  // again). Requests handed out already keep their own answers.
  runtime::Task<void> set_connection_request_handler(std::optional<ConnectionRequestHandler> handler) const;
  // Reports a condition as a transport would (for tests of the host's callback).
  runtime::Task<void> report_transport_condition(std::uint32_t source, std::uint32_t condition) const;
  // Gives this instance a platform transports layer of its own in place of the process's (the
  // simulated radio a test selects); called before the state machine is wired.
  void use_platform(std::shared_ptr<const transport_sync::PlatformTransports> platform) const;
  // Wires the state machine to this instance with its first requested configuration; runs once,
  // when the instance is opened.
  runtime::Task<void> wire_transport_sync(types::TransportConfig transport_config) const;
  // After an eviction: the (collection, id) pairs evicted, for replication clean-up.
  void enqueue_post_evict_doc_sync_gc(std::vector<std::pair<std::string, types::DocumentId>> evicted) const;

  const std::shared_ptr<const Inner>& inner() const noexcept { return inner_; }
  explicit ZeltoCore(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<const Inner> inner_;
};

}  // namespace zelto::core
