// The instances of the overlay tests in namespaces: each a core as a host opens it, with the overlay
// switched on and the UDP transport on veth links whose ends live in network namespaces the test
// makes; each instance's runtime threads are started inside its own namespace, so its sockets and
// interface listing are that namespace's. `Line` puts three in a line, each naming the next by
// URL, and brings their L2 sessions up: the UDP connection manager of each dials the neighbour it
// names, and the neighbour's manager takes the incoming link.
#pragma once


#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity_source.h"
#include "auth/link/peer_address.h"
#include "ip_router/address.h"
#include "ip_router/router.h"
#include "core/datastreams.h"
#include "core/session/session.h"
#include "core/two_instances_test_support.h"
#include "link2/host/builders.h"
#include "logging/panic.h"
#include "mesh_topology/manager/manager.h"
#include "peer/app/application.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/source.h"
#include "peer/composition/peer.h"
#include "peer/overlay/overlay_replication.h"
#include "peer/network/l2/session_builder.h"
#include "peer/subsystems/transport_connections.h"
#include "peer/network/service/network_service.h"
#include "runtime/select.h"
#include "test_support/netns.h"
#include "time/backend.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::overlay_l2 {

using namespace std::chrono_literals;
inline constexpr std::uint16_t kUdpPort = 47011;

// One instance with the overlay on, in a network namespace, naming its UDP neighbours by URL.
class Node : public core::two_instances::NetnsInstance {
 public:
  // `netns_pid`: a process whose network namespace the instance runs in; none for the test's own.
  // `parameters`: system parameters beside the overlay's own.
  Node(std::string name, std::optional<int> netns_pid, std::vector<std::string> udp_peers,
       const types::ValueObject& parameters = {})
      : NetnsInstance("overlay-l2-" + name, netns_pid, [&](core::ZeltoConfig& config) {
          for (const auto& [key, value] : parameters) config.system_parameters.insert_or_assign(key, value);
          core::two_instances::wiring::overlay_over_udp(config, kUdpPort, udp_peers);
        }) {}

  base::PeerPubkey key() const {
    auto identity = core().registry().get<auth::identity_source::IdentitySource>();
    return *(*identity)->peer_public_key().borrow();
  }
  std::shared_ptr<peer::network::service::NetworkService> network() const {
    auto registered = core().registry().try_get<peer::network::service::RegisteredNetworkService>();
    return registered ? registered->service : nullptr;
  }
  std::shared_ptr<transports::MeshStateTracker> mesh() const {
    return core().registry().get<transports::MeshStateTracker>();
  }
  // The overlay's document and attachment sessions, or nothing without them.
  // The mesh subsystem is write-locked for the moment of each mesh update, so this waits for its
  // read lock (bounded) rather than taking a passing update for "no overlay".
  std::shared_ptr<peer::overlay::OverlayReplication> overlay_replication() {
    auto peer = run(core().peer());
    if (!peer) return nullptr;
    auto guard = run(peer->mesh()->read(), std::chrono::seconds(10));
    return guard->overlay_replication();
  }
  std::shared_ptr<link2::host::IEndpoint> endpoint() {
    auto e = run(core::datastreams_endpoint(core()));
    if (!e) zelto::panic("no data-stream endpoint: " + e.error());
    return *e;
  }
};

// Waits on the tracker's own events until `peer` is reachable over the overlay, or `limit`.
inline runtime::Task<bool> overlay_up(std::shared_ptr<transports::MeshStateTracker> mesh, base::PeerPubkey peer,
                               time::Duration limit) {
  auto events = mesh->subscribe();
  auto waiting = [](transports::MeshEventStream s, base::PeerPubkey p) -> runtime::Task<bool> {
    while (auto e = co_await s.next()) {
      if (e->kind == transports::MeshEventKind::OverlayUp && e->peer == p) co_return true;
    }
    co_return false;
  };
  auto timer = [](time::Duration d) -> runtime::Task<bool> {
    (void)co_await time::delay_for(d).wait();
    co_return false;
  };
  auto first = co_await runtime::select(waiting(std::move(events), std::move(peer)), timer(limit));
  co_return first.index == 0 && first.first && *first.first;
}

// A document of the collection with `id` and `text`, written on `node` through its session.
inline std::expected<void, std::string> insert_document(Node& node, const std::string& id, const std::string& text) {
  return node.run(core::two_instances::wiring::run_statement(
      node.core().session(), "INSERT INTO docs DOCUMENTS (:doc)",
      types::Value::Object{
          {"doc", types::Value(types::ValueObject{{"_id", types::Value(id)}, {"text", types::Value(text)}})}}));
}

// A new attachment of `content` on `node` and the document `doc` of the collection that links it.
inline std::expected<types::AttachmentId, std::string> attach_in_document(Node& node, const std::string& doc,
                                                                          const std::vector<std::uint8_t>& content) {
  auto made = node.run(node.core().attachments()->new_attachment_from_source(peer::attachments::BytesSource{content}));
  if (!made) return std::unexpected(made.error().message());
  const types::AttachmentId id = made->id();
  auto linked = node.run(core::two_instances::wiring::run_statement(
      node.core().session(), "INSERT INTO COLLECTION docs (file ATTACHMENT) DOCUMENTS ({'_id': :doc, 'file': :file})",
      types::Value::Object{{"doc", types::Value(doc)},
                           {"file", types::Value(types::ValueObject{
                                        {"id", types::Value(id.to_string())},
                                        {"len", types::Value::u64(content.size())},
                                        {"metadata", types::Value(types::ValueObject{{"name", types::Value("f.bin")}})}})}}));
  if (!linked) return std::unexpected(linked.error());
  return id;
}

// `node` asks for the attachment `id`: the fetch completes whenever a session brings it.
inline std::expected<std::shared_ptr<core::two_instances::AttachmentFetch>, std::string> resolve_attachment(
    Node& node, const types::AttachmentId& id) {
  // A host asking just after a document arrived waits for its links to be recorded first.
  auto observed = node.run(node.core().application()->wait_attachments_observe());
  if (!observed) return std::unexpected(observed.error());
  auto fetch = std::make_shared<core::two_instances::AttachmentFetch>();
  auto resolving = node.run(node.core().attachments()->resolve_attachment(id, fetch->callback(fetch)));
  if (!resolving) return std::unexpected(resolving.error().message());
  return fetch;
}

// The bytes of the fetch's attachment once it is complete, within `limit` of real time.
inline std::expected<std::vector<std::uint8_t>, std::string> fetched_bytes(Node& node,
                                                                          core::two_instances::AttachmentFetch& fetch,
                                                                          std::chrono::milliseconds limit) {
  auto complete = fetch.wait(limit);
  if (!complete) return std::unexpected("not complete in time: " + node.diagnostics());
  auto bytes = node.run(node.core().attachments()->read_complete_attachment(*complete));
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

struct RouteSeen {
  std::uint32_t metric = 0;
  bool active = false;
};

inline ip_router::Ipv6Prefix host_prefix(const base::PeerPubkey& peer) {
  return ip_router::Ipv6Prefix(auth::link::PeerAddress::from(peer).octets(), 128);
}

// The routes the router holds to `prefix`, active and backups.
inline std::vector<RouteSeen> routes_to(const peer::network::service::NetworkService& network,
                                 const ip_router::Ipv6Prefix& prefix) {
  std::vector<RouteSeen> out;
  auto router = network.router().lock();
  if (!router) return out;
  auto table = router->route_table();
  for (const auto& [p, route] : table->routes())
    if (p == prefix) out.push_back({route.metric, true});
  for (const auto& route : table->backups())
    if (route.destination == prefix) out.push_back({route.metric, false});
  return out;
}

inline bool has_metric(const std::vector<RouteSeen>& routes, std::uint32_t metric) {
  for (const auto& r : routes)
    if (r.metric == metric) return true;
  return false;
}

// Route maintenance installs what Babel selects on its own tick, which raises no event a test can
// wait on: the table is read again after each of a bounded number of short waits on the
// instance's clock.
inline bool wait_for_route(Node& node, const ip_router::Ipv6Prefix& prefix, std::uint32_t metric, int rounds = 200) {
  auto network = node.network();
  for (int i = 0; i < rounds; ++i) {
    if (has_metric(routes_to(*network, prefix), metric)) return true;
    node.run([]() -> runtime::Task<void> { (void)co_await time::delay_for(100ms).wait(); }());
  }
  return has_metric(routes_to(*network, prefix), metric);
}
inline std::vector<RouteSeen> routes_to(const peer::network::service::NetworkService& network, const base::PeerPubkey& peer) {
  return routes_to(network, host_prefix(peer));
}
inline bool wait_for_route(Node& node, const base::PeerPubkey& peer, std::uint32_t metric) {
  return wait_for_route(node, host_prefix(peer), metric);
}

inline std::string describe(const std::vector<RouteSeen>& routes) {
  std::string s;
  for (const auto& r : routes) s += std::to_string(r.metric) + (r.active ? "(active) " : "(backup) ");
  return s.empty() ? "none" : s;
}

// The established connections of the instance's UDP connection manager, each an L2 session: the
// remote peer and whether the remote opened it.
struct UdpConnection {
  base::PeerPubkey remote;
  bool inbound = false;
};
inline std::vector<UdpConnection> udp_connections(Node& node) {
  auto connections = node.core().registry().get<peer::subsystems::TransportConnectionsService>();
  auto reading = [](std::shared_ptr<peer::subsystems::TransportConnectionsService> service)
      -> runtime::Task<std::vector<UdpConnection>> {
    std::vector<peer::subsystems::ManagedConnections> live;
    {
      auto map = co_await service->map().read();
      for (const auto& [id, weak] : *map)
        if (auto m = weak.upgrade()) live.push_back(std::move(*m));
    }
    std::vector<UdpConnection> out;
    for (auto& m : live) {
      auto guard = co_await m.locked->read();
      if (m.manager->legacy_type() != transports::LegacyTransport::Udp) continue;
      for (const auto& row : m.manager->snapshot_connections()) {
        if (row.state == mesh_topology::manager::ConnectionSnapshot::State::Connected && row.remote_peer)
          out.push_back(UdpConnection{*row.remote_peer, row.side});
      }
    }
    co_return out;
  };
  return node.run(reading(std::move(connections)));
}

inline std::size_t count_connections(const std::vector<UdpConnection>& connections, const base::PeerPubkey& remote,
                                      bool inbound) {
  std::size_t n = 0;
  for (const auto& c : connections) n += c.remote == remote && c.inbound == inbound ? 1 : 0;
  return n;
}

// Moves `device` (in this namespace) into the far namespace of `into` with address `address`.
inline bool move_into(const test_support::VethLink& into, const std::string& device, const std::string& address) {
  const std::string move = "ip link set " + device + " netns " + std::to_string(into.far_pid());
  const std::string set_up = into.there("sysctl -qw net.ipv6.conf." + device + ".accept_dad=0 >/dev/null 2>&1; ip addr add " +
                                        address + "/24 dev " + device + " && ip link set " + device + " up");
  return std::system(move.c_str()) == 0 && std::system(set_up.c_str()) == 0;
}

// A here, B and C each in a namespace of their own: A-B on one veth pair, B-C on another whose
// near end moves into B's namespace. IPv4 link-local addresses name the UDP neighbours; the
// overlay's own fe80:: addresses ride inside the datagrams. Each names the next by URL, and the
// one named serves the session the other dials.
struct Line {
  test_support::VethLink ab{"l2a", "l2b", "169.254.71.1", "169.254.71.2"};
  test_support::VethLink bc{"l2c", "l2d", "169.254.72.1", "169.254.72.2"};
  std::optional<Node> a, b, c;
  base::PeerPubkey key_a, key_b, key_c;
  // System parameters each instance opens with, beside the overlay's own.
  types::ValueObject parameters;
  // What each instance does once open, before its sync starts.
  std::function<void(Node&)> prepare;

  // Empty when the three run with their sessions up, else what failed.
  std::string start() {
    if (!ab.error().empty()) return ab.error();
    if (!bc.error().empty()) return bc.error();
    if (!move_into(ab, "l2c", "169.254.72.1")) return "moving l2c into B's namespace";
    a.emplace("a", std::nullopt, std::vector<std::string>{"169.254.71.2"}, parameters);
    b.emplace("b", ab.far_pid(), std::vector<std::string>{"169.254.72.2"}, parameters);
    c.emplace("c", bc.far_pid(), std::vector<std::string>{}, parameters);
    key_a = a->key();
    key_b = b->key();
    key_c = c->key();
    if (prepare)
      for (Node* n : {&*a, &*b, &*c}) prepare(*n);
    // The network service comes with the peer, which sync starts.
    c->start_udp();
    b->start_udp();
    a->start_udp();
    if (!a->network() || !b->network() || !c->network()) return "an instance runs no network service";
    const std::pair<Node*, const base::PeerPubkey*> ups[] = {{&*a, &key_b}, {&*b, &key_a}, {&*b, &key_c}, {&*c, &key_b}};
    for (const auto& [node, peer] : ups) {
      if (!node->run(overlay_up(node->mesh(), *peer, std::chrono::seconds(30)), 40s))
        return "an L2 session did not come up: " + node->diagnostics();
    }
    return "";
  }
};

}  // namespace zelto::overlay_l2
