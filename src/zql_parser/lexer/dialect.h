// A dialect tells the tokenizer which characters make identifiers and quoted identifiers, and
// the parser which optional syntax is switched on. ZQL has two, differing only in whether the
// arrow form of UPDATE mutators is accepted. Dialects hold no state and may be shared freely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>

namespace zelto::zql_shared::ast {
struct Expr;
struct Statement;
}  // namespace zelto::zql_shared::ast

namespace zelto::zql_parser {

class Parser;
class ParserError;

class Dialect {
 public:
  virtual ~Dialect() = default;

  // The debug name ("ZeltoQLDialect"); dialects are told apart by their dynamic type.
  virtual std::string_view name() const noexcept = 0;

  // Whether `c` opens a quoted identifier.
  virtual bool is_delimited_identifier_start(char32_t c) const noexcept = 0;
  // A further test of the text from the opening quote on before a quoted identifier is read.
  virtual bool is_proper_identifier_inside_quotes(std::string_view remaining) const noexcept {
    (void)remaining;
    return true;
  }
  virtual bool is_identifier_start(char32_t c) const noexcept = 0;
  virtual bool is_identifier_part(char32_t c) const noexcept = 0;

  // UPDATE accepts "path -> mutator(...)" besides "path = value".
  virtual bool use_mutators() const noexcept { return false; }
  // A FILTER (WHERE ...) clause may follow an aggregate in a select item.
  virtual bool allows_aggregate_filter() const noexcept { return false; }

  // Grammar hooks, offered before the parser's own rule; nothing means the parser's rule
  // applies. Both ZQL dialects answer nothing.
  virtual std::optional<std::expected<zql_shared::ast::Expr, ParserError>> parse_prefix(Parser& parser) const;
  virtual std::optional<std::expected<zql_shared::ast::Expr, ParserError>> parse_infix(
      Parser& parser, const zql_shared::ast::Expr& left, std::uint8_t precedence) const;
  virtual std::optional<std::expected<std::uint8_t, ParserError>> get_next_precedence(const Parser& parser) const;
  virtual std::optional<std::expected<zql_shared::ast::Statement, ParserError>> parse_statement(
      Parser& parser) const;
};

namespace detail {
// The character rules both ZQL dialects share: bare words are ASCII letters, digits and
// underscores, and only the grave accent quotes an identifier.
class ZqlCharacterRules : public Dialect {
 public:
  bool is_delimited_identifier_start(char32_t c) const noexcept override { return c == U'`'; }
  bool is_identifier_start(char32_t c) const noexcept override {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
  }
  bool is_identifier_part(char32_t c) const noexcept override {
    return is_identifier_start(c) || (c >= U'0' && c <= U'9');
  }
};
}  // namespace detail

class ZeltoQLDialect final : public detail::ZqlCharacterRules {
 public:
  std::string_view name() const noexcept override { return "ZeltoQLDialect"; }
};

class ZeltoQLDialectV4 final : public detail::ZqlCharacterRules {
 public:
  std::string_view name() const noexcept override { return "ZeltoQLDialectV4"; }
  bool use_mutators() const noexcept override { return true; }
};

inline std::ostream& operator<<(std::ostream& os, const Dialect& dialect) { return os << dialect.name(); }

}  // namespace zelto::zql_parser
