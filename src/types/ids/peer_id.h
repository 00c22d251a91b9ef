// Peer ids and transport addresses.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_pubkey.h"

namespace zelto::types {

// A peer's identity: its public key. Equal when the key bytes are equal.
struct PeerId {
  base::PeerPubkey key;

  static std::optional<PeerId> parse(std::string_view text) {
    auto k = base::PeerPubkey::parse(text);
    if (!k) return std::nullopt;
    return PeerId{std::move(*k)};
  }
  // PubKey(pk...)
  std::string debug() const { return "PubKey(" + key.to_string() + ")"; }
  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.key <=> b.key; }
};

struct FullPeerId {
  const PeerId& id;
  std::string to_string() const { return id.key.to_string(); }
};

struct PrefixPeerId {
  const PeerId& id;
  std::string to_string() const { return id.key.prefix_string(); }
};

// A transport address as an immutable byte buffer; ordered bytewise, a prefix first.
class ZeltoAddress {
 public:
  ZeltoAddress() = default;
  explicit ZeltoAddress(std::span<const std::uint8_t> b)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end())) {}
  std::span<const std::uint8_t> bytes() const {
    if (!bytes_) return {};
    return *bytes_;
  }
  friend bool operator==(const ZeltoAddress& a, const ZeltoAddress& b) { return std::ranges::equal(a.bytes(), b.bytes()); }
  friend std::strong_ordering operator<=>(const ZeltoAddress& a, const ZeltoAddress& b) {
    auto x = a.bytes(), y = b.bytes();
    return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

}  // namespace zelto::types
