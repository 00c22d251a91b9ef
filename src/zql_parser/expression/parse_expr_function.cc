// Function calls: arguments (positional, named, * and qualifier.*) and the OVER clause. Every
// call, aggregate or not, is a Function node; aggregates are told apart by name later.
#include <utility>
#include <vector>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {

using ast::Expr;


// The two-keyword clause (PARTITION BY, ORDER BY, CURRENT ROW), or nothing taken.
bool parse_keywords(Parser& p, Keyword first, Keyword second) {
  // Both words are tested before either is taken, so a lone first word leaves the cursor where it
  // was.
  if (!p.peek_token().token.is_keyword(first) || !p.peek_nth_token(1).token.is_keyword(second)) return false;
  p.next_token();
  p.next_token();
  return true;
}

}  // namespace

// The cursor stands on the opening parenthesis. f(x) leaves over empty, while f(x) OVER () sets it
// to a spec without partition, order or frame, so the two stay distinguishable in the tree.
std::expected<ast::Expr, ParserError> Parser::parse_function(ast::ObjectName name) {
  if (auto open = expect_token(kLParen); !open) return fail(open);
  auto distinct = parse_all_or_distinct();
  if (!distinct) return fail(distinct);
  // This also takes the closing parenthesis, so OVER is the next thing to look for.
  auto args = parse_optional_args();
  if (!args) return fail(args);

  ast::Function f{std::move(name), std::move(*args), std::nullopt, *distinct, false};
  if (parse_keyword(Keyword::OVER)) {
    if (auto open = expect_token(kLParen); !open) return fail(open);
    ast::WindowSpec spec;
    if (parse_keywords(*this, Keyword::PARTITION, Keyword::BY)) {
      auto partition = parse_comma_separated(&Parser::parse_expr);
      if (!partition) return fail(partition);
      spec.partition_by = std::move(*partition);
    }
    if (parse_keywords(*this, Keyword::ORDER, Keyword::BY)) {
      auto order = parse_comma_separated(&Parser::parse_order_by_expr);
      if (!order) return fail(order);
      spec.order_by = std::move(*order);
    }
    // Whatever is left before the closing parenthesis has to be a frame. A PARTITION BY written
    // after ORDER BY therefore fails in parse_window_frame_units.
    if (!consume_token(kRParen)) {
      auto frame = parse_window_frame();
      if (!frame) return fail(frame);
      spec.window_frame = std::move(*frame);
      if (auto closed = expect_token(kRParen); !closed) return fail(closed);
    }
    f.over = std::move(spec);
  }
  return Expr(std::move(f));
}

// Starts behind the opening parenthesis and takes the closing one. The empty list is handled
// first, because parsing an argument needs at least one expression or a *.
std::expected<std::vector<ast::FunctionArg>, ParserError> Parser::parse_optional_args() {
  if (consume_token(kRParen)) return std::vector<ast::FunctionArg>{};
  auto args = parse_comma_separated(&Parser::parse_function_args);
  if (!args) return args;
  if (auto closed = expect_token(kRParen); !closed) return fail(closed);
  return args;
}

std::expected<ast::FunctionArg, ParserError> Parser::parse_function_args() {
  std::optional<ast::Ident> name;
  // An argument name is recognised by the arrow behind it, so the second token is checked before
  // the first is taken; without an arrow both are left for the value.
  if (peek_nth_token(1).token == Token::simple(TokenKind::RArrow)) {
    auto ident = parse_identifier();
    if (!ident) return fail(ident);
    if (auto arrow = expect_token(Token::simple(TokenKind::RArrow)); !arrow) return fail(arrow);
    name = std::move(*ident);
  }
  auto arg = [this]() -> std::expected<ast::FunctionArgExpr, ParserError> {
    // A bare * has to be caught before parse_expr, as parse_prefix has no case of its own for it.
    if (consume_token(Token::simple(TokenKind::Mul))) return ast::FunctionArgExpr::Wildcard{};
    auto expr = parse_expr();
    if (!expr) return fail(expr);
    // A path ending in .* is a qualified wildcard: the path before it.
    if (auto* wildcard = expr->get_if<Expr::WildcardPath>()) {
      // Only the outermost node is examined: f(a.*) gives a qualified wildcard for a, while
      // f((a.*)) stays an ordinary expression argument.
      return ast::FunctionArgExpr::QualifiedWildcard{std::move(*wildcard->expr)};
    }
    return ast::FunctionArgExpr::Expr{std::move(*expr)};
  }();
  if (!arg) return fail(arg);
  if (name) return ast::FunctionArg::Named{std::move(*name), std::move(*arg)};
  return ast::FunctionArg::Unnamed{std::move(*arg)};
}

// ROWS 5 PRECEDING fills the start and leaves end_bound empty; ROWS BETWEEN 5 PRECEDING AND
// CURRENT ROW fills both. The expression 5 ends at PRECEDING, which has strength 0, so the AND is
// still there for expect_keyword.
std::expected<ast::WindowFrame, ParserError> Parser::parse_window_frame() {
  auto units = parse_window_frame_units();
  if (!units) return fail(units);
  const bool between = parse_keyword(Keyword::BETWEEN);
  auto start = parse_window_frame_bound();
  if (!start) return fail(start);
  ast::WindowFrame frame{*units, std::move(*start), std::nullopt};
  if (between) {
    if (auto and_ = expect_keyword(Keyword::AND); !and_) return fail(and_);
    auto end = parse_window_frame_bound();
    if (!end) return fail(end);
    frame.end_bound = std::move(*end);
  }
  return frame;
}

std::expected<ast::WindowFrameUnits, ParserError> Parser::parse_window_frame_units() {
  const TokenWithLocation& t = next_token();
  if (t.token.is_keyword(Keyword::ROWS)) return ast::WindowFrameUnits::Rows;
  if (t.token.is_keyword(Keyword::RANGE)) return ast::WindowFrameUnits::Range;
  if (t.token.is_keyword(Keyword::GROUPS)) return ast::WindowFrameUnits::Groups;
  return expected("ROWS, RANGE or GROUPS", t);
}

// UNBOUNDED leaves rows empty, so UNBOUNDED PRECEDING is a Preceding without a value and 5
// PRECEDING one that holds the expression 5. A direction word is required after both; only CURRENT
// ROW stands alone.
std::expected<ast::WindowFrameBound, ParserError> Parser::parse_window_frame_bound() {
  if (parse_keywords(*this, Keyword::CURRENT, Keyword::ROW)) return ast::WindowFrameBound::CurrentRow{};
  std::optional<ast::Box<Expr>> rows;
  if (!parse_keyword(Keyword::UNBOUNDED)) {
    auto expr = parse_expr();
    if (!expr) return fail(expr);
    rows = std::move(*expr);
  }
  if (parse_keyword(Keyword::PRECEDING)) return ast::WindowFrameBound::Preceding{std::move(rows)};
  if (parse_keyword(Keyword::FOLLOWING)) return ast::WindowFrameBound::Following{std::move(rows)};
  return expected("PRECEDING or FOLLOWING", peek_token());
}

}  // namespace zelto::zql_parser
