#include "auth/link/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zelto::auth::link {

PeerAddress PeerAddress::from(const base::PeerPubkey& key) {
  std::array<std::uint8_t, 16> octets{0xB4, 0xC9};
  auto bytes = key.bytes();
  std::size_t n = std::min<std::size_t>(bytes.size(), 10);
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), octets.end() - static_cast<std::ptrdiff_t>(n));
  return PeerAddress(octets);
}

std::string PeerAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, octets_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace zelto::auth::link
