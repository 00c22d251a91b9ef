/*
 * Supplies the function library of the older query language and the conversions between document
 * values and the values it computes on. A call looks its name up in one shared table, and the
 * function found checks argument count and types before it touches any argument. Failures come
 * back as RuntimeError values that carry the parts of their message. Inbound conversion reduces
 * values to what JSON can express; outbound conversion turns whole numbers back into integers.
 */
#include "ql/jmespath_ext.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "types/value/archived_value.h"
#include "types/value/value_json.h"
#include "types/value/value_ord.h"

namespace zelto::ql {

using types::Value;

// Rebuilds the value recursively, since a nested element may need changing even when its container
// does not. Strings, booleans, nulls and unsigned integers pass through as they are.
types::Value rcvar_from_value(const Value& v) {
  switch (v.kind()) {
    case types::ValueKind::Object: {
      types::ValueMembers members;
      members.reserve(v.if_object()->size());
      for (const auto& [k, m] : *v.if_object()) members.emplace_back(k, rcvar_from_value(m));
      return Value(types::object_from_members(std::move(members)));
    }
    case types::ValueKind::Array: {
      Value::Array out;
      out.reserve(v.if_array()->size());
      for (const auto& e : *v.if_array()) out.push_back(rcvar_from_value(e));
      return Value(std::move(out));
    }
    case types::ValueKind::I64: {
      const std::int64_t n = *v.if_i64();
      // Signed 5 becomes unsigned 5, while -5 stays signed. The cast loses nothing because n is
      // not negative there.
      return n < 0 ? Value::i64(n) : Value::u64(static_cast<std::uint64_t>(n));
    }
    case types::ValueKind::F64:
      // NaN and the infinities have no JSON form, so they become null.
      return std::isfinite(*v.if_f64()) ? v : Value::null();
    case types::ValueKind::Binary: {
      Value::Array out;
      out.reserve(v.if_binary()->size());
      // Each byte becomes a number: the bytes 0x01 0xFF turn into [1, 255], so length counts
      // bytes.
      for (std::uint8_t b : *v.if_binary()) out.push_back(Value::u64(b));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

types::Value rcvar_from_archived_value(const types::ArchivedValue& v) { return rcvar_from_value(v.to_value()); }

namespace {
// Empty for anything but a number. Integers beyond 2^53 may be rounded to the nearest double.
std::optional<double> as_double(const Value& v) {
  if (const auto* u = v.if_u64()) return static_cast<double>(*u);
  if (const auto* i = v.if_i64()) return static_cast<double>(*i);
  if (const auto* f = v.if_f64()) return *f;
  return std::nullopt;
}
}  // namespace

// Recursively gives whole numbers an integer kind: 3.0 becomes unsigned 3, -2.0 becomes signed -2,
// and 2.5 stays a float.
types::Value value_from_rcvar(const Value& v) {
  switch (v.kind()) {
    case types::ValueKind::Object: {
      types::ValueMembers members;
      members.reserve(v.if_object()->size());
      for (const auto& [k, m] : *v.if_object()) members.emplace_back(k, value_from_rcvar(m));
      return Value(types::object_from_members(std::move(members)));
    }
    case types::ValueKind::Array: {
      Value::Array out;
      out.reserve(v.if_array()->size());
      for (const auto& e : *v.if_array()) out.push_back(value_from_rcvar(e));
      return Value(std::move(out));
    }
    case types::ValueKind::U64:
    case types::ValueKind::I64:
    case types::ValueKind::F64: {
      const double x = *as_double(v);
      constexpr double kTwo64 = 18446744073709551616.0;
      constexpr double kTwo63 = 9223372036854775808.0;
      // The upper bound is inclusive because the largest unsigned value rounds up to 2^64 as a
      // double. Casting 2^64 itself would be undefined, so it is clamped to that maximum instead.
      // Negative zero passes x >= 0 and becomes 0.
      if (x >= 0 && x <= kTwo64 && std::trunc(x) == x) {
        return Value::u64(x >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x));
      }
      // -2^63 is exactly representable both as a double and as a signed integer, so the inclusive
      // bound is fine for the cast.
      if (x < 0 && x >= -kTwo63 && std::trunc(x) == x) return Value::i64(static_cast<std::int64_t>(x));
      // Reached by fractions, by magnitudes outside both integer ranges, and by NaN, for which
      // every comparison above is false.
      return Value::f64(x);
    }
    default:
      return v;
  }
}

namespace jmespath_ext {

// The meaning of text depends on the kind: a function name, an expected type or a parser message.
std::string RuntimeError::message() const {
  switch (kind) {
    case Kind::UnknownFunction: return "Call to undefined function " + text;
    case Kind::NotEnoughArguments: return fmt::format("Not enough arguments: expected {}, found {}", expected, actual);
    case Kind::TooManyArguments: return fmt::format("Too many arguments: expected {}, found {}", expected, actual);
    case Kind::InvalidType:
      return fmt::format("Argument {} expects type {}, given {}", position, text, actual_type);
    case Kind::Parse: return "Parse error: " + text;
  }
  return text;
}

std::string_view type_name(const Value& v) noexcept {
  switch (v.kind()) {
    case types::ValueKind::Object: return "object";
    case types::ValueKind::Array:
    // Binary is named an array, in line with its conversion to an array of byte values.
    case types::ValueKind::Binary: return "array";
    case types::ValueKind::U64:
    case types::ValueKind::I64:
    case types::ValueKind::F64: return "number";
    case types::ValueKind::Bool: return "boolean";
    case types::ValueKind::String: return "string";
    case types::ValueKind::Null: return "null";
  }
  return "null";
}

namespace {

using Args = std::span<const Value>;
using Result = std::expected<Value, RuntimeError>;

bool is_number(const Value& v) { return v.if_u64() || v.if_i64() || v.if_f64(); }

// Argument types of the function signatures.
enum class T : std::uint8_t { Any, Number, String, Array, Object, ArrayNumber, ArrayString, ArrayOrString, Sortable, Countable, Expref };

std::string_view t_name(T t) {
  switch (t) {
    case T::Any: return "any";
    case T::Number: return "number";
    case T::String: return "string";
    case T::Array: return "array";
    case T::Object: return "object";
    case T::ArrayNumber: return "array[number]";
    case T::ArrayString: return "array[string]";
    case T::ArrayOrString: return "array|string";
    case T::Sortable: return "array[number]|array[string]";
    case T::Countable: return "string|array|object";
    case T::Expref: return "expref";
  }
  return "any";
}

// False for a non-array, but true for an empty array, so avg and sum accept [] and decide its
// result themselves.
bool all_of(const Value& v, bool (*pred)(const Value&)) {
  const auto* a = v.if_array();
  return a && std::all_of(a->begin(), a->end(), pred);
}
bool is_string(const Value& v) { return v.if_string() != nullptr; }

bool matches(T t, const Value& v) {
  switch (t) {
    case T::Any: return true;
    case T::Number: return is_number(v);
    case T::String: return is_string(v);
    case T::Array: return v.if_array() != nullptr;
    case T::Object: return v.if_object() != nullptr;
    case T::ArrayNumber: return all_of(v, is_number);
    case T::ArrayString: return all_of(v, is_string);
    case T::ArrayOrString: return v.if_array() || is_string(v);
    // The elements must be all numbers or all strings; [1, "a"] fails both tests.
    case T::Sortable: return all_of(v, is_number) || all_of(v, is_string);
    case T::Countable: return v.if_array() || is_string(v) || v.if_object();
    case T::Expref: return false;  // the language cannot write an expression reference
  }
  return false;
}

// Checks the arity and the argument types; `variadic` repeats the last type.
std::optional<RuntimeError> validate(Args args, std::initializer_list<T> sig, bool variadic = false) {
  // The signature length is the minimum argument count, and also the maximum unless variadic.
  // Counts are checked before types, so a call wrong in both ways reports the count.
  const std::size_t n = sig.size();
  if (args.size() < n) {
    RuntimeError e{RuntimeError::Kind::NotEnoughArguments};
    e.expected = n;
    e.actual = args.size();
    return e;
  }
  if (!variadic && args.size() > n) {
    RuntimeError e{RuntimeError::Kind::TooManyArguments};
    e.expected = n;
    e.actual = args.size();
    return e;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Only a variadic call can reach the second branch. With the signature {Object}, the second
    // and third arguments of merge are also checked as objects.
    const T t = i < n ? *(sig.begin() + i) : *(sig.end() - 1);
    if (!matches(t, args[i])) {
      RuntimeError e{RuntimeError::Kind::InvalidType, std::string(t_name(t))};
      e.actual_type = std::string(type_name(args[i]));
      e.position = i;
      return e;
    }
  }
  return std::nullopt;
}

// Requires a number, since the optional is dereferenced unchecked. Callers validate their
// arguments first.
double num(const Value& v) { return *as_double(v); }

// Equality of runtime values: numbers by value whatever their variant.
bool json_equal(const Value& a, const Value& b) {
  // Comes before the kind check because unsigned 2 and float 2.0 differ in kind yet must be equal.
  if (is_number(a) && is_number(b)) return types::old_builder_query_partial_cmp(a, b) == std::partial_ordering::equivalent;
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = *b.if_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!json_equal((*x)[i], y[i])) return false;
    return true;
  }
  if (const auto* x = a.if_object()) {
    const auto& y = *b.if_object();
    if (x->size() != y.size()) return false;
    // Entries are paired by position, so equality depends on both objects yielding their keys in
    // the same order. The size check keeps j within range.
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j)
      if (i->first != j->first || !json_equal(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

std::size_t code_points(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). A two-byte "é" adds one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::strong_ordering order(const Value& a, const Value& b) { return types::old_builder_query_collate(a, b); }

// Expects a parameter called args and returns from the enclosing function on failure; the code
// after it may rely on the checked types. It is variadic because the preprocessor splits a braced
// signature at its commas.
#define ZELTO_VALIDATE(...) \
  if (auto e = validate(args, __VA_ARGS__)) return std::unexpected(std::move(*e))

Result f_abs(Args args) {
  ZELTO_VALIDATE({T::Number});
  // Negating the smallest signed integer would overflow, so its magnitude, 2^63, is returned as a
  // float.
  if (const auto* i = args[0].if_i64()) return *i == std::numeric_limits<std::int64_t>::min() ? Value::f64(9223372036854775808.0) : Value(-*i);
  if (const auto* f = args[0].if_f64()) return Value::f64(std::fabs(*f));
  return args[0];
}
Result f_avg(Args args) {
  ZELTO_VALIDATE({T::ArrayNumber});
  const auto& a = *args[0].if_array();
  // Avoids dividing zero by zero: the average of nothing is null.
  if (a.empty()) return Value::null();
  double sum = 0;
  for (const auto& v : a) sum += num(v);
  return Value::f64(sum / static_cast<double>(a.size()));
}
Result f_ceil(Args args) {
  ZELTO_VALIDATE({T::Number});
  // The result is a float even when whole, so 1.2 gives 2.0; value_from_rcvar later makes that an
  // integer.
  return Value::f64(std::ceil(num(args[0])));
}
Result f_floor(Args args) {
  ZELTO_VALIDATE({T::Number});
  return Value::f64(std::floor(num(args[0])));
}
Result f_contains(Args args) {
  ZELTO_VALIDATE({T::ArrayOrString, T::Any});
  if (const auto* s = args[0].if_string()) {
    const auto* needle = args[1].if_string();
    // Searching a string for something other than a string answers false and is not an error.
    return Value(needle != nullptr && s->find(*needle) != std::string::npos);
  }
  // Uses json_equal, so [1, 2, 3] contains 2.0 and nested arrays or objects can match too.
  for (const auto& v : *args[0].if_array())
    if (json_equal(v, args[1])) return Value(true);
  return Value(false);
}
Result f_ends_with(Args args) {
  ZELTO_VALIDATE({T::String, T::String});
  return Value(args[0].if_string()->ends_with(*args[1].if_string()));
}
Result f_starts_with(Args args) {
  ZELTO_VALIDATE({T::String, T::String});
  return Value(args[0].if_string()->starts_with(*args[1].if_string()));
}
Result f_join(Args args) {
  ZELTO_VALIDATE({T::String, T::ArrayString});
  std::string out;
  const auto& a = *args[1].if_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) out += *args[0].if_string();
    out += *a[i].if_string();
  }
  return Value(std::move(out));
}
// Keys come out in the object's own iteration order, which f_values also follows, so the two
// results line up by position.
Result f_keys(Args args) {
  ZELTO_VALIDATE({T::Object});
  Value::Array out;
  for (const auto& [k, v] : *args[0].if_object()) out.emplace_back(k);
  return Value(std::move(out));
}
Result f_values(Args args) {
  ZELTO_VALIDATE({T::Object});
  Value::Array out;
  for (const auto& [k, v] : *args[0].if_object()) out.push_back(v);
  return Value(std::move(out));
}
Result f_length(Args args) {
  ZELTO_VALIDATE({T::Countable});
  if (const auto* s = args[0].if_string()) return Value::u64(code_points(*s));
  if (const auto* a = args[0].if_array()) return Value::u64(a->size());
  return Value::u64(args[0].if_object()->size());
}
Result f_map(Args args) {
  // No value matches Expref, so with two arguments validation always fails. The entry makes a call
  // to map report a type error and not an undefined function.
  ZELTO_VALIDATE({T::Expref, T::Array});
  return Value::null();
}
// Shared by max_by, min_by and sort_by, and refused by the type check in the same way as map.
Result f_by(Args args) {
  ZELTO_VALIDATE({T::Array, T::Expref});
  return Value::null();
}
Result extreme(Args args, bool greatest) {
  ZELTO_VALIDATE({T::Sortable});
  const auto& a = *args[0].if_array();
  if (a.empty()) return Value::null();
  const Value* best = &a.front();
  // The comparison is strict, so the first of several equal elements is kept. Validation has
  // already ruled out mixing numbers and strings.
  for (const auto& v : a)
    if (greatest ? order(v, *best) > 0 : order(v, *best) < 0) best = &v;
  return *best;
}
Result f_max(Args args) { return extreme(args, true); }
Result f_min(Args args) { return extreme(args, false); }
Result f_merge(Args args) {
  ZELTO_VALIDATE({T::Object}, true);
  Value::Object out;
  // Later arguments win: {"x": 1, "y": 2} merged with {"y": 3} gives {"x": 1, "y": 3}. Only the
  // top level is merged; a nested object is replaced whole.
  for (const auto& a : args)
    for (const auto& [k, v] : *a.if_object()) out.insert_or_assign(k, v);
  return Value(std::move(out));
}
Result f_not_null(Args args) {
  ZELTO_VALIDATE({T::Any}, true);
  for (const auto& a : args)
    if (!a.is_null()) return a;
  return Value::null();
}
Result f_reverse(Args args) {
  ZELTO_VALIDATE({T::ArrayOrString});
  if (const auto* s = args[0].if_string()) {
    // By characters, not bytes.
    std::vector<std::string_view> chars;
    // Each pass takes a lead byte plus its continuation bytes as one piece. For "abé" the pieces
    // are "a", "b" and the two bytes of "é", giving "éba".
    for (std::size_t i = 0; i < s->size();) {
      std::size_t j = i + 1;
      while (j < s->size() && (static_cast<unsigned char>((*s)[j]) & 0xC0) == 0x80) ++j;
      chars.push_back(std::string_view(*s).substr(i, j - i));
      i = j;
    }
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return Value(std::move(out));
  }
  Value::Array out(args[0].if_array()->rbegin(), args[0].if_array()->rend());
  return Value(std::move(out));
}
Result f_sort(Args args) {
  ZELTO_VALIDATE({T::Sortable});
  // Sorts a copy, because the arguments are read-only views of the caller's values.
  Value::Array out = *args[0].if_array();
  std::stable_sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return order(a, b) < 0; });
  return Value(std::move(out));
}
Result f_sum(Args args) {
  ZELTO_VALIDATE({T::ArrayNumber});
  double sum = 0;
  for (const auto& v : *args[0].if_array()) sum += num(v);
  return Value::f64(sum);
}
Result f_to_array(Args args) {
  ZELTO_VALIDATE({T::Any});
  if (args[0].if_array()) return args[0];
  return Value(Value::Array{args[0]});
}
Result f_to_number(Args args) {
  ZELTO_VALIDATE({T::Any});
  if (is_number(args[0])) return args[0];
  const auto* s = args[0].if_string();
  // strtod skips leading whitespace, so " 5" has to be turned away beforehand.
  if (!s || s->empty() || std::isspace(static_cast<unsigned char>(s->front()))) return Value::null();
  char* end = nullptr;
  const double x = std::strtod(s->c_str(), &end);
  // The whole string must be consumed, so "12a" gives null. The finite check rejects "inf" and
  // "nan", which strtod accepts, and overflow such as "1e999".
  if (end != s->c_str() + s->size() || !std::isfinite(x)) return Value::null();
  return Value::f64(x);
}
Result f_to_string(Args args) {
  ZELTO_VALIDATE({T::Any});
  // A string is returned as it is; encoding it would add quotes and escapes.
  if (args[0].if_string()) return args[0];
  return Value(types::to_json_string(args[0]));
}
Result f_type(Args args) {
  ZELTO_VALIDATE({T::Any});
  return Value(std::string(type_name(args[0])));
}

// Verbose mode: whitespace outside classes is dropped and '#' starts a comment to the end of
// the line.
std::string strip_verbose(std::string_view p) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // Copies an escape together with the character after it, so an escaped space or '#' survives
    // and an escaped bracket neither opens nor closes a class.
    if (c == '\\' && i + 1 < p.size()) {
      out += c;
      out += p[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' is a member of the class, so it is copied here before it could be
      // taken for the end.
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '#') {
      while (i + 1 < p.size() && p[i + 1] != '\n') ++i;
      // The newline is left for the next pass, which drops it as whitespace. "a b # c" ends up as
      // "ab".
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Takes the text, the pattern and an optional string of flag letters. The checks are done by hand
// because validate has no notion of an optional argument.
std::expected<Value, RuntimeError> regex_fn(Args args) {
  if (args.size() < 2) {
    RuntimeError e{RuntimeError::Kind::NotEnoughArguments};
    e.expected = 2;
    e.actual = args.size();
    return std::unexpected(std::move(e));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!args[i].if_string()) {
      RuntimeError e{RuntimeError::Kind::InvalidType, "string"};
      e.actual_type = std::string(type_name(args[i]));
      e.position = i + 1;
      return std::unexpected(std::move(e));
    }
  }
  const std::string& text = *args[0].if_string();
  const std::string& pattern = *args[1].if_string();
  RE2::Options options;
  // RE2 logs bad patterns by default; here the error goes back to the caller instead.
  options.set_log_errors(false);
  std::string flags;
  bool verbose = false;
  // A third argument that is not a string is ignored, as are unknown letters and further
  // arguments.
  if (args.size() > 2 && args[2].if_string()) {
    const std::string& f = *args[2].if_string();
    if (f.find('i') != std::string::npos) options.set_case_sensitive(false);
    if (f.find('s') != std::string::npos) options.set_dot_nl(true);
    // RE2 heeds its one_line option only in POSIX syntax mode, so multi-line matching is requested
    // inside the pattern, as a leading (?m).
    if (f.find('m') != std::string::npos) flags += 'm';
    verbose = f.find('x') != std::string::npos;
  }
  // Stripping comes before the flag prefix is added, so it sees only the caller's pattern.
  std::string compiled = verbose ? strip_verbose(pattern) : pattern;
  if (!flags.empty()) compiled = "(?" + flags + ")" + compiled;
  const RE2 re(compiled, options);
  // The RE2 constructor does not throw, so a bad pattern shows up only here. The message quotes
  // the pattern as the caller wrote it, before stripping and prefixing.
  if (!re.ok()) {
    RuntimeError e{RuntimeError::Kind::Parse,
                   "regular expression '" + pattern + "' parsing failed: " + re.error()};
    return std::unexpected(std::move(e));
  }
  // The match is unanchored: "nn" matches "Ann". A pattern needs its own anchors to cover the
  // whole text.
  return Value(RE2::PartialMatch(text, re));
}

Runtime::Runtime() {
  functions_ = {
      {"abs", f_abs},           {"avg", f_avg},           {"ceil", f_ceil},         {"contains", f_contains},
      {"ends_with", f_ends_with}, {"floor", f_floor},     {"join", f_join},         {"keys", f_keys},
      {"length", f_length},     {"map", f_map},           {"max", f_max},           {"max_by", f_by},
      {"merge", f_merge},       {"min", f_min},           {"min_by", f_by},         {"not_null", f_not_null},
      {"reverse", f_reverse},   {"sort", f_sort},         {"sort_by", f_by},        {"starts_with", f_starts_with},
      {"sum", f_sum},           {"to_array", f_to_array}, {"to_number", f_to_number}, {"to_string", f_to_string},
      {"type", f_type},         {"values", f_values},
  };
  functions_.emplace("regex", regex_fn);
}

const Runtime& Runtime::get() {
  // Built once on first use, even with several threads arriving together, and constant from then
  // on. Its address stays the same, so compiled queries can keep a plain pointer to it.
  static const Runtime runtime;
  return runtime;
}

const Function* Runtime::find(std::string_view name) const {
  auto it = functions_.find(name);
  // The pointer refers into the table, so it is good only as long as the Runtime.
  return it == functions_.end() ? nullptr : &it->second;
}

std::expected<Value, RuntimeError> Runtime::call(std::string_view name, std::span<const Value> args) const {
  const Function* f = find(name);
  // An unknown name is reported when the call runs, as a runtime error carrying that name.
  if (!f) return std::unexpected(RuntimeError{RuntimeError::Kind::UnknownFunction, std::string(name)});
  return (*f)(args);
}

}  // namespace jmespath_ext
}  // namespace zelto::ql
