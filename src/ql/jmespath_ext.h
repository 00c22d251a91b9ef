// The evaluation runtime of the older query language: the table of callable functions (the
// standard functions of the JMESPath kind and `regex`), and the conversions between `Value`
// and the runtime's value form.
//
// Runtime values are `Value`s in a narrower form: no Binary (bytes are arrays of byte
// numbers), non-negative integers are U64, only negative ones I64, and floats are finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"

namespace zelto::types {
class ArchivedValue;
}

namespace zelto::ql::jmespath_ext {

// An error a function call reports, with where it happened.
struct RuntimeError {
  enum class Kind : std::uint8_t { UnknownFunction, NotEnoughArguments, TooManyArguments, InvalidType, Parse };
  Kind kind = Kind::UnknownFunction;
  // UnknownFunction: the name; InvalidType: the expected type; Parse: the message.
  std::string text;
  std::size_t expected = 0;  // NotEnoughArguments / TooManyArguments: the count expected
  std::size_t actual = 0;    // ... the count given
  std::string actual_type;   // InvalidType: the type given
  std::size_t position = 0;  // InvalidType: the argument's position
  // Filled in by the evaluator: the expression's source text and the call's offset in it.
  std::string expression;
  std::size_t offset = 0;

  // "Call to undefined function f", "Parse error: ...", ...
  std::string message() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

using Function = std::function<std::expected<types::Value, RuntimeError>(std::span<const types::Value> args)>;

class Runtime {
 public:
  // The shared runtime: the standard functions, then "regex". Built on first use.
  static const Runtime& get();

  const Function* find(std::string_view name) const;
  std::expected<types::Value, RuntimeError> call(std::string_view name, std::span<const types::Value> args) const;

 private:
  Runtime();
  std::map<std::string, Function, std::less<>> functions_;
};

// "null", "string", "number", "boolean", "array", "object" of a runtime value.
std::string_view type_name(const types::Value& v) noexcept;

// The `regex` function: regex(text, pattern[, flags]) with the flags i, m, s and x.
std::expected<types::Value, RuntimeError> regex_fn(std::span<const types::Value> args);

}  // namespace zelto::ql::jmespath_ext

namespace zelto::ql {

// Value to runtime form: Binary becomes an array of byte numbers, a non-negative I64 a U64,
// and a NaN or infinite float null (the runtime's numbers are finite).
types::Value rcvar_from_value(const types::Value& v);
types::Value rcvar_from_archived_value(const types::ArchivedValue& v);
// Runtime form to Value: every number goes through a double, and one with no fractional part
// comes back as an integer (U64 when >= 0, saturating at 2^64 - 1; I64 when >= -2^63).
types::Value value_from_rcvar(const types::Value& v);

}  // namespace zelto::ql
