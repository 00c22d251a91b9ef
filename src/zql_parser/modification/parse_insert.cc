// INSERT and the documents it inserts.
#include <utility>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {


// The kinds of expression that stand for a whole document; anything computed (1 + 2, a path)
// is refused here rather than at run time.
bool is_document_expr(const ast::Expr& e) {
  return e.is<ast::Object>() || e.is<ast::Array>() || e.is<ast::Value>() || e.is<ast::Function>();
}

}  // namespace

std::expected<ast::Statement, ParserError> Parser::parse_insert() {
  if (auto into = expect_keyword(Keyword::INTO); !into) return std::unexpected(std::move(into.error()));
  auto collection = parse_collection(/*allow_alias=*/false, /*allow_use=*/false);
  if (!collection) return std::unexpected(std::move(collection.error()));

  ast::Insert insert;
  insert.collection = std::move(*collection);
  insert.initial = parse_keyword(Keyword::INITIAL);

  if (parse_keyword(Keyword::DOCUMENTS) || parse_keyword(Keyword::VALUES)) {
    do {
      auto document = parse_document();
      if (!document) return std::unexpected(std::move(document.error()));
      insert.documents.push_back(std::move(*document));
    } while (consume_token(kComma));
  } else if (insert.initial) {
    return expected("keyword DOCUMENTS or VALUES", peek_token());
  } else {
    auto query = parse_query();
    if (!query) return std::unexpected(std::move(query.error()));
    insert.select = ast::Box<ast::Query>(std::move(*query));
  }

  // An initial insert has no conflict action: an ON clause after it is left for the end check.
  if (!insert.initial && parse_keyword(Keyword::ON)) {
    if (auto id = expect_context_keyword(ContextKeyword::ID); !id) return std::unexpected(std::move(id.error()));
    if (auto conflict = expect_context_keyword(ContextKeyword::CONFLICT); !conflict) {
      return std::unexpected(std::move(conflict.error()));
    }
    auto action = expect_one_of_keywords({Keyword::DO, Keyword::FAIL});
    if (!action) return std::unexpected(std::move(action.error()));
    if (*action == Keyword::FAIL) {
      insert.conflict_strategy = ast::ConflictStrategy::Fail;
    } else if (parse_keyword(Keyword::NOTHING)) {
      insert.conflict_strategy = ast::ConflictStrategy::DoNothing;
    } else if (parse_keyword(Keyword::UPDATE_LOCAL_DIFF)) {
      insert.conflict_strategy = ast::ConflictStrategy::DoUpdateLocalDiff;
    } else {
      auto update = expect_one_of_keywords({Keyword::UPDATE, Keyword::MERGE});
      if (!update) return std::unexpected(std::move(update.error()));
      insert.conflict_strategy = ast::ConflictStrategy::DoUpdate;
    }
  }

  if (parse_keyword(Keyword::RETURNING)) {
    auto returning = parse_comma_separated(&Parser::parse_select_item);
    if (!returning) return std::unexpected(std::move(returning.error()));
    insert.returning = std::move(*returning);
  }

  auto directives = statement_directives();
  if (!directives) return std::unexpected(std::move(directives.error()));
  insert.directives = std::move(*directives);
  return ast::Statement(std::move(insert));
}

std::expected<ast::Document, ParserError> Parser::parse_document() {
  if (auto open = expect_token(kLParen); !open) return std::unexpected(std::move(open.error()));
  const std::size_t start = index();
  auto expr = parse_expr();
  // A document that fails to parse is named by its first token, except when the text nests too
  // deep: that error ends the whole parse as it is.
  if (!expr && expr.error().kind() == ParserError::Kind::RecursionLimitExceeded) {
    return std::unexpected(std::move(expr.error()));
  }
  if (!expr || !is_document_expr(*expr)) {
    set_index(start);
    return expected("document value", peek_token());
  }
  if (auto close = expect_token(kRParen); !close) return std::unexpected(std::move(close.error()));
  return ast::Document(ast::Document::Expr{std::move(*expr)});
}

}  // namespace zelto::zql_parser
