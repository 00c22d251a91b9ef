/*
 * Hashes addresses and prefixes for the node's hash-map keys, words transmit errors for people,
 * and does time arithmetic that saturates instead of overflowing. The prefix hash builds on the
 * address hash, and both time functions share one upper bound.
 */
#include "babel_proto/node/types.h"

#include <cmath>
#include <limits>

namespace zelto::babel_proto {

std::size_t hash_address(const Address& a) noexcept {
  // The family seeds the hash, so an IPv4 and an IPv6 address with the same low bits start apart.
  std::size_t h = a.is_v4() ? 4 : 6;
  if (a.is_v4()) {
    hash_combine(h, a.to_v4().to_uint());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | bytes[i];
    hash_combine(h, std::hash<std::uint64_t>{}(hi));
    hash_combine(h, std::hash<std::uint64_t>{}(lo));
    // Address equality compares the scope id too, so fe80::1 on two links gives two keys.
    hash_combine(h, a.to_v6().scope_id());
  }
  return h;
}

std::size_t hash_prefix(const Prefix& p) noexcept {
  std::size_t h = hash_address(p.address);
  hash_combine(h, p.plen);
  return h;
}

// g++ 12 at -O3 takes the "(" + std::string&& below for a copy that overlaps itself (-Wrestrict), a
// false alarm of its own about the standard library's insert at the front of a string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string NeighborKey::debug() const { return "(" + interface.to_string() + ", " + neighbor.to_string() + ")"; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::string to_string(const TransmitError& e) {
  struct Visitor {
    std::string operator()(const UnknownInterface& u) const { return "UnknownInterface(" + u.address.to_string() + ")"; }
    // debug() brings its own parentheses, giving "UnknownNeighbor(interface, neighbour)".
    std::string operator()(const UnknownNeighbor& u) const { return "UnknownNeighbor" + u.key.debug(); }
    std::string operator()(const MtuTooSmall& m) const { return "MtuTooSmall(" + std::to_string(m.mtu) + ")"; }
  };
  return std::visit(Visitor{}, e);
}

namespace {
constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);
}

Duration scale(double factor, Duration d) noexcept {
  // Written as a negation because every comparison with NaN is false, so NaN ends here too.
  if (!(factor > 0.0) || d <= Duration::zero()) return Duration::zero();
  const double ns = factor * static_cast<double>(d.count());
  // Must come before the cast: converting an infinite or too large double to an integer is
  // undefined. scale(0.75, 4s) passes through and gives 3s.
  if (!std::isfinite(ns) || ns >= static_cast<double>(kLongest.count())) return kLongest;
  return Duration(static_cast<Duration::rep>(ns));
}

Instant shift(Instant at, Duration from, Duration to) noexcept {
  // Subtracting the smaller from the larger keeps the step non-negative, so one cap serves both
  // directions: from 4s to 12s moves `at` 8s later.
  if (to >= from) return at + std::min(to - from, kLongest);
  return at - std::min(from - to, kLongest);
}

}  // namespace zelto::babel_proto
