// Order-preserving byte form of one query-index key value.
//
// SQLite compares BLOBs bytewise (first differing byte, then the shorter first), so storing
// each key column in this form makes an ordinary SQLite index walk the keys in the query
// language's collation: Bool < numbers < Binary < String < Array < Object < Null < MISSING.
//
//   marker  body
//   0x10    Bool: 0x00 false, 0x01 true
//   0x20    number (U64, I64 and F64 on one scale): 0x21, then the 10-byte number form of
//           ordkey/number.h (equal numeric values of any kind encode identically)
//   0x30    Binary: the bytes, each 0x00 written 0x00 0xFF, then 0x00
//   0x40    String: the UTF-8 bytes, each 0x00 written 0x00 0xFF, then 0x00
//   0x50    Array: each element's encoding, then 0x00
//   0x60    Object: per member in key order 0x01, the key escaped as a String body (with its
//           0x00 terminator), the member's encoding; then 0x00
//   0x70    Null
//   0x80    MISSING (only at the top level)
//
// Format history: object members used to be written as the raw key, 0x00, value, with a bare
// 0x00 ending the object. A key holding a 0x00 byte, or the empty key, could not be told from
// the end of the object, so such objects read back wrongly. Members now start with 0x01 (which
// still sorts every member after the end of a shorter object) and keys are escaped like
// strings. Infinite and NaN numbers, which were written but refused on reading, now read back
// as F64. Index tables written in the old form hold wrong keys for objects and must be rebuilt.
//
// Reading turns numbers back into the canonical kind: a non-negative integral value that fits
// 64 bits unsigned becomes U64, a negative integral value that fits 64 bits signed I64, every
// other number F64. So F64 5.0 reads back as U64 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "types/value/value.h"

namespace zelto::backend_sqlite3 {

// A key value of an index column: a Value, or MISSING.
using IndexKeyValue = types::EvalValue<types::Value>;

// A stored key that does not read back. `message` is one of the fixed
// "EncodedIndexValue::from_vec: ..." texts.
struct IndexValueError {
  std::string message;
  const std::string& what() const { return message; }
  friend bool operator==(const IndexValueError&, const IndexValueError&) = default;
};

class EncodedIndexValue {
 public:
  static constexpr std::uint8_t kBool = 0x10;
  static constexpr std::uint8_t kNumber = 0x20;
  static constexpr std::uint8_t kBinary = 0x30;
  static constexpr std::uint8_t kString = 0x40;
  static constexpr std::uint8_t kArray = 0x50;
  static constexpr std::uint8_t kObject = 0x60;
  static constexpr std::uint8_t kNull = 0x70;
  static constexpr std::uint8_t kMissing = 0x80;
  static constexpr std::uint8_t kMember = 0x01;  // starts an object member
  static constexpr std::uint8_t kEnd = 0x00;     // ends a string, array or object
  // Arrays and objects open at once that reading accepts. Documents arrive as CBOR whose reader
  // allows far less nesting, so no stored key comes near it; it keeps a hostile file from
  // exhausting the stack.
  static constexpr std::size_t kMaxDepth = 512;

  static std::vector<std::uint8_t> to_vec(const IndexKeyValue& value);
  static std::vector<std::uint8_t> to_vec(const types::Value& value);
  // Appends the encoding to `out`.
  static void encode_into(const IndexKeyValue& value, std::vector<std::uint8_t>& out);
  static void encode_into(const types::Value& value, std::vector<std::uint8_t>& out);

  // Reads one value from the front of `bytes`; returns it with the unread rest.
  static std::expected<std::pair<IndexKeyValue, std::span<const std::uint8_t>>, IndexValueError> from_vec(
      std::span<const std::uint8_t> bytes);
};

}  // namespace zelto::backend_sqlite3
