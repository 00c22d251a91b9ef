/*
 * Tracks the link state of a Babel node: which neighbours are heard on each interface, at what
 * cost, and which records wait to be sent. Incoming hellos and IHUs update neighbours,
 * age_neighbors drops those gone silent, and the generate methods queue hellos and IHUs once their
 * deadlines pass. Queued records leave as packets through the two poll_transmit methods, which
 * share next_transmit. Nothing here reads a clock or sends: the caller passes the time in and
 * carries the packets out. The gauges are adjusted by hand, so a change to neighbours, interfaces
 * or queues must adjust them too.
 */
#include "babel_proto/node/connectivity.h"

#include <algorithm>
#include <bit>

#include "babel_proto/node/metrics.h"
#include "babel_proto/packet/serializer.h"
#include "logging/log.h"

namespace zelto::babel_proto::connectivity {

namespace {

constexpr std::string_view kTarget = "zelto_babel_proto::connectivity";

// Bit 0 stands for the latest hello, so trailing zeros are hellos missed since one was last heard.
// An empty bitmap counts as 16, which cancels any shift of up to 15.
int trailing_zeros(std::uint16_t bitmap) { return bitmap == 0 ? 16 : std::countr_zero(bitmap); }

// A new Tlv alternative needs its own overload here, or std::visit does not compile.
void count_tx(const Tlv& record) {
  struct Visitor {
    void operator()(const tlv::Hello&) const { babel_metrics::HELLOS_TX.increment(1); }
    void operator()(const tlv::Ihu&) const { babel_metrics::IHUS_TX.increment(1); }
    void operator()(const tlv::Update&) const { babel_metrics::PREFIX_UPDATES_TX.increment(1); }
    void operator()(const tlv::PrefixRetraction&) const { babel_metrics::PREFIX_RETRACTIONS_TX.increment(1); }
    void operator()(const tlv::WildcardRetraction&) const { babel_metrics::WILDCARD_RETRACTIONS_TX.increment(1); }
    void operator()(const tlv::RouteRequest&) const { babel_metrics::PREFIX_ROUTE_REQS_TX.increment(1); }
    void operator()(const tlv::WildcardRouteRequest&) const { babel_metrics::WILDCARD_ROUTE_REQS_TX.increment(1); }
    void operator()(const tlv::SeqnoRequest&) const { babel_metrics::SEQNO_REQS_TX.increment(1); }
    void operator()(const tlv::AckRequest&) const { babel_metrics::ACK_REQS_TX.increment(1); }
    void operator()(const tlv::Ack&) const { babel_metrics::ACKS_TX.increment(1); }
  };
  std::visit(Visitor{}, record);
}

}  // namespace

// Returns false and changes nothing when the number is neither the expected one nor newer. The
// first hello is taken whatever its number.
bool HelloHistory::receive(Instant now, std::uint16_t seqno, std::optional<Duration> hello_interval) {
  if (heard && seqno != expected && !seqno_newer(seqno, expected)) return false;
  heard = true;
  // A hello without a positive interval leaves both fields alone, so ageing goes on from the last
  // hello that carried one. This also keeps zero out of the division in age.
  if (hello_interval && *hello_interval > Duration::zero()) {
    last = now;
    interval = hello_interval;
  }
  const int missed = seqno >= expected ? seqno - expected : 0;
  if (missed > 15) {
    bitmap = 1;
  } else {
    // Ageing may already have shifted in zeros for hellos that this gap counts again, so only the
    // rest is added. With 0b1011 aged by two to 0b101100 and a gap of 3, the shift is 1, and the
    // new hello makes it 0b10110001. The work is done in 32 bits and the cast drops the oldest
    // hellos.
    const int shift_by = std::max(missed - trailing_zeros(bitmap), 0);
    bitmap = static_cast<std::uint16_t>(((std::uint32_t{bitmap} << shift_by) << 1) | 1u);
  }
  // The cast wraps 65535 round to 0.
  expected = static_cast<std::uint16_t>(seqno + 1);
  return true;
}

// Without an interval the history is cleared at once. Otherwise whole intervals are counted from
// `last`, which is not moved here, so repeated calls do not count the same miss twice: with a 4 s
// interval, 0b11 becomes 0b1100 after 9 s and 0b11000 after 12 s.
void HelloHistory::age(Instant now) {
  if (!interval) {
    bitmap = 0;
    return;
  }
  const Duration elapsed = now - last;  // zero when `last` lies ahead
  if (*interval > Duration::zero() && elapsed >= *interval) {
    const auto missed = elapsed.count() / interval->count();
    // After 15 missed intervals a lone latest hello still sits in bit 15; the sixteenth clears the
    // history.
    if (missed > 15) {
      bitmap = 0;
    } else {
      // The trailing zeros are the hellos already found missing by an earlier ageing.
      const int shift_by = std::max(static_cast<int>(missed) - trailing_zeros(bitmap), 0);
      bitmap = static_cast<std::uint16_t>(std::uint32_t{bitmap} << shift_by);
    }
  }
}

Neighbor::Neighbor(Address address, Instant now)
    : unicast{now, std::nullopt, 0xFFFF, 0},
      multicast{now, std::nullopt, 0xFFFF, 0},
      next_unicast_hello(now),
      next_ihu(now),
      address(std::move(address)) {}

// Returns false when neither history holds a hello any more, which tells age_neighbors to erase
// the neighbour.
bool Neighbor::update(Instant now, const InterfaceConfig& config) {
  unicast.age(now);
  multicast.age(now);
  if (unicast.bitmap == 0 && multicast.bitmap == 0) return false;
  // An expired IHU only makes the neighbour unreachable by cost; it stays listed while its hellos
  // arrive. Until an IHU has brought a positive interval, the cost does not expire.
  if (ihu_interval && last_ihu && now - *last_ihu >= scale(config.ihu_expiry_factor, *ihu_interval)) {
    txcost = kInfinity;
  }
  return true;
}

// The deadlines start at `now`, so the first hello and the first full update are due at the next
// call.
Interface::Interface(InterfaceConfig config, Instant now)
    : config(std::move(config)), next_hello(now), next_full_update(now), last_full_update(now) {}

// A full queue gives up its oldest record for each new one. With one place left and three records
// to add, the gauge rises by 1 and the drops by 2. The queue never ends shorter than it began, so
// the unsigned difference cannot wrap.
void Interface::enqueue_messages(const Address& destination, const std::vector<Tlv>& records) {
  if (records.empty()) return;
  auto& queue = queues[destination];
  const std::size_t before = queue.size();
  std::uint64_t dropped = 0;
  for (const auto& record : records) {
    if (queue.size() >= kQueueCapacity) {
      queue.pop_front();
      ++dropped;
    }
    queue.push_back(record);
  }
  babel_metrics::QUEUES_SIZE.increment(static_cast<double>(queue.size() - before));
  if (dropped > 0) babel_metrics::QUEUES_DROPS.increment(dropped);
}

std::size_t Interface::queued() const {
  std::size_t n = 0;
  for (const auto& [_, q] : queues) n += q.size();
  return n;
}

Connectivity::~Connectivity() {
  babel_metrics::NEIGHBORS.decrement(static_cast<double>(neighbors_.size()));
  // The other gauges count what lives in this node too; a dropped node takes its share along.
  std::size_t queued = 0;
  for (const auto& [_, i] : interfaces_) queued += i.queued();
  babel_metrics::QUEUES_SIZE.decrement(static_cast<double>(queued));
  babel_metrics::INTERFACES.decrement(static_cast<double>(interfaces_.size()));
}

void Connectivity::upsert_interface(const Address& address, const InterfaceConfig& config, Instant now) {
  auto it = interfaces_.find(address);
  if (it == interfaces_.end()) {
    interfaces_.emplace(address, Interface(config, now));
    babel_metrics::INTERFACES.increment(1);
    return;
  }
  Interface& iface = it->second;
  // A longer interval is announced at once instead of at the old deadline, and IHUs go out with
  // the hellos. A shorter one leaves the pending deadlines alone and takes effect after they pass.
  if (config.hello_interval > iface.config.hello_interval) {
    iface.next_hello = now;
    for (auto& [key, n] : neighbors_) {
      if (key.interface != address) continue;
      n.next_unicast_hello = now;
      n.next_ihu = now;
    }
  } else if (config.ihu_interval > iface.config.ihu_interval) {
    for (auto& [key, n] : neighbors_) {
      if (key.interface == address) n.next_ihu = now;
    }
  }
  // Stored last, because the comparisons above need the old intervals.
  iface.config = config;
}

void Connectivity::delete_interface(const Address& address) {
  // Runs before the interface lookup because on_hello accepts an interface that was never added,
  // so neighbours can exist without one.
  const auto removed = std::erase_if(neighbors_, [&](const auto& e) { return e.first.interface == address; });
  if (removed > 0) babel_metrics::NEIGHBORS.decrement(static_cast<double>(removed));
  auto it = interfaces_.find(address);
  if (it == interfaces_.end()) return;
  babel_metrics::QUEUES_SIZE.decrement(static_cast<double>(it->second.queued()));
  interfaces_.erase(it);
  babel_metrics::INTERFACES.decrement(1);
}

void Connectivity::on_hello(Instant now, const Address& interface, const Address& source, const tlv::Hello& hello) {
  const NeighborKey key{interface, source};
  new_neighbors_.push_back(key);
  auto it = neighbors_.find(key);
  if (it == neighbors_.end()) {
    it = neighbors_.emplace(key, Neighbor(source, now)).first;
    babel_metrics::NEIGHBORS.increment(1);
  }
  // Unicast and multicast hellos are numbered separately, so each kind has its own history.
  HelloHistory& history = hello.unicast ? it->second.unicast : it->second.multicast;
  std::optional<Duration> interval;
  if (hello.interval) interval = std::chrono::duration_cast<Duration>(*hello.interval);
  history.receive(now, hello.seqno, interval);
}

void Connectivity::on_ihu(Instant now, const Address& interface, const Address& source, const tlv::Ihu& ihu) {
  // An IHU naming another address is meant for a different listener on the link; one without an
  // address is accepted.
  if (ihu.address && *ihu.address != interface) return;
  auto it = neighbors_.find(NeighborKey{interface, source});
  // Only a hello creates a neighbour.
  if (it == neighbors_.end()) return;
  Neighbor& n = it->second;
  n.txcost = ihu.rxcost;
  n.last_ihu = now;
  const auto interval = std::chrono::duration_cast<Duration>(ihu.interval);
  if (interval > Duration::zero()) n.ihu_interval = interval;
}

void Connectivity::on_wildcard_route_request(Instant now, const Address& interface) {
  Interface* iface = this->interface(interface);
  if (!iface) return;
  // Requests cannot force full updates closer together than half the interval. At 60 s, a request
  // 20 s after the last update changes nothing, while one at 30 s makes the next due now.
  if (now - iface->last_full_update >= iface->config.full_update_interval / 2) iface->next_full_update = now;
}

// The source need not be a known neighbour; if it is not, the ack leaves only through
// poll_transmit_by_interface.
void Connectivity::on_ack_request(const Address& interface, const Address& source, const tlv::AckRequest& request) {
  Interface* iface = this->interface(interface);
  if (!iface) return;
  iface->enqueue_messages(source, {Tlv{tlv::Ack{request.opaque}}});
}

void Connectivity::age_neighbors(Instant now) {
  std::size_t removed = 0;
  for (auto it = neighbors_.begin(); it != neighbors_.end();) {
    const Interface* iface = interface(it->first.interface);
    // A neighbour whose interface is unknown is neither aged nor removed, as there is no
    // configuration to age it by. Records queued for an erased neighbour stay with the interface.
    if (iface && !it->second.update(now, iface->config)) {
      it = neighbors_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) babel_metrics::NEIGHBORS.decrement(static_cast<double>(removed));
}

namespace {
auto hello_interval(const Interface& iface) {
  return std::chrono::duration_cast<decltype(tlv::Hello{}.interval)::value_type>(iface.config.hello_interval);
}
}  // namespace

void Connectivity::generate_hellos(Instant now) {
  for (auto& [address, iface] : interfaces_) {
    if (now < iface.next_hello) continue;
    // Counted from `now`, not from the old deadline, so a late call sends one hello and no burst
    // to catch up.
    iface.next_hello = now + iface.config.hello_interval;
    ++iface.hello_seqno;
    if (iface.config.multicast_address) {
      iface.enqueue_messages(*iface.config.multicast_address,
                             {Tlv{tlv::Hello{hello_interval(iface), iface.hello_seqno, false}}});
    }
  }
  // Each neighbour once, through its interface's entry: a walk of every neighbour for each
  // interface would cost the square of the neighbours at every poll where each has an interface
  // of its own (an L2 session each).
  for (auto& [key, n] : neighbors_) {
    if (now < n.next_unicast_hello) continue;
    Interface* iface = interface(key.interface);
    if (!iface) continue;
    n.next_unicast_hello = now + iface->config.hello_interval;
    ++n.unicast_hello_seqno;
    iface->enqueue_messages(n.address, {Tlv{tlv::Hello{hello_interval(*iface), n.unicast_hello_seqno, true}}});
  }
}

void Connectivity::generate_ihus(Instant now) {
  for (auto& [key, n] : neighbors_) {
    Interface* iface = interface(key.interface);
    if (!iface || now < n.next_ihu) continue;
    n.next_ihu = now + iface->config.ihu_interval;
    tlv::Ihu ihu{};
    ihu.interval = std::chrono::duration_cast<decltype(ihu.interval)>(iface->config.ihu_interval);
    // The cost announced is the configured one; the hello history does not enter into it.
    ihu.rxcost = iface->config.rxcost;
    ihu.address = n.address;
    iface->enqueue_messages(n.address, {Tlv{ihu}});
  }
}

// Reporting an interface also marks its update as done, so the caller must send one for each
// address returned.
std::vector<Address> Connectivity::take_due_full_updates(Instant now) {
  std::vector<Address> due;
  for (auto& [address, iface] : interfaces_) {
    if (now < iface.next_full_update) continue;
    iface.last_full_update = now;
    iface.next_full_update = now + iface.config.full_update_interval;
    due.push_back(address);
  }
  return due;
}

// An unknown interface or neighbour is an error, while an empty result means nothing to send.
// Multicast hellos wait under their own destination, so they are left to
// poll_transmit_by_interface.
std::expected<std::optional<Transmit>, TransmitError> Connectivity::poll_transmit_by_neighbor(const NeighborKey& key,
                                                                                               std::size_t mtu) {
  Interface* iface = interface(key.interface);
  if (!iface) return std::unexpected(TransmitError{UnknownInterface{key.interface}});
  auto n = neighbors_.find(key);
  if (n == neighbors_.end()) return std::unexpected(TransmitError{UnknownNeighbor{key}});
  auto q = iface->queues.find(n->second.address);
  if (q == iface->queues.end()) return std::optional<Transmit>{};
  return next_transmit(q->second, mtu, key.interface, n->second.address);
}

// Serves one packet from the first queue that is not empty, so the caller repeats the call to
// drain the others.
std::expected<std::optional<Transmit>, TransmitError> Connectivity::poll_transmit_by_interface(const Address& address,
                                                                                                std::size_t mtu) {
  Interface* iface = interface(address);
  if (!iface) return std::unexpected(TransmitError{UnknownInterface{address}});
  for (auto& [destination, queue] : iface->queues) {
    if (!queue.empty()) return next_transmit(queue, mtu, address, destination);
  }
  return std::optional<Transmit>{};
}

// Hands over the keys gathered by on_hello and starts a new list. A key may repeat, and its
// neighbour may have been removed since.
std::vector<NeighborKey> Connectivity::take_new_neighbors() { return std::exchange(new_neighbors_, {}); }

const Neighbor* Connectivity::neighbor(const NeighborKey& key) const {
  auto it = neighbors_.find(key);
  return it == neighbors_.end() ? nullptr : &it->second;
}

Interface* Connectivity::interface(const Address& address) {
  auto it = interfaces_.find(address);
  return it == interfaces_.end() ? nullptr : &it->second;
}

const Interface* Connectivity::interface(const Address& address) const {
  auto it = interfaces_.find(address);
  return it == interfaces_.end() ? nullptr : &it->second;
}

// The metrics count a packet when it is built, before the caller sends it, and MESSAGES_TX counts
// records, not packets.
std::expected<std::optional<Transmit>, TransmitError> next_transmit(std::deque<Tlv>& queue, std::size_t mtu,
                                                                    const Address& interface,
                                                                    const Address& destination) {
  auto packet = tlv::serializer::next_packet(queue, mtu, interface);
  if (!packet) return std::optional<Transmit>{};
  auto& bytes = packet->bytes;
  auto& records = packet->records;
  babel_metrics::QUEUES_SIZE.decrement(static_cast<double>(records.size()));
  babel_metrics::MESSAGES_TX.increment(records.size());
  babel_metrics::BYTES_TX.increment(bytes.size());
  for (const auto& r : records) count_tx(r);
  ZLOG_TRACE(kTarget, "Babel packet ready", logging::field("destination", destination.to_string()),
             logging::field("records", records.size()));
  return std::optional<Transmit>{Transmit{std::move(bytes), interface, destination}};
}

}  // namespace zelto::babel_proto::connectivity
