// JSON text form of Value, and conversions to and from the JSON library's value tree.
//
// Writing (compact): members in key order; integers in decimal; a finite double as the
// shortest digits that read back to the same double, plain when the decimal exponent e of
// its first digit is within -5..15 (integral values end in ".0": 1.0, 100.0), otherwise
// d[.ddd]e±x (1e+16, 1.5e-7); NaN and infinities as null; strings with \" \\ \b \f \n \r \t
// and \u00xx (lower-case hex) for the other control characters, everything else raw; Binary
// as an array of byte values. The pretty form puts each member and element on its own line,
// indented two spaces per level, with ": " between key and value.
//
// Reading (Value::from_json_str): one value, whitespace around it allowed; integers within
// u64 → U64, negative integers within i64 → I64, "-0" → F64(-0.0), other numbers → F64
// (correctly rounded; non-finite results refused with "Non finite float value"); the last
// duplicate key wins; 127 nested arrays/objects are read and the 128th is refused.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "types/value/value.h"

namespace zelto::types {

std::string to_json_string(const Value& v);
std::string to_json_pretty(const Value& v);
void append_json(std::string& out, const Value& v);
// The JSON text of one double (Value's float style), "null" for NaN and infinities.
void append_json_double(std::string& out, double x);
// A JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);

// Value → JSON tree: F64 non-finite → null, Binary → array of numbers, I64 ≥ 0 → unsigned.
boost::json::value to_json_value(const Value& v);
// JSON tree → Value: non-negative integers → U64, negative → I64, doubles → F64.
Value from_json_value(const boost::json::value& j);

}  // namespace zelto::types
