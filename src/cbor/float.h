// IEEE 754 width conversions used by CBOR's three float heads (F9, FA, FB).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

namespace zelto::cbor {

// Widens half-precision bits to a double (subnormals, infinities and NaN included).
constexpr double half_to_double(std::uint16_t h) {
  const bool neg = (h & 0x8000u) != 0;
  const unsigned exp = (h >> 10) & 0x1fu;
  const unsigned mant = h & 0x3ffu;
  double v;
  if (exp == 0) {
    v = static_cast<double>(mant) / 16777216.0;  // mant * 2^-24
  } else if (exp == 31) {
    if (mant != 0) {
      // Keep the payload: quiet NaN with the half's mantissa in the top bits.
      std::uint64_t bits = 0x7ff0000000000000ull | (std::uint64_t{mant} << 42);
      if (neg) bits |= 0x8000000000000000ull;
      return std::bit_cast<double>(bits);
    }
    v = __builtin_huge_val();
  } else {
    // (1024 + mant) * 2^(exp - 25), computed exactly.
    const std::uint64_t bits = (std::uint64_t{exp - 15 + 1023} << 52) | (std::uint64_t{mant} << 42);
    v = std::bit_cast<double>(bits);
  }
  return neg ? -v : v;
}

// The half-precision bits that hold exactly `v`, if any. NaN has no exact half (its payload
// matters to nobody here): callers decide how NaN is written.
constexpr std::optional<std::uint16_t> double_to_half_exact(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const int exp = static_cast<int>((bits >> 52) & 0x7ffu);
  const std::uint64_t mant = bits & 0xfffffffffffffull;
  if (exp == 0x7ff) {
    if (mant != 0) return std::nullopt;
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  }
  if (exp == 0) {
    if (mant != 0) return std::nullopt;  // double subnormals are far below half's range
    return sign;
  }
  const int e = exp - 1023;
  if (e >= -14 && e <= 15) {
    // Normal half: 10 significand bits, the low 42 must be zero.
    if ((mant & ((1ull << 42) - 1)) != 0) return std::nullopt;
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 42));
  }
  if (e >= -24 && e < -14) {
    // Subnormal half: k * 2^-24 with k below 1024.
    const std::uint64_t full = mant | (1ull << 52);  // value = full * 2^(e - 52)
    const int shift = 52 - (e + 24);                 // k = full >> shift
    if ((full & ((1ull << shift) - 1)) != 0) return std::nullopt;
    return static_cast<std::uint16_t>(sign | (full >> shift));
  }
  return std::nullopt;
}

// The single-precision value that holds exactly `v`, if any (NaN excluded, as above).
inline std::optional<float> double_to_single_exact(double v) {
  if (std::isnan(v)) return std::nullopt;
  if (std::isinf(v)) return static_cast<float>(v);
  if (std::fabs(v) > 3.4028234663852886e38) return std::nullopt;
  const float f = static_cast<float>(v);
  if (static_cast<double>(f) != v) return std::nullopt;
  return f;
}

}  // namespace zelto::cbor
