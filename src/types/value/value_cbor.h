// CBOR form of Value (RFC 8949).
//
// Writing: shortest heads, definite lengths, object keys in the object's key order (so equal
// values always give identical bytes: document ids rely on it), non-negative integers as
// major type 0 whatever their variant, floats at the shortest exact width (NaN F9 7E 00,
// infinities F9 7C 00 / F9 FC 00). The reader refuses non-finite floats, so a record that
// stores a Value checks it with check_cbor_readable first: what could never be read again is
// refused at write.
//
// Reading (exactly one item, 127 nested arrays/maps/tags at most): unsigned → U64, negative
// → I64 (below -2^63 refused), byte/text strings of either length, tags skipped, map keys
// as text or UTF-8 byte strings with the last duplicate winning, null and undefined → Null,
// non-finite floats refused with "Non finite float value", other simple values refused.
// Storage for arrays is reserved only as far as the remaining input can hold.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cbor/codec.h"
#include "cbor/tree.h"
#include "types/value/value.h"
#include "types/value/value_ord.h"

namespace zelto::types {

// What the value reader names as its expectation.
inline constexpr std::string_view kValueExpectation = "any valid CBOR or JSON value";

void write_cbor(cbor::Writer& w, const Value& v);
std::vector<std::uint8_t> to_cbor_bytes(const Value& v);
// Nothing when read_cbor would take the value's bytes back; else the error it would give
// ("Non finite float value").
std::expected<void, cbor::Error> check_cbor_readable(const Value& v);
// Reads the rest of the item whose head `head` the reader just returned.
std::expected<Value, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head);
// Reads the next whole item.
std::expected<Value, cbor::Error> read_cbor(cbor::Reader& r);
// Floats as they are: NaN and the infinities that evaluation produces (1e400, 0/0) are kept.
enum class NonFinite : bool { Refuse, Keep };
// Exactly one item, as Value::from_cbor_bytes reads it; with Keep, for bytes this system wrote
// itself from results (query items), non-finite floats are read rather than refused.
std::expected<Value, cbor::Error> value_from_cbor_bytes(std::span<const std::uint8_t> bytes, NonFinite floats);

// From the CBOR facility's generic tree (cbor/tree.h), a road apart from the byte readers above:
// every integer that fits 64 signed bits becomes I64, non-negative ones too ("out of range
// integral type conversion attempted" otherwise); floats stay as they are, NaN and infinities
// included; map keys must be texts ("only string keys can be expressed as zelto values"), the
// last of equal keys kept; a tag, undefined or another simple value anywhere refuses the whole
// ("not all cbor values can be represented as zelto values").
std::expected<Value, ValueConversionError> value_from_cbor_tree(const cbor::Tree& tree);
std::expected<Value, ValueConversionError> value_from_cbor_tree(cbor::Tree&& tree);

// Record mapping (cbor/codec.h): Value and ValueOrd embed as the value's own item.
inline void cbor_encode(cbor::Writer& w, const Value& v) { write_cbor(w, v); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Value& out);
inline void cbor_encode(cbor::Writer& w, const ValueOrd& v) { write_cbor(w, v.value); }
inline cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ValueOrd& out) {
  return cbor_decode(r, head, out.value);
}

// QlKind: written as its name; read from the name (text or bytes), the index 0 or 1, or a
// one-entry map whose key names the variant (value null or an empty map).
void cbor_encode(cbor::Writer& w, const QlKind& k);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QlKind& out);

}  // namespace zelto::types
