// The overlay network of one peer: the overlay router, the table of the interfaces registered
// with it, the Babel node with its routing tasks, route maintenance, the link channel opener and
// the data-stream bus, each in a cell that shutdown empties in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "auth/link/peer_address.h"
#include "base/peer_pubkey.h"
#include "babel_proto/node/types.h"
#include "channels/repo.h"
#include "configuration/store.h"
#include "ip_router/interface.h"
#include "ip_router/router.h"
#include "link2/connection/driver.h"
#include "link2/endpoint/davu_ruv.h"
#include "peer/network/babel/config.h"
#include "peer/network/service/datastreams.h"
#include "peer/network/service/router_transmitter.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "transport_udp/transport.h"
#include "transports/mesh_event/mesh_state.h"
#include "transports/model/ids.h"
#include "utils/task_executor.h"

namespace zelto::zql_shared {
class CollectionChangeNotifier;
}

namespace zelto::peer::network::l2 {
class L2SessionBuilder;
}

namespace zelto::peer::network::service {

inline constexpr std::string_view kNetworkTarget = "zelto_peer::network";
inline constexpr std::uint16_t kOverlayUdpPort = 46281;

// Babel settings of every UDP interface; the legacy links' parameters do not apply to them.
babel_proto::InterfaceConfig udp_interface_config();

// Told of each incoming L2 link on an interface: its (local, remote) address pair.
using IncomingL2Informer = std::function<void(const transports::InterfaceAddressPair&)>;

// The interfaces registered with the service, by interface id, with the address and the index
// the transport named them by.
class InterfaceTable {
 public:
  struct Entry {
    std::uint32_t index = 0;
    ip_router::Ipv6Addr address{};
    std::shared_ptr<ip_router::Interface> interface;
    IncomingL2Informer inform_incoming;
  };
  void insert(ip_router::InterfaceId id, Entry entry);
  std::optional<std::pair<ip_router::InterfaceId, Entry>> take_by_index(std::uint32_t index);
  bool contains_address(const ip_router::Ipv6Addr& address) const;
  // Tells the interface of `pair`'s local address of the incoming link; false when no interface
  // of that address is registered.
  bool inform_incoming(const transports::InterfaceAddressPair& pair) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<ip_router::InterfaceId, Entry> entries_;
};

// The Babel node with the tasks that keep it configured and fed over legacy channels.
struct RoutingCore {
  std::shared_ptr<babel::config::LockedBabelNode> node;
  utils::KronTaskHandle<void> routing_parameters;
  utils::KronTaskHandle<void> connector;
  // The builder of the sessions of the connection managers' overlay links and the binding of
  // their topic; both only with a QUIC bus.
  std::shared_ptr<const l2::L2SessionBuilder> l2_session_builder;
  std::shared_ptr<link2::host::IAcceptor> l2_acceptor;
};

struct NetworkServiceInputs {
  utils::TaskExecutor executor;
  std::shared_ptr<const configuration::ParameterStore> params;
  std::shared_ptr<transports::MeshStateTracker> mesh_state;
  std::shared_ptr<channels::ChannelRepo> channel_repo;
  base::PeerPubkey local_key;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier;
  // The data-stream endpoint the routing sessions use; without one the legacy Babel sessions
  // neither dial nor accept.
  std::shared_ptr<DatastreamsService> datastreams;
  // The router's receiver of datagrams on the overlay port; replaced by the QUIC bus's own when
  // the service runs one.
  std::shared_ptr<ip_router::UdpSink> udp_sink;
  // The local identity of the QUIC bus; without one the service runs no bus.
  std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity{};
  // Asked for the host's connecting callback each time a link is authenticated.
  link2::connection::ConnectingCallbackLookup connecting_callback{};
  // The link's stages, unless the link's own (tests only).
  link2::connection::StageRunners stages{};
};

// The bus's datagrams go out through the overlay router (see RouterTransmitter).
class RouterSendTransmits final : public link2::connection::SendTransmits {
 public:
  explicit RouterSendTransmits(std::weak_ptr<ip_router::IpRouterInner> router) : inner_(std::move(router)) {}
  runtime::Task<void> send_transmits(std::vector<link2::quic::Transmit>& transmits,
                                     const boost::asio::ip::address_v6& source) override;

 private:
  RouterTransmitter inner_;
};

// The data-stream bus cell: the QUIC endpoint and the endpoint the routing sessions use.
struct Bus {
  std::shared_ptr<link2::endpoint::DavuRuv> quic;
  std::shared_ptr<DatastreamsService> sessions;
};

class NetworkService {
 public:
  static constexpr std::string_view kServiceName = "zelto_peer::network::NetworkService";
  static std::shared_ptr<NetworkService> create(NetworkServiceInputs inputs);
  // The inputs read from the registry (identity, parameters, mesh state, notifier); registers the
  // data-stream services there (the QUIC bus as the hosts' endpoint), whose second registration
  // is a broken invariant.
  static std::shared_ptr<NetworkService> from_registry(service_registry::ServiceRegistry& registry,
                                                       std::shared_ptr<channels::ChannelRepo> channel_repo,
                                                       std::shared_ptr<DatastreamsService> datastreams,
                                                       link2::connection::ConnectingCallbackLookup connecting_callback = {});

  NetworkService(const NetworkService&) = delete;
  NetworkService& operator=(const NetworkService&) = delete;

  const auth::link::PeerAddress& local_address() const noexcept { return local_; }

  // One UDP link: into the Babel node, the interface table and the router, in that order.
  // `inform_incoming` hears of the L2 links that arrive on it.
  runtime::Task<void> register_interface(std::uint32_t index, std::shared_ptr<ip_router::Interface> interface,
                                         IncomingL2Informer inform_incoming = {});
  // The link leaves the router, the Babel node and the table.
  runtime::Task<void> unregister_interface(std::uint32_t index);
  // The task "udp_interface_registration" for one UDP transport's interface events.
  runtime::Task<void> run_interface_registration(
      runtime::mpsc::Receiver<transport_udp::UdpTransportInterfaceEvent> events);

  std::weak_ptr<ip_router::IpRouter> router() const;
  std::weak_ptr<babel::config::LockedBabelNode> babel_node() const;
  std::shared_ptr<InterfaceTable> interface_table() const;
  // The builder of L2 sessions, while the service runs a QUIC bus and is not shut down.
  std::shared_ptr<const l2::L2SessionBuilder> l2_session_builder() const;

  runtime::Task<shutdown::Residue> shutdown() const;

  // The cells, for the tests of their order.
  const shutdown::UntilShutdown<std::shared_ptr<ip_router::IpRouter>>& router_cell() const { return router_; }
  const shutdown::UntilShutdown<utils::KronTaskHandle<void>>& opener_cell() const { return opener_; }
  const shutdown::UntilShutdown<Bus>& bus_cell() const { return bus_; }
  // The QUIC bus, while the service runs one.
  std::shared_ptr<link2::endpoint::DavuRuv> quic_bus() const;

  struct Parts {
    auth::link::PeerAddress local;
    utils::TaskExecutor executor;
    std::shared_ptr<ip_router::IpRouter> router;
    std::shared_ptr<InterfaceTable> interfaces;
    RoutingCore routing;
    utils::KronTaskHandle<void> route_maintenance;
    utils::KronTaskHandle<void> opener;
    Bus bus;
  };
  explicit NetworkService(Parts parts);

 private:
  auth::link::PeerAddress local_;
  utils::TaskExecutor executor_;
  // Declaration order is shutdown order.
  shutdown::UntilShutdown<std::shared_ptr<ip_router::IpRouter>> router_;
  shutdown::UntilShutdown<std::shared_ptr<InterfaceTable>> interfaces_;
  shutdown::UntilShutdown<RoutingCore> routing_;
  shutdown::UntilShutdown<utils::KronTaskHandle<void>> route_maintenance_;
  shutdown::UntilShutdown<utils::KronTaskHandle<void>> opener_;
  shutdown::UntilShutdown<Bus> bus_;
};

// The registry's entry: the service, shut down with the registry.
struct RegisteredNetworkService {
  static constexpr std::string_view kServiceName = "zelto_peer::network::NetworkService";
  std::shared_ptr<NetworkService> service;
  runtime::Task<shutdown::Residue> shutdown() const { return service->shutdown(); }
};

// The task "service_channel_opener": asks every newly connected peer for a link channel.
runtime::Task<void> channel_opener(transports::MeshEventStream events, std::weak_ptr<channels::ChannelRepo> repo,
                                   std::shared_ptr<const configuration::ParameterStore> params,
                                   utils::TaskExecutor executor);

}  // namespace zelto::peer::network::service
