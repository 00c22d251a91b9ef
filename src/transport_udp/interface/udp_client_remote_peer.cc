#include "transport_udp/interface/udp_client_remote_peer.h"

namespace zelto::transport_udp {

bool UdpClientRemotePeerRef::is_same_peer(const transports::RemotePeerRef& other) const {
  const auto* same_kind = transports::RemotePeerRef::as<UdpClientRemotePeerRef>(other);
  return same_kind != nullptr && socket_addr_equal(socket_addr_, same_kind->socket_addr_);
}

runtime::Task<shutdown::Residue> UdpClientRemotePeerRef::shutdown() const {
  // The address, the announce and the discovery info hold no resource.
  // Named before the await: g++ 12 copies a braced temporary of an awaited expression into the
  // frame bit for bit and destroys both copies, the announce's text with them.
  auto announce = remote_announce_.value_or(transports::RemoteDiscoveryAnnounce{});
  (void)co_await announce.shutdown();
  (void)co_await discovery_info_.shutdown();
  co_return shutdown::Residue();
}

std::string UdpClientRemotePeer::debug() const {
  std::string out = "UdpClientRemotePeer { connection_id: " + f_.connection_id.debug() +
                    ", transport_id: " + f_.transport_id.debug() +
                    ", transport_type: " + std::string(transports::legacy_transport_name(f_.transport_type)) +
                    ", socket_addr: " + socket_addr_text(f_.socket_addr) + ", remote_announce: ";
  out += f_.remote_announce ? "Some(" + f_.remote_announce->debug() + ")" : std::string("None");
  out += ", interface_addresses: " + f_.interface_addresses.debug() +
         ", connection_type: " + std::to_string(f_.connection_type) + ", discovery_info: " + f_.discovery_info.debug() +
         " }";
  return out;
}

transports::BoxedRemotePeerRef UdpClientRemotePeer::make_reference() const {
  return std::make_unique<UdpClientRemotePeerRef>(f_.socket_addr, f_.remote_announce, f_.discovery_info);
}

types::DiscoveredPeerType UdpClientRemotePeer::connection_type() const {
  return f_.connection_type == 1 ? types::DiscoveredPeerType::Candidate : types::DiscoveredPeerType::Force;
}

namespace {
// Holds its own copies: the peer record may go before the task first runs.
runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> overlay_link(
    transports::ConnectionId id, transports::InterfaceAddressPair addresses) {
  auto connection = transports::PeerConnection::overlay(id, addresses);
  // This side asked for the link.
  connection.role = transports::ConnectionRole::Client;
  co_return connection;
}
}  // namespace

runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> UdpClientRemotePeer::connect() {
  return overlay_link(f_.connection_id, f_.interface_addresses);
}

}  // namespace zelto::transport_udp
