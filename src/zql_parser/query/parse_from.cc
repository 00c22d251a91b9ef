// The FROM clause, collection references and the USE clause that follows a collection.
#include <string>
#include <utility>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {

// The operator of the next join, having taken its keywords; nothing (and nothing taken) when no
// join follows.
std::expected<std::optional<ast::JoinOp>, ParserError> parse_join(Parser& p) {
  std::optional<ast::JoinOp> op;
  if (p.parse_keyword(Keyword::LEFT)) {
    // OUTER is optional after LEFT, so the result is not looked at.
    p.parse_keyword(Keyword::OUTER);
    op = ast::JoinOp::LeftOuter;
  } else {
    // RIGHT and OUTER are tried in turn: `RIGHT JOIN` and `RIGHT OUTER JOIN` both give RightOuter,
    // and OUTER without RIGHT falls to LeftOuter.
    const bool right = p.parse_keyword(Keyword::RIGHT);
    const bool outer = p.parse_keyword(Keyword::OUTER);
    if (right) {
      op = ast::JoinOp::RightOuter;
    } else if (outer) {
      op = ast::JoinOp::LeftOuter;
    } else if (p.parse_keyword(Keyword::INNER)) {
      op = ast::JoinOp::Inner;
    } else if (p.parse_keyword(Keyword::JOIN)) {
      // The JOIN keyword has just been taken, so this returns ahead of the check below, which
      // would demand a second one.
      return ast::JoinOp::Inner;
    } else {
      // An empty optional inside a successful result, which parse_from tells apart from an error.
      return std::nullopt;
    }
  }
  // Once LEFT, RIGHT, OUTER or INNER has been read the join is committed: `a LEFT b` is an error
  // at `b`, not the end of the list.
  if (auto join = p.expect_keyword(Keyword::JOIN); !join) return std::unexpected(std::move(join.error()));
  return op;
}

}  // namespace

// Each pass reads one source and then the operator that links it to the next, so an operator found
// in one pass is stored in the term of the following pass. The first term has Inner as a filler
// and no ON condition.
std::expected<std::vector<ast::FromTerm>, ParserError> Parser::parse_from() {
  std::vector<ast::FromTerm> terms;
  ast::JoinOp op = ast::JoinOp::Inner;
  for (;;) {
    ast::FromTerm term;
    term.op = op;
    // This parenthesis is the source's, not the expression's: a subquery needs a pair of its own.
    if (consume_token(Token::simple(TokenKind::LParen))) {
      // In `((SELECT * FROM c)) s` the first parenthesis is gone by now and parse_expr sees
      // `(SELECT * FROM c)`. AS may be left out afterwards, but the alias is required.
      auto expr = parse_expr();
      if (!expr) return std::unexpected(std::move(expr.error()));
      if (auto closed = expect_token(Token::simple(TokenKind::RParen)); !closed) {
        return std::unexpected(std::move(closed.error()));
      }
      parse_keyword(Keyword::AS);
      auto alias = parse_identifier();
      if (!alias) return std::unexpected(std::move(alias.error()));
      term.from = ast::Source::Expr{std::move(*expr), std::move(*alias)};
    } else {
      auto collection = parse_collection(true, true);
      if (!collection) return std::unexpected(std::move(collection.error()));
      term.from = std::move(*collection);
    }

    // The current term is not in the list yet, so the list is empty for the first source alone;
    // each joined source must bring an ON condition.
    if (!terms.empty()) {
      if (auto on = expect_keyword(Keyword::ON); !on) return std::unexpected(std::move(on.error()));
      auto condition = parse_expr();
      if (!condition) return std::unexpected(std::move(condition.error()));
      term.on = std::move(*condition);
    }
    terms.push_back(std::move(term));

    auto next = parse_join(*this);
    if (!next) return std::unexpected(std::move(next.error()));
    // Without a join the list ends and the next token stays for the caller. A comma counts as no
    // join, so `a, b` stops after `a`.
    if (!*next) return terms;
    op = **next;
  }
}

// Reads `[COLLECTION] [datasource:]name [(fields)] [alias] [USE ...]`. The two flags govern the
// last two parts; with a flag off, this method does not look for the part.
std::expected<ast::Collection, ParserError> Parser::parse_collection(bool allow_alias, bool allow_use) {
  const bool declared = parse_keyword(Keyword::COLLECTION);
  ast::Collection collection;

  // Whether this is the datasource or the name is known only after looking for a colon.
  auto first = parse_identifier();
  if (!first) return std::unexpected(std::move(first.error()));
  if (consume_token(Token::simple(TokenKind::Colon))) {
    auto name = parse_identifier();
    if (!name) return std::unexpected(std::move(name.error()));
    collection.datasource = std::move(*first);
    collection.name = std::move(*name);
  } else {
    collection.name = std::move(*first);
  }

  // Only COLLECTION announces field types: "c (" alone may belong to the statement around it.
  if (declared && peek_token().token.kind() == TokenKind::LParen) {
    auto def = parse_crdt_map();
    if (!def) return std::unexpected(std::move(def.error()));
    collection.def = std::move(*def);
  }

  if (allow_alias) {
    // USE is a keyword, so it is not mistaken for an alias written without AS.
    auto alias = parse_optional_alias();
    if (!alias) return std::unexpected(std::move(alias.error()));
    collection.alias = std::move(*alias);
  }

  if (allow_use && parse_keyword(Keyword::USE)) {
    // The alias wins as the directive key: `cars AS x USE INDEX i` is filed under `x`. That is why
    // USE has to be read after the alias.
    const std::string key = collection.alias ? collection.alias->value : collection.name.value;
    auto ids = parse_ids_or_directives(key);
    if (!ids) return std::unexpected(std::move(ids.error()));
    // Stays empty after DIRECTIVES and INDEX, whose effect lies in the directive map.
    collection.ids = std::move(*ids);
  }
  return collection;
}

std::expected<std::optional<ast::Expr>, ParserError> Parser::parse_ids_or_directives(std::string_view key) {
  if (parse_context_keyword(ContextKeyword::IDS)) {
    if (parse_context_keyword(ContextKeyword::LIST)) {
      // LIST takes one expression, which may be a parameter as in `USE IDS LIST :ids`.
      auto list = parse_expr();
      if (!list) return std::unexpected(std::move(list.error()));
      return std::optional<ast::Expr>(std::move(*list));
    }
    // Without LIST the items are wrapped in an array, so `USE IDS 'a', 'b'` prints as `USE IDS
    // LIST ['a', 'b']`.
    auto ids = parse_comma_separated(&Parser::parse_expr);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::optional<ast::Expr>(ast::Expr(ast::Array{std::move(*ids)}));
  }

  if (parse_context_keyword(ContextKeyword::DIRECTIVES)) {
    auto json = parse_literal_string();
    if (!json) return std::unexpected(std::move(json.error()));
    if (auto stored = parse_collection_directives(key, *json); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return std::optional<ast::Expr>();
  }

  if (parse_keyword(Keyword::INDEX)) {
    auto index = parse_literal_string();
    if (!index) return std::unexpected(std::move(index.error()));
    // Built as a value, not as JSON text, so that no character of the name can change the
    // directive.
    types::Value::Object directive;
    directive.insert_or_assign("#index", types::Value(std::move(*index)));
    if (auto stored = insert_directive(std::string(key), types::Value(std::move(directive))); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return std::optional<ast::Expr>();
  }

  return expected("IDS, DIRECTIVES or INDEX", peek_token());
}

std::expected<void, ParserError> Parser::parse_collection_directives(std::string_view key, std::string_view json_text) {
  // A directive failure recorded earlier is reported ahead of this text's own JSON, which is not
  // even parsed. The error is copied, so the recorded state stays failed.
  if (const auto* failed = std::get_if<ParserError>(&directive_state())) return std::unexpected(*failed);
  auto json = types::Value::from_json_str(json_text);
  // Valid JSON is not enough: an array such as `[1,2]` is refused because the entry of a
  // collection must be an object.
  if (!json || !json->is_object()) {
    // Point at the string the JSON came in; the JSON reader's own message is not shown.
    prev_token();
    return expected("valid JSON for directive", peek_token());
  }
  return insert_directive(std::string(key), std::move(*json));
}

}  // namespace zelto::zql_parser
