// Base64 with the URL- and filename-safe alphabet ("-" and "_"), without padding: the text
// form of identifiers that users see (attachment ids, peer keys). Decoding accepts only the
// canonical encoding of a byte string: no padding, no other symbols, and no set bits left
// over in the final symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::base {

struct Base64Error {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidLength;
  // InvalidByte / InvalidLastSymbol: where and which byte; InvalidLength: the input length.
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  // "Invalid symbol 61, offset 3.", "Invalid input length: 5",
  // "Invalid last symbol 66, offset 2.", "Invalid padding"
  std::string message() const;
  // InvalidByte(3, 61), InvalidLength(5), InvalidLastSymbol(2, 66), InvalidPadding
  std::string debug() const;
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace zelto::base
