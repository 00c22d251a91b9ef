// Zero-copy CBOR reader: finds and reads fields of CBOR documents where they lie.
//
// Two ways in. Atom::parse validates the first item of the input and builds a flat index
// (one PartLink per item, in document order, with skip links over subtrees), after which
// fields are looked up by name in one pass over a map's keys. The walkers
// Atom::seek_offset and Atom::seek_field_before follow text keys through the input and stop
// at the first answer without building anything.
//
// Limits: inputs up to 2^32 - 1 bytes (offsets are 32-bit); at most 255 arrays, maps and
// tags open at once; definite counts below 2^31 items (2^30 pairs in a map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::ucbor {

enum class Error : std::uint8_t {
  InvalidCbor,
};

// "Invalid Cbor".
std::string_view message(Error e);
// The variant name, "InvalidCbor".
std::string_view debug_name(Error e);

enum class Kind : std::uint8_t {
  UnsignedInt,
  NegativeInt,
  ByteString,
  TextString,
  Map,
  Array,
  Float,
  Boolean,
  NullOrUndefined,
  // Any other simple value (E0..F3, F8 20..FF): well-formed, so it is indexed like any item,
  // though no record of this system holds one.
  Simple,
};

// The content of a string: a view into the input (definite length) or a buffer holding the
// joined chunks (indefinite length).
class CowBytes {
 public:
  static CowBytes borrowed(std::span<const std::uint8_t> view) {
    CowBytes c;
    c.view_ = view;
    return c;
  }
  static CowBytes owned(std::vector<std::uint8_t> buf) {
    CowBytes c;
    c.owned_ = true;
    c.buf_ = std::move(buf);
    return c;
  }
  bool is_owned() const { return owned_; }
  std::span<const std::uint8_t> bytes() const { return owned_ ? std::span<const std::uint8_t>(buf_) : view_; }
  std::string_view str() const {
    auto b = bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  bool owned_ = false;
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> buf_;
};

// One entry of the flat index: one CBOR item.
struct PartLink {
  // Index of the entry after this item's whole subtree.
  std::uint32_t next = 0;
  // Offset of the item's head (its initial byte, after any tags) in the input.
  std::uint32_t offset = 0;
  Kind kind = Kind::NullOrUndefined;
  // Low five bits of the head; for a boolean, 1 for true and 0 for false.
  std::uint8_t info = 0;

  // The accessors read from `input`, which must be the input the entry was parsed from.
  // None when the item is of another kind.
  std::optional<CowBytes> as_str_bytes(std::span<const std::uint8_t> input) const;  // text only
  bool eq_str(std::span<const std::uint8_t> input, std::string_view text) const;
  std::optional<std::uint64_t> as_u64(std::span<const std::uint8_t> input) const;
  std::optional<__int128> as_i128(std::span<const std::uint8_t> input) const;
  std::optional<double> as_f64(std::span<const std::uint8_t> input) const;
};

// A view of one item: the input, the entries of the parse, and the item's entry index.
// Borrows both; owns nothing.
class Atom {
 public:
  // Validates the first item of `bytes` and fills `entries` (emptied first) with its index.
  // Bytes after the first item are ignored.
  static std::expected<Atom, Error> parse(std::span<const std::uint8_t> bytes, std::vector<PartLink>& entries);

  // The value under the text key `name` when this atom is a map (the first such key wins).
  std::optional<Atom> get_field(std::string_view name) const;
  // Content of a byte or text string.
  std::optional<CowBytes> as_any_bytes() const;

  // Offset of the head of the value reached by following `path`'s text keys from the root
  // through nested maps; none when not found; an empty path gives 0.
  static std::expected<std::optional<std::uint32_t>, Error> seek_offset(std::span<const std::uint8_t> bytes,
                                                                        std::span<const std::string_view> path);
  // Offset of the head of the value under `field` in the root map, searching its keys in
  // order and giving up at the key `before`.
  static std::expected<std::optional<std::uint32_t>, Error> seek_field_before(std::span<const std::uint8_t> bytes,
                                                                              std::string_view field,
                                                                              std::string_view before);

  // The item at another entry of the same parse (e.g. a member's value found by a caller's own
  // scan of a map's keys). `index` must be below entries().size().
  Atom at(std::uint32_t index) const { return Atom(bytes_, entries_, index); }

  const PartLink& link() const { return entries_[index_]; }
  Kind kind() const { return link().kind; }
  std::uint32_t index() const { return index_; }
  std::span<const std::uint8_t> input() const { return bytes_; }
  std::span<const PartLink> entries() const { return entries_; }

  std::optional<std::uint64_t> as_u64() const { return link().as_u64(bytes_); }
  std::optional<__int128> as_i128() const { return link().as_i128(bytes_); }
  std::optional<double> as_f64() const { return link().as_f64(bytes_); }
  bool eq_str(std::string_view text) const { return link().eq_str(bytes_, text); }

 private:
  Atom(std::span<const std::uint8_t> bytes, std::span<const PartLink> entries, std::uint32_t index)
      : bytes_(bytes), entries_(entries), index_(index) {}

  std::span<const std::uint8_t> bytes_;
  std::span<const PartLink> entries_;
  std::uint32_t index_ = 0;
};

// `bytes` starts just after the initial byte (0x5F or 0x7F) of an indefinite-length string
// of major type `major` (2 or 3). Gives the length of its chunk sequence including the break
// byte, or none when a chunk is malformed or the input ends before the break.
std::optional<std::size_t> parse_indef_bytes(std::uint8_t major, std::span<const std::uint8_t> bytes);
// Appends each chunk's content to `out`; false on malformed input.
bool collect_indef_bytes(std::uint8_t major, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
// Whether the chunks of an indefinite text string are, in order, exactly `text`.
bool eq_str_indef(std::span<const std::uint8_t> bytes, std::string_view text);

}  // namespace zelto::ucbor
