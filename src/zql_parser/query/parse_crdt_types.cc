// The CRDT type definitions of a collection reference: COLLECTION c (field TYPE, ...).
#include <string>
#include <utility>
#include <vector>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

std::expected<ast::CrdtTypeMap, ParserError> Parser::parse_crdt_map() {
  // MAP definitions nest without passing through the expression parser: each list holds a
  // level of its own so that a deeply nested definition cannot exhaust the stack.
  auto guard = take_depth_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));

  if (auto open = expect_token(Token::simple(TokenKind::LParen)); !open) {
    return std::unexpected(std::move(open.error()));
  }
  ast::CrdtTypeMap map;
  if (!consume_token(Token::simple(TokenKind::RParen))) {
    // Every pair is read before names are compared: a later syntax error wins over a duplicate.
    std::vector<std::pair<std::string, ast::CrdtType>> fields;
    do {
      auto name = parse_identifier();
      if (!name) return std::unexpected(std::move(name.error()));
      auto type = parse_crdt_type();
      if (!type) return std::unexpected(std::move(type.error()));
      fields.emplace_back(std::move(name->value), std::move(*type));
    } while (consume_token(Token::simple(TokenKind::Comma)));

    for (auto& [name, type] : fields) {
      if (map.contains(name)) {
        return std::unexpected(ParserError::parser("Duplicate field definition \"" + name + "\""));
      }
      map.emplace(std::move(name), std::move(type));
    }
    if (auto close = expect_token(Token::simple(TokenKind::RParen)); !close) {
      return std::unexpected(std::move(close.error()));
    }
  }
  return map;
}

std::expected<ast::CrdtType, ParserError> Parser::parse_crdt_type() {
  std::expected<ast::CrdtType, ParserError> type(std::in_place);
  if (parse_context_keyword(ContextKeyword::MAP)) {
    ast::CrdtType::Map map;
    if (peek_token().token.kind() == TokenKind::LParen) {
      auto fields = parse_crdt_map();
      if (!fields) return std::unexpected(std::move(fields.error()));
      map.fields = std::move(*fields);
    }
    type->node.emplace<ast::CrdtType::Map>(std::move(map));
  } else if (parse_context_keyword(ContextKeyword::REGISTER)) {
    type->node.emplace<ast::CrdtType::Register>();
  } else if (parse_context_keyword(ContextKeyword::ATTACHMENT)) {
    type->node.emplace<ast::CrdtType::Attachment>();
  } else if (parse_context_keyword(ContextKeyword::PN_COUNTER)) {
    type->node.emplace<ast::CrdtType::Counter>();
  } else if (parse_context_keyword(ContextKeyword::COUNTER)) {
    type->node.emplace<ast::CrdtType::StCounter>();
  } else {
    return expected("MAP, REGISTER, ATTACHMENT, PN_COUNTER or COUNTER", peek_token());
  }
  return type;
}

}  // namespace zelto::zql_parser
