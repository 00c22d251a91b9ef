// The stable hash stream of a Value: a fixed byte stream, the same on every platform, in every
// process and every version, fed to a hasher the caller chooses. Peers and stored documents
// depend on these bytes: never change them.
//
// Every number is 8 bytes little-endian. Each value starts with its variant number (8 bytes):
//   Object  entries in key order: key bytes, FF, the member's stream; then the entry count
//   Array   each element's stream; then the element count
//   U64 n / I64 n   n (two's complement for I64)
//   F64 x   the bits of x after canonicalisation (every NaN → 0x7FF8000000000000, ±0 → 0)
//   Bool    one byte 00 or 01
//   String  the UTF-8 bytes, FF
//   Binary  the bytes, then the length
//   Null    nothing more
// The variant decides the stream: U64(5), I64(5) and F64(5.0) hash apart. (ValueOrd's
// in-memory hash, which must agree with the collation, is value_ord_hash in value_ord.h.)
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "types/value/value.h"

namespace zelto::types {

// Anything with update(std::span<const std::uint8_t>) absorbs the stream.
template <class H>
concept StreamingHasher = requires(H& h, std::span<const std::uint8_t> s) { h.update(s); };

namespace detail {
template <class H>
void stable_u64(H& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, 8));
}
template <class H>
void stable_bytes(H& h, const void* p, std::size_t n) {
  if (n != 0) h.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n));
}
inline std::uint64_t canonical_f64_bits(double x) noexcept {
  if (std::isnan(x)) return 0x7FF8000000000000ull;
  if (x == 0) return 0;
  return std::bit_cast<std::uint64_t>(x);
}
}  // namespace detail

template <StreamingHasher H>
void stable_hash_generic(const Value& v, H& h) {
  static constexpr std::uint8_t kFF = 0xFF;
  detail::stable_u64(h, static_cast<std::uint64_t>(v.kind()));
  switch (v.kind()) {
    case ValueKind::Object:
      for (const auto& [k, m] : v.object_ref()) {
        detail::stable_bytes(h, k.data(), k.size());
        detail::stable_bytes(h, &kFF, 1);
        stable_hash_generic(m, h);
      }
      detail::stable_u64(h, v.object_ref().size());
      return;
    case ValueKind::Array:
      for (const auto& e : v.array_ref()) stable_hash_generic(e, h);
      detail::stable_u64(h, v.array_ref().size());
      return;
    case ValueKind::U64: detail::stable_u64(h, *v.if_u64()); return;
    case ValueKind::I64: detail::stable_u64(h, static_cast<std::uint64_t>(*v.if_i64())); return;
    case ValueKind::F64: detail::stable_u64(h, detail::canonical_f64_bits(*v.if_f64())); return;
    case ValueKind::Bool: {
      const std::uint8_t b = *v.if_bool() ? 1 : 0;
      detail::stable_bytes(h, &b, 1);
      return;
    }
    case ValueKind::String:
      detail::stable_bytes(h, v.string_ref().data(), v.string_ref().size());
      detail::stable_bytes(h, &kFF, 1);
      return;
    case ValueKind::Binary:
      detail::stable_bytes(h, v.binary_ref().data(), v.binary_ref().size());
      detail::stable_u64(h, v.binary_ref().size());
      return;
    case ValueKind::Null: return;
  }
}

// The stream itself, collected (tests and diagnostics).
std::vector<std::uint8_t> stable_hash_stream(const Value& v);
// XXH3-64 (seed 0) of the stream.
std::uint64_t stable_hash_xxh3_64(const Value& v);

}  // namespace zelto::types
