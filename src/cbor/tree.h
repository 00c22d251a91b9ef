// The generic in-memory form of one CBOR item: every integer as a 128-bit number (unsigned and
// negative CBOR integers span -2^64 .. 2^64-1), tags and simple values kept as they are written,
// map keys of any kind and in their written order. For code that must see an item as it is
// rather than as a record; a record reads through the codec instead.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cbor/error.h"

namespace zelto::cbor {

struct Tree {
  enum class Kind : std::uint8_t { Integer, Bytes, Float, Text, Bool, Null, Undefined, Simple, Tag, Array, Map };

  Kind kind = Kind::Null;
  // Integer: its value. Tag: the tag number. Simple: the simple value. Bool: 0 or 1.
  __int128 integer = 0;
  double f = 0.0;                   // Float, widened to double
  std::vector<std::uint8_t> bytes;  // Bytes, chunks joined
  std::string text;                 // Text, chunks joined
  // Array: the elements. Map: key, value, key, value ... Tag: the one tagged item.
  std::vector<Tree> items;

  static Tree integer_of(__int128 n) {
    Tree t;
    t.kind = Kind::Integer;
    t.integer = n;
    return t;
  }
  static Tree text_of(std::string s) {
    Tree t;
    t.kind = Kind::Text;
    t.text = std::move(s);
    return t;
  }

  friend bool operator==(const Tree&, const Tree&) = default;
};

// Exactly one item (the reader's limits and refusals apply; bytes after it are TrailingData).
std::expected<Tree, Error> read_tree(std::span<const std::uint8_t> bytes);

}  // namespace zelto::cbor
