#include "tlv/primitives.h"

#include <fmt/format.h>

#include "text_utils/utf8.h"

namespace zelto::tlv::primitives {

namespace {

std::string wrong_primary(std::string_view target, TypeTag expected, TypeTag found) {
  return fmt::format("Cannot convert TLV into {} - the primary_encoding must be `{}` but was `{}`", target,
                     types::name(expected), types::name(found));
}

struct Utf8Error {
  std::size_t offset;
  std::string message() const { return fmt::format("invalid utf-8 sequence starting at index {}", offset); }
  std::string debug() const { return fmt::format("Utf8Error {{ valid_up_to: {} }}", offset); }
};

}  // namespace

TLV new_with_u64(std::uint64_t n) {
  std::vector<std::uint8_t> v;
  bev64::encode_append(n, v);
  return TLV(std::nullopt, {TypeTag::BEV64}, std::move(v));
}

std::expected<std::uint64_t, Error> into_u64(TLV&& tlv) {
  if (tlv.primary() != TypeTag::BEV64)
    return std::unexpected(Error::deserialization_message(wrong_primary("u64", TypeTag::BEV64, tlv.primary())));
  auto d = bev64::decode_slice(tlv.value.bytes());
  if (!d) return std::unexpected(Error::deserialization_from(bev64::Error::incomplete_data()));
  return d->first;
}

TLV new_with_string(std::string text) {
  // The text's bytes become the value; std::string cannot hand over its buffer.
  std::vector<std::uint8_t> v(text.begin(), text.end());
  return TLV(std::nullopt, {TypeTag::UTF8}, std::move(v));
}

std::expected<std::string, Error> into_string(TLV&& tlv) {
  if (tlv.primary() != TypeTag::UTF8)
    return std::unexpected(Error::deserialization_message(wrong_primary("a String", TypeTag::UTF8, tlv.primary())));
  auto b = tlv.value.bytes();
  if (auto ok = validate_utf8(b); !ok) return std::unexpected(Error::deserialization_from(Utf8Error{ok.error()}));
  return std::string(b.begin(), b.end());
}

std::expected<void, std::size_t> validate_utf8(std::span<const std::uint8_t> s) {
  const std::size_t valid = text_utils::utf8_valid_up_to(s);
  if (valid != s.size()) return std::unexpected(valid);
  return {};
}

}  // namespace zelto::tlv::primitives
