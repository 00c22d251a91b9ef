/*
 * Decodes padded Base64 in one pass, four symbols to three bytes, through a lookup table built at
 * compile time. Only the last group may be padded, and the first problem found ends the decoding
 * with its kind and, where it has one, its position.
 */
#include "tlv/packagers/encodings.h"

#include <array>

namespace zelto::tlv::packagers::encodings {

namespace {
// Cannot clash with a real symbol, whose values are 0 to 63. '=' also maps to this, so padding
// needs its own test.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = i;
  return t;
}();
using E = errors::Base64Error;
}  // namespace

std::expected<std::vector<std::uint8_t>, errors::Base64Error> decode(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  if (in.empty()) return out;
  // "ab!" reports the byte at offset 2, while "abc" reports the length; '=' does not count as a
  // bad symbol here.
  if (in.size() % 4 != 0) {
    // Find a bad symbol first, so that garbage is reported as such.
    for (std::size_t i = 0; i < in.size(); ++i)
      if (kDecode[in[i]] == kInvalid && in[i] != '=') return std::unexpected(E{E::Kind::InvalidByte, i, in[i]});
    return std::unexpected(E{E::Kind::InvalidLength, 0, 0});
  }
  out.reserve(in.size() / 4 * 3);
  std::size_t groups = in.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* p = in.data() + 4 * g;
    bool last = g + 1 == groups;
    std::size_t pad = 0;
    // '=' in third place counts only if the fourth is '=' too. In "AA=A" pad stays 0, and the loop
    // below reports InvalidPadding at offset 2.
    if (last) pad = (p[3] == '=') + (p[3] == '=' && p[2] == '=');
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t off = 4 * g + k;
      if (k >= 4 - pad) continue;
      std::uint8_t v = kDecode[p[k]];
      if (v == kInvalid) {
        if (p[k] == '=') return std::unexpected(E{E::Kind::InvalidPadding, off, p[k]});
        return std::unexpected(E{E::Kind::InvalidByte, off, p[k]});
      }
      // Symbols fill 24 bits from the top: "TWFu" gives 19, 22, 5, 46, which is 0x4D616E, "Man".
      acc |= std::uint32_t{v} << (18 - 6 * k);
    }
    if (pad == 2) {
      // Two symbols carry 12 bits, of which the low 4 must be zero: "QQ==" is "A", but "QR=="
      // leaves a 1 and is refused at offset 1.
      if (acc & 0xFFFF) return std::unexpected(E{E::Kind::InvalidLastSymbol, 4 * g + 1, p[1]});
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
    } else if (pad == 1) {
      // Three symbols carry 18 bits, so the last symbol has 2 spare ones: "QUI=" is "AB", "QUJ="
      // is refused.
      if (acc & 0xFF) return std::unexpected(E{E::Kind::InvalidLastSymbol, 4 * g + 2, p[2]});
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
    } else {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
    }
  }
  return out;
}

}  // namespace zelto::tlv::packagers::encodings
