#pragma once
// The vocabulary of the routing node: who a record goes to, the node-wide and per-interface
// settings, what a poll hands back, and the modular comparisons of sequence numbers and metrics.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "babel_proto/packet/tlv.h"
#include "time/instant.h"

namespace zelto::babel_proto {

using Address = boost::asio::ip::address;
using Instant = time::Instant;
using Duration = time::Duration;
using RouterId = std::uint64_t;
using tlv::Prefix;
using tlv::Tlv;

inline constexpr std::uint16_t kInfinity = 0xFFFF;
// Every destination queue holds at most this many records; the oldest give way.
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kMinimumMtu = 512;

std::size_t hash_address(const Address& a) noexcept;
std::size_t hash_prefix(const Prefix& p) noexcept;
inline void hash_combine(std::size_t& seed, std::size_t v) noexcept {
  seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// (interface address, neighbour address): a neighbour is the sender of packets on one interface.
struct NeighborKey {
  Address interface;
  Address neighbor;
  friend bool operator==(const NeighborKey&, const NeighborKey&) = default;
  std::string debug() const;
};

struct Target {
  enum class Kind : std::uint8_t { Neighbor, Interface, All };
  Kind kind = Kind::All;
  Address interface;  // Neighbor and Interface
  Address neighbor;   // Neighbor only

  static Target to_neighbor(const NeighborKey& key) { return {Kind::Neighbor, key.interface, key.neighbor}; }
  static Target to_interface(const Address& a) { return {Kind::Interface, a, {}}; }
  static Target all() { return {}; }
  NeighborKey key() const { return {interface, neighbor}; }
  friend bool operator==(const Target&, const Target&) = default;
};

struct NeighborKeyHash {
  std::size_t operator()(const NeighborKey& k) const noexcept {
    std::size_t h = hash_address(k.interface);
    hash_combine(h, hash_address(k.neighbor));
    return h;
  }
};
struct AddressHash {
  std::size_t operator()(const Address& a) const noexcept { return hash_address(a); }
};
struct PrefixHash {
  std::size_t operator()(const Prefix& p) const noexcept { return hash_prefix(p); }
};

// (prefix, originating router): the key of feasibility distances and seqno requests.
struct SourceKey {
  Prefix prefix;
  RouterId router_id = 0;
  friend bool operator==(const SourceKey& a, const SourceKey& b) {
    return a.router_id == b.router_id && a.prefix == b.prefix;
  }
};
struct SourceKeyHash {
  std::size_t operator()(const SourceKey& k) const noexcept {
    std::size_t h = hash_prefix(k.prefix);
    hash_combine(h, std::hash<std::uint64_t>{}(k.router_id));
    return h;
  }
};

struct PendingKey {
  Prefix prefix;
  Target target;
  friend bool operator==(const PendingKey& a, const PendingKey& b) {
    return a.target == b.target && a.prefix == b.prefix;
  }
};
struct PendingKeyHash {
  std::size_t operator()(const PendingKey& k) const noexcept {
    std::size_t h = hash_prefix(k.prefix);
    hash_combine(h, static_cast<std::size_t>(k.target.kind));
    hash_combine(h, hash_address(k.target.interface));
    hash_combine(h, hash_address(k.target.neighbor));
    return h;
  }
};

struct RouterConfig {
  Duration ensured_message_interval = std::chrono::seconds(2);
  Duration source_keepalive = std::chrono::seconds(180);
  Duration seqno_resend_interval = std::chrono::seconds(2);
  double route_expiry_factor = 4.0;
  double route_request_factor = 0.75;
  std::uint8_t ensured_message_count = 3;
  std::uint8_t seqno_request_start_hop_count = 64;
  std::uint8_t seqno_request_send_count = 3;
  friend bool operator==(const RouterConfig&, const RouterConfig&) = default;
};

struct InterfaceConfig {
  Duration full_update_interval = std::chrono::seconds(16);
  Duration hello_interval = std::chrono::seconds(4);
  Duration ihu_interval = std::chrono::seconds(12);
  double ihu_expiry_factor = 4.0;
  std::uint16_t rxcost = 1;
  std::optional<Address> multicast_address;
  friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

// One packet to send on `interface` to `destination` (a neighbour or the multicast address).
struct Transmit {
  std::vector<std::uint8_t> packet;
  Address interface;
  Address destination;
};

struct UnknownInterface {
  Address address;
  friend bool operator==(const UnknownInterface&, const UnknownInterface&) = default;
};
struct UnknownNeighbor {
  NeighborKey key;
  friend bool operator==(const UnknownNeighbor&, const UnknownNeighbor&) = default;
};
struct MtuTooSmall {
  std::size_t mtu = 0;
  friend bool operator==(const MtuTooSmall&, const MtuTooSmall&) = default;
};
using TransmitError = std::variant<UnknownInterface, UnknownNeighbor, MtuTooSmall>;
std::string to_string(const TransmitError& e);

// Sequence numbers live modulo 2^16: a is newer than b when it lies less than half the circle
// ahead; exactly half ahead counts as newer only for the numerically larger one.
constexpr bool seqno_newer(std::uint16_t a, std::uint16_t b) noexcept {
  const std::uint16_t d = static_cast<std::uint16_t>(a - b);
  return (d >= 1 && d <= 0x7FFF) || (d == 0x8000 && a > b);
}
constexpr bool seqno_not_older(std::uint16_t a, std::uint16_t b) noexcept { return a == b || seqno_newer(a, b); }
constexpr std::uint16_t metric_add(std::uint16_t a, std::uint16_t b) noexcept {
  const std::uint32_t s = std::uint32_t{a} + std::uint32_t{b};
  return s >= kInfinity ? kInfinity : static_cast<std::uint16_t>(s);
}

// factor x d, for the lifetimes and deadlines derived from intervals. A factor that is negative
// or not a number counts as 0 and a product beyond a century is held there, so that a bad
// setting can never overflow an instant.
Duration scale(double factor, Duration d) noexcept;
// `at` moved by (to - from), never overflowing.
Instant shift(Instant at, Duration from, Duration to) noexcept;

}  // namespace zelto::babel_proto
