#pragma once
// The value reader's direct road, for readers of larger records that decode their own fields
// straight from the bytes and meet a Value inside them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "types/value/value.h"

namespace zelto::types {

// The item at the start of `bytes` decoded straight from them: only the shapes the writers
// produce (definite lengths, text keys, no tags, finite floats), with at most `depth` arrays and
// maps nested. Gives the bytes it took, or nothing when the item is left to read_cbor, which
// alone finds the faults; `out` is then unspecified.
std::optional<std::size_t> decode_cbor_prefix(std::span<const std::uint8_t> bytes, int depth, Value& out);
// The bytes decode_cbor_prefix would take for the item at the start of `bytes`, found without
// building its value; nothing where it would leave the item to read_cbor.
std::optional<std::size_t> direct_cbor_extent(std::span<const std::uint8_t> bytes, int depth);
// The depth value_from_cbor_bytes decodes a whole item to on that road.
inline constexpr int kDirectCborDepth = 100;

}  // namespace zelto::types
