// Every failure of the ZQL parser, and the message of failures on an unexpected token, which
// quotes the offending line of the statement.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "zql_parser/lexer/token.h"

namespace zelto::zql_parser {

class ParserError {
 public:
  // In declared order. The variant names clash with the class name in C++, so the variant is
  // this kind and the text sits beside it.
  enum class Kind : std::uint8_t {
    DeprecatedSyntaxError,   // syntax that is no longer accepted
    TokenizerError,          // the tokenizer failed: message " at line " L " column " C
    ParserError,             // any other failure; unexpected tokens through expected_message
    RecursionLimitExceeded,  // the depth guard was exhausted (no text)
  };

  static ParserError deprecated_syntax(std::string text) { return {Kind::DeprecatedSyntaxError, std::move(text)}; }
  static ParserError tokenizer(std::string text) { return {Kind::TokenizerError, std::move(text)}; }
  static ParserError parser(std::string text) { return {Kind::ParserError, std::move(text)}; }
  static ParserError recursion_limit_exceeded() { return {Kind::RecursionLimitExceeded, {}}; }

  Kind kind() const noexcept { return kind_; }
  // Empty for RecursionLimitExceeded.
  const std::string& text() const noexcept { return text_; }

  // "ZQL parser error: " + the text, or + "recursion limit exceeded".
  std::string to_string() const;

  friend bool operator==(const ParserError&, const ParserError&) = default;

 private:
  ParserError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const ParserError& error);

// The text of an unexpected-token failure: what was found (escaped, at most 256 bytes of its
// printed form), where, the line of `statement` it stands on, and what was wanted. Trailing
// input ("end of statement") is reported without the "; expected" part when the line is quoted.
std::string expected_message(std::string_view statement, std::string_view expected_text,
                             const TokenWithLocation& found);

}  // namespace zelto::zql_parser
