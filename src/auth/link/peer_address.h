// The overlay address of a peer: a 128-bit IPv6 address derived from its public key, the prefix
// b4c9:0:0 followed by the last 10 bytes of the key. Link certificates name their subject by it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/peer_pubkey.h"

namespace zelto::auth::link {

class PeerAddress {
 public:
  // Never fails: a key shorter than 10 bytes is taken as if zeros stood in front of it.
  static PeerAddress from(const base::PeerPubkey& key);

  const std::array<std::uint8_t, 16>& octets() const noexcept { return octets_; }
  // The IPv6 text (RFC 5952 form, e.g. "b4c9::1122:3344:5566:7788:99aa").
  std::string to_string() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;

 private:
  explicit PeerAddress(const std::array<std::uint8_t, 16>& octets) : octets_(octets) {}
  std::array<std::uint8_t, 16> octets_;
};

}  // namespace zelto::auth::link
