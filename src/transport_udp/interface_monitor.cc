#include "transport_udp/interface_monitor.h"

#include <algorithm>

#include "logging/panic.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "transports/transport/services.h"
#include "utils/transport_id_counter.h"

namespace zelto::transport_udp {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::interface_monitor";

struct Tick {};
struct UpdateRequested {
  InterfaceUpdateRequest done;
};
struct PeersChanged {
  transports::PeerChanges changes;
};
using LoopEvent = std::variant<Tick, UpdateRequested, PeersChanged>;
using LoopSender = runtime::mpsc::Sender<LoopEvent>;

// Ticks at once, then a period after each tick was queued: a tick missed while the monitor was
// busy is not made up for.
runtime::Task<void> forward_ticks(LoopSender events) {
  for (;;) {
    if (!events.try_send(Tick{})) co_return;
    // A clock that is going away ticks no more; the other sources go on.
    bool ticking = false;
    {
      auto waited = co_await time::delay_for(kInterfaceRefreshPeriod).wait();
      ticking = waited.has_value();
    }
    if (!ticking) co_await runtime::park();
  }
}

runtime::Task<void> forward_requests(runtime::mpsc::Receiver<InterfaceUpdateRequest>& requests, LoopSender events) {
  for (;;) {
    auto next = co_await requests.recv();
    // Every requester has gone: this source is simply no longer waited on.
    if (!next) co_await runtime::park();
    if (!events.try_send(UpdateRequested{std::move(*next)})) co_return;
  }
}

runtime::Task<void> forward_peers(transports::ExternalDiscoveredPeers& tracker, LoopSender events) {
  for (;;) {
    auto changes = co_await tracker.poll();
    if (!changes) co_await runtime::park();
    if (changes->added.empty() && changes->removed.empty()) continue;
    if (!events.try_send(PeersChanged{std::move(*changes)})) co_return;
  }
}

std::string set_text(const DiscoveredInterface& i) { return i.debug(); }
}  // namespace

InterfaceMonitor::InterfaceMonitor(MonitorParts parts) : parts_(std::move(parts)) {}

void InterfaceMonitor::start() {
  {
    std::lock_guard lk(parts_.sli_state->published_mutex());
    auto& record = parts_.sli_state->published_locked();
    const std::uint64_t g = record.generation;
    record.generation = (g == 0 || g == UINT64_MAX) ? 1 : g + 1;
    generation_ = record.generation;
    adjust_process_wide_published_interface_handlers(record.published_interface_handlers, 0);
    record.published_interface_handlers = 0;
  }
  refresh("Failed to discover network interfaces on startup");
}

void InterfaceMonitor::refresh(std::string_view failure_text) {
  auto listed = parts_.list();
  if (!listed) {
    parts_.sli_state->count(UdpCounter::InterfaceDiscoveryFailures);
    ZLOG_ERROR(kTarget, failure_text, logging::field("error", listed.error().message()));
    return;
  }
  update_interfaces(*listed);
}

void InterfaceMonitor::add_interface(const DiscoveredInterface& interface) {
  ZLOG_TRACE(kTarget, "Adding UDP transport interface", logging::field("interface", set_text(interface)));
  auto [sender, receiver] = udp_transport_event_channel();
  parts_.interface_senders->insert(interface.interface_index, sender);
  SharedDiscoveryManager manager;
  switch (interface.ty) {
    case DiscoveredInterfaceType::Other:
      manager = parts_.managers.udp;
      break;
    case DiscoveredInterfaceType::Awdl:
      manager = parts_.managers.awdl;
      break;
    case DiscoveredInterfaceType::WifiAware:
      if (auto current = parts_.managers.wifi_aware_current.borrow()->lock()) parts_.managers.wifi_aware = current;
      manager = parts_.managers.wifi_aware;
      break;
  }
  auto created = UdpTransportInterface::create(
      UdpTransportInterfaceParts{parts_.socket, std::move(receiver), parts_.sli_state,
                                 udp_interface_address(parts_.network_id, interface.interface_index),
                                 parts_.network_id, interface.interface_index},
      WeakDiscoveryManager(manager), parts_.executor);
  if (!parts_.events.try_send(InterfaceAdded{std::move(created)})) {
    parts_.interface_senders->remove(interface.interface_index);
    ZLOG_ERROR(kTarget, "Failed to send UDP transport interface add event",
               logging::field("error", std::string("channel closed")));
    return;
  }
  current_.insert(interface);
}

void InterfaceMonitor::remove_interface(const DiscoveredInterface& interface) {
  ZLOG_TRACE(kTarget, "Removing UDP transport interface", logging::field("interface", set_text(interface)));
  if (parts_.events.try_send(InterfaceRemoved{interface.interface_index})) {
    current_.erase(interface);
  } else {
    ZLOG_ERROR(kTarget, "Failed to send UDP transport interface remove event",
               logging::field("error", std::string("channel closed")));
  }
  parts_.interface_senders->remove(interface.interface_index);
}

void InterfaceMonitor::update_interfaces(const std::vector<DiscoveredInterface>& listed) {
  const std::unordered_set<DiscoveredInterface, DiscoveredInterfaceHash> next(listed.begin(), listed.end());
  for (const auto& i : next) {
    if (!current_.contains(i)) add_interface(i);
  }
  std::vector<DiscoveredInterface> gone;
  for (const auto& i : current_) {
    if (!next.contains(i)) gone.push_back(i);
  }
  for (const auto& i : gone) remove_interface(i);
  publish_handler_count();
}

void InterfaceMonitor::publish_handler_count() {
  std::lock_guard lk(parts_.sli_state->published_mutex());
  auto& record = parts_.sli_state->published_locked();
  // A newer monitor owns the record now.
  if (record.generation != generation_) return;
  adjust_process_wide_published_interface_handlers(record.published_interface_handlers, current_.size());
  record.published_interface_handlers = current_.size();
}

void InterfaceMonitor::drop_finished_peer_tasks() {
  peer_tasks_.remove_if([](const PeerTask& t) { return t.handle.is_finished(); });
}

std::size_t InterfaceMonitor::peer_task_count() {
  drop_finished_peer_tasks();
  return peer_tasks_.size();
}

void InterfaceMonitor::handle_peer_changes(const transports::PeerChanges& changes) {
  for (const auto& peer : changes.removed) {
    const std::string address(peer.address.buffer());
    for (auto it = peer_tasks_.begin(); it != peer_tasks_.end(); ++it) {
      if (it->current && it->address == address) {
        it->handle.abort();
        peer_tasks_.erase(it);
        break;
      }
    }
    auto recorded = byod_peers_->remove(address);
    if (!recorded) continue;
    CandidateRemovalKey key = RemoveEndpoint{recorded->neighbour_id, recorded->connection_id};
    auto sender = parts_.interface_senders->get(recorded->interface_index);
    if (!sender) {
      ZLOG_DEBUG(kTarget, "No UDP transport interface for candidate removal",
                 logging::field("interface_index", recorded->interface_index),
                 logging::field("key", removal_key_debug(key)));
      continue;
    }
    (void)UdpCandidateNotifier::send_candidate_removed_event(recorded->interface_index, std::move(*sender),
                                                             std::move(key));
  }
  for (const auto& peer : changes.added) {
    std::optional<transports::RemoteDiscoveryAnnounce> announce;
    if (peer.discovery_hint) {
      if (auto parsed = transports::RemoteDiscoveryAnnounce::from_str(*peer.discovery_hint)) announce = std::move(*parsed);
    }
    auto counter = parts_.registry.try_get<zelto::utils::TransportIdCounter>();
    if (!counter) zelto::panic("no zelto_types::TransportIdCounter service has been registered");
    const transports::ConnectionId id{static_cast<std::int64_t>(counter->next())};
    const auto type = peer.type.value_or(types::DiscoveredPeerType::Candidate);
    const std::string address(peer.address.buffer());
    auto handle = parts_.executor.spawn_scoped(
        zelto::utils::TaskSpan::named("udp_byod_peer"),
        byod::notify_peer_until_success(peer.address, std::move(announce), type, id, parts_.interface_senders,
                                         byod_peers_, parts_.sli_state));
    for (auto& t : peer_tasks_) {
      if (t.address == address) t.current = false;
    }
    peer_tasks_.push_back(PeerTask{address, std::move(handle), true});
  }
}

runtime::Task<void> InterfaceMonitor::run() {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<LoopEvent>();
  auto handle_events = [this](runtime::mpsc::Receiver<LoopEvent>& events) -> runtime::Task<void> {
    for (;;) {
      auto next = co_await events.recv();
      if (!next) co_return;
      drop_finished_peer_tasks();
      if (std::holds_alternative<Tick>(*next)) {
        refresh("Failed to discover network interfaces");
      } else if (auto* r = std::get_if<UpdateRequested>(&*next)) {
        ZLOG_DEBUG(kTarget, "Interfaces change notified, updating UDP interfaces");
        refresh("Failed to discover network interfaces");
        r->done.notify();
      } else {
        handle_peer_changes(std::get<PeersChanged>(*next).changes);
      }
    }
  };
  (void)co_await runtime::select(
      handle_events(rx),
      runtime::select(forward_ticks(tx),
                      runtime::select(forward_requests(parts_.update_requests, tx),
                                      forward_peers(parts_.external_peers, tx))));
}

runtime::Task<void> run_interface_monitor(MonitorParts parts) {
  InterfaceMonitor monitor(std::move(parts));
  monitor.start();
  co_await monitor.run();
}

}  // namespace zelto::transport_udp
