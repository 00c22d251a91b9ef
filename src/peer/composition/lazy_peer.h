// The Lume Peer of an instance, composed the first time something needs it: the transports, the
// mesh and the replication service cost an opening nothing until the host starts sync, changes
// the transports or asks the peer itself. Until then the one operation the instance's state
// machine makes at opening, adding the WebSocket client, is answered as the peer answers it.
//
// Composition happens once, under a lock, and never after the shutdown began: an operation that
// comes later finds no peer and does nothing (or answers that the transport is not available).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "peer/composition/peer.h"
#include "runtime/semaphore.h"

namespace zelto::peer {

class LazyPeer final : public PeerOperations {
 public:
  struct Recipe {
    service_registry::ServiceRegistry registry;
    std::shared_ptr<const app::ApplicationRepo> app_repo;
    // Upgraded for the peer when it is composed; an instance already closing composes none.
    shutdown::WeakKeepAlive keep_alive;
    // The first is the directory remote file requests make their files in.
    std::vector<std::filesystem::path> observability_paths = {};
  };

  explicit LazyPeer(Recipe recipe);

  // The peer, composed now if it was not yet; none when the shutdown began before it was, or
  // when its composition failed (which is logged).
  runtime::Task<std::shared_ptr<const Peer>> get() const;
  // The peer if it was composed, without composing it.
  std::shared_ptr<const Peer> composed() const;

  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_tcp_server(
      std::optional<std::string> listen_address, transports::LegacyTransport kind) const override;
  runtime::Task<void> stop_tcp_server() const override;
  runtime::Task<TransportResult<>> start_udp_transport() const override;
  runtime::Task<void> stop_udp_transport() const override;
  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_http_listen(
      types::HttpListenConfig config, std::shared_ptr<const auth::server::Backend> backend) const override;
  runtime::Task<void> stop_http_listen() const override;
  runtime::Task<TransportResult<>> add_awdl_transport() const override;
  runtime::Task<void> remove_awdl_transport() const override;
  runtime::Task<TransportResult<>> start_mdns_discovery() const override;
  runtime::Task<void> stop_mdns_discovery() const override;
  runtime::Task<TransportResult<>> add_multicast_discovery() const override;
  runtime::Task<void> remove_multicast_discovery() const override;
  runtime::Task<void> set_sync_group(std::uint32_t sync_group) const override;
  runtime::Task<void> invalidate_tcp_listeners() const override;
  runtime::Task<TransportResult<>> add_tcp_client(
      runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) const override;
  // Before the peer is composed the commands' channel is kept (the commands wait in it) and handed
  // to the peer when it is composed; it is dropped if the shutdown comes first.
  runtime::Task<TransportResult<>> add_websocket_client(
      runtime::mpsc::Receiver<WebsocketClientCommand> commands) const override;
  runtime::Task<void> set_sync_active(bool active) const override;

  // Ends composition for good and shuts the peer down if it was composed.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  struct Slot {
    std::optional<Recipe> recipe;  // emptied by the composition or the shutdown
    std::shared_ptr<const Peer> peer;
    // The WebSocket client's commands, waiting for the composition.
    std::optional<runtime::mpsc::Receiver<WebsocketClientCommand>> websocket_commands{};
  };

  mutable runtime::Mutex<Slot> slot_;
  // A copy of the composed peer for the callers that must not wait.
  mutable std::mutex composed_mu_;
  mutable std::shared_ptr<const Peer> composed_;
};

}  // namespace zelto::peer
