// Archived (zero-copy) form of Value: a fixed 9-byte node, read in place.
//
//   offset 0: variant number (0..8, as Value's)
//   offset 1: 8-byte payload, little-endian:
//     Object  i32 offset to the first entry, u32 entry count
//     Array   i32 offset to the first element node, u32 element count
//     U64/I64 the number;  F64 the bits unchanged (NaN payloads and -0.0 kept)
//     Bool    one byte 00/01, then 7 filler bytes
//     String  the 8-byte archived text (inline up to 8 bytes, FF-filled; else out of line)
//     Binary  i32 offset to the first byte, u32 length
//     Null    8 filler bytes
//   Offsets count from the payload's first byte (node offset 1). Filler bytes are written as
//   00 and ignored when read.
//   An object entry is 17 bytes: the key's 8-byte text, then the member's node; entries lie in
//   key order. Keys of 9 to 23 bytes go through the writer's key interner when it has one.
//
// Writing lays out each value depth first: the children's out-of-line data, then the
// element nodes or entries, then (by the caller) the node itself. A text of 2^30 bytes or
// more, a count of 2^32 or more, or an offset beyond 32 signed bits fails the write.
// Reading from outside goes through archive::access<Value>, whose validation checks tags,
// offsets, counts, texts (UTF-8) and that object keys strictly ascend.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/core.h"
#include "archive/text.h"
#include "cbor/writer.h"
#include "types/value/value.h"

namespace zelto::types {

class ArchivedValue;

// One entry of an archived object.
class ArchivedEntry {
 public:
  explicit ArchivedEntry(const std::uint8_t* p) noexcept : p_(p) {}
  std::string_view key() const noexcept { return archive::TextView(p_).str(); }
  ArchivedValue value() const noexcept;

 private:
  const std::uint8_t* p_;
};

class ArchivedValue {
 public:
  static constexpr std::uint32_t kNodeSize = 9;
  static constexpr std::uint32_t kEntrySize = 17;

  explicit ArchivedValue(const std::uint8_t* node) noexcept : p_(node) {}

  ValueKind kind() const noexcept { return static_cast<ValueKind>(p_[0]); }
  std::uint64_t u64() const noexcept { return archive::load_le<std::uint64_t>(p_ + 1); }
  std::int64_t i64() const noexcept { return archive::load_le<std::int64_t>(p_ + 1); }
  double f64() const noexcept { return archive::load_le<double>(p_ + 1); }
  bool boolean() const noexcept { return p_[1] != 0; }
  std::string_view string() const noexcept { return archive::TextView(p_ + 1).str(); }
  std::span<const std::uint8_t> binary() const noexcept { return {target(), count()}; }
  // Elements of an Array, entries of an Object.
  std::uint32_t size() const noexcept { return count(); }
  ArchivedValue element(std::uint32_t i) const noexcept { return ArchivedValue(target() + std::size_t{i} * kNodeSize); }
  ArchivedEntry entry(std::uint32_t i) const noexcept { return ArchivedEntry(target() + std::size_t{i} * kEntrySize); }
  // Member of an Object by key (binary search over the ordered entries).
  std::optional<ArchivedValue> get_field(std::string_view key) const noexcept;

  // Truthiness for the older query language: numbers when not zero (NaN is truthy), Bool by
  // value, String/Array/Object/Binary when not empty, Null never.
  bool old_builder_is_truthy() const noexcept;

  // The owned value rebuilt from the node.
  Value to_value() const;

  const std::uint8_t* data() const noexcept { return p_; }

 private:
  std::uint32_t count() const noexcept { return archive::load_le<std::uint32_t>(p_ + 5); }
  const std::uint8_t* target() const noexcept { return p_ + 1 + archive::load_le<std::int32_t>(p_ + 1); }

  const std::uint8_t* p_;
};

inline ArchivedValue ArchivedEntry::value() const noexcept { return ArchivedValue(p_ + 8); }

// Serialises an archived value without rebuilding it: the same bytes as the rebuilt Value's
// CBOR and JSON forms.
void write_cbor(cbor::Writer& w, ArchivedValue v);
void append_json(std::string& out, ArchivedValue v);

}  // namespace zelto::types

namespace zelto::archive {

struct ValueResolver {
  std::uint32_t pos = 0;    // out-of-line target (Object, Array, Binary)
  std::uint32_t count = 0;  // entries, elements or bytes
  TextResolver text;        // String
};

// Positions the copy writers keep between writing a container's children and its records: a
// stack, each call popping what it pushed. One buffer kept across records keeps copying free of
// allocations once it has grown to the deepest record's needs.
using CopyStack = std::vector<std::uint32_t>;

template <>
struct Archive<types::Value> {
  static constexpr std::uint32_t kSize = 9;
  using Resolver = ValueResolver;
  using View = types::ArchivedValue;
  static Resolver write_children(Writer& w, const types::Value& v);
  static void write_record(Writer& w, const types::Value& v, const Resolver& r);
  // The same bytes from an archived node (of another buffer than `w`'s), as for its to_value(),
  // without rebuilding it: the allocations are the output's and `stack`'s growth only.
  static Resolver write_children(Writer& w, types::ArchivedValue v, CopyStack& stack);
  static void write_record(Writer& w, types::ArchivedValue v, const Resolver& r);
  static View view(const std::uint8_t* p) noexcept { return types::ArchivedValue(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos);
  static std::expected<types::Value, Error> to_owned(View v) { return v.to_value(); }
};

}  // namespace zelto::archive
