// The TCP client transport: peers named by address (added and removed through a request
// channel, or listed in `transports_discovered_peers`) become remote peers of one transport and
// are reported to its manager; connecting is each peer's own connect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/connect.h"
#include "transport_tcp/manager.h"
#include "transports/transport/interfaces.h"
#include "types/ids/discovered_peer.h"
#include "utils/kron.h"

namespace zelto::transport_tcp {

// The details of a peer added by address: {"url": URL text}.
struct DiscoveryDetails {
  std::string url;
  types::Value to_value() const;
};

// The light reference a connection manager keeps to recognise a peer reported again.
class TcpClientRemotePeerRef final : public transports::RemotePeerRef {
 public:
  TcpClientRemotePeerRef(ConnectMethod method, std::optional<std::uint32_t> interface_index,
                         std::optional<transports::RemoteDiscoveryAnnounce> announce, transports::DiscoveryInfo info)
      : connect_method_(std::move(method)),
        interface_index_(interface_index),
        remote_announce_(std::move(announce)),
        discovery_info_(std::move(info)) {}

  // Same kind, same connect method, interface index and announce; the discovery info is not
  // compared.
  bool is_same_peer(const transports::RemotePeerRef& other) const override;
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return remote_announce_; }
  std::optional<transports::DiscoveryInfo> discovery_info() const override { return discovery_info_; }
  // Nothing of it holds a live resource.
  runtime::Task<shutdown::Residue> shutdown() const override;

 private:
  ConnectMethod connect_method_;
  std::optional<std::uint32_t> interface_index_;
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce_;
  transports::DiscoveryInfo discovery_info_;
};

// The one record of a peer reachable over TCP, whatever found it (added by address here, DNS-SD
// on the LAN, AWDL).
class TcpClientRemotePeer final : public transports::RemotePeerIfc {
 public:
  struct Fields {
    ConnectMethod connect_method;
    std::optional<transports::RemoteDiscoveryAnnounce> remote_announce;
    std::optional<std::uint32_t> interface_index;
    transports::DiscoveryInfo discovery_info;
    service_registry::ServiceRegistry registry;
    transports::ConnectionId id;
    transports::TransportId transport_id;
    types::DiscoveredPeerType connection_type = types::DiscoveredPeerType::Candidate;
  };
  explicit TcpClientRemotePeer(Fields f) : f_(std::move(f)) {}

  std::string debug() const override;
  transports::ConnectionId id() const override { return f_.id; }
  transports::TransportId transport_id() const override { return f_.transport_id; }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return f_.remote_announce; }
  // Learned in the handshake, never before.
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::ConnectionRole role() const override { return transports::ConnectionRole::Client; }
  transports::LegacyTransport transport_type() const override { return transports::LegacyTransport::Tcp; }
  transports::BoxedRemotePeerRef make_reference() const override;
  types::DiscoveredPeerType connection_type() const override { return f_.connection_type; }
  transports::DiscoveryInfo discovery_info() const override { return f_.discovery_info; }
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override;

  const ConnectMethod& connect_method() const noexcept { return f_.connect_method; }
  std::optional<std::uint32_t> interface_index() const noexcept { return f_.interface_index; }

 private:
  Fields f_;
};

// A request to the transport.
struct TcpClientRequest {
  enum class Kind : std::uint8_t { Add, Remove };
  Kind kind;
  types::DiscoveredPeer peer;
};

// The known peers of one transport, each with the id it was given.
using KnownPeers = std::vector<std::pair<types::DiscoveredPeer, transports::ConnectionId>>;

// Registers one peer: nothing for a peer known already; otherwise a new id, the peer's record
// (the hint parsed as its announce when it parses) and one `peer_appeared`.
runtime::Task<void> add_byod_peer(types::DiscoveredPeer peer, KnownPeers& known, const SharedTransportManager& manager,
                                  transports::TransportId transport_id,
                                  const service_registry::ServiceRegistry& registry);

// Starts the transport task "tcp_client_events_task"; dropping the handle stops the transport.
// It ends by itself when the request channel closes or the tracker of the parameter ends, and
// sends no `peer_disappeared` for the peers it still knows.
utils::KronTaskHandle<void> create_tcp_client_transport(SharedTransportManager transport_manager,
                                                        runtime::mpsc::Receiver<TcpClientRequest> requests,
                                                        service_registry::ServiceRegistry registry);

}  // namespace zelto::transport_tcp
