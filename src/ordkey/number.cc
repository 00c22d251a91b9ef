/*
 * Converts integers and doubles to a fixed-size form whose byte order is numeric order, and back.
 * The encoders reduce a value to sign, exponent and mantissa and pack them, so equal numbers give
 * equal bytes whatever type they came from. Number holds the unpacked parts, and its conversions
 * say which types can represent them.
 */
#include "ordkey/number.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zelto::ordkey::number {

namespace {

// The exponent bias of a double, 1023, plus 63 because the mantissa is a whole 64-bit integer with
// its leading one at the top.
constexpr std::int32_t kBias = 1086;
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

std::array<std::uint8_t, kEncodedSize> pack(std::uint16_t field, std::uint64_t mantissa) noexcept {
  std::array<std::uint8_t, kEncodedSize> b{};
  b[0] = static_cast<std::uint8_t>(field >> 8);
  b[1] = static_cast<std::uint8_t>(field);
  // The highest byte goes first, so comparing bytes compares exponents before mantissas.
  for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
  return b;
}

// A nonzero magnitude M × 2^(E − 1086) with its sign.
std::array<std::uint8_t, kEncodedSize> pack_signed(bool negative, std::uint32_t e, std::uint64_t m) noexcept {
  // Inverting both parts makes larger negative magnitudes sort lower; the field's top bit stays
  // clear, which puts them below zero.
  if (negative) return pack(static_cast<std::uint16_t>(e ^ 0x7FFF), ~m);
  return pack(static_cast<std::uint16_t>(0x8000 + e), m);
}

std::array<std::uint8_t, kEncodedSize> encode_magnitude(bool negative, std::uint64_t mag) noexcept {
  // Zero has no leading one to align, and its shift by 64 would be undefined.
  if (mag == 0) return pack(0x8000, 0);
  // For 5, lz is 61, the exponent is 1025 and the mantissa A000000000000000, so the bytes begin 84
  // 01 A0; 5.0 encodes the same.
  const int lz = std::countl_zero(mag);
  return pack_signed(negative, static_cast<std::uint32_t>(kBias - lz), mag << lz);
}

}  // namespace

std::array<std::uint8_t, kEncodedSize> encode_u64(std::uint64_t v) noexcept { return encode_magnitude(false, v); }

std::array<std::uint8_t, kEncodedSize> encode_i64(std::int64_t v) noexcept {
  if (v >= 0) return encode_magnitude(false, static_cast<std::uint64_t>(v));
  // Negating as unsigned gives 2^63 for the smallest int64, where signed negation would overflow.
  return encode_magnitude(true, std::uint64_t{0} - static_cast<std::uint64_t>(v));
}

std::array<std::uint8_t, kEncodedSize> encode_f64(double v) noexcept {
  // All NaNs share one form, just above positive infinity. Likewise both zeros share one below.
  if (std::isnan(v)) return pack(0x87FF, kTop);
  if (v == 0) return pack(0x8000, 0);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const bool negative = (bits >> 63) != 0;
  const auto e = static_cast<std::uint32_t>((bits >> 52) & 0x7FF);
  const std::uint64_t f = bits & ((std::uint64_t{1} << 52) - 1);
  if (e == 0x7FF) return pack_signed(negative, 0x7FF, 0);  // infinities
  // Subnormals have no implied leading one and the scale of exponent 1, hence a shift of 12 and
  // not 11.
  if (e == 0) return pack_signed(negative, 0, f << 12);
  return pack_signed(negative, e, kTop | (f << 11));
}

std::optional<Number> Number::from_bytes(std::span<const std::uint8_t, kEncodedSize> b) noexcept {
  const std::uint16_t field = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  std::uint64_t m = 0;
  for (int i = 0; i < 8; ++i) m = m << 8 | b[2 + i];
  const bool positive = (field & 0x8000) != 0;
  std::uint32_t e;
  if (positive) {
    e = field & 0x7FFF;
  } else {
    e = field ^ 0x7FFF;
    m = ~m;
  }
  if (e > 0x7FF) return std::nullopt;
  if (e == 0x7FF && !(m == 0 || (positive && m == kTop))) return std::nullopt;
  return Number{m, static_cast<std::int32_t>(e) - kBias, positive};
}

std::optional<Number> Number::from_canonical_bytes(std::span<const std::uint8_t, kEncodedSize> b) noexcept {
  auto n = from_bytes(b);
  if (!n) return std::nullopt;
  // Encodes the value again and demands the same bytes. Exponent 1025 with mantissa
  // 6000000000000000 also means 3, but 3 is written with 1024 and C000000000000000, so it is
  // refused.
  std::array<std::uint8_t, kEncodedSize> again;
  if (auto u = n->to_u64()) {
    again = encode_u64(*u);
  } else if (auto i = n->to_i64()) {
    again = encode_i64(*i);
  } else {
    again = encode_f64(n->to_f64());
  }
  if (!std::ranges::equal(again, b)) return std::nullopt;
  return n;
}

namespace {

// mantissa >> -exponent when the exponent is within −63..0 and no set bit is shifted out.
std::optional<std::uint64_t> integral(const Number& n) noexcept {
  if (n.exponent < -63 || n.exponent > 0) return std::nullopt;
  const int shift = -n.exponent;
  if (shift != 0 && (n.mantissa & ((std::uint64_t{1} << shift) - 1)) != 0) return std::nullopt;
  return n.mantissa >> shift;
}

}  // namespace

std::optional<std::uint64_t> Number::to_u64() const noexcept {
  if (!positive) return std::nullopt;
  // Zero is handled here because integral() rejects its exponent; other mantissas at this exponent
  // are subnormals and not whole.
  if (exponent == -kBias) return mantissa == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
  return integral(*this);
}

std::optional<std::int64_t> Number::to_i64() const noexcept {
  if (exponent == -kBias) return mantissa == 0 ? std::optional<std::int64_t>(0) : std::nullopt;
  auto k = integral(*this);
  if (!k) return std::nullopt;
  if (positive) {
    if (*k < kTop) return static_cast<std::int64_t>(*k);
    return std::nullopt;
  }
  // The magnitude may be 2^63 itself, which wraps to the smallest int64.
  if (*k <= kTop) return static_cast<std::int64_t>(std::uint64_t{0} - *k);
  return std::nullopt;
}

double Number::to_f64() const noexcept {
  const std::int32_t e = exponent + kBias;
  if (e == 0x7FF) {
    if (positive) return mantissa == 0 ? HUGE_VAL : std::bit_cast<double>(0x7FF8000000000000ull);
    return -HUGE_VAL;
  }
  if (e == 0 && mantissa == 0) return 0.0;
  // Whole numbers can use all 64 mantissa bits, so the cast rounds them, where the path below
  // would cut off the low 11.
  if (auto k = integral(*this)) {
    if (positive) return static_cast<double>(*k);
    if (*k <= kTop) return -static_cast<double>(*k);
  }
  // Drops the leading one of normal values, which a double only implies.
  const std::uint64_t frac = e == 0 ? (mantissa >> 12) : ((mantissa >> 11) & ((std::uint64_t{1} << 52) - 1));
  const std::uint64_t bits =
      (positive ? 0 : kTop) | (static_cast<std::uint64_t>(e) << 52) | frac;
  return std::bit_cast<double>(bits);
}

}  // namespace zelto::ordkey::number
