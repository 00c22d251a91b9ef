/*
 * Runs the task that feeds user-supplied peers to the transport manager, and defines the peer
 * records it hands over. The task merges two sources, explicit add and remove requests and the
 * tracker's peer changes, into one KnownPeers list. That list maps each peer to its connection id,
 * drops duplicate adds and supplies the id when a peer disappears. Only this task touches the
 * list, so it needs no lock; the manager is reached through its read-write lock.
 */
#include "transport_tcp/tcp_client.h"

#include <netinet/in.h>

#include <algorithm>

#include "configuration/service_names.h"
#include "runtime/select.h"
#include "transport_tcp/services.h"
#include "transports/network/external_peers.h"
#include "utils/task_executor.h"

namespace zelto::transport_tcp {

namespace {

std::string optional_debug(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Whole socket addresses: IPv4 address and port; IPv6 address, port, flow info and scope id.
bool same_socket_address(const boost::asio::ip::tcp::endpoint& a, const boost::asio::ip::tcp::endpoint& b) {
  // Asio's equality covers address, port and, for IPv6, the scope id, but not the flow info, which
  // is why that is compared separately below.
  if (!(a == b)) return false;
  if (!a.address().is_v6()) return true;
  return reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_flowinfo ==
         reinterpret_cast<const sockaddr_in6*>(b.data())->sin6_flowinfo;
}

// Methods of different kinds are never the same, even if the URL would resolve to the listed
// addresses. URLs compare by their text.
bool same_method(const ConnectMethod& a, const ConnectMethod& b) {
  if (a.variant().index() != b.variant().index()) return false;
  if (const auto* u = std::get_if<UrlResolution>(&a.variant())) {
    return u->url.buffer() == std::get<UrlResolution>(b.variant()).url.buffer();
  }
  const auto& x = std::get<Sockets>(a.variant()).addresses;
  const auto& y = std::get<Sockets>(b.variant()).addresses;
  // Order counts: the same addresses listed in another sequence make a different method. The size
  // test also keeps std::equal from reading past the end of y.
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_socket_address);
}

// Removing a peer that is not in the list does nothing, so a removal arriving from both sources is
// reported once.
runtime::Task<void> remove_peer(const types::DiscoveredPeer& peer, KnownPeers& known,
                                const SharedTransportManager& manager) {
  auto it = std::find_if(known.begin(), known.end(), [&](const auto& e) { return e.first == peer; });
  if (it == known.end()) co_return;
  // Copied out first, because erase invalidates the iterator. The entry is gone before the wait
  // for the lock.
  auto id = it->second;
  known.erase(it);
  auto guard = co_await manager->write();
  (*guard)->peer_disappeared(id);
}

runtime::Task<void> apply_changes(transports::PeerChanges changes, KnownPeers& known,
                                  const SharedTransportManager& manager, transports::TransportId transport_id,
                                  const service_registry::ServiceRegistry& registry) {
  // Removals go first so that a peer present in both lists is dropped and added again under a new
  // id. In the other order the add would be ignored as a duplicate and the removal would then
  // leave the peer out.
  for (const auto& p : changes.removed) co_await remove_peer(p, known, manager);
  for (auto& p : changes.added) co_await add_byod_peer(std::move(p), known, manager, transport_id, registry);
}

runtime::Task<void> apply_request(TcpClientRequest request, KnownPeers& known, const SharedTransportManager& manager,
                                  transports::TransportId transport_id,
                                  const service_registry::ServiceRegistry& registry) {
  if (request.kind == TcpClientRequest::Kind::Add) {
    co_await add_byod_peer(std::move(request.peer), known, manager, transport_id, registry);
  } else {
    co_await remove_peer(request.peer, known, manager);
  }
}

// Loops until either source ends. Changes are applied one after another, each awaited to the end,
// so reports reach the manager in the order the list was changed.
runtime::Task<void> events_task(SharedTransportManager manager, runtime::mpsc::Receiver<TcpClientRequest> requests,
                                service_registry::ServiceRegistry registry) {
  transports::TransportId transport_id;
  {
    // The inner scope releases the read lock before the loop; holding it would block the write
    // lock that every report needs. The id is read once and reused for all peers.
    auto guard = co_await manager->read();
    transport_id = (*guard)->transport_id();
  }
  KnownPeers known;
  transports::ExternalDiscoveredPeers tracker("tcp", registry);
  for (;;) {
    auto s = co_await runtime::select(requests.recv(), tracker.poll());
    // A side that finished as it lost keeps its value: nothing received is dropped.
    bool ended = false;
    // Two levels of optional: an empty outer one means this side has not finished, an empty inner
    // one means its source has ended and the task should stop.
    auto take_request = [&]() -> std::optional<TcpClientRequest> {
      if (!s.first) return std::nullopt;
      if (!*s.first) {
        ended = true;
        return std::nullopt;
      }
      return std::move(**s.first);
    };
    auto take_changes = [&]() -> std::optional<transports::PeerChanges> {
      if (!s.second) return std::nullopt;
      if (!*s.second) {
        ended = true;
        return std::nullopt;
      }
      return std::move(**s.second);
    };
    auto request = take_request();
    auto changes = take_changes();
    // When both sides have a value, the one that won the select is applied first.
    if (s.index == 0) {
      if (request) co_await apply_request(std::move(*request), known, manager, transport_id, registry);
      if (changes) co_await apply_changes(std::move(*changes), known, manager, transport_id, registry);
    } else {
      if (changes) co_await apply_changes(std::move(*changes), known, manager, transport_id, registry);
      if (request) co_await apply_request(std::move(*request), known, manager, transport_id, registry);
    }
    // Checked only after both values are applied, so the last value of one source still counts
    // when the other has ended.
    if (ended) co_return;
  }
}

}  // namespace

types::Value DiscoveryDetails::to_value() const {
  return types::Value(types::ValueObject{{"url", types::Value(url)}});
}

// A reference of another transport's type fails the cast and is a different peer. The discovery
// info is left out of the comparison, so the same target found through another source still
// matches.
bool TcpClientRemotePeerRef::is_same_peer(const transports::RemotePeerRef& other) const {
  const auto* o = as<TcpClientRemotePeerRef>(other);
  if (o == nullptr) return false;
  return same_method(connect_method_, o->connect_method_) && interface_index_ == o->interface_index_ &&
         remote_announce_ == o->remote_announce_;
}

runtime::Task<shutdown::Residue> TcpClientRemotePeerRef::shutdown() const {
  shutdown::Residue residue;
  co_await connect_method_.shutdown();
  if (remote_announce_) co_await remote_announce_->shutdown();
  co_return residue;
}

// The registry is left out, and of the discovery info only the source is shown.
std::string TcpClientRemotePeer::debug() const {
  return "TcpClientRemotePeer { id: " + f_.id.debug() + ", transport_id: " + f_.transport_id.debug() +
         ", connect_method: " + f_.connect_method.debug() + ", interface_index: " + optional_debug(f_.interface_index) +
         ", remote_announce: " + (f_.remote_announce ? "Some(" + f_.remote_announce->debug() + ")" : std::string("None")) +
         ", connection_type: " + std::string(types::discovered_peer_type_debug(f_.connection_type)) +
         ", discovery_info: DiscoveryInfo { source: \"" + std::string(f_.discovery_info.source) + "\" } }";
}

transports::BoxedRemotePeerRef TcpClientRemotePeer::make_reference() const {
  return std::make_unique<TcpClientRemotePeerRef>(f_.connect_method, f_.interface_index, f_.remote_announce,
                                                  f_.discovery_info);
}

runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> TcpClientRemotePeer::connect() {
  // The task owns copies: the peer record may go while it runs.
  return connect_any(f_.connect_method, f_.interface_index, f_.registry, f_.id,
                     tcp_metrics::origin_of_source(f_.discovery_info.source));
}

// Enters the peer in the list, builds its record and reports it. A peer already listed returns
// early, before an id is drawn from the counter.
runtime::Task<void> add_byod_peer(types::DiscoveredPeer peer, KnownPeers& known, const SharedTransportManager& manager,
                                  transports::TransportId transport_id,
                                  const service_registry::ServiceRegistry& registry) {
  if (std::any_of(known.begin(), known.end(), [&](const auto& e) { return e.first == peer; })) co_return;
  transports::ConnectionId id{static_cast<std::int64_t>(next_transport_id(registry))};
  // Listed before the wait for the manager's lock. The peer is copied, since its address, hint and
  // type are still read below.
  known.emplace_back(peer, id);
  auto info = transports::DiscoveryInfo::from_details("user", DiscoveryDetails{std::string(peer.address.buffer())});
  std::optional<transports::RemoteDiscoveryAnnounce> announce;
  if (peer.discovery_hint) {
    // A hint that does not parse is no announce; the peer is still added.
    if (auto parsed = transports::RemoteDiscoveryAnnounce::from_str(*peer.discovery_hint)) announce = std::move(*parsed);
  }
  // Force is kept; every other type is reported as Candidate.
  auto type = peer.type == types::DiscoveredPeerType::Force ? types::DiscoveredPeerType::Force
                                                            : types::DiscoveredPeerType::Candidate;
  auto record = std::make_unique<TcpClientRemotePeer>(TcpClientRemotePeer::Fields{
      UrlResolution{peer.address}, std::move(announce), std::nullopt, std::move(info), registry, id, transport_id, type});
  // Locked only once the record is complete, so the manager is held just for the report.
  auto guard = co_await manager->write();
  (*guard)->peer_appeared(std::move(record));
}

// Prefers the executor in the registry and falls back to the current one if there is none. The
// registry is copied into the task, which uses it for the tracker and for drawing ids.
utils::KronTaskHandle<void> create_tcp_client_transport(SharedTransportManager transport_manager,
                                                        runtime::mpsc::Receiver<TcpClientRequest> requests,
                                                        service_registry::ServiceRegistry registry) {
  auto executor = registry.try_get<utils::TaskExecutor>();
  auto body = events_task(std::move(transport_manager), std::move(requests), registry);
  auto span = utils::TaskSpan::named("tcp_client_events_task");
  return executor ? executor->spawn_scoped(std::move(span), std::move(body))
                  : utils::TaskExecutor::current().spawn_scoped(std::move(span), std::move(body));
}

}  // namespace zelto::transport_tcp
