// A TCP service that a browse found, as the remote peer a transport's connection manager may
// connect to: the transport's own TCP client peer, wrapped so that a failed attempt asks the
// browse that found the service to reconfirm it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery_mdns/platform/platform.h"
#include "service_registry/service_registry.h"
#include "transports/transport/interfaces.h"

namespace zelto::discovery_mdns {

// 169.254.0.0/16 or fe80::/10.
bool is_link_local(const boost::asio::ip::address& address);

inline constexpr std::string_view kTarget = "zelto_discovery_mdns";

// How a found DNS-SD peer is described to the host: "service_instance_name" holds the service
// type browsed for (not the instance), "addresses" the socket addresses in text form.
struct DiscoveryDetails {
  std::string service_instance_name;
  std::vector<std::string> addresses;
  types::Value to_value() const;
};

// "192.0.2.1:80", "[2001:db8::1]:80", "[fe80::1%7]:80": the scope is the interface number, never
// a name the host would give it.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The socket addresses a peer can be reached at: with the interface unknown (0) a link-local
// address cannot be used and is dropped; every IPv6 address carries the interface as its scope.
std::vector<boost::asio::ip::tcp::endpoint> connectable_addresses(const platform::ServiceInfo& service,
                                                                  std::uint32_t interface_index,
                                                                  const transports::RemoteDiscoveryAnnounce& announce);

// What a peer needs to ask the browse that found it to reconfirm the service.
struct MdnsVerificationTarget {
  platform::VerifySender verify_sender;
  platform::ServiceRef service_ref;
  std::uint32_t interface_index = 0;
};

// Shared by the loop's entry for the service and every peer object handed out for it, so a later
// report of the service retargets all of them.
struct VerificationCell {
  explicit VerificationCell(MdnsVerificationTarget t) : target(std::move(t)) {}
  mutable std::shared_mutex mutex;
  MdnsVerificationTarget target;
};
using SharedVerificationCell = std::shared_ptr<VerificationCell>;

// Found services are always reached by their resolved socket addresses.
using ConnectTarget = std::vector<boost::asio::ip::tcp::endpoint>;

// Builds the transport's own peer from the peer id, transport id, announce, interface index and
// connect target.
using PeerConstructor = std::function<transports::BoxedRemotePeer(
    transports::ConnectionId, transports::TransportId, transports::RemoteDiscoveryAnnounce, std::uint32_t,
    ConnectTarget)>;

class MdnsRemotePeer final : public transports::RemotePeerIfc {
 public:
  MdnsRemotePeer(transports::BoxedRemotePeer inner, SharedVerificationCell verification,
                 transports::DiscoveryInfo discovery_info)
      : inner_(std::move(inner)), verification_(std::move(verification)), discovery_info_(std::move(discovery_info)) {}

  std::string debug() const override;
  transports::ConnectionId id() const override { return inner_->id(); }
  transports::TransportId transport_id() const override { return inner_->transport_id(); }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override {
    return inner_->remote_announce();
  }
  std::optional<base::PeerPubkey> peer_key() const override { return inner_->peer_key(); }
  transports::ConnectionRole role() const override { return inner_->role(); }
  transports::LegacyTransport transport_type() const override { return inner_->transport_type(); }
  transports::BoxedRemotePeerRef make_reference() const override { return inner_->make_reference(); }
  // A candidate whatever the inner peer says.
  types::DiscoveredPeerType connection_type() const override { return types::DiscoveredPeerType::Candidate; }
  // Its own ("mdns"), also where the inner peer names another source.
  transports::DiscoveryInfo discovery_info() const override { return discovery_info_; }
  // The inner peer's attempt; a failure also asks the browse to reconfirm the service, naming
  // the target as it is when the attempt fails.
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override;

 private:
  transports::BoxedRemotePeer inner_;
  SharedVerificationCell verification_;
  transports::DiscoveryInfo discovery_info_;
};

// The peer of a found TCP service: the inner peer alone without a verification cell, else the
// inner peer wrapped with the cell and "mdns" discovery details.
transports::BoxedRemotePeer make_mdns_tcp_peer(const PeerConstructor& construct, transports::ConnectionId id,
                                               transports::TransportId transport_id,
                                               transports::RemoteDiscoveryAnnounce announce,
                                               std::uint32_t interface_index,
                                               std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                               std::string_view service_name, SharedVerificationCell verification);

// The LAN constructor: a TCP client peer of the transport with "mdns" details naming the service.
PeerConstructor lan_peer_constructor(service_registry::ServiceRegistry registry, std::string service_name);

}  // namespace zelto::discovery_mdns
