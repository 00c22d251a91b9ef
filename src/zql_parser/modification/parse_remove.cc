// EVICT, DELETE and TOMBSTONE, and the clauses they share with UPDATE.
#include <utility>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

// Starts at FROM, with the verb already read and handed in as the mode; the three verbs differ in
// nothing else here. The node is filled in only after every part has been read, so a failure
// returns the error and no half-built statement.
std::expected<ast::Remove, ParserError> Parser::parse_remove_statement(ast::RemoveMode mode) {
  if (auto from = expect_keyword(Keyword::FROM); !from) return std::unexpected(std::move(from.error()));
  auto collection = parse_collection(/*allow_alias=*/true, /*allow_use=*/true);
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto clauses = parse_modification_clauses();
  if (!clauses) return std::unexpected(std::move(clauses.error()));
  auto directives = statement_directives();
  if (!directives) return std::unexpected(std::move(directives.error()));

  ast::Remove remove;
  remove.collection = std::move(*collection);
  remove.selection = std::move(clauses->selection);
  remove.order_by = std::move(clauses->order_by);
  remove.limit = std::move(clauses->limit);
  remove.offset = std::move(clauses->offset);
  remove.returning = std::move(clauses->returning);
  remove.directives = std::move(*directives);
  remove.remove_mode = mode;
  return remove;
}

// Every clause is optional, and with none present nothing is consumed and the result is empty.
// Reading stops at the first token that fits no remaining clause; that token is not an error here
// but is left for the caller.
std::expected<Parser::ModificationClauses, ParserError> Parser::parse_modification_clauses() {
  ModificationClauses clauses;
  if (parse_keyword(Keyword::WHERE)) {
    auto selection = parse_expr();
    if (!selection) return std::unexpected(std::move(selection.error()));
    clauses.selection = std::move(*selection);
  }

  // ORDER without BY is left unread for the end-of-statement check.
  const std::size_t before_order = index();
  if (parse_keyword(Keyword::ORDER)) {
    if (parse_keyword(Keyword::BY)) {
      auto items = parse_comma_separated(&Parser::parse_order_by_expr);
      if (!items) return std::unexpected(std::move(items.error()));
      clauses.order_by = std::move(*items);
    } else {
      // Puts ORDER back, so that `DELETE FROM cars ORDER a` is reported at ORDER, column 18, and
      // not at the `a` after it.
      set_index(before_order);
    }
  }

  // LIMIT and OFFSET at most once each, in either order; a repeated one is left unread.
  auto rows_after = [&](Keyword keyword,
                        std::optional<ast::RowsToReturn>& slot) -> std::expected<void, ParserError> {
    // The slot must be tested before the keyword, since parse_keyword consumes what it matches and
    // a repeated LIMIT would be lost.
    if (slot || !parse_keyword(keyword)) return {};
    auto rows = parse_rows_to_return();
    if (!rows) return std::unexpected(std::move(rows.error()));
    slot = std::move(*rows);
    return {};
  };
  // The pair is tried twice to allow either order. For `OFFSET 5 LIMIT 10` the first LIMIT pass
  // finds nothing, OFFSET takes 5, the second LIMIT pass takes 10 and the last is skipped, its
  // slot being full. For `LIMIT 1 LIMIT 2` the second LIMIT stays unread.
  for (auto [keyword, slot] : {std::pair{Keyword::LIMIT, &clauses.limit}, std::pair{Keyword::OFFSET, &clauses.offset},
                               std::pair{Keyword::LIMIT, &clauses.limit}, std::pair{Keyword::OFFSET, &clauses.offset}}) {
    if (auto read = rows_after(keyword, *slot); !read) return std::unexpected(std::move(read.error()));
  }

  if (parse_keyword(Keyword::RETURNING)) {
    auto returning = parse_comma_separated(&Parser::parse_select_item);
    if (!returning) return std::unexpected(std::move(returning.error()));
    clauses.returning = std::move(*returning);
  }
  return clauses;
}

}  // namespace zelto::zql_parser
