// The form of a statement text a log line may show.
#pragma once

#include <string>
#include <string_view>

#include "zql_parser/lexer/token.h"

namespace zelto::zql_parser {

// The statement with every literal (strings, numbers, hex and binary texts) written as
// [REDACTED]; names, keywords, placeholders and comments stay, except a quoted name holding a
// quotation mark or an equals sign, which is how error texts quote a document's id
// (`_id = "a"`). A text the tokenizer cannot read is withheld as a whole, since where its
// literals end is unknown. Error texts and debug forms that quote what they hold go through it
// too. A log line takes it as a
// schema name (logging::schema_name): the names it holds are secret beside an encrypted instance.
std::string without_literals(std::string_view statement);

// Whether a token of this kind is a literal, which a log line withholds.
constexpr bool is_literal_kind(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Number:
    case TokenKind::HexNumber:
    case TokenKind::SingleQuotedString:
    case TokenKind::DoubleQuotedString:
    case TokenKind::EscapedStringLiteral:
    case TokenKind::HexStringLiteral: return true;
    default: return false;
  }
}

}  // namespace zelto::zql_parser
