#include "peer/network/service/network_service.h"

#include <mutex>
#include <string>
#include <utility>

#include "auth/identity_source.h"
#include "channels/service.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "peer/network/l2/babel_l2.h"
#include "peer/network/l2/candidate.h"
#include "peer/network/l2/session_builder.h"
#include "peer/network/legacy/babel_over_channels.h"
#include "peer/network/legacy/channel_interface.h"
#include "peer/network/service/bus_datastreams.h"
#include "peer/network/route_maintenance/route_maintenance.h"
#include "time/instant.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::peer::network::service {
namespace {

constexpr std::string_view kShuttingDown = "Ignoring interface registration — Zelto instance is shutting down";

boost::asio::ip::address ip(const ip_router::Ipv6Addr& a) {
  return boost::asio::ip::address(boost::asio::ip::address_v6(a));
}

route_maintenance::Routes selected_routes(const babel_proto::BabelNode& node) {
  route_maintenance::Routes out;
  for (const auto& [prefix, key] : node.get_route_table()) {
    out.emplace(route_maintenance::Prefix{prefix.address, prefix.plen},
                route_maintenance::Route{key.neighbor, key.interface});
  }
  return out;
}

}  // namespace

babel_proto::InterfaceConfig udp_interface_config() {
  babel_proto::InterfaceConfig c;
  c.full_update_interval = std::chrono::seconds(4);
  c.hello_interval = std::chrono::seconds(1);
  c.ihu_interval = std::chrono::seconds(2);
  c.ihu_expiry_factor = 4.0;
  c.rxcost = 1;
  c.multicast_address.reset();
  return c;
}

void InterfaceTable::insert(ip_router::InterfaceId id, Entry entry) {
  std::unique_lock lk(mu_);
  entries_.insert_or_assign(id, std::move(entry));
}

std::optional<std::pair<ip_router::InterfaceId, InterfaceTable::Entry>> InterfaceTable::take_by_index(
    std::uint32_t index) {
  std::unique_lock lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.index != index) continue;
    auto out = std::pair{it->first, std::move(it->second)};
    entries_.erase(it);
    return out;
  }
  return std::nullopt;
}

bool InterfaceTable::contains_address(const ip_router::Ipv6Addr& address) const {
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : entries_)
    if (e.address == address) return true;
  return false;
}

bool InterfaceTable::inform_incoming(const transports::InterfaceAddressPair& pair) const {
  IncomingL2Informer inform;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, e] : entries_) {
      if (e.address != pair.local_addr.bytes) continue;
      inform = e.inform_incoming;
      break;
    }
  }
  if (!inform) return false;
  // Outside the table's lock: the interface takes locks of its own.
  inform(pair);
  return true;
}

std::size_t InterfaceTable::size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

runtime::Task<void> RouterSendTransmits::send_transmits(std::vector<link2::quic::Transmit>& transmits,
                                                        const boost::asio::ip::address_v6&) {
  auto sending = inner_.send_transmits(transmits);
  // Once the router is gone the datagrams have nowhere to go; the bus must not send them again.
  if (!sending) {
    transmits.clear();
    co_return;
  }
  co_await std::move(*sending);
}

namespace {

// Where the router's overlay-port datagrams go: the bus, once it exists.
struct BusSlot {
  std::mutex mu;
  std::weak_ptr<link2::endpoint::DavuRuv> bus;
  std::shared_ptr<link2::endpoint::DavuRuv> get() {
    std::lock_guard lk(mu);
    return bus.lock();
  }
};

}  // namespace

NetworkService::NetworkService(Parts parts)
    : local_(parts.local),
      executor_(std::move(parts.executor)),
      router_(std::move(parts.router)),
      interfaces_(std::move(parts.interfaces)),
      routing_(std::move(parts.routing)),
      route_maintenance_(std::move(parts.route_maintenance)),
      opener_(std::move(parts.opener)),
      bus_(std::move(parts.bus)) {}

std::shared_ptr<NetworkService> NetworkService::create(NetworkServiceInputs in) {
  const auto local = auth::link::PeerAddress::from(in.local_key);
  auto builder = ip_router::IpRouter::build(local.octets());
  auto slot = std::make_shared<BusSlot>();
  if (in.identity) {
    builder.with_udp_sink(kOverlayUdpPort, std::make_shared<BusSink>([slot](IncomingDatagram d) {
      auto bus = slot->get();
      if (!bus) return;
      bus->handle(link2::endpoint::InboundDatagram{
          .received = time::Instant::now(),
          .remote = d.remote,
          .local = d.local,
          .payload = std::move(d.contents),
          .ecn = d.ecn,
      });
    }));
  } else if (in.udp_sink) {
    builder.with_udp_sink(kOverlayUdpPort, in.udp_sink);
  }
  if (in.notifier) builder.with_collection_change_notifier(in.notifier);
  auto router = std::make_shared<ip_router::IpRouter>(builder.build(in.executor));
  std::weak_ptr<ip_router::IpRouter> weak_router = router;

  std::shared_ptr<link2::endpoint::DavuRuv> quic;
  if (in.identity) {
    std::weak_ptr<ip_router::IpRouterInner> weak_inner = router->inner();
    quic = link2::endpoint::DavuRuv::create(link2::endpoint::DavuRuv::Options{
        .executor = in.executor,
        .identity = in.identity,
        .notifier = in.notifier,
        // A peer is reachable while the router knows where to send its overlay address.
        .peer_reachable =
            [weak_inner](const base::PeerPubkey& peer) {
              auto r = weak_inner.lock();
              if (!r) {
                ZLOG_TRACE(kNetworkTarget, "Attempted to initiate new Data Stream connection while in shutdown");
                return false;
              }
              auto hop = r->get_next_hop(auth::link::PeerAddress::from(peer).octets());
              if (!hop) {
                ZLOG_DEBUG(kNetworkTarget,
                           "Failed to find next hop while attempting to initiate a Data Stream connection with peer",
                           logging::field("error", hop.error().debug()), logging::field("peer", peer.to_string()));
                return false;
              }
              return true;
            },
        .transmitter = std::make_shared<RouterSendTransmits>(weak_inner),
        .connecting_callback = std::move(in.connecting_callback),
        .server_tls = std::nullopt,
        .client_tls = std::nullopt,
        .stages = std::move(in.stages),
        .connecting_limit = 16,
    });
    std::lock_guard lk(slot->mu);
    slot->bus = quic;
  }
  // The routing sessions run on the bus unless they were given an endpoint of their own.
  if (quic && !in.datastreams) {
    in.datastreams = std::make_shared<DatastreamsService>(std::make_shared<BusDatastreams>(quic), nullptr);
  }

  if (in.channel_repo) {
    in.channel_repo->register_service(
        channels::kLinkServiceId,
        std::make_shared<legacy::InterfaceRegistration>(weak_router, in.mesh_state, in.params, in.executor));
  }
  auto interfaces = std::make_shared<InterfaceTable>();
  auto opener = in.executor.spawn_scoped(
      utils::TaskSpan::named("service_channel_opener", logging::Level::Debug, logging::field("service", "link_ng")),
      channel_opener(in.mesh_state->subscribe(), in.channel_repo, in.params, in.executor));


  babel::config::RoutingParamWatcher watcher(*in.params);
  auto node = std::make_shared<babel::config::LockedBabelNode>(watcher.get_routing_config());
  node->node.upsert_local_route(babel_proto::Prefix{ip(local.octets()), 128}, 0, time::Instant::now());
  std::weak_ptr<babel::config::LockedBabelNode> weak_node = node;

  legacy::SessionContext context{
      .endpoint = in.datastreams ? in.datastreams->endpoint() : nullptr,
      .node = weak_node,
      .params = in.params,
      .local = local,
      .executor = in.executor,
  };
  auto connector = in.executor.spawn_scoped(
      utils::TaskSpan::named("babel_connector", logging::Level::Debug,
                             logging::field("service", "babel_legacy_connector")),
      legacy::babel_connector(std::move(context), in.mesh_state->subscribe()));
  auto routing_parameters = in.executor.spawn_scoped(utils::TaskSpan::named("babel_routing_parameters"),
                                                     babel::config::routing_parameters_task(std::move(watcher), weak_node));

  std::shared_ptr<const l2::L2SessionBuilder> l2_session_builder;
  std::shared_ptr<link2::host::IAcceptor> l2_acceptor;
  if (quic) {
    auto exchange = std::make_shared<l2::CandidateExchange>();
    l2_session_builder = std::make_shared<const l2::L2SessionBuilder>(l2::L2SessionBuilder::Deps{
        .local = in.local_key,
        .bus = quic,
        .node = weak_node,
        .exchange = exchange,
        .router = weak_router,
    });
    auto bound = quic->bind_topic(
        l2::kBabelL2Topic, link2::host::Reliability::Reliable,
        link2::host::CandidateCallback([interfaces, exchange](std::shared_ptr<link2::host::IStreamCandidate> c) {
          auto stream = l2::quic_l2_stream_candidate(std::move(c));
          if (!stream) {
            ZLOG_ERROR(l2::kL2Target, "failed to create L2 session candidate");
            return;
          }
          // A stream on an interface nobody registered is handed to nobody: a peer must not fill
          // the exchange with streams no session will ever ask for.
          auto pair = l2::accept_l2_stream(std::move(stream), *interfaces, *exchange);
          if (!pair) return;
          // The interface's connection manager makes the link its inbound connection, whose
          // session takes the stream just parked.
          if (!interfaces->inform_incoming(*pair)) {
            ZLOG_ERROR(l2::kL2Target, "received L2 connection on unknown interface address",
                       logging::field("local_interface", pair->local_addr.display()));
          }
        }));
    if (!bound) zelto::panic("failed to bind topic");
    l2_acceptor = std::move(*bound);
  }

  auto maintenance = route_maintenance::create_babel_route_maintenance(
      in.executor,
      [weak_node]() -> runtime::Task<std::optional<route_maintenance::Routes>> {
        auto n = weak_node.lock();
        if (!n) co_return std::nullopt;
        std::shared_lock lk(n->mutex);
        co_return selected_routes(n->node);
      },
      router->inner());


  return std::make_shared<NetworkService>(Parts{
      .local = local,
      .executor = in.executor,
      .router = std::move(router),
      .interfaces = std::move(interfaces),
      .routing = RoutingCore{std::move(node), std::move(routing_parameters), std::move(connector),
                             std::move(l2_session_builder), std::move(l2_acceptor)},
      .route_maintenance = std::move(maintenance),
      .opener = std::move(opener),
      .bus = Bus{std::move(quic), std::move(in.datastreams)},
  });
}

std::shared_ptr<NetworkService> NetworkService::from_registry(service_registry::ServiceRegistry& registry,
                                                              std::shared_ptr<channels::ChannelRepo> channel_repo,
                                                              std::shared_ptr<DatastreamsService> datastreams,
                                                              link2::connection::ConnectingCallbackLookup connecting_callback) {
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  NetworkServiceInputs in{
      .executor = *registry.get<utils::TaskExecutor>(),
      .params = registry.get<configuration::ParameterStore>(),
      .mesh_state = registry.get<transports::MeshStateTracker>(),
      .channel_repo = std::move(channel_repo),
      .local_key = *(*identity)->peer_public_key().borrow(),
      .notifier = registry.try_get<zql_shared::CollectionChangeNotifier>(),
      .datastreams = datastreams,
      .udp_sink = nullptr,
      .identity = identity->shared(),
      .connecting_callback = std::move(connecting_callback),
      .stages = {},
  };
  if (datastreams && registry.register_inner(DatastreamsService(*datastreams))) {
    zelto::panic("This should be the first registration");
  }
  auto service = create(std::move(in));
  // The hosts' data-stream door finds the bus here; the service owns its shutdown.
  if (auto quic = service->quic_bus();
      quic && registry.register_inner(link2::host::DatastreamsService{.endpoint = quic})) {
    zelto::panic("This should be the first registration");
  }
  return service;
}

runtime::Task<void> NetworkService::register_interface(std::uint32_t index,
                                                       std::shared_ptr<ip_router::Interface> interface,
                                                       IncomingL2Informer inform_incoming) {
  const ip_router::Ipv6Addr address = interface->address();
  ZLOG_DEBUG(kNetworkTarget, "Registering UDP transport interface with NetworkService", logging::field("interface_index", index),
             logging::field("if_addr", ip_router::to_string(address)));
  if (!legacy::is_link_local_64(address)) {
    ZLOG_ERROR(kNetworkTarget, "error trying to register interface with invalid address (not fe80::/64)",
               logging::field("if_addr", ip_router::to_string(address)));
    co_return;
  }
  const auto id = ip_router::InterfaceId::from_interface_address(address);
  {
    auto core = routing_.try_borrow_to("register interface");
    if (!core) {
      ZLOG_WARN(kNetworkTarget, kShuttingDown);
      co_return;
    }
    std::lock_guard lk((*core)->node->mutex);
    (*core)->node->node.upsert_interface(ip(address), udp_interface_config(), time::Instant::now());
  }
  {
    auto table = interfaces_.try_borrow_to("register interface");
    if (!table) {
      ZLOG_WARN(kNetworkTarget, kShuttingDown);
      co_return;
    }
    (**table)->insert(id, InterfaceTable::Entry{index, address, interface, std::move(inform_incoming)});
  }
  auto router = router_.try_borrow_to("register interface");
  if (!router) {
    ZLOG_WARN(kNetworkTarget, kShuttingDown);
    co_return;
  }
  std::shared_ptr<ip_router::IpRouter> live = **router;
  co_await live->insert_interface(live->prepare_interface(std::move(interface)));
}

// A link the UDP transport has let go leaves the node, the table and the router here. Left in
// place, it stays for the service's life: the node keeps sending hellos and updates on it every
// second, the table keeps the interface object alive and the router its inbound worker, and a
// host that moves between networks with randomised hardware addresses gets a new link-local
// address, and with it one more dead link, at every move.
runtime::Task<void> NetworkService::unregister_interface(std::uint32_t index) {
  ZLOG_DEBUG(kNetworkTarget, "Removing UDP transport interface from NetworkService", logging::field("interface_index", index));
  std::optional<std::pair<ip_router::InterfaceId, InterfaceTable::Entry>> entry;
  if (auto table = interfaces_.load()) entry = (*table)->take_by_index(index);
  if (!entry) co_return;
  if (auto core = routing_.load()) {
    std::lock_guard lk(core->node->mutex);
    core->node->node.delete_interface(ip(entry->second.address));
    // Makes the loss of the routes through the link current at once (see handle_mesh_event).
    (void)core->node->node.poll_transmit_by_interface(time::Instant::now(), ip(entry->second.address), 1280);
  }
  if (auto router = router_.load()) {
    std::shared_ptr<ip_router::IpRouter> live = *router;
    co_await live->remove_interface(entry->first);
  }
}

runtime::Task<void> NetworkService::run_interface_registration(
    runtime::mpsc::Receiver<transport_udp::UdpTransportInterfaceEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      ZLOG_DEBUG(kNetworkTarget, "UDP transport interface receiver closed, stopping interface registration");
      co_return;
    }
    if (auto* added = std::get_if<transport_udp::InterfaceAdded>(&*event)) {
      const std::uint32_t index = added->interface->interface_index();
      std::weak_ptr<transport_udp::UdpTransportInterface> weak = added->interface;
      IncomingL2Informer inform = [weak](const transports::InterfaceAddressPair& pair) {
        if (auto interface = weak.lock()) interface->inform_incoming_l2(pair);
      };
      co_await register_interface(index, added->interface, std::move(inform));
    } else {
      co_await unregister_interface(std::get<transport_udp::InterfaceRemoved>(*event).interface_index);
    }
  }
}

std::weak_ptr<ip_router::IpRouter> NetworkService::router() const {
  auto cell = router_.load();
  return cell ? std::weak_ptr<ip_router::IpRouter>(*cell) : std::weak_ptr<ip_router::IpRouter>();
}

std::weak_ptr<babel::config::LockedBabelNode> NetworkService::babel_node() const {
  auto core = routing_.load();
  return core ? std::weak_ptr<babel::config::LockedBabelNode>(core->node) : std::weak_ptr<babel::config::LockedBabelNode>();
}

std::shared_ptr<const l2::L2SessionBuilder> NetworkService::l2_session_builder() const {
  auto core = routing_.load();
  return core ? core->l2_session_builder : nullptr;
}

std::shared_ptr<link2::endpoint::DavuRuv> NetworkService::quic_bus() const {
  auto cell = bus_.load();
  return cell ? cell->quic : nullptr;
}

std::shared_ptr<InterfaceTable> NetworkService::interface_table() const {
  auto cell = interfaces_.load();
  return cell ? *cell : nullptr;
}

runtime::Task<shutdown::Residue> NetworkService::shutdown() const {
  (void)co_await router_.shutdown();
  (void)co_await interfaces_.shutdown();
  (void)co_await routing_.shutdown();
  (void)co_await route_maintenance_.shutdown();
  (void)co_await opener_.shutdown();
  auto bus = bus_.load();
  (void)co_await bus_.shutdown();
  if (!bus) co_return shutdown::Residue();
  shutdown::Residue residue;
  if (bus->quic) residue = co_await bus->quic->shutdown();
  if (bus->sessions) {
    auto more = co_await bus->sessions->shutdown();
    if (residue.empty()) residue = std::move(more);
  }
  co_return residue;
}

runtime::Task<void> channel_opener(transports::MeshEventStream events, std::weak_ptr<channels::ChannelRepo> repo,
                                   std::shared_ptr<const configuration::ParameterStore> params,
                                   utils::TaskExecutor executor) {
  while (auto event = co_await events.next()) {
    if (event->kind != transports::MeshEventKind::LegacyUp || event->prefers_overlay() || event->active_only()) continue;
    const auto timeout = configuration::to_duration(params->get<configuration::Seconds>("channel_open_timeout_secs"));
    const auto retries = params->get<std::uint32_t>("channel_open_max_retries");
    (void)executor.spawn_unscoped(utils::TaskSpan::named("link_ng_channel_open"),
                                  channels::open_channel_with_retry(timeout, retries, repo, event->peer, "link_ng",
                                                                    channels::kLinkServiceId));
  }
}

}  // namespace zelto::peer::network::service
