// A buffered generic JSON item for record readers that must see the input as written: members
// keep their order and repeated keys (so a reader can refuse a duplicate field), and numbers
// keep their integer or floating kind. Readers of records first buffer one whole item, then
// interpret it; NonExhaustive relies on that to skip items it cannot interpret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cbor/error.h"

namespace zelto::types {

struct JsonMember;

struct JsonItem {
  using Array = std::vector<JsonItem>;
  using Object = std::vector<JsonMember>;
  // null, bool, non-negative integer, negative integer, other number, string, array, object.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

  bool is_null() const noexcept { return v.index() == 0; }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v); }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v); }
  const Object* if_object() const noexcept { return std::get_if<Object>(&v); }
  // The reader's description of the item in its errors: "integer `5`", "string \"a\"", ...
  std::string describe() const;
  friend bool operator==(const JsonItem& a, const JsonItem& b);
};

struct JsonMember {
  std::string key;
  JsonItem value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline bool operator==(const JsonItem& a, const JsonItem& b) { return a.v == b.v; }

// Reads the first complete JSON item of `input` (leading whitespace allowed) and returns it with
// the number of characters consumed; what follows it is left to the caller. Malformed or
// truncated input fails with a syntax error carrying the offset.
std::expected<std::pair<JsonItem, std::size_t>, cbor::Error> read_json_item(std::string_view input);
// Exactly one item, whitespace around it allowed.
std::expected<JsonItem, cbor::Error> parse_json_item(std::string_view text);

// Record-reader helpers with the codec's usual error texts.
std::expected<std::uint64_t, cbor::Error> json_u64(const JsonItem& j, std::string_view expected = "u64");
std::expected<std::uint8_t, cbor::Error> json_u8(const JsonItem& j);

}  // namespace zelto::types
