// Errors of the CBOR reader and of the record mapper built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto::cbor {

enum class ErrorKind : std::uint8_t {
  // Syntax: the bytes are not one well-formed item within the limits.
  EndOfInput,              // input ends inside an item (or a declared length runs past the end)
  TrailingData,            // bytes left after the single item
  UnexpectedByte,          // refused initial byte, misplaced break, malformed string chunk
  InvalidUtf8,             // text string that is not UTF-8
  RecursionLimitExceeded,  // more arrays, maps and tags open at once than allowed
  DuplicateKey,            // strict reading: a map key occurs twice
  // Mapping: well-formed CBOR that does not fit the type being read.
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
  MissingField,
  DuplicateField,
  Custom,
};

// The variant name of a kind ("EndOfInput", ...), for debug text.
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Custom;
  // Display text; syntax errors end with " at offset N".
  std::string message;
  // Byte offset in the input where the fault was found; npos when it has none.
  std::size_t offset = npos;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  const std::string& what() const { return message; }
  // Variant name with payload, e.g. `EndOfInput(offset 3)` or `MissingField("missing field `l`")`.
  std::string debug_string() const;

  bool is_syntax() const { return kind <= ErrorKind::DuplicateKey; }
  friend bool operator==(const Error&, const Error&) = default;
};

// Builders. The texts follow one pattern for every codec of the system, so that a Part
// quoting "invalid type: ..., expected X" can be matched exactly.
Error syntax_error(ErrorKind kind, std::size_t offset, std::string_view detail = {});
// "invalid type: <unexpected>, expected <expected>"
Error invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>"
Error invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length <len>, expected <expected>"
Error invalid_length(std::uint64_t len, std::string_view expected);
// "unknown variant `v`, expected `a` or `b`" / "expected one of `a`, `b`, `c`" /
// "there are no variants"
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "missing field `name`"
Error missing_field(std::string_view name);
// "duplicate field `name`"
Error duplicate_field(std::string_view name);
Error custom(std::string message);

}  // namespace zelto::cbor
