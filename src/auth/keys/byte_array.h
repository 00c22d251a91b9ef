// Byte fields of the identity records: written as a CBOR array of unsigned integers, one element
// per byte, never as a byte string (peers and stored files expect this form). Readers take such an
// array or a byte string; from JSON, an array of numbers 0 to 255.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cbor/codec.h"
#include "types/value/json_item.h"

namespace zelto::auth::keys {

struct ByteArray {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

void write_byte_array(cbor::Writer& w, std::span<const std::uint8_t> bytes);
// The rest of the item whose head was just read.
cbor::Result read_byte_array(cbor::Reader& r, const cbor::Item& head, std::vector<std::uint8_t>& out);
std::expected<std::vector<std::uint8_t>, cbor::Error> json_byte_array(const types::JsonItem& j);

}  // namespace zelto::auth::keys

template <>
struct zelto::cbor::Codec<zelto::auth::keys::ByteArray> {
  static void encode(Writer& w, const zelto::auth::keys::ByteArray& v) { zelto::auth::keys::write_byte_array(w, v.bytes); }
  static Result decode(Reader& r, const Item& head, zelto::auth::keys::ByteArray& out) {
    return zelto::auth::keys::read_byte_array(r, head, out.bytes);
  }
};
