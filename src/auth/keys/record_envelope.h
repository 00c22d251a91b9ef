// The envelope of identity records: a TLV with no semantic tag whose type tag names the encoding.
// Reading undoes package layers (compression) first, then reads the value as CBOR (tags 9 and 35)
// or JSON (tag 8, nothing but whitespace after the value); any other encoding is refused. Every
// failure is the envelope's error. The JSON side reads through types::JsonItem, which keeps
// repeated keys so that a record reader can refuse them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "cbor/codec.h"
#include "tlv/envelope.h"
#include "tlv/errors.h"
#include "tlv/packagers/errors.h"
#include "tlv/packaging.h"
#include "types/value/json_item.h"

namespace zelto::auth::keys {

// The CBOR bytes in an envelope (no semantic tag, type tag CBOR), encoded.
std::vector<std::uint8_t> cbor_envelope(std::vector<std::uint8_t> cbor);

template <class T, class FromJson>
std::expected<T, tlv::Error> decode_record(std::span<const std::uint8_t> bytes, FromJson&& from_json) {
  namespace pk = tlv::packagers;
  auto tlv = tlv::decode_strict(bytes);
  if (!tlv) return std::unexpected(std::move(tlv.error()));
  if (auto u = tlv::unpackage(*tlv); !u) return std::unexpected(pk::errors::to_tlv_error(std::move(u.error())));
  auto value = tlv->value.bytes();
  switch (tlv->primary()) {
    case tlv::TypeTag::CBOR:
    case tlv::TypeTag::ZeltoDocumentIdCBORV1: {
      auto r = cbor::from_bytes<T>(value);
      if (!r) return std::unexpected(pk::errors::to_tlv_error(pk::SerializationError::cbor(std::move(r.error()))));
      return std::move(*r);
    }
    case tlv::TypeTag::JSON: {
      auto item = types::parse_json_item(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
      if (!item) return std::unexpected(pk::errors::to_tlv_error(pk::SerializationError::cbor(std::move(item.error()))));
      std::expected<T, cbor::Error> r = from_json(*item);
      if (!r) return std::unexpected(pk::errors::to_tlv_error(pk::SerializationError::cbor(std::move(r.error()))));
      return std::move(*r);
    }
    case tlv::TypeTag::ARKV:
      return std::unexpected(pk::errors::to_tlv_error(pk::SerializationError::unsupported(pk::SerializationFormat::ARKV)));
    default:
      return std::unexpected(pk::errors::to_tlv_error(pk::SerializationError::not_a_serialization_format()));
  }
}

}  // namespace zelto::auth::keys
