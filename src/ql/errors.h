// The error of the older query language: parsing, argument preparation and the bridge to ZQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::ql::errors {

class Error {
 public:
  enum class Kind : std::uint8_t { ParseError, QueryArgsError, CorruptZQLError, ZqlError };

  static Error parse_error(std::string text) { return Error(Kind::ParseError, std::move(text)); }
  static Error query_args_error(std::string text) { return Error(Kind::QueryArgsError, std::move(text)); }
  static Error corrupt_zql_error(std::string text) { return Error(Kind::CorruptZQLError, std::move(text)); }
  static Error zql_error(std::string text) { return Error(Kind::ZqlError, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // ZqlError shows its text alone; the others their debug form, ParseError("...") with the text
  // quoted and escaped, so the kind reaches whoever reads the message.
  std::string display() const;
  const std::string& what() const noexcept { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// "ParseError", "QueryArgsError", "CorruptZQLError", "ZqlError".
std::string_view kind_name(Error::Kind k) noexcept;

// `text` in double quotes with \" \\ \n \r \t \0 escaped and other control characters as
// \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace zelto::ql::errors
