/*
 * Supplies default grammar hooks that return nothing, which tells the parser to apply its own
 * rule; a dialect overrides one to take over. An error inside the optional would instead be an
 * answer. Returning these types needs their full definitions, which the dialect header only
 * forward-declares.
 */
#include "zql_parser/lexer/dialect.h"

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

std::optional<std::expected<zql_shared::ast::Expr, ParserError>> Dialect::parse_prefix(Parser&) const {
  return std::nullopt;
}

std::optional<std::expected<zql_shared::ast::Expr, ParserError>> Dialect::parse_infix(Parser&,
                                                                                     const zql_shared::ast::Expr&,
                                                                                     std::uint8_t) const {
  return std::nullopt;
}

std::optional<std::expected<std::uint8_t, ParserError>> Dialect::get_next_precedence(const Parser&) const {
  return std::nullopt;
}

std::optional<std::expected<zql_shared::ast::Statement, ParserError>> Dialect::parse_statement(Parser&) const {
  return std::nullopt;
}

}  // namespace zelto::zql_parser
