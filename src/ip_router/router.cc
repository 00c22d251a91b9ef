/*
 * Sends locally built packets by route or interface, keeps the shared router state and runs the
 * tasks that serve it. Routes and interfaces are published as immutable snapshots: a writer copies
 * the current one under a lock, changes the copy and stores it, so lookups never wait for a
 * writer's change. A packet without a route goes to the pending buffer, which each route change
 * flushes after publishing and a timer ages. An interface is prepared, which starts its inbound
 * worker, and then inserted; removal withdraws its routes first, then the worker, then the map
 * entry.
 */
#include "ip_router/router.h"

#include <algorithm>
#include <set>

#include "ip_router/metrics.h"
#include "logging/log.h"
#include "time/backend.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::ip_router {

namespace {
constexpr std::string_view kTarget = "zelto_ip_router::router";
constexpr std::uint8_t kDefaultHopLimit = 64;

using InterfaceMap = std::unordered_map<InterfaceId, std::shared_ptr<Interface>>;
}  // namespace

// ---------------------------------------------------------------- UDP service

std::expected<void, UdpError> UdpService::handle_inbound_packet(const Ipv6Header& ipv6_header,
                                                                const UdpHeader& udp_header, Bytes payload) const {
  auto it = sinks_.find(udp_header.destination_port);
  if (it == sinks_.end()) {
    router_metrics::UDP_PORT_UNREACHABLE.increment(1);
    return std::unexpected(UdpError{});
  }
  it->second->sink(ipv6_header, udp_header, payload);
  router_metrics::UDP_PACKETS_SUNK.increment(1);
  return {};
}

// ---------------------------------------------------------------- send errors and the builder

std::string SendError::message() const {
  if (type_) return "ICMPv6 Response: " + type_->debug();
  return "An internal error occurred: The requested interface is not available";
}

SendBuilder::SendBuilder(std::shared_ptr<IpRouterInner> router, const Ipv6Addr& source, const Ipv6Addr& destination,
                         std::uint8_t hop_limit)
    : router_(std::move(router)) {
  header_.source = source;
  header_.destination = destination;
  header_.hop_limit = hop_limit;
}

SendBuilder& SendBuilder::with_payload(Bytes payload) {
  // Without an earlier udp() call both ports are 0. A payload that is too long is cut, not
  // refused, so the caller gets no sign of the loss.
  auto [sport, dport] = udp_ports_.value_or(std::pair<std::uint16_t, std::uint16_t>{0, 0});
  if (payload.size() > kMaxUdpPayload) payload = payload.first(kMaxUdpPayload);
  packet_ = make_packet(build_udp_packet(header_, sport, dport, payload));
  return *this;
}

SendBuilder& SendBuilder::icmpv6_with_payload(const Icmpv6Type& type, Bytes payload) {
  // The ICMPv6 header and body together must fit the 16-bit payload length of the IPv6 header.
  constexpr std::size_t kMaxMessageBody = 0xffff - kIcmpv6HeaderLen;
  if (payload.size() > kMaxMessageBody) payload = payload.first(kMaxMessageBody);
  packet_ = make_packet(build_icmpv6_packet(header_, type, payload));
  return *this;
}

std::expected<std::reference_wrapper<SendBuilder>, BuildError> SendBuilder::with_payload(
    std::span<const ExtensionHeader> extensions, std::uint8_t next_header, Bytes payload) {
  auto built = build_raw_packet(header_, extensions, next_header, payload);
  if (!built) return std::unexpected(built.error());
  packet_ = make_packet(std::move(*built));
  return std::ref(*this);
}

// The coroutine reads the builder's members through this, so the builder must outlive the returned
// task.
runtime::Task<std::expected<void, SendError>> SendBuilder::send() const {
  auto route = router_->get_next_hop(header_.destination);
  if (!route) {
    // The caller sees success and cannot tell a waiting packet from a sent one. The packet may
    // still be dropped later by age, by a full queue or by a smaller MTU on the route it finally
    // gets.
    router_->buffer_packet(header_.destination, packet_);
    co_return std::expected<void, SendError>{};
  }
  co_return co_await send_on_interface(route->interface, route->next_hop);
}

runtime::Task<std::expected<void, SendError>> SendBuilder::send_on_interface(InterfaceId interface,
                                                                             std::optional<Ipv6Addr> next_hop) const {
  auto link = router_->find_interface(interface);
  if (!link) co_return std::unexpected(SendError::interface_not_available());
  auto mtu = link->mtu();
  // In the header stage there is no packet yet, and this check must come before the size is read.
  if (packet_ == nullptr) co_return std::unexpected(SendError::interface_not_available());
  // A packet of exactly the MTU passes. With an MTU of 1280, a packet of 1281 bytes is refused and
  // the error carries 1280, the size the sender must keep to.
  if (mtu < packet_->size()) co_return std::unexpected(SendError::icmpv6(Icmpv6Type::packet_too_big(mtu)));
  co_await link->enqueue_traffic(packet_, next_hop);
  co_return std::expected<void, SendError>{};
}

// ---------------------------------------------------------------- inner state

IpRouterInner::IpRouterInner(const Ipv6Addr& local_address, UdpService udp_service,
                             std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier)
    : local_address_(local_address), udp_(std::move(udp_service)), notifier_(std::move(notifier)) {
  // Empty snapshots are stored at once because readers dereference the loaded pointer without a
  // null check.
  interfaces_.store(std::make_shared<const InterfaceMap>());
  routes_.store(std::make_shared<const RouteTable>());
}

SendBuilder IpRouterInner::create_outbound_packet(const Ipv6Addr& destination, std::optional<std::uint8_t> hop_limit) {
  return SendBuilder(shared_from_this(), local_address_, destination, hop_limit.value_or(kDefaultHopLimit));
}

SendBuilder IpRouterInner::create_outbound_packet_with_source(const Ipv6Addr& source, const Ipv6Addr& destination,
                                                              std::optional<std::uint8_t> hop_limit) {
  return SendBuilder(shared_from_this(), source, destination, hop_limit.value_or(kDefaultHopLimit));
}

std::expected<IpRoute, Icmpv6Type> IpRouterInner::get_next_hop(const Ipv6Addr& destination) const {
  // The local pointer keeps this snapshot alive during the lookup even if a new table is published
  // meanwhile. The route is returned by value and does not depend on the table.
  auto table = route_table();
  auto route = table->get_route(destination);
  if (!route) return std::unexpected(Icmpv6Type::destination_unreachable(Icmpv6Type::kNoRoute));
  return *route;
}

std::shared_ptr<Interface> IpRouterInner::find_interface(InterfaceId id) const {
  auto map = interfaces_.load(std::memory_order_acquire);
  auto it = map->find(id);
  return it == map->end() ? nullptr : it->second;
}

std::size_t IpRouterInner::interface_count() const { return interfaces_.load(std::memory_order_acquire)->size(); }

// The lock makes writers take turns; two copies made from the same map would lose one of the
// changes. The old map is declared outside the locked block, so if this was its last reference, it
// and a replaced interface are destroyed after the unlock.
void IpRouterInner::put_interface(InterfaceId id, std::shared_ptr<Interface> interface) {
  std::shared_ptr<const InterfaceMap> old;
  {
    std::lock_guard lk(interfaces_write_);
    old = interfaces_.load();
    auto next = std::make_shared<InterfaceMap>(*old);
    (*next)[id] = std::move(interface);
    interfaces_.store(std::move(next), std::memory_order_release);
  }
}

void IpRouterInner::erase_interface(InterfaceId id) {
  std::shared_ptr<const InterfaceMap> old;
  {
    std::lock_guard lk(interfaces_write_);
    old = interfaces_.load();
    auto next = std::make_shared<InterfaceMap>(*old);
    next->erase(id);
    interfaces_.store(std::move(next), std::memory_order_release);
  }
}

// The lock is taken before the clone, so concurrent changes build on each other instead of
// overwriting. The callback works on a private copy, and if it throws, nothing is published. Only
// prefixes with an active route are compared before and after, so promoting a backup for the same
// prefix does not count as a loss.
runtime::Task<void> IpRouterInner::with_route_table_mut(std::function<void(RouteTable&)> change) {
  {
    auto guard = co_await routes_write_.lock();
    auto copy = std::make_shared<RouteTable>(route_table()->clone());
    std::set<Ipv6Prefix> before;
    for (const auto& [prefix, route] : copy->routes()) before.insert(prefix);
    change(*copy);
    std::set<Ipv6Prefix> after;
    for (const auto& [prefix, route] : copy->routes()) after.insert(prefix);
    auto now = time::Instant::now();
    {
      std::lock_guard lk(route_loss_mu_);
      for (const auto& p : before) {
        if (after.contains(p) || route_loss_.contains(p)) continue;
        // A full record gives up its oldest loss to make room. If that prefix returns later, no
        // duration is recorded for it.
        if (route_loss_.size() >= kRouteLossRecordMax) {
          auto oldest = std::min_element(route_loss_.begin(), route_loss_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
          route_loss_.erase(oldest);
        }
        route_loss_.emplace(p, now);
        router_metrics::ROUTE_LOSS_COUNT.increment(1);
      }
      for (const auto& p : after) {
        if (before.contains(p)) continue;
        // A prefix seen for the first time has no loss record and is skipped. One lost at 10 s and
        // back at 12.5 s records 2.5 s.
        auto it = route_loss_.find(p);
        if (it == route_loss_.end()) continue;
        auto elapsed = std::chrono::duration<double>(now.duration_since(it->second)).count();
        route_loss_.erase(it);
        router_metrics::ROUTE_LOSS_DURATION_SECS.record(elapsed);
      }
    }
    // The release store pairs with the acquire load in route_table(), so readers see a finished
    // table. The notification comes after it, so a listener that reads the table at once finds the
    // change.
    routes_.store(std::shared_ptr<const RouteTable>(std::move(copy)), std::memory_order_release);
    if (notifier_) notifier_->notify(std::string(zql_shared::system_collections::kNetworkRoutes));
  }
  // This runs outside the write lock because sending may wait, which would hold up other route
  // changes. It must follow the store, since the flush looks up routes in the published table.
  co_await flush_pending_packets();
}

// ---------------------------------------------------------------- pending buffer

void IpRouterInner::buffer_packet(const Ipv6Addr& destination, Packet packet) {
  auto now = time::Instant::now();
  std::lock_guard lk(pending_mu_);
  auto it = pending_.find(destination);
  if (it == pending_.end()) {
    // Many destinations without routes must not grow the buffer without bound: a new destination
    // beyond the limit is refused, as a full queue would refuse it.
    if (pending_.size() >= kPendingDestinations) return;
    it = pending_.emplace(destination, std::deque<Pending>{}).first;
  }
  auto& queue = it->second;
  // For a known destination the oldest packet gives way: the 33rd pushes out the first.
  if (queue.size() >= kPendingPerDestination) queue.pop_front();
  queue.push_back(Pending{std::move(packet), now});
}

void IpRouterInner::expire_pending_packets() {
  auto now = time::Instant::now();
  std::vector<Packet> dropped;  // released after the lock
  std::lock_guard lk(pending_mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& queue = it->second;
    std::erase_if(queue, [&](const Pending& p) { return now.duration_since(p.arrived) >= kPendingMaxAge; });
    // An emptied queue is erased so that its destination no longer counts towards the limit on new
    // ones.
    if (queue.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Packets are moved out under the lock and sent after it, because a std::mutex must not be held
// across a co_await. Having left the buffer, they cannot be sent a second time by a concurrent
// flush. One lookup serves a destination's whole queue, and its packets keep their order.
runtime::Task<void> IpRouterInner::flush_pending_packets() {
  auto now = time::Instant::now();
  std::vector<std::pair<Packet, IpRoute>> send_list;
  {
    std::lock_guard lk(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto& queue = it->second;
      std::erase_if(queue, [&](const Pending& p) { return now.duration_since(p.arrived) >= kPendingMaxAge; });
      if (queue.empty()) {
        it = pending_.erase(it);
        continue;
      }
      auto route = get_next_hop(it->first);
      if (!route) {
        ++it;
        continue;
      }
      for (auto& p : queue) send_list.emplace_back(std::move(p.packet), *route);
      it = pending_.erase(it);
    }
  }
  for (auto& [packet, route] : send_list) {
    auto link = find_interface(route.interface);
    // A packet that cannot leave is dropped without an error, as its send() has already returned
    // success.
    if (!link || link->mtu() < packet->size()) continue;
    co_await link->enqueue_traffic(packet, route.next_hop);
  }
}

std::size_t IpRouterInner::pending_destinations() const {
  std::lock_guard lk(pending_mu_);
  return pending_.size();
}

std::size_t IpRouterInner::pending_packets() const {
  std::lock_guard lk(pending_mu_);
  std::size_t n = 0;
  for (const auto& [d, q] : pending_) n += q.size();
  return n;
}

// ---------------------------------------------------------------- echo table and error budget

runtime::oneshot::Receiver<EchoAnswer> IpRouterInner::expect_echo_answer(const EchoRequest& request) {
  auto [tx, rx] = runtime::oneshot::channel<EchoAnswer>();
  std::lock_guard lk(echo_mu_);
  // A second request with the same target, identifier and sequence takes over the entry, and the
  // earlier receiver loses its sender.
  echo_.insert_or_assign(request, std::move(tx));
  return std::move(rx);
}

// A token bucket that starts full at 100 and regains 100 per second. If it is empty and 25 ms
// pass, it holds 2.5 tokens: two calls succeed and a third at that moment is refused. Fractions
// are kept, so frequent calls lose no credit.
bool IpRouterInner::take_icmp_error_token() {
  auto now = time::Instant::now();
  std::lock_guard lk(icmp_budget_mu_);
  if (icmp_refilled_) {
    double secs = std::chrono::duration<double>(now.duration_since(*icmp_refilled_)).count();
    icmp_tokens_ = std::min(kIcmpErrorBurst, icmp_tokens_ + secs * kIcmpErrorsPerSecond);
  }
  icmp_refilled_ = now;
  if (icmp_tokens_ < 1) return false;
  icmp_tokens_ -= 1;
  return true;
}

// ---------------------------------------------------------------- the router handle

IpRouterBuilder& IpRouterBuilder::with_udp_sink(std::uint16_t port, std::shared_ptr<UdpSink> sink) {
  sinks_[port] = std::move(sink);
  return *this;
}

IpRouterBuilder& IpRouterBuilder::with_collection_change_notifier(
    std::shared_ptr<const zql_shared::CollectionChangeNotifier> n) {
  notifier_ = std::move(n);
  return *this;
}

IpRouter IpRouterBuilder::build() { return build(utils::TaskExecutor::current()); }

namespace {

// The weak pointer lets the router state be destroyed while the task sleeps, and the next tick
// then ends the loop. Both route counts come from one snapshot, so they belong together.
runtime::Task<void> metrics_worker(std::weak_ptr<IpRouterInner> weak) {
  auto ticks = time::interval(std::chrono::seconds(5));
  for (;;) {
    auto tick = co_await ticks.tick();
    if (!tick) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    auto table = inner->route_table();
    router_metrics::INTERFACES.set(static_cast<double>(inner->interface_count()));
    router_metrics::ACTIVE_ROUTES.set(static_cast<double>(table->active_count()));
    router_metrics::INACTIVE_ROUTES.set(static_cast<double>(table->backup_count()));
  }
}

// Old packets leave the buffer even when no route change comes to flush it.
runtime::Task<void> pending_ageing_worker(std::weak_ptr<IpRouterInner> weak) {
  // With a tick each second and a limit of three, a packet can wait almost four seconds. One that
  // arrives 0.1 s after a tick is 2.9 s old at the third tick and stays, then goes at the fourth.
  auto ticks = time::interval(IpRouterInner::kPendingAgeingPeriod);
  for (;;) {
    auto tick = co_await ticks.tick();
    if (!tick) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    inner->expire_pending_packets();
  }
}

// The next packet is received only after the previous one is fully handled, so packets of one
// interface are processed in order.
runtime::Task<void> inbound_interface_worker(std::shared_ptr<IpRouterInner> inner,
                                             runtime::mpsc::Receiver<Packet> rx) {
  for (;;) {
    auto packet = co_await rx.recv();
    if (!packet) co_return;
    co_await inner->handle_inbound(std::move(*packet));
  }
}

}  // namespace

IpRouter IpRouterBuilder::build(utils::TaskExecutor executor) {
  // The sinks are moved out of the builder, so a builder should serve for one build only.
  auto inner = std::make_shared<IpRouterInner>(local_address_, UdpService(std::move(sinks_)), notifier_);
  IpRouter router(std::move(executor), inner, notifier_);
  router.metrics_task_.emplace(
      router.executor_.spawn_scoped(utils::TaskSpan::named("ip_router_metrics"), metrics_worker(inner)));
  router.ageing_task_.emplace(
      router.executor_.spawn_scoped(utils::TaskSpan::named("ip_router_pending"), pending_ageing_worker(inner)));
  return router;
}

IpRouter::IpRouter(utils::TaskExecutor executor, std::shared_ptr<IpRouterInner> inner,
                   std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier)
    : executor_(std::move(executor)), inner_(std::move(inner)), notifier_(std::move(notifier)) {}

// The mutex sits behind a unique_ptr because a std::mutex cannot be moved. A moved-from router has
// a null workers_mu_, which the destructor checks before locking.
IpRouter::IpRouter(IpRouter&&) noexcept = default;
IpRouter& IpRouter::operator=(IpRouter&&) noexcept = default;

IpRouter::~IpRouter() {
  if (!workers_mu_) return;
  // The handles are swapped out so that they are destroyed after the lock is released.
  std::unordered_map<InterfaceId, utils::KronTaskHandle<void>> workers;
  {
    std::lock_guard lk(*workers_mu_);
    workers.swap(workers_);
  }
}

// Nothing here enters the shared maps, so no route can send through the interface until
// insert_interface. The sink is registered before the worker starts; packets arriving in between
// wait in the channel.
PreparedInterface IpRouter::prepare_interface(std::shared_ptr<Interface> interface) {
  auto id = InterfaceId::from_interface_address(interface->address());
  auto [tx, rx] = runtime::mpsc::channel<Packet>(DataSink::kCapacity);
  interface->register_inbound_traffic_sink(DataSink(std::move(tx)));
  auto worker = executor_.spawn_scoped(
      utils::TaskSpan::named("ip_router_inbound", logging::Level::Debug, logging::field("interface", id.value)),
      inbound_interface_worker(inner_, std::move(rx)));
  return PreparedInterface{id, std::move(interface), std::move(worker)};
}

// The id comes from the address, so an interface with a known address replaces the old one and
// existing routes to that id now lead to it. The old worker's handle is moved out and dropped
// after the unlock.
runtime::Task<void> IpRouter::insert_interface(PreparedInterface prepared) {
  inner_->put_interface(prepared.id, std::move(prepared.interface));
  std::optional<utils::KronTaskHandle<void>> replaced;
  {
    std::lock_guard lk(*workers_mu_);
    auto it = workers_.find(prepared.id);
    if (it != workers_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(prepared.worker);
    } else {
      workers_.emplace(prepared.id, std::move(prepared.worker));
    }
  }
  co_return;
}

// Routes go first: if the map entry went before them, lookups would still choose this interface
// and sends would fail. The route change also promotes backups through other interfaces and
// flushes waiting packets. A send already holding the interface keeps it alive until it finishes.
runtime::Task<void> IpRouter::remove_interface(InterfaceId id) {
  co_await inner_->with_route_table_mut([id](RouteTable& t) { t.remove_all_routes_for_interface(id); });
  std::optional<utils::KronTaskHandle<void>> removed;
  {
    std::lock_guard lk(*workers_mu_);
    auto it = workers_.find(id);
    if (it != workers_.end()) {
      removed.emplace(std::move(it->second));
      workers_.erase(it);
    }
  }
  removed.reset();
  inner_->erase_interface(id);
}

}  // namespace zelto::ip_router
