// A UDP candidate as the connection manager sees it: a remote peer that is already reachable as
// a neighbour on the overlay, so connecting opens nothing and yields the overlay link between
// the local interface address and the address the neighbour is mapped to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport_udp/socket/socket.h"
#include "transports/transport/interfaces.h"

namespace zelto::transport_udp {

class UdpClientRemotePeerRef final : public transports::RemotePeerRef {
 public:
  UdpClientRemotePeerRef(SocketAddr socket_addr, std::optional<transports::RemoteDiscoveryAnnounce> announce,
                         transports::DiscoveryInfo info)
      : socket_addr_(socket_addr), remote_announce_(std::move(announce)), discovery_info_(std::move(info)) {}

  // A reference of this kind to an equal socket address (flow information and scope id
  // included); announces are not compared.
  bool is_same_peer(const transports::RemotePeerRef& other) const override;
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return remote_announce_; }
  std::optional<transports::DiscoveryInfo> discovery_info() const override { return discovery_info_; }
  runtime::Task<shutdown::Residue> shutdown() const override;

  const SocketAddr& socket_addr() const noexcept { return socket_addr_; }

 private:
  SocketAddr socket_addr_;
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce_;
  transports::DiscoveryInfo discovery_info_;
};

class UdpClientRemotePeer final : public transports::RemotePeerIfc {
 public:
  struct Fields {
    std::optional<transports::RemoteDiscoveryAnnounce> remote_announce;
    SocketAddr socket_addr;
    transports::DiscoveryInfo discovery_info;
    transports::ConnectionId connection_id;
    transports::TransportId transport_id;
    transports::InterfaceAddressPair interface_addresses;
    // 1 for a candidate peer (candidate kinds 1 and 2), else 0.
    std::uint8_t connection_type = 0;
    transports::LegacyTransport transport_type = transports::LegacyTransport::Udp;
  };
  explicit UdpClientRemotePeer(Fields f) : f_(std::move(f)) {}

  // "UdpClientRemotePeer { connection_id: .., transport_id: .., transport_type: .., socket_addr: ..,
  // remote_announce: .., interface_addresses: .., connection_type: .., discovery_info: .. }"
  std::string debug() const override;
  transports::ConnectionId id() const override { return f_.connection_id; }
  transports::TransportId transport_id() const override { return f_.transport_id; }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return f_.remote_announce; }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::ConnectionRole role() const override { return transports::ConnectionRole::Client; }
  transports::LegacyTransport transport_type() const override { return f_.transport_type; }
  transports::BoxedRemotePeerRef make_reference() const override;
  types::DiscoveredPeerType connection_type() const override;
  transports::DiscoveryInfo discovery_info() const override { return f_.discovery_info; }
  // Complete at once with the overlay link; never fails, even after the interface's worker ended
  // (whatever runs over the link then finds no neighbour behind the address).
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override;

  const Fields& fields() const noexcept { return f_; }

 private:
  Fields f_;
};

}  // namespace zelto::transport_udp
