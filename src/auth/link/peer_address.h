// The overlay address of a peer: a 128-bit IPv6 address derived from its public key, the prefix
// b4c9:0:0 followed by the last 10 bytes of the key. Link certificates name their subject by it,
// and the overlay routes packets to it. `PeerAddress::is_overlay` is the one test of whether an
// address lies in that space; everything that asks uses it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/peer_pubkey.h"

namespace zelto::auth::link {

// Why an address is not a peer's overlay address.
struct InvalidPeerAddress {
  enum class Kind : std::uint8_t { NotOverlay, Ipv4 };
  Kind kind = Kind::NotOverlay;
  std::string_view message() const noexcept {
    return kind == Kind::Ipv4 ? "an IPv4 address is not a peer address"
                              : "the address is not in the peer address range";
  }
  friend bool operator==(const InvalidPeerAddress&, const InvalidPeerAddress&) = default;
};

class PeerAddress {
 public:
  // Never fails: a key shorter than 10 bytes is taken as if zeros stood in front of it.
  static PeerAddress from(const base::PeerPubkey& key);

  // Bytes 0-2 are b4 c9 00. The reserved bytes 3-5 are not looked at, so addresses written by a
  // later version that uses them still count.
  static bool is_overlay(const std::array<std::uint8_t, 16>& octets) noexcept {
    return octets[0] == 0xB4 && octets[1] == 0xC9 && octets[2] == 0x00;
  }
  static bool is_overlay(const boost::asio::ip::address_v6& address) noexcept {
    return is_overlay(address.to_bytes());
  }

  // An overlay address, kept whole. Reserved bits that are set draw a warning (this version
  // ignores them) but do not refuse the address.
  static std::expected<PeerAddress, InvalidPeerAddress> try_from(const boost::asio::ip::address_v6& address);
  static std::expected<PeerAddress, InvalidPeerAddress> try_from(const std::array<std::uint8_t, 16>& octets);
  // IPv4 addresses are never peer addresses.
  static std::expected<PeerAddress, InvalidPeerAddress> try_from(const boost::asio::ip::address& address);

  const std::array<std::uint8_t, 16>& octets() const noexcept { return octets_; }
  boost::asio::ip::address_v6 to_v6() const noexcept { return boost::asio::ip::address_v6(octets_); }
  boost::asio::ip::address to_ip() const noexcept { return boost::asio::ip::address(to_v6()); }
  // The IPv6 text (RFC 5952 form, e.g. "b4c9::1122:3344:5566:7788:99aa").
  std::string to_string() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  friend auto operator<=>(const PeerAddress&, const PeerAddress&) = default;

 private:
  explicit PeerAddress(const std::array<std::uint8_t, 16>& octets) : octets_(octets) {}
  std::array<std::uint8_t, 16> octets_;
};

}  // namespace zelto::auth::link
