// The overlay manager of one UDP transport: which neighbour each overlay address reaches, which
// neighbour carries an outgoing packet, and which incoming packets go up to the local overlay
// stack (a packet to this peer's jump-start address arrives with the local address instead).
// Its owner registers and removes neighbours and calls it from one task at a time.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "transports/overlay/overlay_address.h"

namespace zelto::transports {

struct OutgoingNotIpv6 {
  friend bool operator==(const OutgoingNotIpv6&, const OutgoingNotIpv6&) = default;
};

// No neighbour reaches the target; the known addresses are for the caller's log.
struct OutgoingNoNeighbour {
  Ipv6Address target;
  std::vector<Ipv6Address> known;
  friend bool operator==(const OutgoingNoNeighbour&, const OutgoingNoNeighbour&) = default;
};

struct OutgoingError {
  std::variant<OutgoingNotIpv6, OutgoingNoNeighbour> kind;
  std::string message() const {
    if (std::holds_alternative<OutgoingNotIpv6>(kind)) return "not an IPv6 packet";
    const auto& none = std::get<OutgoingNoNeighbour>(kind);
    std::string text = "no neighbour for " + none.target.to_string() + ", known addresses: [";
    for (std::size_t i = 0; i < none.known.size(); ++i) text += (i ? ", " : "") + none.known[i].to_string();
    return text + "]";
  }
};

template <class NeighbourId>
struct OutgoingPacket {
  Packet packet;
  NeighbourId neighbour;
};

template <class NeighbourId>
class OverlayManager {
 public:
  explicit OverlayManager(Ipv6Address local_address) : local_address_(std::move(local_address)) {}

  const Ipv6Address& local_address() const noexcept { return local_address_; }

  // The owner's registration: `address` (the neighbour's peer address, or its jump-start address
  // while that is unknown) reaches `id`. It wins over whatever the address was learned for.
  void insert_neighbour(const NeighbourId& id, const Ipv6Address& address) {
    by_id_[id] = address;
    by_address_[address] = id;
  }

  // The neighbour is gone: every address that reached it goes too, learned ones included, so a
  // later neighbour may learn them.
  void remove_neighbour(const NeighbourId& id) {
    by_id_.erase(id);
    std::erase_if(by_address_, [&](const auto& entry) { return entry.second == id; });
  }

  // The address that reaches a registered neighbour.
  std::optional<Ipv6Address> neighbour_address(const NeighbourId& id) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }
  // The neighbour an address reaches, registered or learned.
  std::optional<NeighbourId> neighbour_of(const Ipv6Address& address) const {
    auto it = by_address_.find(address);
    if (it == by_address_.end()) return std::nullopt;
    return it->second;
  }

  // The packet to hand to the local overlay stack, or nothing when it is dropped.
  std::optional<Packet> incoming(Packet packet, const NeighbourId& from) {
    const auto addresses = extract_ipv6_source_destination(packet);
    if (!addresses) return std::nullopt;
    const auto& [source, destination] = *addresses;
    if (is_peer_address(destination)) return packet;
    learn(source, from);
    if (check_jumpstart_address(destination)) return spoof_destination(std::move(packet), local_address_);
    if (!destination.is_link_local()) return packet;
    if (destination == local_address_) return packet;
    return std::nullopt;
  }

  // The neighbour that carries the packet to the router's next hop, or to its destination when
  // the router named none.
  std::expected<OutgoingPacket<NeighbourId>, OutgoingError> outgoing(Packet packet,
                                                                     const std::optional<Ipv6Address>& next_hop) {
    const auto addresses = extract_ipv6_source_destination(packet);
    if (!addresses) return std::unexpected(OutgoingError{OutgoingNotIpv6{}});
    const Ipv6Address target = next_hop.value_or(addresses->destination);
    auto it = by_address_.find(target);
    if (it == by_address_.end()) {
      OutgoingNoNeighbour none{target, {}};
      none.known.reserve(by_address_.size());
      for (const auto& entry : by_address_) none.known.push_back(entry.first);
      return std::unexpected(OutgoingError{std::move(none)});
    }
    ZLOG_TRACE("zelto::transports::overlay", "Overlay manager outgoing packet",
               logging::field("dest_addr", addresses->destination.to_string()),
               logging::field("target_addr", target.to_string()),
               logging::field("neighbor_id", describe(it->second)));
    return OutgoingPacket<NeighbourId>{std::move(packet), it->second};
  }

 private:
  // A source address answers to the neighbour it came from, unless it already answers to another
  // neighbour that is still registered: otherwise any host on the link could take over another's
  // address by sending one packet with that source.
  void learn(const Ipv6Address& source, const NeighbourId& from) {
    auto it = by_address_.find(source);
    if (it == by_address_.end()) {
      by_address_.emplace(source, from);
      return;
    }
    if (it->second == from || by_id_.contains(it->second)) return;
    it->second = from;
  }

  static std::string describe(const NeighbourId& id) {
    if constexpr (fmt::is_formattable<NeighbourId>::value) {
      return fmt::format("{}", id);
    } else {
      std::ostringstream out;
      out << id;
      return out.str();
    }
  }

  std::map<NeighbourId, Ipv6Address> by_id_;
  std::map<Ipv6Address, NeighbourId> by_address_;
  Ipv6Address local_address_;
};

}  // namespace zelto::transports
