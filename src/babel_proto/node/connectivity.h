#pragma once
// The link-level half of the routing node: registered interfaces with their per-destination send
// queues, the neighbours heard on them, their hello histories and the IHU exchange that gives
// each link its cost.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "babel_proto/node/types.h"

namespace zelto::babel_proto::connectivity {

// Which of the last sixteen expected hellos arrived (bit 0 the most recent).
struct HelloHistory {
  Instant last;
  std::optional<Duration> interval;
  std::uint16_t bitmap = 0xFFFF;
  std::uint16_t expected = 0;
  // Whether any hello was taken yet. Until then `expected` is only a placeholder, and a first
  // seqno half the circle away from it must not lock the sender out until its seqno wraps.
  bool heard = false;

  // Records a received hello; false when it is older than expected and was ignored.
  bool receive(Instant now, std::uint16_t seqno, std::optional<Duration> hello_interval);
  // Shifts in the hellos missed since the last one that carried an interval.
  void age(Instant now);
};

struct Neighbor {
  Neighbor(Address address, Instant now);

  HelloHistory unicast;
  HelloHistory multicast;
  Instant next_unicast_hello;
  Instant next_ihu;
  std::optional<Duration> ihu_interval;
  std::optional<Instant> last_ihu;
  std::uint16_t txcost = kInfinity;
  std::uint16_t unicast_hello_seqno = 0;
  Address address;

  // Ages both histories; false when the neighbour is no longer heard and must go.
  bool update(Instant now, const InterfaceConfig& config);
};

struct Interface {
  Interface(InterfaceConfig config, Instant now);

  InterfaceConfig config;
  Instant next_hello;
  Instant next_full_update;
  Instant last_full_update;
  std::unordered_map<Address, std::deque<Tlv>, AddressHash> queues;
  std::uint16_t hello_seqno = 0;

  // Appends to one destination's queue, the oldest records giving way beyond its capacity.
  void enqueue_messages(const Address& destination, const std::vector<Tlv>& records);
  std::size_t queued() const;
};

class Connectivity {
 public:
  Connectivity() = default;
  Connectivity(const Connectivity&) = delete;
  Connectivity& operator=(const Connectivity&) = delete;
  ~Connectivity();

  void upsert_interface(const Address& address, const InterfaceConfig& config, Instant now);
  void delete_interface(const Address& address);

  // Record handlers.
  void on_hello(Instant now, const Address& interface, const Address& source, const tlv::Hello& hello);
  void on_ihu(Instant now, const Address& interface, const Address& source, const tlv::Ihu& ihu);
  void on_wildcard_route_request(Instant now, const Address& interface);
  void on_ack_request(const Address& interface, const Address& source, const tlv::AckRequest& request);

  // Ages every neighbour of a registered interface, removing those no longer heard.
  void age_neighbors(Instant now);
  void generate_hellos(Instant now);
  void generate_ihus(Instant now);
  // The interfaces whose full update is due now, their schedule moved on.
  std::vector<Address> take_due_full_updates(Instant now);

  std::expected<std::optional<Transmit>, TransmitError> poll_transmit_by_neighbor(const NeighborKey& key,
                                                                                   std::size_t mtu);
  std::expected<std::optional<Transmit>, TransmitError> poll_transmit_by_interface(const Address& interface,
                                                                                    std::size_t mtu);

  std::vector<NeighborKey> take_new_neighbors();
  const Neighbor* neighbor(const NeighborKey& key) const;
  Interface* interface(const Address& address);
  const Interface* interface(const Address& address) const;
  const auto& interfaces() const { return interfaces_; }
  auto& interfaces() { return interfaces_; }
  const auto& neighbors() const { return neighbors_; }

 private:
  std::vector<NeighborKey> new_neighbors_;
  std::unordered_map<NeighborKey, Neighbor, NeighborKeyHash> neighbors_;
  std::unordered_map<Address, Interface, AddressHash> interfaces_;
};

// Cuts the next packet from the front of `queue` and counts what it carries.
std::expected<std::optional<Transmit>, TransmitError> next_transmit(std::deque<Tlv>& queue, std::size_t mtu,
                                                                    const Address& interface,
                                                                    const Address& destination);

}  // namespace zelto::babel_proto::connectivity
