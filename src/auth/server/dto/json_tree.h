// A JSON document read with Boost.JSON's basic_parser into a tree that keeps every member of an
// object, repeats included, in their order. The value tree of Boost.JSON keeps only the last of
// two equal keys, so a reader that must refuse a repeated member ("duplicate field `x`") reads
// this tree instead.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::auth::server::dto {

struct JsonMember;

struct JsonNode {
  enum class Type : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
  std::string string;
  std::vector<JsonNode> items;                              // Array
  std::vector<JsonMember> members;  // Object, in order, repeats kept

  bool is_null() const noexcept { return type == Type::Null; }
  // The value tree; of two equal keys the later one stays.
  boost::json::value to_value() const;
  // How the node looks in error texts: "string \"x\"", "integer `5`", "map", "sequence", ...
  std::string describe() const;
};

// A member of an object: its name and value.
struct JsonMember {
  std::string first;
  JsonNode second;
};

// One JSON document (no trailing data); the parser's error text otherwise.
std::expected<JsonNode, std::string> parse_json_tree(std::string_view text);

}  // namespace zelto::auth::server::dto
