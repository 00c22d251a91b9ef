// A cheap bound on the nesting depth and size of a JSON text, checked in one forward pass
// before the text is parsed. It is not a JSON checker: text that passes may still fail the
// parse that follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelto::jsonstr_validator {

struct JSONValidationError {
  enum class Kind { MismatchedClosingBracket, UnclosedBracket, DepthExceeded, Lexical, TooManyTokens };
  Kind kind = Kind::UnclosedBracket;
  // DepthExceeded: the maximum depth.
  std::size_t max_depth = 0;
  // Lexical: "Control", "Eof", "Escape(UnknownKind)", "Escape(InvalidHex)", "Escape(Eof)",
  // "ExpectedDigit".
  std::string lexical;

  std::string message() const;
  friend bool operator==(const JSONValidationError&, const JSONValidationError&) = default;
};

inline constexpr std::size_t kMaxTokens = 200000;

std::expected<void, JSONValidationError> depth_validation(std::span<const std::uint8_t> text, std::size_t max_depth);
std::expected<void, JSONValidationError> depth_validation(std::string_view text, std::size_t max_depth);

}  // namespace zelto::jsonstr_validator
