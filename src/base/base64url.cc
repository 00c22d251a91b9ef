/*
 * Turns bytes into URL-safe base64 text and back, sharing one alphabet and its reverse table in
 * both directions. The overloads without a padding argument forward to the full ones with
 * `Base64Padding::None`. Decoding checks symbols first, then padding, then length, and last the
 * bits left over in the final symbol, so text with several defects reports the earliest of these
 * checks. Bytes are handed out only once all four have passed.
 */
#include "base/base64url.h"

#include <array>

#include <fmt/format.h>

#include "base/base64url_padding.h"

namespace zelto::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts kAlphabet at compile time: the index is a byte value and the entry its six-bit value, or
// -1 for a byte outside the alphabet. The loop stops at 64, so the literal's terminating NUL is
// not taken for a symbol.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return {};
}

std::string Base64Error::debug() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::InvalidLength:
      return fmt::format("InvalidLength({})", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return {};
}

std::string base64url_encode(std::span<const std::uint8_t> in, Base64Padding padding) {
  std::string out;
  // Rounds up to whole groups of four, which is exact with padding and a slight excess without it.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail of one byte needs two symbols and a tail of two needs three. The unused low bits of the
  // last symbol are zero, which is what the decoder insists on: 'A' (0x41) splits into 010000 and
  // 010000, giving "QQ".
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  if (padding == Base64Padding::Required) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return base64url_encode(bytes, Base64Padding::None); }

std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return base64url_decode(text, Base64Padding::None);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text, Base64Padding padding) {
  using K = Base64Error::Kind;
  // A run of "=" at the end is padding; an "=" anywhere else is a stray symbol.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  for (std::size_t i = 0; i < end; ++i) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (kTable[b] < 0) return std::unexpected(Base64Error{K::InvalidByte, i, b});
  }
  const std::size_t pad = text.size() - end;
  // The padding that completes the symbols to a multiple of four (none for a whole group).
  const std::size_t wanted = (4 - end % 4) % 4;
  // One symbol past a whole group can never be completed, yet `wanted` is 3 there, so "A===" would
  // otherwise count as well padded. Required and Optional let that remainder through to the length
  // check below.
  const bool padded_ok = pad == wanted && end % 4 != 1;
  switch (padding) {
    case Base64Padding::None:
      if (pad != 0) return std::unexpected(Base64Error{K::InvalidPadding, 0, 0});
      break;
    case Base64Padding::Required:
      if (!padded_ok && end % 4 != 1) return std::unexpected(Base64Error{K::InvalidPadding, 0, 0});
      break;
    case Base64Padding::Optional:
      if (pad != 0 && !padded_ok && end % 4 != 1) return std::unexpected(Base64Error{K::InvalidPadding, 0, 0});
      break;
  }
  text = text.substr(0, end);
  if (text.size() % 4 == 1) return std::unexpected(Base64Error{K::InvalidLength, text.size(), 0});

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The cast is sound because the symbol loop above has already refused every byte whose entry
    // is -1.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<std::uint8_t>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written out, so `acc` stays small however long the text is.
      acc &= (1u << bits) - 1;
    }
  }
  // Tracing "QR" (16, 17): acc becomes 1041, 1041 >> 4 yields 65, and the four bits left hold 1,
  // so the text is refused. Nonzero `bits` implies at least one symbol, so `last` cannot wrap.
  if (bits != 0 && acc != 0) {
    std::size_t last = text.size() - 1;
    return std::unexpected(Base64Error{K::InvalidLastSymbol, last, static_cast<std::uint8_t>(text[last])});
  }
  return out;
}

}  // namespace zelto::base
