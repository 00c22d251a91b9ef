/*
 * Converts between a SELECT with its named arguments and the text call zql('<statement>',
 * '<arguments>'). Writing goes from parameters to CBOR to base64 to a quoted literal; reading
 * takes the argument text back through base64 and CBOR. The two base64 functions are exact
 * inverses, because decoding rejects any text that encoding would not produce. No state is shared
 * between calls.
 */
#include "zql/dto/v0.h"

#include <array>

#include "base/base64url.h"
#include "cbor/codec.h"

namespace zelto::zql::dto::v0 {
namespace {

// The position of a symbol is its 6-bit value, so this order must agree with symbol_value.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included; base64_decode then tells the two cases
// apart.
int symbol_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string fault(base::Base64Error::Kind kind, std::size_t offset = 0, std::uint8_t byte = 0) {
  return base::Base64Error{kind, offset, byte}.message();
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number cut into four symbols: 4D 61 6E splits into 19, 22, 5,
    // 46, which is "TWFu".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  using Kind = base::Base64Error::Kind;
  if (text.size() % 4 != 0) return std::unexpected(fault(Kind::InvalidLength, text.size()));
  std::size_t pad = 0;
  // At most two '=' count as padding. In "A===" the first '=' therefore stays in the data and
  // fails there as InvalidPadding.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_len = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = symbol_value(text[i]);
    if (v < 0) {
      if (text[i] == '=') return std::unexpected(fault(Kind::InvalidPadding));
      return std::unexpected(fault(Kind::InvalidByte, i, static_cast<std::uint8_t>(text[i])));
    }
    // Old bits may shift out at the top of acc; just the low `bits` bits are still wanted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over in the last symbol must be zero: only the canonical text of the bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Leftover bits imply at least one symbol, so data_len - 1 cannot wrap. "TQ==" leaves four
    // zero bits and decodes to 4D; "TR==" leaves 0001 and ends here.
    return std::unexpected(
        fault(Kind::InvalidLastSymbol, data_len - 1, static_cast<std::uint8_t>(text[data_len - 1])));
  }
  return out;
}

std::string serialize_select_into_jmespath(std::string_view text, const Parameters& parameters) {
  std::string arguments;
  // No parameters give an empty argument, which deserialize_parameters maps back to an empty set.
  if (!parameters.empty()) {
    cbor::Writer w;
    cbor_encode(w, ParametersDto{parameters});
    arguments = base64_encode(w.data());
  }
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // The text it's becomes it\'s. The base64 argument needs no such step, as its alphabet has
    // neither character.
    if (c == '\'' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "zql('" + escaped + "', '" + arguments + "')";
}

std::expected<ParametersDto, errors::PrepareError> deserialize_parameters(std::string_view text) {
  using errors::PrepareError;
  if (text.empty()) return ParametersDto{};
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(PrepareError(PrepareError::DeserializeError{std::move(bytes.error())}));
  auto params = cbor::from_bytes<ParametersDto>(std::span<const std::uint8_t>(*bytes));
  if (!params) return std::unexpected(PrepareError(PrepareError::DeserializeError{params.error().message}));
  return std::move(*params);
}

}  // namespace zelto::zql::dto::v0
