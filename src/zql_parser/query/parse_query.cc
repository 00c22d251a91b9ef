// SELECT queries: projection, FROM, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT and OFFSET.
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {

// The two-word clauses GROUP BY and ORDER BY. A first word without BY is put back for the
// caller.
bool parse_two_keywords(Parser& p, Keyword first, Keyword second) {
  const std::size_t start = p.index();
  if (!p.parse_keyword(first)) return false;
  if (p.parse_keyword(second)) return true;
  // For `GROUP a` this makes GROUP the next token again, so that the end-of-statement check names
  // GROUP rather than `a`.
  p.set_index(start);
  return false;
}

// The count of LIMIT and OFFSET: an optional "+", then decimal digits that fit a size_t.
std::expected<std::size_t, std::string> parse_count(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts no leading plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  // std::from_chars would read the 1 of `1.5`, stop there and report success, so the characters
  // are checked first.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::size_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // With a 64-bit size_t, 18446744073709551615 still fits and 18446744073709551616 ends here.
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("invalid digit found in string");
  }
  return count;
}

}  // namespace

// Clauses are tried in a fixed order and whatever does not match stays unread: `SELECT a FROM c
// GROUP a` succeeds with GROUP as the next token. Checking that nothing remains is up to the
// caller, which a subquery needs because a parenthesis follows it.
std::expected<ast::Query, ParserError> Parser::parse_query() {
  if (auto select = expect_keyword(Keyword::SELECT); !select) return std::unexpected(std::move(select.error()));
  ast::Query query;

  auto distinct = parse_all_or_distinct();
  if (!distinct) return std::unexpected(std::move(distinct.error()));
  query.distinct = *distinct;

  auto projection = parse_projection();
  if (!projection) return std::unexpected(std::move(projection.error()));
  query.projection = std::move(*projection);

  if (auto from = expect_keyword(Keyword::FROM); !from) return std::unexpected(std::move(from.error()));
  auto from = parse_from();
  if (!from) return std::unexpected(std::move(from.error()));
  query.from = std::move(*from);

  if (parse_keyword(Keyword::WHERE)) {
    auto selection = parse_expr();
    if (!selection) return std::unexpected(std::move(selection.error()));
    query.selection = std::move(*selection);
  }

  if (parse_two_keywords(*this, Keyword::GROUP, Keyword::BY)) {
    auto group_by = parse_comma_separated(&Parser::parse_expr);
    if (!group_by) return std::unexpected(std::move(group_by.error()));
    query.group_by = std::move(*group_by);
  }

  // HAVING does not depend on GROUP BY; it is accepted without one.
  if (parse_keyword(Keyword::HAVING)) {
    auto having = parse_expr();
    if (!having) return std::unexpected(std::move(having.error()));
    query.having = std::move(*having);
  }

  if (parse_two_keywords(*this, Keyword::ORDER, Keyword::BY)) {
    auto order_by = parse_comma_separated(&Parser::parse_order_by_expr);
    if (!order_by) return std::unexpected(std::move(order_by.error()));
    query.order_by = std::move(*order_by);
  }

  // LIMIT and OFFSET in either order, each once; a repeated one is left for the caller.
  for (Keyword keyword : {Keyword::LIMIT, Keyword::OFFSET, Keyword::LIMIT, Keyword::OFFSET}) {
    // For `OFFSET 10 LIMIT 5` the first pass finds no LIMIT, the second reads OFFSET, the third
    // reads LIMIT, and the fourth is skipped because its slot is full.
    std::optional<ast::RowsToReturn>& slot = keyword == Keyword::LIMIT ? query.limit : query.offset;
    // The slot is tested before the keyword is tried, since trying it would consume a repeated
    // LIMIT.
    if (slot || !parse_keyword(keyword)) continue;
    auto value = parse_rows_to_return();
    if (!value) return std::unexpected(std::move(value.error()));
    slot = std::move(*value);
  }

  // Read last, so that the entries which USE clauses stored during parse_from are included. A
  // recorded directive failure surfaces here and fails the whole query.
  auto directives = statement_directives();
  if (!directives) return std::unexpected(std::move(directives.error()));
  query.directives = std::move(*directives);
  return query;
}

std::expected<std::vector<ast::SelectItem>, ParserError> Parser::parse_projection() {
  // These words allow a single expression: with `RAW a, b` the comma is left over and the FROM
  // check in parse_query fails on it.
  if (parse_one_of_keywords({Keyword::RAW, Keyword::VALUE, Keyword::ELEMENT})) {
    auto expr = parse_expr();
    if (!expr) return std::unexpected(std::move(expr.error()));
    std::vector<ast::SelectItem> items;
    items.emplace_back(ast::SelectItem::RawExpr{std::move(*expr)});
    return items;
  }
  return parse_comma_separated(&Parser::parse_select_item);
}

std::expected<ast::SelectItem, ParserError> Parser::parse_select_item() {
  // A leading `*` is settled before parse_expr is asked, and it returns at once, so no alias is
  // looked for after it.
  if (consume_token(Token::simple(TokenKind::Mul))) return ast::SelectItem(ast::SelectItem::Wildcard{});
  auto expr = parse_expr();
  if (!expr) return std::unexpected(std::move(expr.error()));
  // parse_expr delivers `c.*` as a wildcard path. The expression before the star is lifted out,
  // and here too no alias is read.
  if (auto* wildcard = expr->get_if<ast::Expr::WildcardPath>()) {
    return ast::SelectItem(ast::SelectItem::QualifiedWildcard{std::move(*wildcard->expr)});
  }
  // FILTER (WHERE condition) after an aggregate, in a dialect that allows it. Neither ZQL dialect
  // does, so there FILTER, a reserved word, ends the item.
  if (dialect().allows_aggregate_filter() && parse_keyword(Keyword::FILTER)) {
    if (auto open = expect_token(kLParen); !open) return std::unexpected(std::move(open.error()));
    if (auto where = expect_keyword(Keyword::WHERE); !where) return std::unexpected(std::move(where.error()));
    auto filter = parse_expr();
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (auto closed = expect_token(kRParen); !closed) return std::unexpected(std::move(closed.error()));
    // The filter wraps the aggregate before the alias is read, so in `count(*) FILTER (WHERE a) AS
    // n` the name belongs to the wrapped expression.
    expr = ast::Expr(ast::Expr::AggregateExpressionWithFilter{std::move(*expr), std::move(*filter)});
  }
  auto alias = parse_optional_alias();
  if (!alias) return std::unexpected(std::move(alias.error()));
  if (*alias) return ast::SelectItem(ast::SelectItem::ExprWithAlias{std::move(*expr), std::move(**alias)});
  return ast::SelectItem(ast::SelectItem::UnnamedExpr{std::move(*expr)});
}

std::expected<std::optional<ast::Ident>, ParserError> Parser::parse_optional_alias() {
  // AS makes the name mandatory; without it a missing name is no error and gives an empty
  // optional.
  const bool after_as = parse_keyword(Keyword::AS);
  const TokenWithLocation& next = next_token();
  const Word* word = next.token.if_word();
  // Only words that are no keyword qualify, which keeps FROM in `SELECT a FROM c` from becoming an
  // alias. A reserved word in backticks passes as a name.
  if (word != nullptr && word->keyword == Keyword::NoKeyword) {
    auto ident = verify_identifier(*word);
    if (!ident) return std::unexpected(std::move(ident.error()));
    return std::optional<ast::Ident>(std::move(*ident));
  }
  if (after_as) return expected("an identifier", next);
  // next_token has already moved past the token, so it is handed back for whatever clause follows.
  prev_token();
  return std::optional<ast::Ident>();
}

std::expected<bool, ParserError> Parser::parse_all_or_distinct() {
  // ALL is the default and gives false, as does writing neither word. ALL is tried first, so the
  // conflict is recognized for `ALL DISTINCT` in that order.
  const bool all = parse_keyword(Keyword::ALL);
  const bool distinct = parse_keyword(Keyword::DISTINCT);
  if (all && distinct) return std::unexpected(ParserError::parser("Cannot specify both ALL and DISTINCT"));
  return distinct;
}

std::expected<ast::RowsToReturn, ParserError> Parser::parse_rows_to_return() {
  auto value = parse_number_value();
  if (!value) return std::unexpected(std::move(value.error()));
  // `LIMIT :n` keeps the parameter's name in the tree instead of a count.
  if (auto* parameter = std::get_if<ast::Value::Placeholder>(&value->node)) {
    return ast::RowsToReturn(ast::RowsToReturn::Parameter{std::move(parameter->name)});
  }
  const auto* number = std::get_if<ast::Value::Number>(&value->node);
  if (number == nullptr) {
    // Steps back over the value so that the error names it and not the token after it.
    prev_token();
    return expected("literal number", peek_token());
  }
  // Number tokens cover more than counts: `1.5` and `1e3` get this far and are refused here. For
  // `5L` the text is `5`, without the suffix.
  auto count = parse_count(number->text);
  if (!count) {
    return std::unexpected(ParserError::parser("Could not parse '" + number->text + "' as usize: " + count.error()));
  }
  return ast::RowsToReturn(ast::RowsToReturn::Fixed{*count});
}

std::expected<ast::OrderByExpr, ParserError> Parser::parse_order_by_expr() {
  auto expr = parse_expr();
  if (!expr) return std::unexpected(std::move(expr.error()));
  // Three states: a direction that was not written stays empty and differs from an explicit ASC,
  // so the query can print as it was written.
  std::optional<bool> asc;
  if (parse_keyword(Keyword::ASC)) {
    asc = true;
  } else if (parse_keyword(Keyword::DESC)) {
    asc = false;
  }
  return ast::OrderByExpr{std::move(*expr), asc};
}

}  // namespace zelto::zql_parser
