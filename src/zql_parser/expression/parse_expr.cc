// The expression grammar: precedence climbing over the token cursor.
//
// Depth. Text comes from peers, so nothing here may nest without bound. parse_expr holds one
// level of the parser's budget; so do the prefix operators (which recur through parse_subexpr
// without parse_expr) and every operator beyond the first that wraps the expression built so far
// in one loop of parse_subexpr (a - b - c - ... builds a left-deep tree). Chains of AND and OR
// are the exception: their operands are collected flat and combined into a balanced tree, so a
// filter of ten thousand conditions is log2 deep and costs no budget.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::zql_parser {

namespace {

using ast::BinaryOperator;
using ast::Expr;

Token simple(TokenKind kind) { return Token::simple(kind); }

// Neighbours combined pairwise from the left, an odd last one carried over, until one is left:
// a AND b AND c AND d is (a AND b) AND (c AND d).
Expr balanced_chain(std::vector<Expr> operands, BinaryOperator op) {
  // Needs at least one operand, as front() has nothing to return otherwise; close_chain passes two
  // or more. Five operands a to e become (a b), (c d), e, then ((a b) (c d)), e, then one tree:
  // three rounds, with the left-to-right order kept.
  while (operands.size() > 1) {
    std::vector<Expr> next;
    next.reserve((operands.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < operands.size(); i += 2) {
      next.push_back(Expr::binary(std::move(operands[i]), op, std::move(operands[i + 1])));
    }
    if (operands.size() % 2 == 1) next.push_back(std::move(operands.back()));
    operands = std::move(next);
  }
  return std::move(operands.front());
}

// nullopt sends the token down the parse_infix route in parse_subexpr, which wraps the expression
// and counts towards depth.
std::optional<BinaryOperator> boolean_operator(const Token& token) {
  if (token.is_keyword(Keyword::AND)) return BinaryOperator::And;
  if (token.is_keyword(Keyword::OR)) return BinaryOperator::Or;
  return std::nullopt;
}

// nullopt is not yet an error: parse_infix goes on to try the postfix and path tokens and fails
// only if none of them fits. Eq and DoubleEq give the same operator, so the tree does not keep
// which one was written.
std::optional<BinaryOperator> binary_operator(TokenKind kind) {
  switch (kind) {
    case TokenKind::DoubleEq:
    case TokenKind::Eq: return BinaryOperator::Eq;
    case TokenKind::Neq: return BinaryOperator::NotEq;
    case TokenKind::Lt: return BinaryOperator::Lt;
    case TokenKind::Gt: return BinaryOperator::Gt;
    case TokenKind::LtEq: return BinaryOperator::LtEq;
    case TokenKind::GtEq: return BinaryOperator::GtEq;
    case TokenKind::Plus: return BinaryOperator::Plus;
    case TokenKind::Minus: return BinaryOperator::Minus;
    case TokenKind::Mul: return BinaryOperator::Multiply;
    case TokenKind::Div: return BinaryOperator::Divide;
    case TokenKind::Mod: return BinaryOperator::Modulo;
    case TokenKind::StringConcat: return BinaryOperator::StringConcat;
    default: return std::nullopt;
  }
}

// The literal, parameter or variable whose first token was just taken.
std::expected<Expr, ParserError> value_expr(Parser& p) {
  // The caller has moved past the token, but parse_value reads it itself. Without this step back
  // the token after it would be parsed as the value.
  p.prev_token();
  auto value = p.parse_value();
  if (!value) return Parser::fail(value);
  return Expr(std::move(*value));
}

std::unexpected<ParserError> no_infix_parser(const Token& token) {
  return std::unexpected(ParserError::parser("No infix parser for token " + token.debug_string()));
}

}  // namespace

// For text that must hold one expression and nothing else. parse_expr stops without complaint at a
// token that cannot continue the expression, so a = 1 b would succeed with b unread; expect_eof
// turns such leftovers into an error.
std::expected<ast::Expr, ParserError> Parser::parse_isolated_expr() {
  auto expr = parse_expr();
  if (!expr) return expr;
  if (auto eof = expect_eof(); !eof) return std::unexpected(std::move(eof.error()));
  return expr;
}

// Starts afresh at precedence 0, so any operator with a non-zero strength can join. The guard has
// to stay a local that outlives the call to parse_subexpr, because it holds the level while nested
// text is parsed.
std::expected<ast::Expr, ParserError> Parser::parse_expr() {
  auto guard = take_depth_guard(NearLimitLog::Emit);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return parse_subexpr(0);
}

// Reads one prefix, then folds in operators that bind tighter than precedence and leaves the first
// other one to the caller. For a + b * c at 0, the right side of + is parsed at 30, where * (40)
// passes, giving a + (b * c). For a * b + c the right side is parsed at 40, + (30) ends it, and
// this loop builds (a * b) + c. No depth level is taken on entry, so a caller that recurs here
// without raising the precedence must hold a guard.
std::expected<ast::Expr, ParserError> Parser::parse_subexpr(std::uint8_t precedence) {
  ZLOG_TRACE(kParserTarget, "parsing expr", logging::field("precedence", static_cast<unsigned>(precedence)));
  auto first = parse_prefix();
  if (!first) return first;
  Expr expr = std::move(*first);
  ZLOG_TRACE(kParserTarget, "parsed prefix", logging::schema_name("expr", without_literals(ast::to_string(expr))));

  // The AND or OR chain being collected (its first operand is the expression read before it).
  std::optional<BinaryOperator> chain_op;
  std::vector<Expr> chain;
  // While a chain is open its first operand has been moved out of expr, so this must run before
  // expr is read again: when the operator changes, before parse_infix and before the final return.
  // clear() gives the moved-from vector a known empty state for the next chain.
  const auto close_chain = [&] {
    if (!chain_op) return;
    expr = balanced_chain(std::move(chain), *chain_op);
    chain.clear();
    chain_op.reset();
  };
  // Levels held for the operators that wrapped `expr`; the first is paid for by the level that
  // entered this loop.
  std::vector<DepthGuard> wraps;
  std::size_t wrap_count = 0;

  for (;;) {
    auto next = get_next_precedence();
    if (!next) return fail(next);
    ZLOG_TRACE(kParserTarget, "next precedence", logging::field("precedence", static_cast<unsigned>(*next)));
    // The test is <= so that equal operators group to the left: in a - b - c the right side of the
    // first minus is parsed at 30, meets the second minus at 30 and stops, giving (a - b) - c.
    // Strength 0 ends the loop at any precedence.
    if (*next <= precedence) break;

    if (auto op = boolean_operator(peek_token().token)) {
      next_token();
      auto right = parse_subexpr(*next);
      if (!right) return right;
      // The same operator extends the chain; a different one closes it and makes the result the
      // first operand of a new chain. In a AND b OR c, [a, b] closes into (a AND b) and [(a AND
      // b), c] opens for OR. In a OR b AND c the right side of OR, parsed at 5, already holds b
      // AND c whole.
      if (chain_op != op) {
        close_chain();
        chain_op = op;
        chain.push_back(std::move(expr));
      }
      chain.push_back(std::move(*right));
      continue;
    }

    close_chain();
    // The guards stay in wraps until this call returns, since the tree in expr remains that deep.
    // a - b - c takes one level here: the first minus is free and the second is counted.
    if (++wrap_count > 1) {
      auto guard = take_depth_guard();
      if (!guard) return fail(guard);
      wraps.push_back(std::move(*guard));
    }
    auto infix = parse_infix(std::move(expr), *next);
    if (!infix) return infix;
    expr = std::move(*infix);
  }
  close_chain();
  return expr;
}

// Looks at the coming token without moving the cursor; a larger number binds tighter and 0 ends
// the expression. The numbers also have to fit the constants passed to parse_subexpr elsewhere: 15
// in parse_not, 19 for patterns, 20 for BETWEEN bounds and 30 for a unary sign. Changing one means
// checking those too.
std::expected<std::uint8_t, ParserError> Parser::get_next_precedence() const {
  ZLOG_TRACE(kParserTarget, "get_next_precedence() ", logging::schema_name("token", without_literals(peek_token().token.to_string())));
  if (auto hooked = dialect().get_next_precedence(*this)) return std::move(*hooked);
  const Token& token = peek_token().token;
  if (const Word* w = token.if_word()) {
    switch (w->keyword) {
      case Keyword::OR: return 5;
      case Keyword::XOR: return 7;
      case Keyword::AND: return 10;
      case Keyword::NOT: {
        // After an operand, NOT is an operator only in front of one of these words, and it takes
        // the strength of that word. Followed by anything else it gets 0 and the expression ends
        // before it.
        const Token& after = peek_nth_token(1).token;
        if (after.is_keyword(Keyword::IN) || after.is_keyword(Keyword::BETWEEN)) return 20;
        if (after.is_keyword(Keyword::LIKE) || after.is_keyword(Keyword::ILIKE) || after.is_keyword(Keyword::SIMILAR)) {
          return 19;
        }
        return 0;
      }
      // Above the 15 of parse_not, so NOT a IS NULL is NOT (a IS NULL), and below the comparisons,
      // so a = b IS NULL is (a = b) IS NULL.
      case Keyword::IS: return 17;
      case Keyword::IN:
      case Keyword::BETWEEN:
      case Keyword::OPERATOR: return 20;
      case Keyword::LIKE:
      case Keyword::ILIKE:
      case Keyword::SIMILAR: return 19;
      default: return 0;
    }
  }
  switch (token.kind()) {
    case TokenKind::DoubleEq:
    case TokenKind::Eq:
    case TokenKind::Neq:
    case TokenKind::Lt:
    case TokenKind::Gt:
    case TokenKind::LtEq:
    case TokenKind::GtEq:
    case TokenKind::Spaceship:
    case TokenKind::Tilde: return 20;
    case TokenKind::Pipe: return 21;
    case TokenKind::Caret:
    case TokenKind::ShiftLeft:
    case TokenKind::ShiftRight:
    case TokenKind::Sharp: return 22;
    case TokenKind::Ampersand: return 23;
    case TokenKind::Plus:
    case TokenKind::Minus: return 30;
    case TokenKind::Mul:
    case TokenKind::Div:
    case TokenKind::Mod:
    case TokenKind::StringConcat: return 40;
    case TokenKind::Period:
    case TokenKind::DoubleColon:
    case TokenKind::LBracket:
    case TokenKind::ExclamationMark:
    case TokenKind::Arrow: return 50;
    default: return 0;
  }
}

std::expected<ast::Expr, ParserError> Parser::parse_prefix() {
  if (auto hooked = dialect().parse_prefix(*this)) return std::move(*hooked);
  const TokenWithLocation& t = next_token();
  switch (t.token.kind()) {
    case TokenKind::Number:
    case TokenKind::HexNumber:
    case TokenKind::SingleQuotedString:
    case TokenKind::DoubleQuotedString:
    case TokenKind::EscapedStringLiteral:
    case TokenKind::HexStringLiteral:
    case TokenKind::Colon:
    case TokenKind::AtSign:
    case TokenKind::Placeholder: return value_expr(*this);
    case TokenKind::Word: return parse_word_prefix(t);
    case TokenKind::Plus:
    case TokenKind::Minus: {
      // Unary operators nest through parse_subexpr alone: - - - ... 1 must draw on the budget.
      auto guard = take_depth_guard();
      if (!guard) return fail(guard);
      // 30 is also the strength of binary plus and minus, so a sign takes in tighter operators and
      // stops at the next sum: -a * b is -(a * b), while -a + b is (-a) + b.
      auto operand = parse_subexpr(30);
      if (!operand) return operand;
      // t refers to the sign's token and is read again after the operand has been parsed, so this
      // relies on tokens staying in place while the cursor moves.
      const auto op = t.token.kind() == TokenKind::Plus ? ast::UnaryOperator::Plus : ast::UnaryOperator::Minus;
      return Expr::unary(op, std::move(*operand));
    }
    case TokenKind::LParen: return parse_parenthesized();
    case TokenKind::LBracket: return parse_array_expr();
    case TokenKind::LBrace: return parse_object_expr();
    default: return expected("an expression", t);
  }
}

std::expected<ast::Expr, ParserError> Parser::parse_word_prefix(const TokenWithLocation& t) {
  const Word& word = *t.token.if_word();
  switch (word.keyword) {
    case Keyword::ANY: return parse_array_search(false);
    case Keyword::EVERY: return parse_array_search(true);
    case Keyword::ARRAY: return parse_array_object_transform(true);
    case Keyword::OBJECT: return parse_array_object_transform(false);
    case Keyword::CASE: return parse_case_expr();
    case Keyword::CAST: return parse_cast_expr();
    case Keyword::POSITION: return parse_position_expr();
    case Keyword::SUBSTRING: return parse_substring_expr();
    case Keyword::TRIM: return parse_trim_expr();
    case Keyword::EXISTS: return parse_exists_expr(false);
    case Keyword::TRUE:
    case Keyword::FALSE:
    case Keyword::NULL_:
    case Keyword::MISSING: return value_expr(*this);
    case Keyword::NOT: {
      // NOT NOT NOT a recurs through parse_not and parse_subexpr without entering parse_expr, so
      // the level is taken here.
      auto guard = take_depth_guard();
      if (!guard) return fail(guard);
      return parse_not();
    }
    // Words that open or divide a statement are never names here: a printed `(SELECT * f)`
    // or `(WITH ...)` would read back as a subquery, and a clause keyword taken as a name lets
    // a broken statement through.
    case Keyword::SELECT:
    case Keyword::WITH:
    case Keyword::FROM:
    case Keyword::INTO: return expected("an expression", t);
    default: break;
  }

  // A name, a path or a function call.
  auto first = verify_identifier(word);
  if (!first) return fail(first);
  const Token& after = peek_token().token;
  const bool period = after == simple(TokenKind::Period);
  // A lone name ends here. A bracket behind it, as in a[0], is left for the loop in parse_subexpr,
  // which passes it to parse_infix.
  if (!period && after != simple(TokenKind::LParen)) return Expr(std::move(*first));

  std::vector<ast::Ident> names;
  bool dynamic_next = false;
  if (period) {
    next_token();
    for (;;) {
      const TokenWithLocation& n = next_token();
      // The bracket goes back unread while the period before it stays consumed; dynamic_next tells
      // parse_path so.
      if (n.token == simple(TokenKind::LBracket)) {
        prev_token();
        dynamic_next = true;
        break;
      }
      // a.b.* becomes a WildcardPath around the path a.b, and a.* one around a path with no
      // fields. parse_function_args unwraps this shape into a qualified wildcard, so the two
      // places must agree on it.
      if (n.token == simple(TokenKind::Mul)) {
        std::vector<ast::PathComponent> fields;
        for (ast::Ident& name : names) fields.emplace_back(ast::PathComponent::Field{std::move(name)});
        return Expr::WildcardPath{Expr(Expr::Path{Expr(std::move(*first)), std::move(fields)})};
      }
      const Word* w = n.token.if_word();
      if (w == nullptr) return expected("an identifier or a '*' after '.'", n);
      auto name = verify_identifier(*w);
      if (!name) return fail(name);
      names.push_back(std::move(*name));
      if (!consume_token(simple(TokenKind::Period))) break;
    }
  }

  // Only here is it known whether the dotted names form a function name or a path: a.b(x) calls
  // the name with parts a and b, while a.b is the root a with the field b. The parenthesis is only
  // peeked at, because parse_function takes it itself.
  if (peek_token().token == simple(TokenKind::LParen)) {
    ast::ObjectName name;
    name.parts.reserve(names.size() + 1);
    name.parts.push_back(std::move(*first));
    for (ast::Ident& n : names) name.parts.push_back(std::move(n));
    return parse_function(std::move(name));
  }
  std::vector<ast::PathComponent> fields;
  fields.reserve(names.size());
  for (ast::Ident& name : names) fields.emplace_back(ast::PathComponent::Field{std::move(name)});
  return parse_path(Expr(std::move(*first)), std::move(fields), dynamic_next);
}

// The opening parenthesis is already taken. Without a query keyword a comma list is read and its
// length decides the node: (a, b) is a Tuple, (a) a Nested.
std::expected<ast::Expr, ParserError> Parser::parse_parenthesized() {
  const Token& next = peek_token().token;
  if (next.is_keyword(Keyword::SELECT) || next.is_keyword(Keyword::WITH)) {
    // parse_query takes SELECT only: WITH fails there.
    auto query = parse_query();
    if (!query) return fail(query);
    if (auto closed = expect_token(simple(TokenKind::RParen)); !closed) return fail(closed);
    return Expr::Subquery{std::move(*query)};
  }
  auto list = parse_comma_separated(&Parser::parse_expr);
  if (!list) return fail(list);
  if (auto closed = expect_token(simple(TokenKind::RParen)); !closed) return fail(closed);
  if (list->size() > 1) return Expr::Tuple{std::move(*list)};
  Expr inner = std::move(list->front());
  // Redundant parentheses collapse to one level.
  if (inner.is<Expr::Nested>()) return inner;
  return Expr::nested(std::move(inner));
}

// precedence is the strength of the operator at the cursor. Parsing the right side at that same
// strength is what makes the binary operators group to the left.
std::expected<ast::Expr, ParserError> Parser::parse_infix(ast::Expr left, std::uint8_t precedence) {
  if (auto hooked = dialect().parse_infix(*this, left, precedence)) return std::move(*hooked);
  const TokenWithLocation& t = next_token();
  if (const Word* w = t.token.if_word()) {
    switch (w->keyword) {
      case Keyword::AND:
      case Keyword::OR: {
        auto right = parse_subexpr(precedence);
        if (!right) return right;
        const auto op = w->keyword == Keyword::AND ? BinaryOperator::And : BinaryOperator::Or;
        return Expr::binary(std::move(left), op, std::move(*right));
      }
      case Keyword::IS: return parse_is(std::move(left));
      case Keyword::NOT:
      case Keyword::IN:
      case Keyword::BETWEEN:
      case Keyword::LIKE:
      case Keyword::ILIKE:
      // parse_negatable reads the optional NOT and the operator word itself, so the word just
      // taken goes back first.
      case Keyword::SIMILAR: prev_token(); return parse_negatable(std::move(left));
      default: return no_infix_parser(t.token);
    }
  }
  if (auto op = binary_operator(t.token.kind())) {
    auto right = parse_subexpr(precedence);
    if (!right) return right;
    return Expr::binary(std::move(left), *op, std::move(*right));
  }
  switch (t.token.kind()) {
    case TokenKind::ExclamationMark: return Expr::unary(ast::UnaryOperator::PGPostfixFactorial, std::move(left));
    case TokenKind::LBracket: {
      auto element = parse_array_index();
      if (!element) return fail(element);
      std::vector<ast::PathComponent> components;
      components.push_back(std::move(*element));
      return parse_path(std::move(left), std::move(components), false);
    }
    case TokenKind::Period: {
      if (consume_token(simple(TokenKind::Mul))) return Expr::WildcardPath{Expr(Expr::Path{std::move(left), {}})};
      if (peek_token().token == simple(TokenKind::LBracket)) return parse_path(std::move(left), {}, true);
      auto field = parse_identifier();
      if (!field) return fail(field);
      std::vector<ast::PathComponent> components;
      components.emplace_back(ast::PathComponent::Field{std::move(*field)});
      return parse_path(std::move(left), std::move(components), false);
    }
    case TokenKind::Arrow: {
      auto right = parse_expr();
      if (!right) return right;
      return Expr::JsonAccess{std::move(left), ast::JsonOperator::Arrow, std::move(*right)};
    }
    default: return no_infix_parser(t.token);
  }
}

// IS is already taken. UNKNOWN yields the same nodes as NULL, with and without NOT.
std::expected<ast::Expr, ParserError> Parser::parse_is(ast::Expr left) {
  const std::size_t after_is = index();
  if (parse_keyword(Keyword::NULL_) || parse_keyword(Keyword::UNKNOWN)) return Expr::IsNull{std::move(left)};
  if (parse_keyword(Keyword::MISSING)) return Expr::IsMissing{std::move(left)};
  if (parse_keyword(Keyword::TRUE)) return Expr::IsOp{std::move(left), ast::IsOperator::IsTrue};
  if (parse_keyword(Keyword::FALSE)) return Expr::IsOp{std::move(left), ast::IsOperator::IsFalse};
  const bool negated = parse_keyword(Keyword::NOT);
  if (negated) {
    if (parse_keyword(Keyword::NULL_) || parse_keyword(Keyword::UNKNOWN)) return Expr::IsNotNull{std::move(left)};
    if (parse_keyword(Keyword::MISSING)) return Expr::IsNotMissing{std::move(left)};
    if (parse_keyword(Keyword::TRUE)) return Expr::IsOp{std::move(left), ast::IsOperator::IsNotTrue};
    if (parse_keyword(Keyword::FALSE)) return Expr::IsOp{std::move(left), ast::IsOperator::IsNotFalse};
  }
  if (parse_keyword(Keyword::DISTINCT)) {
    if (parse_keyword(Keyword::FROM)) {
      auto right = parse_expr();
      if (!right) return right;
      if (negated) return Expr::IsNotDistinctFrom{std::move(left), std::move(*right)};
      return Expr::IsDistinctFrom{std::move(left), std::move(*right)};
    }
  }
  // NOT or DISTINCT may have been consumed by now. Going back to just after IS makes the error
  // report the start of the unmatched part: for a IS NOT 5 it names NOT.
  set_index(after_is);
  return expected("[NOT] NULL, TRUE|FALSE or [NOT] DISTINCT FROM", peek_token());
}

// The cursor is on NOT or on the operator word. next refers to the operator's token and must still
// name it after the cursor has moved on, since the choice of node at the end depends on it.
std::expected<ast::Expr, ParserError> Parser::parse_negatable(ast::Expr left) {
  const bool negated = parse_keyword(Keyword::NOT);
  if (parse_keyword(Keyword::IN)) return parse_in(std::move(left), negated);
  if (parse_keyword(Keyword::BETWEEN)) return parse_between(std::move(left), negated);
  const Token& next = peek_token().token;
  const bool similar_to = next.is_keyword(Keyword::SIMILAR) && peek_nth_token(1).token.is_keyword(Keyword::TO);
  if (!next.is_keyword(Keyword::LIKE) && !next.is_keyword(Keyword::ILIKE) && !similar_to) {
    return expected("IN or BETWEEN", peek_token());
  }
  next_token();
  if (similar_to) next_token();
  // 19 is the strength of LIKE itself, so the pattern takes in a concatenation but stops at AND
  // (10), and at ESCAPE, which has strength 0 and is left for parse_escape_char.
  auto pattern = parse_subexpr(19);
  if (!pattern) return pattern;
  auto escape = parse_escape_char();
  if (!escape) return fail(escape);
  if (next.is_keyword(Keyword::LIKE)) return Expr::Like{negated, std::move(left), std::move(*pattern), *escape};
  if (next.is_keyword(Keyword::ILIKE)) return Expr::ILike{negated, std::move(left), std::move(*pattern), *escape};
  return Expr::SimilarTo{negated, std::move(left), std::move(*pattern), *escape};
}

std::expected<ast::Expr, ParserError> Parser::parse_in(ast::Expr left, bool negated) {
  if (parse_keyword(Keyword::UNNEST)) {
    if (auto open = expect_token(simple(TokenKind::LParen)); !open) return fail(open);
    auto array = parse_expr();
    if (!array) return array;
    if (auto closed = expect_token(simple(TokenKind::RParen)); !closed) return fail(closed);
    return Expr::InExpr{std::move(left), std::move(*array), negated};
  }
  if (consume_token(simple(TokenKind::LParen))) {
    auto list = parse_comma_separated(&Parser::parse_expr);
    if (!list) return fail(list);
    if (auto closed = expect_token(simple(TokenKind::RParen)); !closed) return fail(closed);
    // A list of constants is one array value: the evaluator looks it up instead of comparing
    // element by element.
    bool constant = true;
    // x IN (1, 2) becomes an InExpr over an Array; x IN (1, y) becomes an InList, as one element
    // that is not a constant is enough.
    for (const Expr& e : *list) constant = constant && e.is<ast::Value>();
    if (constant) return Expr::InExpr{std::move(left), Expr(ast::Array{std::move(*list)}), negated};
    return Expr::InList{std::move(left), std::move(*list), negated};
  }
  // Only a prefix is read, so in x IN tags AND y the AND is left to the caller.
  auto array = parse_prefix();
  if (!array) return array;
  return Expr::InExpr{std::move(left), std::move(*array), negated};
}

// Bounds are parsed at 20, so the AND between them (10) ends the low bound and is not taken as the
// boolean operator. In a BETWEEN 1 AND 2 AND b the high bound stops at the second AND in the same
// way, and that one joins the outer chain.
std::expected<ast::Expr, ParserError> Parser::parse_between(ast::Expr left, bool negated) {
  auto low = parse_subexpr(20);
  if (!low) return low;
  if (auto and_ = expect_keyword(Keyword::AND); !and_) return fail(and_);
  auto high = parse_subexpr(20);
  if (!high) return high;
  return Expr::Between{std::move(left), negated, std::move(*low), std::move(*high)};
}

// NOT EXISTS passes the negation on to parse_exists_expr and gets no unary node here. Otherwise 15
// lies between AND and the comparisons: NOT a = 1 AND b is (NOT (a = 1)) AND b.
std::expected<ast::Expr, ParserError> Parser::parse_not() {
  if (parse_keyword(Keyword::EXISTS)) return parse_exists_expr(true);
  auto operand = parse_subexpr(15);
  if (!operand) return operand;
  return Expr::unary(ast::UnaryOperator::Not, std::move(*operand));
}

// Without ESCAPE this succeeds with no character and takes nothing. With it the string must have
// length 1, so an empty one fails just as a longer one does.
std::expected<std::optional<char32_t>, ParserError> Parser::parse_escape_char() {
  if (!parse_keyword(Keyword::ESCAPE)) return std::nullopt;
  auto text = parse_literal_string();
  if (!text) return fail(text);
  if (text->size() != 1) return std::unexpected(ParserError::parser("Expect a char, found " + quote_debug(*text)));
  // Going through unsigned char keeps a byte above 127 at its own value; where char is signed,
  // 0xE9 converted directly would become 0xFFFFFFE9.
  return static_cast<char32_t>(static_cast<unsigned char>((*text)[0]));
}

}  // namespace zelto::zql_parser
