// The ZQL tokenizer: one statement text into located tokens, whitespace and comments included,
// ending with one Eof token at the position just after the last character.
//
// Texts that are not valid UTF-8 (they can come from peers) never fail and never end the
// process: each ill-formed byte is read as one U+FFFD character that still counts its one byte.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zql_parser/lexer/dialect.h"
#include "zql_parser/lexer/token.h"

namespace zelto::zql_parser {

struct TokenizeFailure {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const TokenizeFailure&, const TokenizeFailure&) = default;
};

class Tokenizer {
 public:
  // Neither the dialect nor the text is copied: both must outlive the tokenizer.
  Tokenizer(const Dialect& dialect, std::string_view text) noexcept : dialect_(dialect), text_(text) {}

  std::expected<std::vector<TokenWithLocation>, TokenizeFailure> tokenize_with_location() const;
  // The same without the blanks (spaces, tabs and line breaks; comments and directives stay):
  // what the parser walks, which skips them anyway. Half of a statement's tokens are blanks.
  std::expected<std::vector<TokenWithLocation>, TokenizeFailure> tokenize_without_blanks() const;

 private:
  const Dialect& dialect_;
  std::string_view text_;
};

}  // namespace zelto::zql_parser
