// The number form of order-preserving keys (tag 0x21): integers and floats on one scale.
//
// 10 bytes: a 16-bit exponent field and a 64-bit mantissa field, big-endian. A nonzero value
// of magnitude M × 2^(E − 1086) has field 0x8000 + E and mantissa M when positive, field
// E ^ 0x7FFF and mantissa ~M when negative. Integers keep every bit (M is the magnitude shifted
// so its top bit is set, E = 1086 − leading zeros); normal doubles have M = 2^63 + f·2^11,
// E = e; subnormals M = f·2^12, E = 0. Zero (0, +0.0, −0.0) is 0x8000 / 0; +∞ 0x87FF / 0;
// −∞ 0x7800 / ~0; NaN 0x87FF / 0x8000000000000000 (above +∞).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zelto::ordkey::number {

inline constexpr std::size_t kEncodedSize = 10;

struct Number {
  std::uint64_t mantissa = 0;
  std::int32_t exponent = 0;  // magnitude = mantissa × 2^exponent
  bool positive = true;

  // Decodes the 10 bytes after the tag; none for an exponent above 0x7FF or an exponent of
  // 0x7FF with a mantissa that is neither an infinity nor the positive NaN.
  static std::optional<Number> from_bytes(std::span<const std::uint8_t, kEncodedSize> b) noexcept;
  // The same, and none unless the bytes are the ones the writer gives for the value they read as
  // (a u64 when to_u64 answers, else an i64 when to_i64 does, else the double): keys are compared
  // as bytes, so one value must have one form.
  static std::optional<Number> from_canonical_bytes(std::span<const std::uint8_t, kEncodedSize> b) noexcept;
  std::optional<std::uint64_t> to_u64() const noexcept;
  std::optional<std::int64_t> to_i64() const noexcept;
  double to_f64() const noexcept;

  friend bool operator==(const Number&, const Number&) = default;
};

// The 10 bytes of a value in number form.
std::array<std::uint8_t, kEncodedSize> encode_u64(std::uint64_t v) noexcept;
std::array<std::uint8_t, kEncodedSize> encode_i64(std::int64_t v) noexcept;
std::array<std::uint8_t, kEncodedSize> encode_f64(double v) noexcept;

}  // namespace zelto::ordkey::number
