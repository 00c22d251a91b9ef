/*
 * Converts 16-byte IPv6 addresses to and from text, and does the bit arithmetic behind prefixes.
 * The prefix constructor clears host bits once, and equality, hashing and the containment test
 * then work on that masked address.
 */
#include "ip_router/address.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

namespace zelto::ip_router {

std::string to_string(const Ipv6Addr& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ipv6Addr> parse_ipv6(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Ipv6Addr out{};
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// With length 20, bytes 0 and 1 stay whole, byte 2 is masked with 0xff << 4 = 0xf0, and bytes 3 to
// 15 become zero.
Ipv6Prefix::Ipv6Prefix(const Ipv6Addr& address, std::uint8_t length) noexcept
    : address_(address), length_(length > 128 ? 128 : length) {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned first_bit = i * 8;
    if (first_bit >= length_) {
      address_[i] = 0;
    } else if (first_bit + 8 > length_) {
      address_[i] &= static_cast<std::uint8_t>(0xff << (8 - (length_ - first_bit)));
    }
  }
}

// Length 0 contains every address, since agreeing in 0 bits is enough.
bool Ipv6Prefix::contains(const Ipv6Addr& a) const noexcept { return common_prefix_bits(address_, a) >= length_; }

std::string Ipv6Prefix::to_string() const { return ip_router::to_string(address_) + "/" + std::to_string(length_); }

unsigned common_prefix_bits(const Ipv6Addr& a, const Ipv6Addr& b) noexcept {
  for (unsigned i = 0; i < 16; ++i) {
    std::uint8_t x = a[i] ^ b[i];
    // If the first difference is 0x20 against 0x24 in byte 1, the xor is 0x04 with five leading
    // zeros, giving 8 + 5 = 13.
    if (x != 0) return i * 8 + static_cast<unsigned>(std::countl_zero(x));
  }
  return 128;
}

}  // namespace zelto::ip_router

std::size_t std::hash<zelto::ip_router::Ipv6Addr>::operator()(const zelto::ip_router::Ipv6Addr& a) const noexcept {
  std::uint64_t hi, lo;
  std::memcpy(&hi, a.data(), 8);
  std::memcpy(&lo, a.data() + 8, 8);
  return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ULL ^ lo);
}

std::size_t std::hash<zelto::ip_router::Ipv6Prefix>::operator()(const zelto::ip_router::Ipv6Prefix& p) const noexcept {
  return std::hash<zelto::ip_router::Ipv6Addr>{}(p.address()) ^ (std::size_t{p.length()} << 1);
}
