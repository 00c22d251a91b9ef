// Keyword-led expression forms with SQL-style syntax inside: CASE, CAST, [NOT] EXISTS, POSITION,
// SUBSTRING and TRIM. CAST has no node of its own: it is a call of the built-in function cast.
#include <utility>
#include <vector>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {

using ast::Expr;


// Both spellings of CAST end here, so CAST(a AS INT) and CAST(a, 'integer') give equal trees.
Expr cast_call(std::vector<ast::FunctionArg> args) {
  return ast::Function{ast::ObjectName{{ast::Ident::from("cast")}}, std::move(args), std::nullopt, false, false};
}

}  // namespace

// Entered after CASE has been read. If no WHEN follows at once, the operand of the simple form is
// read first and kept in c.simple.
std::expected<ast::Expr, ParserError> Parser::parse_case_expr() {
  Expr::Case c;
  if (!parse_keyword(Keyword::WHEN)) {
    auto operand = parse_expr();
    if (!operand) return operand;
    c.simple = std::move(*operand);
    if (auto when = expect_keyword(Keyword::WHEN); !when) return fail(when);
  }
  // when_then is one flat list of alternating conditions and results: WHEN a THEN 1 WHEN b THEN 2
  // gives a, 1, b, 2. The loop body runs before its test, so at least one pair is required and the
  // length stays even.
  do {
    auto condition = parse_expr();
    if (!condition) return condition;
    c.when_then.push_back(std::move(*condition));
    if (auto then = expect_keyword(Keyword::THEN); !then) return fail(then);
    auto result = parse_expr();
    if (!result) return result;
    c.when_then.push_back(std::move(*result));
  } while (parse_keyword(Keyword::WHEN));
  if (parse_keyword(Keyword::ELSE)) {
    auto otherwise = parse_expr();
    if (!otherwise) return otherwise;
    c.case_else = std::move(*otherwise);
  }
  if (auto end = expect_keyword(Keyword::END); !end) return fail(end);
  return Expr(std::move(c));
}

std::expected<ast::Expr, ParserError> Parser::parse_cast_expr() {
  if (auto open = expect_token(kLParen); !open) return fail(open);
  auto value = parse_expr();
  if (!value) return value;
  std::vector<ast::FunctionArg> args;
  args.emplace_back(std::move(*value));
  // In this branch parse_optional_args also reads the closing parenthesis, which is why only the
  // AS form below expects one itself.
  if (consume_token(kComma)) {
    auto rest = parse_optional_args();
    if (!rest) return fail(rest);
    // A comma with nothing after it would leave a one-argument cast, which has no text of its own:
    // its print is the form above without AS.
    if (rest->empty()) {
      // Steps back onto the closing parenthesis, so the error for CAST(a,) points at it and not at
      // what follows.
      prev_token();
      return expected("an expression", peek_token());
    }
    for (ast::FunctionArg& a : *rest) args.push_back(std::move(a));
    return cast_call(std::move(args));
  }
  if (auto as = expect_keyword(Keyword::AS); !as) return fail(as);
  auto type = parse_data_type();
  if (!type) return fail(type);
  if (auto closed = expect_token(kRParen); !closed) return fail(closed);
  // The type travels as a string argument in lower case: AS INT and AS INTEGER both become
  // 'integer'.
  args.emplace_back(Expr::string(ast::value_type(*type)));
  return cast_call(std::move(args));
}

std::expected<ast::DataType, ParserError> Parser::parse_data_type() {
  const TokenWithLocation& t = next_token();
  const Word* w = t.token.if_word();
  if (w == nullptr) return expected("a data type name", t);
  switch (w->keyword) {
    case Keyword::BOOLEAN: return ast::DataType::Boolean;
    case Keyword::FLOAT: return ast::DataType::Float;
    case Keyword::INT:
    case Keyword::INTEGER: return ast::DataType::Integer;
    case Keyword::STRING: return ast::DataType::String;
    case Keyword::ARRAY: return ast::DataType::Array;
    case Keyword::OBJECT: return ast::DataType::Object;
    case Keyword::BINARY: return ast::DataType::Binary;
    // A word that names no type, such as DATE, gets this message; a token that is no word at all,
    // such as 5, gets the one above.
    default: return expected("a valid data type name", t);
  }
}

std::expected<ast::Expr, ParserError> Parser::parse_position_expr() {
  // The first operand is read below parse_expr, so POSITION(POSITION(... draws on the budget here.
  auto guard = take_depth_guard();
  if (!guard) return fail(guard);
  if (auto open = expect_token(kLParen); !open) return fail(open);
  // parse_expr would read 'b' IN s as a membership test and swallow the separator. The bound stops
  // the operand before IN, and before = too, so POSITION(a = b IN s) ends in the error below.
  auto needle = parse_subexpr(20);
  if (!needle) return needle;
  if (!parse_keyword(Keyword::IN)) {
    return std::unexpected(ParserError::parser("Position function must include IN keyword"));
  }
  auto haystack = parse_expr();
  if (!haystack) return haystack;
  if (auto closed = expect_token(kRParen); !closed) return fail(closed);
  return Expr::Position{std::move(*needle), std::move(*haystack)};
}

std::expected<ast::Expr, ParserError> Parser::parse_substring_expr() {
  if (auto open = expect_token(kLParen); !open) return fail(open);
  auto text = parse_expr();
  if (!text) return text;
  Expr::Substring s{std::move(*text), std::nullopt, std::nullopt};
  // Keyword and comma are interchangeable at each place, so SUBSTRING(s FROM 2, 3) is accepted. A
  // first comma is taken here and sets the start; only FOR directly after the text sets a length
  // without one.
  if (parse_keyword(Keyword::FROM) || consume_token(kComma)) {
    auto from = parse_expr();
    if (!from) return from;
    s.substring_from = std::move(*from);
  }
  if (parse_keyword(Keyword::FOR) || consume_token(kComma)) {
    auto for_ = parse_expr();
    if (!for_) return for_;
    s.substring_for = std::move(*for_);
  }
  if (auto closed = expect_token(kRParen); !closed) return fail(closed);
  return Expr(std::move(s));
}

std::expected<ast::Expr, ParserError> Parser::parse_trim_expr() {
  if (auto open = expect_token(kLParen); !open) return fail(open);
  // Stays empty when no side is named, which keeps TRIM(s) distinct from TRIM(BOTH s) when
  // printed.
  std::optional<ast::TrimWhereField> where;
  if (parse_keyword(Keyword::BOTH)) {
    where = ast::TrimWhereField::Both;
  } else if (parse_keyword(Keyword::LEADING)) {
    where = ast::TrimWhereField::Leading;
  } else if (parse_keyword(Keyword::TRAILING)) {
    where = ast::TrimWhereField::Trailing;
  }
  auto first = parse_expr();
  if (!first) return first;
  Expr::Trim t{std::move(*first), where, std::nullopt};
  if (parse_keyword(Keyword::FROM)) {
    auto text = parse_expr();
    if (!text) return text;
    // Only FROM shows that the first expression was the characters to trim. It must be moved out
    // before t.expr is overwritten: 'x' FROM s ends with 'x' in trim_what and s in expr.
    t.trim_what = std::move(t.expr);
    t.expr = std::move(*text);
  }
  if (auto closed = expect_token(kRParen); !closed) return fail(closed);
  return Expr(std::move(t));
}

// The caller has already read EXISTS and any NOT before it, and passes the latter as negated.
std::expected<ast::Expr, ParserError> Parser::parse_exists_expr(bool negated) {
  if (auto open = expect_token(kLParen); !open) return fail(open);
  auto query = parse_query();
  if (!query) return fail(query);
  if (auto closed = expect_token(kRParen); !closed) return fail(closed);
  return Expr::Exists{std::move(*query), negated};
}

}  // namespace zelto::zql_parser
