#pragma once
// A value's archived form written straight from its CBOR, for writers of archives that walk a
// CBOR record themselves and meet a Value inside it: the bytes Archive<Value> writes for the value
// decode_cbor_prefix gives, without building that value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "types/value/archived_value.h"

namespace zelto::archive {

// What a value's node needs once its children are written: the scalar's bits (an I64 or F64 as
// its 64 bits), a String's text, the resolver of out-of-line kinds.
struct CborValueNode {
  types::ValueKind kind = types::ValueKind::Null;
  std::uint64_t bits = 0;
  std::string_view text;
  ValueResolver r;
};

// Writes the children of the CBOR item at the start of `bytes` as Archive<Value>::write_children
// writes those of the value decode_cbor_prefix(bytes, depth) decodes, and gives the bytes it took.
// Nothing where decode_cbor_prefix would decode no value, or would put an object's members in
// another order than they come (keys not strictly ascending): part of the children may then be
// written already, so the caller drops the whole archive.
std::optional<std::size_t> write_cbor_value_children(Writer& w, std::span<const std::uint8_t> bytes, int depth,
                                                     CopyStack& stack, CborValueNode& node);
// The node of a value whose children write_cbor_value_children wrote.
void write_cbor_value_record(Writer& w, const CborValueNode& node);

}  // namespace zelto::archive
