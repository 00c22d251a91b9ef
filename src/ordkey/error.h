// Errors of the order-preserving key reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::ordkey::error {

enum class ErrorKind : std::uint8_t {
  UnexpectedEof,  // the input ended inside a value, or where a value or terminator was due
  CantDecode,     // a tag byte that names no kind, or a number field out of range
  InvalidUtf8,    // a text whose bytes are not UTF-8
  CantEncode,     // the writer's failure; no writer here produces it
  Custom,         // a message from the value type being read ("Non finite float value")
  TooDeep,        // sequences and maps nested deeper than kMaxDepth
};

struct Error {
  ErrorKind kind = ErrorKind::Custom;
  std::string message;  // Custom only

  static Error custom(std::string m) { return Error{ErrorKind::Custom, std::move(m)}; }
  // The variant name; Custom adds the quoted message: Custom("Non finite float value").
  std::string to_string() const;
  const std::string& what() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace zelto::ordkey::error

namespace zelto::ordkey {
using error::Error;
using error::ErrorKind;
// Sequences and maps open at once that a reader accepts; one more is TooDeep.
inline constexpr std::size_t kMaxDepth = 128;
}  // namespace zelto::ordkey
