/*
 * Joins an IP router to a UDP socket through a single worker task that owns the overlay mapping
 * tables. Callers touch shared state lightly: packets and incoming links go through channels, the
 * sink through an atomic slot, and the end of the worker through an atomic flag. The worker drains
 * its queues in a fixed order, translates overlay addresses to UDP endpoints and back, and reports
 * peers to the discovery manager, which it holds weakly. Because one task does all of this, the
 * registries and the overlay manager need no lock. The worker ends when the manager turns out to
 * be gone while a link or candidate is handed over, or when both events and outbound packets are
 * closed.
 */
#include "transport_udp/interface/udp_transport_interface.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "logging/panic.h"
#include "runtime/error.h"
#include "transport_udp/interface/registries.h"
#include "transport_udp/interface/udp_client_remote_peer.h"
#include "transports/overlay/overlay_address.h"
#include "transports/overlay/overlay_manager.h"

namespace zelto::transport_udp {

namespace detail {

// One packet waiting for the worker. The time is taken at the enqueue call, so the outbound
// duration recorded later covers the wait in the queue as well as the send.
struct OutboundDatagram {
  time::Instant enqueued_at;
  ip_router::Packet packet;
  std::optional<Ipv6Address> next_hop;
};

// The router's sink, set once by the router and read by the worker before each delivery.
class SinkSlot {
 public:
  // Stores the sink if the slot is still null and returns false otherwise. The
  // compare-and-exchange makes check and store one step, so of two racing registrations exactly
  // one wins and the first sink is never replaced.
  bool set(ip_router::DataSink sink) {
    std::shared_ptr<const ip_router::DataSink> none;
    return sink_.compare_exchange_strong(none, std::make_shared<const ip_router::DataSink>(std::move(sink)));
  }
  // Null until the router has registered. The returned pointer shares ownership, so the sink stays
  // alive for the caller while it is used.
  std::shared_ptr<const ip_router::DataSink> get() const { return sink_.load(); }

 private:
  std::atomic<std::shared_ptr<const ip_router::DataSink>> sink_;
};

}  // namespace detail

namespace {

using detail::OutboundDatagram;
using detail::SinkSlot;
using logging::field;

// For log fields only: an absent address is printed as the text None.
std::string optional_address_text(const std::optional<Ipv6Address>& a) { return a ? a->to_string() : "None"; }

class Worker {
 public:
  static constexpr std::uint32_t kItemsBetweenYields = 64;

  // The address and the two ids are read from parts after some of its members were moved out; this
  // holds because the moves take the socket, the events and the counters and leave those three
  // fields alone.
  Worker(UdpTransportInterfaceParts parts, runtime::mpsc::Receiver<OutboundDatagram> outbound,
         runtime::mpsc::Receiver<transports::InterfaceAddressPair> incoming_l2, std::shared_ptr<SinkSlot> sink,
         WeakDiscoveryManager discovery_manager, std::shared_ptr<std::atomic<bool>> finished)
      : overlay_(parts.address),
        socket_(std::move(parts.socket)),
        events_(std::move(parts.events)),
        outbound_(std::move(outbound)),
        incoming_l2_(std::move(incoming_l2)),
        sink_(std::move(sink)),
        sli_(std::move(parts.sli_state)),
        discovery_manager_(std::move(discovery_manager)),
        address_(parts.address),
        network_id_(parts.network_id),
        interface_index_(parts.interface_index),
        finished_(std::move(finished)) {}

  // Static and given the worker by value, so that the coroutine frame owns it: the worker lives
  // exactly as long as its task, also when the task is aborted in the middle of a wait.
  static runtime::Task<void> run(std::unique_ptr<Worker> self) {
    co_await self->loop();
    ZLOG_DEBUG(kInterfaceTarget, "UDP transport task finished");
    // Later events and packets for this interface fail at their senders.
    self->events_.close();
    self->outbound_.close();
    self->incoming_l2_.close();
    // Set after the three receivers are closed. The release store pairs with the acquire load in
    // is_finished(), so whoever reads true also finds the channels closed.
    self->finished_->store(true, std::memory_order_release);
  }

 private:
  runtime::Task<void> loop() {
    // All three queues signal the same wake_, so one wait at the bottom of the loop covers them.
    // They are attached before the first look at the queues.
    events_.notify_on(wake_);
    outbound_.notify_on(wake_);
    incoming_l2_.notify_on(wake_);
    // The order of the checks is a priority: incoming links, then events, then outbound packets,
    // with a fresh start from the top after each item. A candidate that is already queued is
    // therefore mapped before a queued packet that needs the mapping.
    for (std::uint32_t handled = 0;; ++handled) {
      // Items are mostly handled without waiting: under a steady stream the worker gives up
      // its thread now and then, as it would if it had to wait.
      if (handled % kItemsBetweenYields == kItemsBetweenYields - 1) co_await runtime::yield();
      // Closing of this queue is not looked at here; the end of the loop is decided by events and
      // outbound packets.
      if (auto link = incoming_l2_.try_recv()) {
        if (!co_await hand_incoming_l2(*link)) co_return;
        continue;
      }
      auto event = events_.try_recv();
      if (event) {
        if (!co_await handle_event(std::move(*event))) co_return;
        continue;
      }
      // Kept apart from merely empty: with the event senders gone the worker still has to send
      // what the router queues, using the mappings it has.
      const bool events_closed = event.error() == runtime::Errc::closed;
      auto datagram = outbound_.try_recv();
      if (datagram) {
        co_await handle_outbound(std::move(*datagram));
        continue;
      }
      // Both must be closed, not just empty. If only one is, the other can still bring work, and
      // the loop goes on to wait.
      if (events_closed && datagram.error() == runtime::Errc::closed) {
        ZLOG_DEBUG(kInterfaceTarget, "UDP transport channels closed");
        co_return;
      }
      co_await wake_.wait();
    }
  }

  // False when the worker must end.
  runtime::Task<bool> handle_event(UdpTransportEvent event) {
    // Every alternative but the last is tested with get_if, and std::get takes what is left as
    // CandidateRemoved. A new alternative in the event type needs its own branch above that line,
    // or std::get throws.
    if (auto* d = std::get_if<Datagram>(&event)) {
      handle_datagram(std::move(*d));
      co_return true;
    }
    if (auto* c = std::get_if<Candidate>(&event)) co_return co_await handle_candidate(std::move(*c));
    if (auto* l = std::get_if<LeaseRegistered>(&event)) {
      handle_lease_registered(std::move(*l));
      co_return true;
    }
    if (auto* r = std::get_if<LeaseReleased>(&event)) {
      release_overlay_owner(owners_, overlay_, r->neighbour_id, OverlayOwner::lease(std::move(r->lease_id)));
      co_return true;
    }
    // The callee takes the key by reference across its waits. That holds because the event lives
    // in this coroutine's frame, which stays until the awaited call is done.
    co_await handle_candidate_removed(std::get<CandidateRemoved>(event).key);
    co_return true;
  }

  runtime::Task<void> handle_outbound(OutboundDatagram datagram) {
    const std::span<const std::uint8_t> bytes(*datagram.packet);
    const auto addresses = transports::extract_ipv6_source_destination(bytes);
    std::optional<SocketAddr> neighbour;
    // The router's next hop wins over the packet's destination: a packet to b4c9:77::1 with next
    // hop b4c9:2::2 goes to the neighbour mapped at b4c9:2::2. A packet whose addresses can't be
    // extracted gets no neighbour, even with a next hop.
    if (addresses) neighbour = overlay_.neighbour_of(datagram.next_hop.value_or(addresses->destination));
    if (!neighbour) {
      // The manager's own answer names the addresses it knows; only this rare path copies.
      auto refused = overlay_.outgoing(transports::Packet(bytes.begin(), bytes.end()), datagram.next_hop);
      const std::string err = refused ? std::string("no neighbour") : refused.error().message();
      sli_->count(UdpCounter::OverlayOutgoingFailures);
      const auto f = interface_fields();
      ZLOG_ERROR(kInterfaceTarget, "UDP transport failed to convert overlay address to IP address.",
                 field("err", err),
                 field("source_addr", addresses ? addresses->source.to_string() : std::string("None")),
                 field("dest_addr", addresses ? addresses->destination.to_string() : std::string("None")),
                 field("via", optional_address_text(datagram.next_hop)), f[0], f[1], f[2]);
      co_return;
    }
    // Reading addresses without a test is right here, since a neighbour is looked up only when the
    // addresses were extracted.
    ZLOG_TRACE(kInterfaceTarget, "Overlay manager outgoing packet",
               field("dest_addr", addresses->destination.to_string()),
               field("target_addr", datagram.next_hop.value_or(addresses->destination).to_string()),
               field("neighbor_id", socket_addr_text(*neighbour)));
    // The loop waits for this send before it takes the next item, so packets leave in queue order
    // and the bytes, which point into datagram.packet, stay valid throughout.
    auto sent = co_await socket_.send_to(bytes, *neighbour);
    if (sent) {
      sli_->record_outbound(datagram.enqueued_at.elapsed());
      co_return;
    }
    sli_->count(UdpCounter::SocketSendErrors);
    // Each failure is counted but just the first is logged; the flag is never reset, so a broken
    // link gives one line in the worker's lifetime rather than one per packet.
    if (!send_failure_logged_) {
      send_failure_logged_ = true;
      const auto f = interface_fields();
      ZLOG_ERROR(kInterfaceTarget, "UDP transport failed to send a datagram; further failures are reported by UDP metrics",
                 field("err", sent.error().message()), f[0], f[1], f[2]);
    }
  }

  void handle_datagram(Datagram datagram) {
    const auto sink = sink_->get();
    // Tested before the overlay manager sees the datagram, so one dropped here also teaches it no
    // address for the sender.
    if (!sink) {
      sli_->count(UdpCounter::RecvDroppedNoSink);
      return;
    }
    // The overlay manager decides whether the packet is acceptable and may rewrite it, so what
    // goes to the sink is its result and not the received payload.
    auto packet = overlay_.incoming(std::move(datagram.payload), datagram.source);
    if (!packet) {
      sli_->count(UdpCounter::OverlayIncomingRejections);
      return;
    }
    if (!sink->send(ip_router::make_packet(std::move(*packet)))) {
      // Closed (the router let the interface go) or full (its worker is that far behind): the
      // link is lossy either way.
      sli_->count(UdpCounter::SinkDeliveryFailures);
      if (!sink_failure_logged_) {
        sink_failure_logged_ = true;
        const auto f = interface_fields();
        ZLOG_ERROR(kInterfaceTarget, "IP-router sink rejected a UDP datagram; further failures are reported by UDP metrics",
                   f[0], f[1], f[2]);
      }
      return;
    }
    // Recorded only once the sink has accepted the packet; the drops above leave no duration
    // behind, so the number of durations matches DatagramsDelivered.
    sli_->record_inbound(datagram.received_at.elapsed());
    sli_->count(UdpCounter::DatagramsDelivered);
  }

  // Points the neighbour at the address its newest owner asked for, else its jump-start address.
  Ipv6Address update_mapping(const SocketAddr& neighbour, const std::optional<Ipv6Address>& requested) {
    // With no requested address the mapping is derived from the endpoint alone, so a neighbour
    // known just by its UDP address can still be reached on the overlay.
    const Ipv6Address a = requested.value_or(neighbour_jumpstart_address(neighbour));
    point_neighbour_at(overlay_, neighbour, a);
    return a;
  }

  runtime::Task<bool> handle_candidate(Candidate c) {
    const auto neighbour = field("neighbour_id", socket_addr_text(c.neighbour_id));
    // The connection id alone decides: a known id is ignored even when it comes with another
    // neighbour, and the first record stays as it is.
    if (candidates_.contains(c.connection_id)) {
      ZLOG_DEBUG(kInterfaceTarget, "Ignoring duplicate UDP candidate connection id",
                 field("connection_id", c.connection_id.debug()), neighbour);
      co_return true;
    }
    // With skip_announce_index the record is stored without its announce, so removals by announce
    // or by mDNS key can't match it and an endpoint key is needed. The peer reported below still
    // carries the announce.
    candidates_.add(c.connection_id,
                    CandidateRecord{c.skip_announce_index ? std::nullopt : c.announce, c.neighbour_id});
    if (!owners_.register_owner(c.neighbour_id, OverlayOwner::candidate(c.connection_id), c.remote_addr)) {
      // Takes back the record added just above, so that the two registries don't disagree about
      // which candidates exist.
      candidates_.remove_by_id(c.connection_id);
      ZLOG_ERROR(kInterfaceTarget, "Candidate registry accepted a duplicate UDP overlay owner",
                 field("connection_id", c.connection_id.debug()), neighbour);
      co_return true;
    }
    // Done before the manager hears of the peer, so that a connection attempt it starts finds the
    // overlay address already mapped.
    const Ipv6Address mapped = update_mapping(c.neighbour_id, c.remote_addr);
    auto manager = discovery_manager_.lock();
    if (!manager) {
      ZLOG_DEBUG(kInterfaceTarget, "Transport manager has been dropped, exiting UDP transport task");
      co_return false;
    }
    const transports::InterfaceAddressPair pair{transports::InterfaceAddress{address_.to_bytes()},
                                                transports::InterfaceAddress{mapped.to_bytes()}};
    {
      auto locked = co_await manager->write();
      UdpClientRemotePeer::Fields f;
      f.connection_id = c.connection_id;
      f.transport_id = (*locked)->transport_id();
      f.transport_type = (*locked)->legacy_type();
      f.socket_addr = c.neighbour_id;
      f.remote_announce = c.announce;
      f.interface_addresses = pair;
      // Kinds 1 and 2 give connection type 1, and everything else, such as kind 0, gives 0.
      f.connection_type = (c.candidate_kind == 1 || c.candidate_kind == 2) ? 1 : 0;
      f.discovery_info = transports::DiscoveryInfo("unknown", types::Value());
      (*locked)->peer_appeared(std::make_unique<UdpClientRemotePeer>(std::move(f)));
    }
    ZLOG_DEBUG(kInterfaceTarget, "Registered candidate in overlay manager", neighbour,
               field("remote_addr", optional_address_text(c.remote_addr)),
               field("remote_overlay_addr", mapped.to_string()), field("connection_id", c.connection_id.debug()),
               field("interface_addresses", pair.debug()));
    co_return true;
  }

  // False when the manager has gone.
  runtime::Task<bool> hand_incoming_l2(transports::InterfaceAddressPair pair) {
    auto manager = discovery_manager_.lock();
    if (!manager) {
      ZLOG_DEBUG(kInterfaceTarget, "Transport manager has been dropped, exiting UDP transport task");
      co_return false;
    }
    // The lock guard lives until the function returns, so the report is made under the write lock.
    auto locked = co_await manager->write();
    (*locked)->inform_incoming_l2(transports::IncomingL2Link{pair});
    co_return true;
  }

  void handle_lease_registered(LeaseRegistered l) {
    const auto neighbour = field("neighbour_id", socket_addr_text(l.neighbour_id));
    // Taken before the lease id is moved into the owner below; the log lines need the text
    // afterwards.
    const std::string lease = l.lease_id.text();
    if (!owners_.register_owner(l.neighbour_id, OverlayOwner::lease(std::move(l.lease_id)), l.remote_addr)) {
      ZLOG_DEBUG(kInterfaceTarget, "Ignored duplicate overlay lease registration", neighbour,
                 field("lease_id", lease));
      return;
    }
    // Reached only for a new owner. The newest registration decides the address, so a lease for
    // b4c9::9 takes the neighbour over from a candidate that was mapped to its jump-start address.
    const Ipv6Address mapped = update_mapping(l.neighbour_id, l.remote_addr);
    ZLOG_DEBUG(kInterfaceTarget, "Registered overlay mapping (no peer_appeared)", neighbour,
               field("remote_addr", optional_address_text(l.remote_addr)),
               field("remote_overlay_addr", mapped.to_string()), field("lease_id", lease));
  }

  runtime::Task<void> handle_candidate_removed(const CandidateRemovalKey& key) {
    // Records leave the registry first and are kept here, because the release below still needs
    // the neighbour id stored in them.
    std::vector<std::pair<transports::ConnectionId, CandidateRecord>> removed;
    auto take = [&](transports::ConnectionId id) {
      if (auto record = candidates_.remove_by_id(id)) removed.emplace_back(id, std::move(*record));
    };
    if (const auto* k = std::get_if<RemoveByAnnounce>(&key)) {
      for (auto id : candidates_.take_announce(k->announce)) take(id);
    } else if (const auto* k = std::get_if<RemoveMdns>(&key)) {
      const auto* record = candidates_.find(k->connection_id);
      // An mDNS key must agree on connection id, neighbour and raw announce. Only the raw text of
      // the announce is compared, so differences in its other fields don't prevent the removal.
      if (record && socket_addr_equal(record->neighbour_id, k->neighbour_id) && record->announce &&
          record->announce->raw == k->announce.raw) {
        take(k->connection_id);
      }
    } else {
      const auto& e = std::get<RemoveEndpoint>(key);
      const auto* record = candidates_.find(e.connection_id);
      // The neighbour is checked as well as the id, so a key that names another endpoint leaves
      // the candidate alone.
      if (record && socket_addr_equal(record->neighbour_id, e.neighbour_id)) take(e.connection_id);
    }
    if (removed.empty()) {
      ZLOG_DEBUG(kInterfaceTarget, "CandidateRemoved matched no registered candidates",
                 field("key", removal_key_debug(key)));
      co_return;
    }
    // A manager that is gone no longer hears of the removals; the mappings go all the same.
    auto manager = discovery_manager_.lock();
    for (const auto& [id, record] : removed) {
      // Goes before the report to the manager and doesn't depend on it. If the neighbour has an
      // earlier owner left, that owner's mapping comes back; otherwise the neighbour is unmapped.
      release_overlay_owner(owners_, overlay_, record.neighbour_id, OverlayOwner::candidate(id));
      if (manager) {
        auto locked = co_await manager->write();
        (*locked)->peer_disappeared(id);
      }
    }
    ZLOG_DEBUG(kInterfaceTarget, "Removed UDP candidate(s) from overlay and transport manager",
               field("key", removal_key_debug(key)), field("removed_count", removed.size()));
  }

  std::array<logging::Field, 3> interface_fields() const {
    return {field("interface_addr", address_.to_string()), field("network_id", network_id_),
            field("interface_index", interface_index_)};
  }

  // Every accepted candidate has an entry here and one in owners_, and the two are added and
  // removed together. Leases appear in owners_ alone, since they produce no remote peer.
  CandidateRegistry candidates_;
  OverlayOwnerRegistry owners_;
  transports::OverlayManager<SocketAddr> overlay_;
  AsyncPktInfoUdpSocket socket_;
  UdpTransportEventReceiver events_;
  runtime::mpsc::Receiver<OutboundDatagram> outbound_;
  runtime::mpsc::Receiver<transports::InterfaceAddressPair> incoming_l2_;
  std::shared_ptr<SinkSlot> sink_;
  std::shared_ptr<UdpTransportSliState> sli_;
  WeakDiscoveryManager discovery_manager_;
  Ipv6Address address_;
  std::uint32_t network_id_;
  std::uint32_t interface_index_;
  std::shared_ptr<std::atomic<bool>> finished_;
  runtime::Notify wake_;
  bool send_failure_logged_ = false;
  bool sink_failure_logged_ = false;
};

// Lets enqueue_traffic be a plain function that has finished its work when it returns, whether or
// not the caller awaits the task.
runtime::Task<void> done() { co_return; }

}  // namespace

Ipv6Address neighbour_jumpstart_address(const SocketAddr& neighbour_id) {
  return transports::generate_jumpstart_address(neighbour_id);
}

struct UdpTransportInterface::Impl {
  Ipv6Address address;
  std::uint32_t network_id;
  std::uint32_t interface_index;
  std::shared_ptr<UdpTransportSliState> sli_state;
  runtime::mpsc::Sender<detail::OutboundDatagram> outbound;
  runtime::mpsc::Sender<transports::InterfaceAddressPair> incoming_l2;
  std::shared_ptr<detail::SinkSlot> sink;
  std::shared_ptr<std::atomic<bool>> finished;
  // Last: dropping the interface aborts the worker before anything it shares goes.
  utils::KronTaskHandle<void> worker;
};

Ipv6Address udp_interface_address(std::uint32_t network_id, std::uint32_t interface_index) {
  Ipv6Address::bytes_type b{};
  b[0] = 0xfe;
  b[1] = 0x80;
  for (int i = 0; i < 4; ++i) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first. Network id 0x01020304 fills bytes 8 to
    // 11 with 01 02 03 04 and index 5 fills bytes 12 to 15 with 00 00 00 05, giving
    // fe80::102:304:0:5.
    b[8 + i] = static_cast<std::uint8_t>(network_id >> (24 - 8 * i));
    b[12 + i] = static_cast<std::uint8_t>(interface_index >> (24 - 8 * i));
  }
  return Ipv6Address(b);
}

std::shared_ptr<UdpTransportInterface> UdpTransportInterface::create(UdpTransportInterfaceParts parts,
                                                                     WeakDiscoveryManager discovery_manager,
                                                                     const utils::TaskExecutor& executor) {
  // Outbound packets are bounded and may be refused when full. The link queue below is unbounded,
  // so a link is refused only once the receiver is closed.
  auto [outbound_tx, outbound_rx] = runtime::mpsc::channel<OutboundDatagram>(kOutboundQueueCapacity);
  auto [incoming_tx, incoming_rx] = runtime::mpsc::unbounded_channel<transports::InterfaceAddressPair>();
  auto sink = std::make_shared<SinkSlot>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Copied out now because parts is moved into the worker below, and Impl needs the same values.
  const Ipv6Address address = parts.address;
  const auto network_id = parts.network_id;
  const auto interface_index = parts.interface_index;
  auto sli = parts.sli_state;
  auto worker = std::make_unique<Worker>(std::move(parts), std::move(outbound_rx), std::move(incoming_rx), sink,
                                         std::move(discovery_manager), finished);
  auto handle = executor.spawn_scoped(utils::TaskSpan::named("UDP transport task", logging::Level::Debug),
                                      Worker::run(std::move(worker)));
  // Positional initialisation: the order here has to follow the declaration order in Impl, in
  // which network_id and interface_index have the same type and would swap silently.
  auto impl = std::make_unique<Impl>(Impl{address, network_id, interface_index, std::move(sli),
                                          std::move(outbound_tx), std::move(incoming_tx), std::move(sink),
                                          std::move(finished), std::move(handle)});
  // Uses new because the constructor is private and std::make_shared could not call it.
  return std::shared_ptr<UdpTransportInterface>(new UdpTransportInterface(std::move(impl)));
}

UdpTransportInterface::UdpTransportInterface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; the header only declares Impl, and unique_ptr needs the
// full type to delete it.
UdpTransportInterface::~UdpTransportInterface() = default;

ip_router::Ipv6Addr UdpTransportInterface::address() const { return to_router_address(impl_->address); }
std::uint32_t UdpTransportInterface::interface_index() const noexcept { return impl_->interface_index; }
std::uint32_t UdpTransportInterface::network_id() const noexcept { return impl_->network_id; }
bool UdpTransportInterface::is_finished() const { return impl_->finished->load(std::memory_order_acquire); }

runtime::Task<void> UdpTransportInterface::enqueue_traffic(ip_router::Packet packet,
                                                           std::optional<ip_router::Ipv6Addr> next_hop) {
  // Done before the caller awaits anything: the packet is queued (or dropped) at the call.
  std::optional<Ipv6Address> via;
  if (next_hop) via = from_router_address(*next_hop);
  auto sent = impl_->outbound.try_send(OutboundDatagram{time::Instant::now(), std::move(packet), via});
  if (sent) {
    impl_->sli_state->count(UdpCounter::DatagramsEnqueued);
  } else if (sent.error().first == runtime::Errc::full) {
    // A full queue is an expected loss and is counted without a log line, while a closed one means
    // that the worker has ended and is logged each time.
    impl_->sli_state->count(UdpCounter::OutboundDroppedQueueFull);
  } else {
    ZLOG_ERROR(kInterfaceTarget, "Failed to enqueue UDP traffic", logging::field("error", sent.error().first.message()),
               logging::field("via", optional_address_text(via)));
  }
  return done();
}

void UdpTransportInterface::inform_incoming_l2(const transports::InterfaceAddressPair& pair) {
  // After the worker ended nobody would make the link a connection; it is dropped.
  (void)impl_->incoming_l2.try_send(pair);
}

void UdpTransportInterface::register_inbound_traffic_sink(ip_router::DataSink sink) {
  if (!impl_->sink->set(std::move(sink))) zelto::panic("data_sink not set");
}

}  // namespace zelto::transport_udp
