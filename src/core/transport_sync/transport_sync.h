// The transport and sync state machine of an instance. The host never starts a transport
// directly: it changes the requested state (a transport configuration, sync on or off, the cloud
// sync switch), the identity reports which credentials it holds, and every change is followed by
// one update that derives the effective state, compares it with the state applied last, and
// starts, stops or reconfigures only what differs, in a fixed order: sync group, transports,
// sync on or off.
//
// The machine holds only a weak reference to the instance it steers, so it never keeps a closed
// instance alive; an operation that finds the instance gone logs that and skips its work.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/transport_sync/platform.h"
#include "core/transport_sync/sync_state.h"
#include "peer/composition/peer_operations.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/tcp_client.h"
#include "types/ids/transport_config.h"

namespace zelto::core::transport_sync {

// The log line of an operation that found its instance gone.
inline constexpr std::string_view kInstanceDeallocated = "Failed to update transports after Zelto instance was deallocated";

// The domain under which each app has its default cloud endpoint: "wss://<app id>" followed by it.
inline constexpr std::string_view kCloudDomainSuffix = ".cloud.zelto.example";

// What the host is told when its login state changes: whether the identity holds web credentials
// and the user they name.
struct AuthenticationStatus {
  std::optional<std::string> user_id;
  bool is_authenticated = false;
  friend bool operator==(const AuthenticationStatus&, const AuthenticationStatus&) = default;
};

// The host's callback for such changes; dropping it gives the host's closure back.
using AuthenticationStatusHandler = std::move_only_function<void(AuthenticationStatus)>;

// What the state machine reaches of the instance it steers.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual const peer::PeerOperations& peer_operations() const = 0;
  virtual const PlatformTransports& platform() const = 0;
  virtual PlatformInitCell& platform_init() const = 0;
  // The configuration record's connection mode is "server".
  virtual bool is_server_connection() const = 0;
  // Of the identity: whether it holds web credentials and an X.509 identity now, its app id, and
  // whether a login provider is registered.
  virtual bool web_valid() const = 0;
  virtual bool x509_valid() const = 0;
  virtual std::string app_id() const = 0;
  // The user of the current web credentials, when they name one.
  virtual std::optional<std::string> user_id() const = 0;
  virtual bool is_login_provider_set() const = 0;
  // Records the configuration for the device information document.
  virtual void set_lume_peer_info_transport_config(const types::TransportConfig& config) const = 0;
  // Has the identity issue the credentials it left until they are first needed (a failure is
  // logged, and the validity then says what is missing).
  virtual runtime::Task<void> ensure_credentials() const = 0;
};

class TransportSync {
 public:
  explicit TransportSync(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}
  TransportSync(const TransportSync&) = delete;
  TransportSync& operator=(const TransportSync&) = delete;

  // Wires a newly built instance: the requested state becomes `config` with sync off and the
  // identity's current validity, the applied state the default configuration (so the first
  // update diffs against it), the configuration is published, and the WebSocket client
  // transport is created for the life of the instance. Runs no update. The identity may not have
  // issued its credentials yet: the first update with sync on has it issue them and reads the
  // validity again.
  runtime::Task<void> set_zelto_fields(types::TransportConfig config, std::weak_ptr<const Instance> instance);

  // Recomputes the effective state and applies what differs from the state applied last.
  runtime::Task<void> update();

  // The cloud sync switch: the app's default cloud endpoint joins the WebSocket URLs while on.
  runtime::Task<void> set_cloud_sync_enabled(bool enabled);

  // The requested configuration with the cloud URL (when on) among its WebSocket URLs: what the
  // device information document shows.
  types::TransportConfig config_for_lume_peer_info() const;

  // ---- changes of the requested state, each followed by one update
  runtime::Task<void> set_sync_active(bool active);
  // Replaces the requested configuration whole and publishes it.
  runtime::Task<void> set_transport_config(types::TransportConfig config);
  // The identity's new validity.
  runtime::Task<void> validity_updated(bool web_valid, bool x509_valid);
  // The same as the identity reports it: the host's status handler, when set, is told when
  // authentication or the user changed with it.
  runtime::Task<void> authentication_validity_updated(bool web_valid, bool x509_valid);
  // Replaces the host's status handler (none removes it); the previous one is dropped here.
  void set_authentication_status_handler(std::optional<AuthenticationStatusHandler> handler);
  // The host's backend of the local authentication server, replacing the previous one; with sync
  // on and the HTTP listener enabled, the listener is restarted to serve with it.
  runtime::Task<void> set_auth_server_backend(std::shared_ptr<const auth::server::Backend> backend);
  const std::shared_ptr<const auth::server::Backend>& auth_server_backend() const noexcept {
    return auth_server_backend_;
  }

  const SyncState& requested_state() const noexcept { return requested_state_; }
  const SyncState& applied_state() const noexcept { return applied_state_; }
  std::shared_ptr<const Instance> instance() const { return instance_.lock(); }
  bool has_tcp_client() const noexcept { return tcp_client_sender_.has_value(); }
  bool has_websocket_client() const noexcept { return websocket_client_sender_.has_value(); }
  bool has_ble_handle() const noexcept { return ble_handle_ != nullptr; }
  bool multicast_discovery_started() const noexcept { return multicast_discovery_started_; }

 private:
  // The steps of one update after the effective state is known.
  runtime::Task<void> apply(const SyncState& next, const SyncState& old);
  runtime::Task<void> apply_transport_global_state(const SyncState& next, const SyncState& old);
  runtime::Task<void> apply_transport_state(const SyncState& next, const SyncState& old);
  runtime::Task<void> apply_sync_state(bool next_active, bool old_active);
  runtime::Task<void> initialise_ws_client();
  runtime::Task<void> settle_credentials();

  // The steps of apply_transport_state, in their order.
  runtime::Task<void> update_listen_tcp(const SyncState& next, const SyncState& old);
  runtime::Task<void> update_listen_udp(const SyncState& next, const SyncState& old);
  runtime::Task<void> update_listen_http(const SyncState& next, const SyncState& old);
  runtime::Task<void> update_awdl(const SyncState& next, const SyncState& old);
  runtime::Task<void> start_tcp_client(const SyncState& next, const SyncState& old);
  runtime::Task<void> update_peer_to_peer_lan(const SyncState& next, const SyncState& old);
  runtime::Task<void> update_multicast_discovery(const SyncState& next, const SyncState& old);
  void update_connect_tcp_servers(const SyncState& next, const SyncState& old);
  void stop_tcp_client(const SyncState& next, const SyncState& old);
  void update_bluetooth(const SyncState& next, const SyncState& old);
  void update_connect_websocket_urls(const SyncState& next, const SyncState& old);
  void update_connect_retry_interval(const SyncState& next);

  // The instance, or none after logging that it is gone.
  std::shared_ptr<const Instance> upgrade() const;

  BleHandle ble_handle_;
  SyncState applied_state_;
  SyncState requested_state_;
  service_registry::ServiceRegistry registry_;
  std::weak_ptr<const Instance> instance_;
  // The static TCP client's requests: dropping the sender closes the channel, which ends that
  // transport.
  std::optional<runtime::mpsc::Sender<transport_tcp::TcpClientRequest>> tcp_client_sender_;
  std::optional<runtime::mpsc::Sender<peer::WebsocketClientCommand>> websocket_client_sender_;
  bool multicast_discovery_started_ = false;
  std::shared_ptr<const auth::server::Backend> auth_server_backend_;
  std::optional<AuthenticationStatusHandler> authentication_status_handler_;
  bool wired_ = false;
  // Whether the identity was asked for its credentials since the wiring.
  bool credentials_settled_ = false;
};

// Why sync did not start.
struct StartSyncError {
  enum class Kind : std::uint8_t { AuthenticationExpirationHandlerMissing, Transport };
  Kind kind;
  // For Transport: "Error initializing transport " and the platform code's name.
  std::string message;
};

// The instance's state machine behind its read-write lock: the operations below take it
// exclusively for a change (the whole update included) and shared for a read. The lock is
// asynchronous, since an update waits for the peer while holding it.
class SharedTransportSync {
 public:
  explicit SharedTransportSync(service_registry::ServiceRegistry registry) : lock_(std::move(registry)) {}

  runtime::Task<void> set_zelto_fields(types::TransportConfig config, std::weak_ptr<const Instance> instance);
  // Refused for a server connection without a login provider, and while the platform layer
  // cannot be initialised; otherwise sync is requested on and the state machine updated.
  runtime::Task<std::expected<void, StartSyncError>> start_sync();
  runtime::Task<void> stop_sync();
  // Whether the state applied last has sync on.
  runtime::Task<bool> is_sync_active() const;
  // The requested configuration (not the effective one).
  runtime::Task<types::TransportConfig> transport_config() const;
  runtime::Task<void> set_transport_config(types::TransportConfig config);
  runtime::Task<void> set_cloud_sync_enabled(bool enabled);
  // Has the transport watchdog restart the TCP and HTTP listeners.
  runtime::Task<void> invalidate_tcp_listeners() const;
  runtime::Task<void> validity_updated(bool web_valid, bool x509_valid);
  runtime::Task<void> authentication_validity_updated(bool web_valid, bool x509_valid);
  runtime::Task<void> set_authentication_status_handler(std::optional<AuthenticationStatusHandler> handler);
  runtime::Task<void> set_auth_server_backend(std::shared_ptr<const auth::server::Backend> backend);

  runtime::RwLock<TransportSync>& lock() const noexcept { return lock_; }

 private:
  // The runtime's lock operations are non-const only by signature.
  mutable runtime::RwLock<TransportSync> lock_;
};

}  // namespace zelto::core::transport_sync
