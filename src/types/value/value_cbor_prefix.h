#pragma once
// The value reader's direct road, for readers of larger records that decode their own fields
// straight from the bytes and meet a Value inside them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// A member of an object's top level, read where it lies.
struct CheckedMember {
  std::string_view key;
  // The key's first eight bytes, big-endian, zero-padded: where two differ, their order is the
  // keys' order.
  std::uint64_t prefix;
  const std::uint8_t* value;
  const std::uint8_t* end;
};

// The first eight bytes of a key, big-endian, zero-padded: where two differ, their unsigned
// order is the keys' order; where they are equal, the keys still need comparing.
inline std::uint64_t key_prefix(std::string_view key) noexcept {
  std::uint64_t out = 0;
  const std::size_t n = key.size() < 8 ? key.size() : 8;
  for (std::size_t i = 0; i < n; ++i) out |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return out;
}

// Members in the order a decoded object keeps its keys.
inline bool key_order(const CheckedMember& a, const CheckedMember& b) noexcept {
  return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
}

// An object's CBOR found, in one walk, to decode on the direct road, with what its readers ask of
// it read on the way, so that none of them walks it again.
struct CheckedObject {
  std::span<const std::uint8_t> bytes;
  // The top level in key order, equal keys side by side.
  std::span<const CheckedMember> members;
  // The value of the last "_id" (the one decoding keeps); empty where there is none.
  std::span<const std::uint8_t> id;
  // No two keys of the top level are equal.
  bool distinct = true;
  // A key starting with "_" stands in a map somewhere below the top level, "_id"'s value aside.
  bool marked_below = false;
};

// The object at the start of `bytes`, checked as direct_cbor_extent checks it (the object one of
// `depth` levels): gives the bytes it takes, its members appended to `members` in key order,
// and `object` filled but for its `members` span, which the caller points at them once
// `members` stops growing. Nothing where the item is no object or is left to read_cbor.
std::optional<std::size_t> check_direct_cbor_object(std::span<const std::uint8_t> bytes, int depth,
                                                    std::vector<CheckedMember>& members, CheckedObject& object);

}  // namespace zelto::types
