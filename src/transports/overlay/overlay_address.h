// Overlay addresses as the UDP transport meets them: whether an address is a peer's overlay
// address, the jump-start address that names a neighbour before its peer address is known, and
// the little of an IPv6 packet the overlay manager reads (its two addresses) and rewrites (its
// destination, with the UDP checksum that covers it).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelto::transports {

using Ipv6Address = boost::asio::ip::address_v6;
// An IP packet as it travels between the overlay stack and a neighbour.
using Packet = std::vector<std::uint8_t>;

// The address is some peer's overlay address (`auth::link::PeerAddress::is_overlay`); an IPv4
// address never is. Unlike the checked conversion it logs nothing, as it runs once per packet.
bool is_peer_address(const Ipv6Address& address) noexcept;
bool is_peer_address(const boost::asio::ip::address& address) noexcept;

// The error of an address that is not a jump-start address.
struct InvalidJumpstartAddress {
  std::string_view message() const noexcept { return "not a jump-start address"; }
  friend bool operator==(const InvalidJumpstartAddress&, const InvalidJumpstartAddress&) = default;
};

// The link-local address fe80:b007::H of a neighbour's socket address, H its 64-bit SipHash-1-3
// under zero keys. The hash covers the family, the address, the port and, for IPv6, the flow
// information and the scope id, so one address on two interfaces gives two jump-start addresses.
Ipv6Address generate_jumpstart_address(const boost::asio::ip::udp::endpoint& socket_address);

// The address lies in fe80:b007::/64.
std::expected<void, InvalidJumpstartAddress> check_jumpstart_address(const Ipv6Address& address) noexcept;

struct SourceDestination {
  Ipv6Address source;
  Ipv6Address destination;
  friend bool operator==(const SourceDestination&, const SourceDestination&) = default;
};

// The source and destination of an IPv6 packet; nothing when the bytes are not one (too short
// for the fixed header, or another version).
std::optional<SourceDestination> extract_ipv6_source_destination(std::span<const std::uint8_t> packet) noexcept;

// The packet with its destination replaced. A UDP datagram's checksum is computed anew over the
// new pseudo-header; other payloads keep their bytes. The caller checks first that the bytes are
// an IPv6 packet.
Packet spoof_destination(Packet packet, const Ipv6Address& new_destination);

}  // namespace zelto::transports
