// The AWDL transport: it waits until awdl0 is up, binds a TCP listener on awdl0's IPv6
// link-local address, hands every accepted connection to the transport's connection manager,
// keeps the AWDL interface status and its gauge current, and runs DNS-SD discovery on awdl0,
// whose found peers connect over TCP bound to awdl0.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery_mdns/loop.h"
#include "discovery_mdns/remote_peer.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_awdl/awdl0.h"
#include "transport_tcp/manager.h"
#include "transport_tcp/tcp_client.h"
#include "transports/announce/announce.h"
#include "transports/sli/sli.h"

namespace zelto::transport_awdl {

inline constexpr std::string_view kAwdlSource = "awdl";

// A peer found on AWDL: the TCP client peer that connects to it, bound to awdl0.
class AwdlClientRemotePeer final : public transports::RemotePeerIfc {
 public:
  AwdlClientRemotePeer(std::unique_ptr<transport_tcp::TcpClientRemotePeer> inner, transports::DiscoveryInfo info)
      : inner_(std::move(inner)), discovery_info_(std::move(info)) {}

  std::string debug() const override;
  transports::ConnectionId id() const override { return inner_->id(); }
  transports::TransportId transport_id() const override { return inner_->transport_id(); }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override {
    return inner_->remote_announce();
  }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::ConnectionRole role() const override { return transports::ConnectionRole::Client; }
  transports::LegacyTransport transport_type() const override { return transports::LegacyTransport::Awdl; }
  transports::BoxedRemotePeerRef make_reference() const override { return inner_->make_reference(); }
  types::DiscoveredPeerType connection_type() const override { return types::DiscoveredPeerType::Candidate; }
  transports::DiscoveryInfo discovery_info() const override { return discovery_info_; }
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override {
    return inner_->connect();
  }

  const transport_tcp::TcpClientRemotePeer& inner() const noexcept { return *inner_; }

 private:
  std::unique_ptr<transport_tcp::TcpClientRemotePeer> inner_;
  transports::DiscoveryInfo discovery_info_;
};

// Turns a service found on awdl0 into an `AwdlClientRemotePeer` whose connects bind to
// `awdl_index`; the details name `service_name`.
discovery_mdns::PeerConstructor awdl_peer_constructor(service_registry::ServiceRegistry registry,
                                                      std::string service_name, std::uint32_t awdl_index);

// Sets the interface status and "zelto.transport.awdl.interface_up" together.
inline void report_awdl_interface_status(transports::sli::AwdlSliState& state, bool up) {
  state.set_interface_online(up);
}

// Marks the interface down when dropped.
using InterfaceDownOnDrop = transports::sli::AwdlInterfaceGuard;

// A snapshot of awdl0, or why there is none.
using ConfigurationReader = std::function<std::expected<Awdl0Configuration, AwdlConfigError>()>;

// What the network service hands the transport.
struct AwdlTransportInputs {
  transports::LocalDiscoveryAnnounce announce;
  transports::AppName app_name{"", 0};
  transport_tcp::SharedTransportManager manager;
  discovery_mdns::ConditionSender conditions;
  // Absent when no UDP transport runs beside this one.
  std::optional<runtime::watch::Receiver<discovery_mdns::UdpServerInfoValue>> udp_server_info;
  service_registry::ServiceRegistry registry;
  ConfigurationReader read_configuration = [] { return Awdl0Configuration::create(); };
};

// What DNS-SD discovery on awdl0 is given: browsing and registering only on awdl0, each switched
// by its AWDL parameter and gated by awdl0 being up, found peers built as AWDL peers.
discovery_mdns::DiscoveryInputs awdl_discovery_inputs(const AwdlTransportInputs& inputs,
                                                      const Awdl0Configuration& awdl0, std::string service_name,
                                                      runtime::watch::Receiver<discovery_mdns::TcpServerAddress> listener);

// The transport, until dropped ("awdl_transport" in the network service). Configuration and bind
// failures are retried each second, reported once; dropping it marks the interface down.
runtime::Task<void> run_awdl_transport(AwdlTransportInputs inputs);

}  // namespace zelto::transport_awdl
