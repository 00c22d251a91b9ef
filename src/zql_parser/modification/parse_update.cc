// UPDATE and its mutators: APPLY for counters, SET for assignments, UNSET for removals, and the
// deprecated arrow form that only the V4 dialect accepts.
//
// Every mutator reader that can call itself (dotted paths, arrow bulks) holds one level of the
// depth guard, so a long path or deep bulk from a peer's statement ends in
// RecursionLimitExceeded instead of running the stack out.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser {

namespace {


ast::Mutator bulk_of(ast::Ident path, ast::Mutator inner) {
  std::vector<ast::Mutator> one;
  one.push_back(std::move(inner));
  return ast::Mutator{std::move(path), ast::Mutation(ast::Mutation::Bulk{std::move(one)}), true};
}

}  // namespace

// Reads the target, the mutator clauses, the clauses shared with the remove statements, and then
// the directives. The mutators land in one list, so which clause one came from shows only in its
// kind of mutation.
std::expected<ast::Statement, ParserError> Parser::parse_update() {
  auto collection = parse_collection(/*allow_alias=*/true, /*allow_use=*/true);
  if (!collection) return std::unexpected(std::move(collection.error()));

  ast::Update update;
  update.collection = std::move(*collection);

  // The clauses come in this order only; a clause written out of order is left unread.
  const auto set_item = [](Parser& p) { return p.parse_mutator(/*allow_nested=*/true); };
  // An absent clause succeeds and adds nothing. A clause whose keyword is present must parse
  // completely, or the statement fails.
  auto read_clause = [&](Keyword keyword, auto&& item) -> std::expected<void, ParserError> {
    if (!parse_keyword(keyword)) return {};
    auto items = parse_comma_separated(item);
    if (!items) return std::unexpected(std::move(items.error()));
    for (auto& m : *items) update.mutators.push_back(std::move(m));
    return {};
  };
  if (auto r = read_clause(Keyword::APPLY, &Parser::parse_counter_mutator); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = read_clause(Keyword::SET, set_item); !r) return std::unexpected(std::move(r.error()));
  // Being tried last, UNSET cannot be followed by SET: in `UPDATE c UNSET a SET b = 1` the SET
  // stays unread and is reported at the end of the statement.
  if (auto r = read_clause(Keyword::UNSET, &Parser::parse_unset_mutator); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // An item that does not parse has already returned above, so an empty list means that none of
  // the three keywords was there.
  if (update.mutators.empty()) return std::unexpected(ParserError::parser("Missing SET and/or UNSET clause"));

  auto clauses = parse_modification_clauses();
  if (!clauses) return std::unexpected(std::move(clauses.error()));
  update.selection = std::move(clauses->selection);
  update.order_by = std::move(clauses->order_by);
  update.limit = std::move(clauses->limit);
  update.offset = std::move(clauses->offset);
  update.returning = std::move(clauses->returning);

  auto directives = statement_directives();
  if (!directives) return std::unexpected(std::move(directives.error()));
  update.directives = std::move(*directives);
  return ast::Statement(std::move(update));
}

// Reads one SET item or, with allow_nested false, one item inside an arrow bulk. The flag decides
// whether a dotted path may follow, and is stored in an `=` mutator to record which form it came
// from.
std::expected<ast::Mutator, ParserError> Parser::parse_mutator(bool allow_nested) {
  auto guard = take_depth_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto path = parse_identifier();
  if (!path) return std::unexpected(std::move(path.error()));

  const bool arrows = dialect().use_mutators();
  const TokenWithLocation& token = next_token();
  const TokenKind kind = token.token.kind();
  if (kind == TokenKind::Eq) {
    auto value = parse_expr();
    if (!value) return std::unexpected(std::move(value.error()));
    // The true in Set marks an assignment written with `=`; the arrow call SET(e) stores false.
    return ast::Mutator{std::move(*path), ast::Mutation(ast::Mutation::Set{std::move(*value), true}), allow_nested};
  }
  // Past the first dot the path belongs to parse_new_mutator, which knows no arrows, so `a.b ->
  // SET(1)` is refused in every dialect. Inside an arrow bulk the dot is not taken here and ends
  // in the error below.
  if (kind == TokenKind::Period && allow_nested) {
    auto inner = parse_new_mutator();
    if (!inner) return std::unexpected(std::move(inner.error()));
    return bulk_of(std::move(*path), std::move(*inner));
  }
  // The arrow is named as an option only where the dialect accepts it, so users of the other
  // dialects are not pointed to it.
  if (kind != TokenKind::Arrow || !arrows) return expected(arrows ? "= or ->" : "=", token);

  // The arrow call: DEFAULT() | TOMBSTONE() | INCREMENT(e) | SET(e) | (mutator, ...).
  auto call = parse_one_of_keywords({Keyword::DEFAULT, Keyword::TOMBSTONE, Keyword::INCREMENT, Keyword::SET});
  // The keyword above may be missing: `a -> (b = 1, c -> DEFAULT())` has none, and the bulk branch
  // at the end takes it. The parenthesis is needed either way.
  if (auto open = expect_token(kLParen); !open) return std::unexpected(std::move(open.error()));
  ast::Mutation mutation;
  if (call == Keyword::DEFAULT) {
    // Takes no argument, so in `DEFAULT(1)` the 1 fails the check for the closing parenthesis.
    mutation = ast::Mutation::Default{};
  } else if (call == Keyword::TOMBSTONE) {
    mutation = ast::Mutation::Tombstone{};
  } else if (call == Keyword::INCREMENT || call == Keyword::SET) {
    auto value = parse_expr();
    if (!value) return std::unexpected(std::move(value.error()));
    if (call == Keyword::INCREMENT) {
      mutation = ast::Mutation::Increment{std::move(*value)};
    } else {
      mutation = ast::Mutation::Set{std::move(*value), false};
    }
  } else {
    // Items may use `=` or another arrow, which is how bulks nest, but not a dotted path.
    auto items = parse_comma_separated([](Parser& p) { return p.parse_mutator(/*allow_nested=*/false); });
    if (!items) return std::unexpected(std::move(items.error()));
    mutation = ast::Mutation::Bulk{std::move(*items)};
  }
  // Checked before the warning, so a call that does not close logs nothing for itself, though
  // complete calls inside it already have.
  if (auto close = expect_token(kRParen); !close) return std::unexpected(std::move(close.error()));

  // One warning per arrow call, inner calls first, showing the statement without its literals.
  ZLOG_WARN(kParserTarget, fmt::format("Arrow fuctions (->) are deprecated and will be unsupported in 5.0. (See: {}) "
                                       "Please migrate your query: {}",
                                       kArrowMutatorDocsLink, logged_sql()));
  return ast::Mutator{std::move(*path), std::move(mutation), false};
}

// Reads the rest of a dotted path after a dot, one part per call. For `a.b.c = 1` parse_mutator
// takes `a`, this takes `b` and calls itself for `c`, and the bulks are wrapped from the inside
// out as the calls return.
std::expected<ast::Mutator, ParserError> Parser::parse_new_mutator() {
  auto guard = take_depth_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto path = parse_identifier();
  if (!path) return std::unexpected(std::move(path.error()));
  const TokenWithLocation& token = next_token();
  if (token.token == kEq) {
    auto value = parse_expr();
    if (!value) return std::unexpected(std::move(value.error()));
    return ast::Mutator{std::move(*path), ast::Mutation(ast::Mutation::Set{std::move(*value), true}), true};
  }
  if (token.token == kPeriod) {
    auto inner = parse_new_mutator();
    if (!inner) return std::unexpected(std::move(inner.error()));
    return bulk_of(std::move(*path), std::move(*inner));
  }
  return expected("= or .", token);
}

// Nothing marks the end of an UNSET path, so the next token is consumed only if it is a dot; a
// comma or a WHERE stays for the caller. `a.b` gives a bulk on `a` holding a tombstone on `b`.
std::expected<ast::Mutator, ParserError> Parser::parse_unset_mutator() {
  auto guard = take_depth_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto path = parse_identifier();
  if (!path) return std::unexpected(std::move(path.error()));
  if (consume_token(kPeriod)) {
    auto inner = parse_unset_mutator();
    if (!inner) return std::unexpected(std::move(inner.error()));
    return bulk_of(std::move(*path), std::move(*inner));
  }
  return ast::Mutator{std::move(*path), ast::Mutation(ast::Mutation::Tombstone{}), true};
}

// Reads `path INCREMENT BY e`, `path PN_INCREMENT BY e` or `path RESTART [WITH e]`. The operation
// belongs to the last part of the path; the parts before it become bulks around it.
std::expected<ast::Mutator, ParserError> Parser::parse_counter_mutator() {
  auto guard = take_depth_guard();
  if (!guard) return std::unexpected(std::move(guard.error()));

  auto path = parse_identifier();
  if (!path) return std::unexpected(std::move(path.error()));
  const TokenWithLocation& token = next_token();
  if (token.token == kPeriod) {
    auto inner = parse_counter_mutator();
    if (!inner) return std::unexpected(std::move(inner.error()));
    return bulk_of(std::move(*path), std::move(*inner));
  }

  // The operation words are matched on their text, however they were quoted.
  enum class Op { None, PNIncrement, Increment, Restart };
  // Stays None both for a token that is no word and for an unknown word, so a single error covers
  // the two.
  Op op = Op::None;
  if (const Word* word = token.token.if_word()) {
    // The operation words live in two tables: PN_INCREMENT and RESTART are context keywords,
    // INCREMENT is an ordinary one, so both lookups are needed.
    const auto context = lookup_context_keyword(word->value);
    if (context == ContextKeyword::PN_INCREMENT) {
      op = Op::PNIncrement;
    } else if (lookup_keyword(word->value) == Keyword::INCREMENT) {
      op = Op::Increment;
    } else if (context == ContextKeyword::RESTART) {
      op = Op::Restart;
    }
  }
  if (op == Op::None) return expected("path separator (.) or PN_INCREMENT", token);

  // Moves the path out of the enclosing function, so it may run only once; each use below returns
  // at once.
  auto make = [&](ast::Mutation mutation) {
    return ast::Mutator{std::move(*path), std::move(mutation), true};
  };
  if (op == Op::Restart) {
    // RESTART alone sets the counter to 0, giving the same mutation as `RESTART WITH 0`.
    if (!parse_keyword(Keyword::WITH)) return make(ast::Mutation::SetStCounter{ast::Expr::number("0")});
    auto value = parse_expr();
    if (!value) return std::unexpected(std::move(value.error()));
    return make(ast::Mutation::SetStCounter{std::move(*value)});
  }
  // Both increments need BY and an amount. `n INCREMENT BY 5` and `n PN_INCREMENT BY 5` are read
  // alike and differ only in the mutation that holds the 5.
  if (auto by = expect_keyword(Keyword::BY); !by) return std::unexpected(std::move(by.error()));
  auto value = parse_expr();
  if (!value) return std::unexpected(std::move(value.error()));
  if (op == Op::PNIncrement) return make(ast::Mutation::PNIncrement{std::move(*value)});
  return make(ast::Mutation::IncStCounter{std::move(*value)});
}

}  // namespace zelto::zql_parser
