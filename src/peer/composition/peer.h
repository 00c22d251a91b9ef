// The Lume Peer: the networked side of one instance, composed once from its subsystems in a fixed
// order, steered by the instance through its operations (the transport state machine calls them
// through `PeerOperations`) and shut down field by field.
//
// No transport runs when the construction ends: the instance's transport state machine starts and
// stops them through the operations. The transport and mesh subsystems live in asynchronous
// read-write cells; an operation holds at most one of them at a time, and never across anything
// but the subsystem call itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/app/application_repo.h"
#include "peer/composition/database.h"
#include "peer/composition/peer_operations.h"
#include "peer/protocol/protocol_wrapper.h"
#include "peer/revocation/service.h"
#include "peer/subsystems/auth.h"
#include "peer/subsystems/diagnostics.h"
#include "peer/subsystems/observability.h"
#include "peer/subsystems/mesh/mesh_subsystem.h"
#include "peer/subsystems/transport/transport_subsystem.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "sync_docs/local_subscriptions/changes.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "transport_tcp/tcp_client.h"
#include "types/error.h"

namespace zelto::peer {

inline constexpr std::string_view kPeerTarget = "zelto_peer::peer";

// The TLS material of an HTTP listener configuration: nothing without TLS paths, the two files'
// texts with both, an error with only one of them (such a listener must not fall back to plain
// HTTP) or a file that cannot be read.
std::expected<std::optional<subsystems::transport::HttpTlsMaterial>, subsystems::transport::TransportError>
http_tls_material(const types::HttpListenConfig& config);

class Peer final : public PeerOperations {
 public:
  struct Inputs {
    // Holds the parameter store, the task executor, the identity source and the query engine.
    service_registry::ServiceRegistry registry;
    // Holds the default application under the identity's app id, or builds it on request.
    std::shared_ptr<const app::ApplicationRepo> app_repo;
    // The instance's close waits until every clone is gone.
    shutdown::KeepAlive keep_alive;
    // The first is the directory remote file requests make their files in; none answers no
    // remote file requests.
    std::vector<std::filesystem::path> observability_paths;
  };

  // Builds every subsystem, registers the shared services and starts their tasks. A store or disk
  // failure while the application is built is the error; a broken invariant of the composition
  // (a service registered twice) ends the process.
  static runtime::Task<std::expected<std::shared_ptr<Peer>, types::ZeltoError>> new_lume_peer(Inputs inputs);

  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // ---------------------------------------------------------------- transports
  using PeerOperations::TransportError;
  using PeerOperations::TransportResult;

  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_tcp_server(
      std::optional<std::string> listen_address,
      transports::LegacyTransport kind = transports::LegacyTransport::Tcp) const override;
  runtime::Task<void> stop_tcp_server() const override;
  runtime::Task<TransportResult<>> add_tcp_client(
      runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) const override;
  // The WebSocket client transport, driven by the commands' channel; a second call replaces the
  // first client.
  runtime::Task<TransportResult<>> add_websocket_client(
      runtime::mpsc::Receiver<WebsocketClientCommand> commands) const override;
  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_http_server(
      std::optional<std::string> listen_address, std::optional<subsystems::transport::HttpTlsMaterial> tls,
      bool enable_websocket, bool enable_health_endpoint) const;
  runtime::Task<void> stop_http_server() const;
  // The listener as the host configures it: the local authentication server its settings, the
  // host's backend and the identity call for replaces the one the peer held, then
  // `start_http_server` on its interface and port, with TLS when both files are named (one
  // alone is refused).
  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_http_listen(
      types::HttpListenConfig config, std::shared_ptr<const auth::server::Backend> backend) const override;
  runtime::Task<void> stop_http_listen() const override;
  runtime::Task<void> invalidate_tcp_listeners() const override;
  runtime::Task<TransportResult<>> start_udp_transport() const override;
  runtime::Task<void> stop_udp_transport() const override;
  runtime::Task<TransportResult<>> start_mdns_discovery() const override;
  runtime::Task<void> stop_mdns_discovery() const override;
  runtime::Task<TransportResult<>> add_awdl_transport() const override;
  runtime::Task<void> remove_awdl_transport() const override;
  runtime::Task<TransportResult<>> add_multicast_discovery() const override;
  runtime::Task<void> remove_multicast_discovery() const override;
  runtime::Task<TransportResult<>> add_ble_transport(subsystems::transport::BlePlatforms platforms) const;
  runtime::Task<void> add_wifi_aware_transport(subsystems::transport::WifiAwarePlatforms platforms) const;
  runtime::Task<void> set_sync_active(bool active) const override;

  runtime::Task<void> set_sync_group(std::uint32_t sync_group) const override;
  runtime::Task<void> set_device_name(std::string device_name) const;

  // The listen address of the running TCP listener, if one runs.
  runtime::Task<std::optional<boost::asio::ip::tcp::endpoint>> tcp_listen_address() const;

  // ---------------------------------------------------------------- mesh
  // The JSON text of the transports' state.
  runtime::Task<std::string> transports_diagnostics() const;
  // Adopts the protocol flags without a remote peer and renegotiates the connections; false when
  // the upgrade failed.
  runtime::Task<bool> perform_out_of_band_upgrade(std::vector<std::uint8_t> raw_flags) const;

  // ---------------------------------------------------------------- presence
  // The presence graph as JSON (its version 3).
  runtime::Task<std::string> presence_graph_json() const;
  // The host's observers of the graph; registration fails once the mesh has shut down, and the
  // callback is then released at once.
  runtime::Task<std::expected<subsystems::mesh::PresenceObserverId, shutdown::UntilShutdownError>>
  presence_register_observer(subsystems::mesh::PresenceObserverCallback callback) const;
  runtime::Task<void> presence_observer_cancel(subsystems::mesh::PresenceObserverId id) const;
  runtime::Task<bool> presence_observer_is_cancelled(subsystems::mesh::PresenceObserverId id) const;
  // The single callback of older hosts; none clears it.
  runtime::Task<void> set_legacy_presence_callback(std::optional<subsystems::mesh::PresenceCallback> callback) const;

  // ---------------------------------------------------------------- auth
  runtime::Task<void> set_auth_server(std::optional<subsystems::transport::AuthServerHandle> server) const;

  // ---------------------------------------------------------------- observability
  bool get_lume_peer_info_is_enabled() const;
  void set_lume_peer_info_is_enabled(bool enabled) const;

  // ---------------------------------------------------------------- database
  // Applies one change to the default application's local subscriptions, which wakes the
  // replication sessions that follow them; the handle of an added subscription.
  std::optional<sync_docs::local_subscriptions::SubscriptionHandle> modify_local_subscriptions_with(
      sync_docs::local_subscriptions::LocalSubscriptionChange change) const;
  const DatabaseSubsystem& database() const noexcept { return database_; }
  const std::shared_ptr<app::Application>& default_app() const { return database_.default_app(); }

  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }
  const subsystems::transport::SharedTransportCell& transport() const noexcept { return transport_; }
  const subsystems::mesh::MeshSubsystem::Shared& mesh() const noexcept { return mesh_; }
  const subsystems::DiagnosticsSubsystem& diagnostics() const noexcept { return diagnostics_; }
  // The revocation service; none once the peer has shut down.
  std::shared_ptr<revocation::RevocationService> revocation() const {
    auto held = revocation_.load();
    return held ? *held : nullptr;
  }

  // Field by field in declaration order, each to its end before the next: the registry, auth,
  // the revocation service (before the store it reads goes), database, transport, mesh,
  // observability, diagnostics, debug socket, and the protocol wrapper's cell is emptied.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

  struct Parts;
  explicit Peer(Parts parts);

 private:
  // Declaration order is shutdown order.
  service_registry::ServiceRegistry registry_;
  subsystems::AuthSubsystem auth_;
  shutdown::UntilShutdown<std::shared_ptr<revocation::RevocationService>> revocation_;
  DatabaseSubsystem database_;
  subsystems::transport::SharedTransportCell transport_;
  subsystems::mesh::MeshSubsystem::Shared mesh_;
  // The debug socket runs its statements through the core's session, so the core owns it and
  // shuts it down; the peer keeps its place in the order empty.
  subsystems::ObservabilitySubsystem observability_;
  subsystems::DiagnosticsSubsystem diagnostics_;
  shutdown::UntilShutdown<std::shared_ptr<const protocol::ProtocolWrapper>> protocol_;
};

}  // namespace zelto::peer
