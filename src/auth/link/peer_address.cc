#include "auth/link/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "logging/log.h"

namespace zelto::auth::link {

PeerAddress PeerAddress::from(const base::PeerPubkey& key) {
  std::array<std::uint8_t, 16> octets{0xB4, 0xC9};
  auto bytes = key.bytes();
  std::size_t n = std::min<std::size_t>(bytes.size(), 10);
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), octets.end() - static_cast<std::ptrdiff_t>(n));
  return PeerAddress(octets);
}

std::expected<PeerAddress, InvalidPeerAddress> PeerAddress::try_from(const std::array<std::uint8_t, 16>& octets) {
  if (!is_overlay(octets)) return std::unexpected(InvalidPeerAddress{InvalidPeerAddress::Kind::NotOverlay});
  if (octets[3] != 0 || octets[4] != 0 || octets[5] != 0) {
    ZLOG_WARN("zelto::auth::link",
              "Tried to convert an IPv6 address with reserved bits set, these bits will be ignored in this "
              "version of Zelto",
              logging::field("address", PeerAddress(octets).to_string()));
  }
  return PeerAddress(octets);
}

std::expected<PeerAddress, InvalidPeerAddress> PeerAddress::try_from(const boost::asio::ip::address_v6& address) {
  return try_from(address.to_bytes());
}

std::expected<PeerAddress, InvalidPeerAddress> PeerAddress::try_from(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return std::unexpected(InvalidPeerAddress{InvalidPeerAddress::Kind::Ipv4});
  return try_from(address.to_v6());
}

std::string PeerAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, octets_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace zelto::auth::link
