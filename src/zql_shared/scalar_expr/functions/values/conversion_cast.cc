#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "types/value/value_json.h"
#include "zql_shared/scalar_expr/functions/values/conditionals.h"

namespace zelto::zql_shared::functions {

using types::Value;
using types::ValueKind;

namespace {

enum class Target { String, Integer, Float, Boolean, Binary };

// The accepted names are the prefixes of each word from a fixed shortest length on, so that
// one-letter names stay unambiguous ("s" and "b" are refused, "i" and "f" accepted).
std::optional<Target> parse_target(std::string_view name) {
  struct Word {
    std::string_view text;
    std::size_t shortest;
    Target target;
  };
  static constexpr auto kWords = std::to_array<Word>({
      {"string", 2, Target::String},
      {"integer", 1, Target::Integer},
      {"boolean", 2, Target::Boolean},
      {"binary", 2, Target::Binary},
  });
  for (const Word& w : kWords) {
    if (name.size() >= w.shortest && w.text.starts_with(name)) return w.target;
  }
  // The float names are not prefixes of one word: "floa" is refused, "float6" accepted.
  static constexpr auto kFloatNames = std::to_array<std::string_view>({"f", "fl", "flo", "float", "float6", "float64"});
  for (std::string_view f : kFloatNames) {
    if (name == f) return Target::Float;
  }
  return std::nullopt;
}

template <class T>
Value big_endian_bytes(T n) {
  const auto u = std::bit_cast<std::uint64_t>(n);
  Value::Binary out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  return Value(std::move(out));
}

// The shortest digits that read back as `x`, written out without an exponent ("1" for 1.0,
// "-0", 1e21 as a 1 and 21 zeros): the digits are placed by their decimal exponent rather than
// printed exactly, which for large values would give digits that the float does not hold.
std::string float_text(double x) {
  std::string out;
  append_plain_double(out, x);
  return out;
}

// An optional sign, then decimal digits only (at least one). Non-negative numbers are U64,
// negative ones I64; nothing when the text does not read or the number fits neither.
std::optional<Value> decimal_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  if (!negative || magnitude == 0) return Value::u64(magnitude);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return std::nullopt;
  return Value::i64(magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
}

std::optional<Value> string_to_integer(std::string_view s) {
  if (s.starts_with("0x")) {
    const std::string_view digits = s.substr(2);
    std::uint64_t n = 0;
    // from_chars refuses a sign for an unsigned type, so only hexadecimal digits are read.
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return Value::u64(n);
  }
  return decimal_integer(s);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Whether `s` (sign removed) is digits with an optional point and fraction, at least one digit
// in all, then an optional exponent.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> string_to_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double x;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    x = HUGE_VAL;
  } else if (equals_ignoring_case(s, "nan")) {
    x = std::nan("");
  } else if (!is_decimal_float(s)) {
    return std::nullopt;
  } else {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the doubles on either side: strtod rounds to infinity or zero as required.
      const std::string copy(s);
      x = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -x : x;
}

// Integral part of a float as an integer: [0, 2^64) as U64, [-2^63, 0) as I64 (U64 0 when the
// integral part is 0); nothing otherwise, NaN and the infinities included.
std::optional<Value> float_to_integer(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (x >= 0 && x < kTwo64) return Value::u64(static_cast<std::uint64_t>(x));
  if (x < 0 && x >= -kTwo63) {
    const double t = std::trunc(x);
    if (t == 0) return Value::u64(0);
    return Value::i64(static_cast<std::int64_t>(t));
  }
  return std::nullopt;
}

std::optional<Value> to_string(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
    case ValueKind::Array:
    case ValueKind::Binary: return Value(types::to_json_string(v));
    case ValueKind::U64: return Value(std::to_string(*v.if_u64()));
    case ValueKind::I64: return Value(std::to_string(*v.if_i64()));
    case ValueKind::F64: return Value(float_text(*v.if_f64()));
    case ValueKind::Bool: return Value(std::string_view(*v.if_bool() ? "true" : "false"));
    case ValueKind::String: return v;
    case ValueKind::Null: break;
  }
  return std::nullopt;
}

std::optional<Value> to_integer(const Value& v) {
  switch (v.kind()) {
    case ValueKind::U64: return v;
    case ValueKind::I64: return Value(*v.if_i64());  // non-negative numbers become U64
    case ValueKind::F64: return float_to_integer(*v.if_f64());
    case ValueKind::Bool: return Value::u64(*v.if_bool() ? 1 : 0);
    case ValueKind::String: return string_to_integer(v.string_ref());
    default: return std::nullopt;
  }
}

std::optional<Value> to_float(const Value& v) {
  switch (v.kind()) {
    case ValueKind::U64: return Value(static_cast<double>(*v.if_u64()));
    case ValueKind::I64: return Value(static_cast<double>(*v.if_i64()));
    case ValueKind::F64: return v;
    case ValueKind::Bool: return Value(*v.if_bool() ? 1.0 : 0.0);
    case ValueKind::String: {
      const auto x = string_to_float(v.string_ref());
      if (!x) return std::nullopt;
      return Value(*x);
    }
    default: return std::nullopt;
  }
}

std::optional<Value> to_boolean(const Value& v) {
  switch (v.kind()) {
    case ValueKind::U64: return Value(*v.if_u64() != 0);
    case ValueKind::I64: return Value(*v.if_i64() != 0);
    case ValueKind::F64: return Value(*v.if_f64() != 0.0);  // NaN is TRUE
    case ValueKind::Bool: return v;
    case ValueKind::String:
      if (v.string_ref() == "true") return Value(true);
      if (v.string_ref() == "false") return Value(false);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<Value> to_binary(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object:
    case ValueKind::Array: return Value::binary(std::string_view(types::to_json_string(v)));
    case ValueKind::U64: return big_endian_bytes(*v.if_u64());
    case ValueKind::I64: return big_endian_bytes(*v.if_i64());
    case ValueKind::F64: return big_endian_bytes(*v.if_f64());
    case ValueKind::Bool: return Value(Value::Binary{static_cast<std::uint8_t>(*v.if_bool() ? 1 : 0)});
    case ValueKind::String: return Value::binary(std::string_view(v.string_ref()));
    // Every other target hands a value of its own kind back unchanged; binary does the same.
    case ValueKind::Binary: return v;
    case ValueKind::Null: break;
  }
  return std::nullopt;
}

}  // namespace

EvalResult Cast::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const Value* name = args[1].get();
  if (!name) return EvalValue::missing();
  if (name->is_null()) return args[0].is_missing() ? EvalValue::missing() : EvalValue(Value::null());
  const std::string* text = name->if_string();
  auto refused = [&] { return std::unexpected(EvalError::wrong_arguments("cast", debug_string(args))); };
  if (!text) return refused();
  // An absent value is answered before the name is read: cast(NULL, 'zzz') is NULL.
  const Value* v = args[0].get();
  if (!v) return EvalValue::missing();
  if (v->is_null()) return EvalValue(Value::null());
  const auto target = parse_target(*text);
  if (!target) return refused();
  std::optional<Value> out;
  switch (*target) {
    case Target::String: out = to_string(*v); break;
    case Target::Integer: out = to_integer(*v); break;
    case Target::Float: out = to_float(*v); break;
    case Target::Boolean: out = to_boolean(*v); break;
    case Target::Binary: out = to_binary(*v); break;
  }
  if (!out) return EvalValue::missing();
  return EvalValue(std::move(*out));
}

}  // namespace zelto::zql_shared::functions
