// The top of the grammar: the prefixes PROFILE, EXPLAIN and ADVISE, and the choice of the
// statement parser by the statement's first word.
#include <utility>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

std::expected<ast::Statement, ParserError> Parser::parse_isolated_statement() {
  auto statement = parse_statement();
  if (!statement) return statement;
  if (auto eof = expect_eof(); !eof) return std::unexpected(std::move(eof.error()));
  return statement;
}

std::expected<ast::Statement, ParserError> Parser::parse_statement() {
  if (parse_context_keyword(ContextKeyword::PROFILE)) {
    if (auto added = insert_directive("#profile", types::Value(true)); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  const bool explain = parse_keyword(Keyword::EXPLAIN);

  std::expected<ast::Statement, ParserError> statement;
  if (parse_keyword(Keyword::ADVISE)) {
    bool provision = false;
    if (parse_keyword(Keyword::AND)) {
      if (!parse_context_keyword(ContextKeyword::PROVISION)) return expected("PROVISION", peek_token());
      provision = true;
    }
    // Where the advised statement starts; at the end of the text, the text's length (the
    // tokenizer's end-of-input token carries it).
    const std::size_t offset = static_cast<std::size_t>(peek_token().location.byte_offset);
    auto advised = parse_single_statement();
    if (!advised) return advised;
    statement = ast::Statement(ast::Advise{std::move(*advised), offset, provision});
  } else {
    statement = parse_single_statement();
    if (!statement) return statement;
  }

  if (explain) return ast::Statement(ast::Statement::Explain{std::move(*statement)});
  return statement;
}

std::expected<ast::Statement, ParserError> Parser::parse_single_statement() {
  auto guard = take_depth_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto hooked = dialect().parse_statement(*this)) return std::move(*hooked);

  const TokenWithLocation& first = next_token();
  const Word* word = first.token.if_word();
  const Keyword keyword = word != nullptr ? word->keyword : Keyword::NoKeyword;

  // No common table expressions and no parenthesised statements: WITH and "(" go to the
  // query parser only so that the error names SELECT.
  if (keyword == Keyword::SELECT || keyword == Keyword::WITH || first.token.kind() == TokenKind::LParen) {
    prev_token();
    auto query = parse_query();
    if (!query) return std::unexpected(std::move(query.error()));
    return ast::Statement(std::move(*query));
  }

  auto removal = [&](ast::RemoveMode mode) -> std::expected<ast::Statement, ParserError> {
    auto remove = parse_remove_statement(mode);
    if (!remove) return std::unexpected(std::move(remove.error()));
    return ast::Statement(std::move(*remove));
  };

  switch (keyword) {
    case Keyword::INSERT:
      return parse_insert();
    case Keyword::UPDATE:
      return parse_update();
    case Keyword::EVICT:
      return removal(ast::RemoveMode::Evict);
    case Keyword::DELETE:
      return removal(ast::RemoveMode::Delete);
    case Keyword::TOMBSTONE:
      return removal(ast::RemoveMode::Tombstone);
    case Keyword::CREATE:
      return parse_create();
    case Keyword::DROP:
      return parse_drop();
    case Keyword::ALTER:
      return parse_alter();
    case Keyword::SHOW:
      return parse_show();
    default:
      break;
  }
  if (word != nullptr && is_context_keyword(*word, ContextKeyword::EXECUTE)) return parse_execute();
  return expected("a ZQL statement", first);
}

}  // namespace zelto::zql_parser
