// Leaves of the expression grammar: literal values, named parameters, variables, identifiers
// and dotted names.
#include <string>
#include <utility>
#include <vector>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

// Reads the smallest pieces of an expression from the token cursor and turns them into syntax tree
// values. parse_value takes one token and picks the kind of value from it; a colon or an at sign
// hands over to parse_identifier or parse_variable for the name that follows. Words that become an
// ast::Ident go through verify_identifier first. parse_value, parse_literal_string and
// parse_identifier have already consumed the token they refuse, whereas parse_identifiers peeks
// and leaves it unread.
std::expected<ast::Value, ParserError> Parser::parse_value() {
  const TokenWithLocation& t = next_token();
  const Token& token = t.token;
  switch (token.kind()) {
    case TokenKind::Number: {
      const NumberText& n = *token.if_number();
      return ast::Value::number(n.text, n.long_flag);
    }
    case TokenKind::HexNumber: return ast::Value::HexNumber{*token.if_text()};
    case TokenKind::SingleQuotedString: return ast::Value::SingleQuotedString{*token.if_text()};
    case TokenKind::DoubleQuotedString: return ast::Value::DoubleQuotedString{*token.if_text()};
    case TokenKind::EscapedStringLiteral: return ast::Value::EscapedStringLiteral{*token.if_text()};
    case TokenKind::HexStringLiteral: return ast::Value::HexStringLiteral{*token.if_text()};
    case TokenKind::Word: {
      const Word& w = *token.if_word();
      switch (w.keyword) {
        case Keyword::TRUE: return ast::Value::boolean(true);
        case Keyword::FALSE: return ast::Value::boolean(false);
        case Keyword::NULL_: return ast::Value::null();
        case Keyword::MISSING: return ast::Value::missing();
        default: break;
      }
      if (w.quote_style == U'`') return expected("A value?", t);
      return expected("a concrete value", t);
    }
    case TokenKind::Colon: {
      // A keyword will do as the name, since parse_identifier does not look at the word's keyword:
      // :select is as good as :n.
      auto name = parse_identifier();
      if (!name) return std::unexpected(std::move(name.error()));
      return ast::Value::placeholder(std::move(*name));
    }
    case TokenKind::AtSign: return parse_variable();
    default: return expected("a value", t);
  }
}

std::expected<ast::Value, ParserError> Parser::parse_number_value() {
  auto value = parse_value();
  if (!value) return value;
  if (value->is<ast::Value::Number>() || value->is<ast::Value::Placeholder>()) return value;
  // parse_value has moved past the value, so the cursor steps back one token. For 'abc' the error
  // then names the string itself, and the caller finds it unread.
  prev_token();
  return expected("literal number", peek_token());
}

std::expected<std::string, ParserError> Parser::parse_literal_string() {
  const TokenWithLocation& t = next_token();
  switch (t.token.kind()) {
    case TokenKind::SingleQuotedString:
    case TokenKind::DoubleQuotedString: return *t.token.if_text();
    case TokenKind::Word:
      // A word counts as a string only if it is no keyword, so idx is accepted and SELECT is
      // refused.
      if (t.token.if_word()->keyword == Keyword::NoKeyword) return t.token.if_word()->value;
      break;
    default: break;
  }
  return expected("literal string", t);
}

std::expected<ast::Ident, ParserError> Parser::parse_identifier() {
  const TokenWithLocation& t = next_token();
  if (const Word* w = t.token.if_word()) return verify_identifier(*w);
  return expected("identifier", t);
}

// Keywords are not refused here, which is what lets a.select be a dotted name. The reserved form
// is tested before the quote style, so putting quotes around it does not get it through.
std::expected<ast::Ident, ParserError> Parser::verify_identifier(const Word& word) {
  // The query engine names what it generates itself this way; users may not.
  if (word.value.starts_with("$$(") && word.value.ends_with(")$$")) {
    return std::unexpected(ParserError::parser("Reserved identifier syntax"));
  }
  if (!word.quote_style) return ast::Ident::from(word.value);
  if (*word.quote_style == U'"') {
    return std::unexpected(ParserError::deprecated_syntax(
        "Double-quoted identifiers have been deprecated. Use backticks instead. Example: `x y`."));
  }
  // The tokenizer quotes identifiers only with ASCII characters.
  return ast::Ident::quoted(word.value, static_cast<char>(*word.quote_style));
}

// The parts of a variable's name: a word, and one more after each period that a word follows. The
// name ends there, so whatever comes next (an operator, a path step, a clause) is the caller's.
std::expected<std::vector<ast::Ident>, ParserError> Parser::parse_identifiers() {
  std::vector<ast::Ident> idents;
  for (;;) {
    const TokenWithLocation& t = peek_token();
    const Word* w = t.token.if_word();
    // With no word at the cursor the result is an empty list and not an error; parse_variable
    // turns that into its own message.
    if (w == nullptr) return idents;
    auto ident = verify_identifier(*w);
    if (!ident) return std::unexpected(std::move(ident.error()));
    idents.push_back(std::move(*ident));
    next_token();
    // The period is consumed only once a word is known to follow it. For @a.b.[x] the list is a, b
    // and the cursor stays on the second period, where a path step can begin.
    if (peek_token().token != kPeriod || peek_nth_token(1).token.if_word() == nullptr) return idents;
    next_token();
  }
}

std::expected<ast::Value, ParserError> Parser::parse_variable() {
  auto idents = parse_identifiers();
  if (!idents) return std::unexpected(std::move(idents.error()));
  for (const ast::Ident& i : *idents) {
    if (i.quote_style) return std::unexpected(ParserError::parser("Expected a variable name without delimiters."));
  }
  // The at sign is already consumed. @x gives only a name, @ns.x gives namespace ns and name x,
  // and both an empty list and three or more parts end in the error below.
  ast::NamespacedVariable var;
  if (idents->size() == 1) {
    var.name = std::move((*idents)[0].value);
  } else if (idents->size() == 2) {
    var.namespace_ = std::move((*idents)[0].value);
    var.name = std::move((*idents)[1].value);
  } else {
    return std::unexpected(ParserError::parser("Expected a one- or two-part variable name."));
  }
  return ast::Value::Variable{std::move(var)};
}

std::expected<ast::ObjectName, ParserError> Parser::parse_object_name() {
  ast::ObjectName name;
  // Unlike parse_identifiers, this takes the period without looking further, so a period with no
  // word after it is an error and not the end of the name.
  do {
    auto ident = parse_identifier();
    if (!ident) return std::unexpected(std::move(ident.error()));
    name.parts.push_back(std::move(*ident));
  } while (consume_token(kPeriod));
  return name;
}

}  // namespace zelto::zql_parser
