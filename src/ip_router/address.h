// IPv6 addresses and prefixes as the router handles them: plain 16-byte values, with the text forms
// used in logs and tests.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::ip_router {

using Ipv6Addr = std::array<std::uint8_t, 16>;

// RFC 5952 text ("2001:db8::1").
std::string to_string(const Ipv6Addr& address);
// The address of an IPv6 text, or nothing when the text is not one.
std::optional<Ipv6Addr> parse_ipv6(std::string_view text);

// Bit `index` (0 = most significant bit of byte 0) of an address.
inline bool address_bit(const Ipv6Addr& a, unsigned index) noexcept {
  return ((a[index / 8] >> (7 - index % 8)) & 1) != 0;
}

// ff00::/8.
inline bool is_multicast(const Ipv6Addr& a) noexcept { return a[0] == 0xff; }

// A destination prefix: the network address with every bit past the length cleared, so that two
// prefixes naming the same addresses are equal.
class Ipv6Prefix {
 public:
  constexpr Ipv6Prefix() = default;
  // A length over 128 is taken as 128.
  Ipv6Prefix(const Ipv6Addr& address, std::uint8_t length) noexcept;

  const Ipv6Addr& address() const noexcept { return address_; }
  std::uint8_t length() const noexcept { return length_; }
  bool contains(const Ipv6Addr& a) const noexcept;

  // "2001:db8::/32".
  std::string to_string() const;

  friend bool operator==(const Ipv6Prefix&, const Ipv6Prefix&) = default;
  friend auto operator<=>(const Ipv6Prefix&, const Ipv6Prefix&) = default;

 private:
  Ipv6Addr address_{};
  std::uint8_t length_ = 0;
};

// The number of leading bits in which two addresses agree (0..128).
unsigned common_prefix_bits(const Ipv6Addr& a, const Ipv6Addr& b) noexcept;

}  // namespace zelto::ip_router

template <>
struct std::hash<zelto::ip_router::Ipv6Addr> {
  std::size_t operator()(const zelto::ip_router::Ipv6Addr& a) const noexcept;
};
template <>
struct std::hash<zelto::ip_router::Ipv6Prefix> {
  std::size_t operator()(const zelto::ip_router::Ipv6Prefix& p) const noexcept;
};
