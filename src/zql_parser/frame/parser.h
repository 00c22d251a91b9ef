// The recursive-descent ZQL parser. A Parser is made fresh for every text:
//
//   const ZeltoQLDialect dialect;
//   auto parser = Parser(dialect).try_with_sql(text);   // tokenizes the whole text
//   if (!parser) return std::unexpected(parser.error());
//   auto statement = parser->parse_isolated_statement();
//
// This header is the one class. parser.cc holds its frame: the token cursor (which skips
// whitespace and comments and reads directive comments on the way), the matching primitives,
// comma-separated lists, `expected` and the depth guard. The grammar lives in the parse_*.cc
// files and is declared in the marked sections at the end of the class.
//
// Conventions of the grammar: every parse method returns std::expected<Node, ParserError> and
// passes errors up unchanged; optional constructs match a token or keyword, or remember index()
// and set_index() back when a longer match fails half-way; every failure on an unexpected token
// goes through expected().
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "types/value/value.h"
#include "zql_parser/frame/depth_guard.h"
#include "zql_parser/frame/parser_error.h"
#include "zql_parser/lexer/dialect.h"
#include "zql_parser/lexer/keywords.h"
#include "zql_parser/lexer/token.h"
#include "zql_shared/ast/expr.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql_parser {

// Punctuation the grammar matches most often.
inline const Token kLParen = Token::simple(TokenKind::LParen);
inline const Token kRParen = Token::simple(TokenKind::RParen);
inline const Token kComma = Token::simple(TokenKind::Comma);
inline const Token kPeriod = Token::simple(TokenKind::Period);
inline const Token kEq = Token::simple(TokenKind::Eq);

namespace ast = zql_shared::ast;

// The log target of the parser's events.
inline constexpr std::string_view kParserTarget = "zelto::zql_parser::parser";

// What directive comments and the statement grammar have put together so far: nothing yet, a
// map of directives, or the error of a directive comment that was not a JSON object (reported
// when a statement parser reads the state).
using DirectiveState = std::variant<std::monostate, types::Value::Object, ParserError>;

// Whether a depth guard logs at debug level when it leaves exactly the warning threshold.
enum class NearLimitLog : bool { Silent, Emit };

class Parser {
 public:
  static constexpr std::uint32_t kRecursionLimit = 100;
  static constexpr std::uint32_t kRecursionWarnThreshold = 10;

  // An empty parser (no tokens). The dialect must outlive it.
  explicit Parser(const Dialect& dialect);
  // The parser keeps a reference: a temporary dialect would be gone before the parse.
  explicit Parser(const Dialect&&) = delete;

  Parser(Parser&&) noexcept = default;
  Parser& operator=(Parser&&) noexcept = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Tokenizes `sql` whole and loads it; a tokenizer failure is a TokenizerError and the parser
  // is gone. The text is copied.
  [[nodiscard]] std::expected<Parser, ParserError> try_with_sql(std::string_view sql) &&;

  // ---- Token cursor ---------------------------------------------------------------------
  // Whitespace tokens (comments and directives included) are skipped by all of these. Past the
  // end of the tokens they give Eof at line 0, column 0, byte 0.

  // Takes the next token that is not whitespace; directives passed on the way are read into
  // the directive state.
  // The tokens given by these stay valid as long as the parser does.
  const TokenWithLocation& next_token();
  // The token next_token() would give, without moving and without reading directives.
  const TokenWithLocation& peek_token() const { return peek_nth_token(0); }
  // The n-th following token that is not whitespace (0: peek_token()).
  const TokenWithLocation& peek_nth_token(std::size_t n) const;
  // Undoes the last next_token() (back over the whitespace before it as well).
  void prev_token();

  // The position in tokens() of the next token to examine (whitespace included), for putting
  // the cursor back after a failed longer match.
  std::size_t index() const noexcept { return index_; }
  void set_index(std::size_t index) noexcept { index_ = index; }

  // ---- Matching -------------------------------------------------------------------------
  // All look at the next token that is not whitespace and take it only when it matches.

  // Tokens compare by kind and payload (punctuation, operators).
  bool consume_token(const Token& token);
  std::expected<void, ParserError> expect_token(const Token& token);
  // A word carrying the reserved keyword (a word between grave accents never does).
  bool parse_keyword(Keyword keyword);
  std::expected<void, ParserError> expect_keyword(Keyword keyword);
  std::optional<Keyword> parse_one_of_keywords(std::span<const Keyword> keywords);
  std::optional<Keyword> parse_one_of_keywords(std::initializer_list<Keyword> keywords) {
    return parse_one_of_keywords(std::span<const Keyword>(keywords.begin(), keywords.size()));
  }
  // Fails expecting "A, B or C".
  std::expected<Keyword, ParserError> expect_one_of_keywords(std::span<const Keyword> keywords);
  std::expected<Keyword, ParserError> expect_one_of_keywords(std::initializer_list<Keyword> keywords) {
    return expect_one_of_keywords(std::span<const Keyword>(keywords.begin(), keywords.size()));
  }
  // A bare word that is no reserved keyword and whose upper case is the context keyword.
  static bool is_context_keyword(const Word& word, ContextKeyword keyword);
  bool parse_context_keyword(ContextKeyword keyword);
  std::expected<void, ParserError> expect_context_keyword(ContextKeyword keyword);
  // Succeeds when nothing but whitespace is left; takes nothing.
  std::expected<void, ParserError> expect_eof() const;

  // item, then more items while a comma follows (a comma must be followed by an item). `item`
  // is called with the parser and returns std::expected<T, ParserError>; member functions
  // work: parse_comma_separated(&Parser::parse_expr).
  template <class F>
    requires std::invocable<F&, Parser&>
  auto parse_comma_separated(F&& item)
      -> std::expected<std::vector<typename std::invoke_result_t<F&, Parser&>::value_type>, ParserError>;

  // ---- Errors ---------------------------------------------------------------------------

  // The failure on an unexpected token `found`, quoting its line of the statement:
  //   return expected("an expression", next_token());
  std::unexpected<ParserError> expected(std::string_view expected_text, const TokenWithLocation& found) const;

  // ---- Nesting --------------------------------------------------------------------------
  // Every grammar method that can recur (directly or through others) takes one level for its
  // whole body, so that all nesting shares the one budget:
  //
  //   auto guard = take_depth_guard();
  //   if (!guard) return std::unexpected(std::move(guard.error()));
  //   ... the body; the level goes back when `guard` does ...
  //
  // or, around a body in a lambda: return with_depth_guard([&] { return ...; });
  // When the budget is spent the result is RecursionLimitExceeded, with a warning logged that
  // shows the statement (logged_sql()) and the next token. parse_expr passes
  // NearLimitLog::Emit, which logs at debug level when the level taken leaves exactly
  // kRecursionWarnThreshold.
  [[nodiscard]] std::expected<DepthGuard, ParserError> take_depth_guard(NearLimitLog log = NearLimitLog::Silent);

  template <class F>
    requires std::invocable<F&>
  auto with_depth_guard(F&& body, NearLimitLog log = NearLimitLog::Silent) -> std::invoke_result_t<F&>;

  // Levels left (kRecursionLimit when no guard is held).
  std::uint32_t remaining_depth() const noexcept { return depth_->load(std::memory_order_relaxed); }

  // ---- Directives -----------------------------------------------------------------------

  const DirectiveState& directive_state() const noexcept { return directives_; }
  // What a completed statement carries: the held directive error, or a copy of the map as an
  // object value (nothing when no directive was given).
  std::expected<std::optional<types::Value>, ParserError> statement_directives() const;
  // Adds (or replaces) one entry, creating the map; fails with the held directive error.
  std::expected<void, ParserError> insert_directive(std::string key, types::Value value);

  // ---- Logging --------------------------------------------------------------------------
  // Statements carry user data: a log line shows the statement with every literal written as
  // [REDACTED] and its names as schema names (all of it [REDACTED] beside an encrypted
  // instance), and cut after kLoggedSqlBytes with "..." appended. The cut keeps the log in
  // proportion to the statement: a line is written for every arrow mutator and for every
  // approach to the depth limit, and each whole would make the log grow with the square of the
  // statement's length.
  static constexpr std::size_t kLoggedSqlBytes = 1024;
  std::string logged_sql() const;
  // The next token as log lines show it: its kind, its payload ([REDACTED] for a literal, a
  // schema name otherwise) and where it starts.
  std::string logged_next_token() const;

  // ---- State ----------------------------------------------------------------------------

  const Dialect& dialect() const noexcept { return *dialect_; }
  std::string_view sql() const noexcept { return sql_; }
  const std::vector<TokenWithLocation>& tokens() const noexcept { return tokens_; }

  // =======================================================================================
  // Grammar. Each area declares its methods in its own section below and defines them in its
  // own parse_*.cc files; the frame above is all they share.
  // =======================================================================================

  // ---- Grammar: literals, identifiers, parameters, expressions, function calls, special
  //      forms, paths, array and object literals, searches and transforms; parse_isolated_expr
  //      (parse_expr*.cc, parse_literal*.cc, parse_path*.cc) ----

  // The whole text is one expression: parse_expr, then nothing but whitespace.
  std::expected<ast::Expr, ParserError> parse_isolated_expr();

  // Expressions by precedence climbing. A precedence of 0 means "does not continue the
  // expression"; larger binds tighter.
  //
  // One whole expression, holding one level of the depth budget.
  std::expected<ast::Expr, ParserError> parse_expr();
  // An expression whose infix operators all bind tighter than `precedence`. Chains of AND and
  // of OR come back as balanced trees.
  std::expected<ast::Expr, ParserError> parse_subexpr(std::uint8_t precedence);
  // One prefix form: a primary, or a prefix operator with its operand.
  std::expected<ast::Expr, ParserError> parse_prefix();
  // Takes the operator after `left` (whose precedence get_next_precedence gave) and builds the
  // infix or postfix node.
  std::expected<ast::Expr, ParserError> parse_infix(ast::Expr left, std::uint8_t precedence);
  // The precedence of the next token; takes nothing.
  std::expected<std::uint8_t, ParserError> get_next_precedence() const;
  // The rest of [NOT] IN and [NOT] BETWEEN after the keyword, and of a prefix NOT.
  std::expected<ast::Expr, ParserError> parse_in(ast::Expr left, bool negated);
  std::expected<ast::Expr, ParserError> parse_between(ast::Expr left, bool negated);
  std::expected<ast::Expr, ParserError> parse_not();
  // An optional ESCAPE 'c' clause.
  std::expected<std::optional<char32_t>, ParserError> parse_escape_char();

  // Literals, identifiers and parameters.
  //
  // A literal, a named parameter (:name) or a variable (@name, @namespace.name).
  std::expected<ast::Value, ParserError> parse_value();
  // A number literal or a named parameter only.
  std::expected<ast::Value, ParserError> parse_number_value();
  // A string literal, or a word that is no reserved keyword, as plain text.
  std::expected<std::string, ParserError> parse_literal_string();
  std::expected<ast::Ident, ParserError> parse_identifier();
  // The parts of a variable's name after "@": a word, and one more after each period that a
  // word follows.
  std::expected<std::vector<ast::Ident>, ParserError> parse_identifiers();
  // A word as an identifier; refuses the reserved form `$$(...)$$` and double-quoted names.
  static std::expected<ast::Ident, ParserError> verify_identifier(const Word& word);
  // After "@".
  std::expected<ast::Value, ParserError> parse_variable();
  // identifier {"." identifier}
  std::expected<ast::ObjectName, ParserError> parse_object_name();

  // Function calls and windows.
  //
  // The cursor stands on the opening parenthesis after `name`.
  std::expected<ast::Expr, ParserError> parse_function(ast::ObjectName name);
  // After the opening parenthesis: the arguments and the closing parenthesis.
  std::expected<std::vector<ast::FunctionArg>, ParserError> parse_optional_args();
  // One argument: [name =>] (* | expression).
  std::expected<ast::FunctionArg, ParserError> parse_function_args();
  std::expected<ast::WindowFrame, ParserError> parse_window_frame();
  std::expected<ast::WindowFrameUnits, ParserError> parse_window_frame_units();
  std::expected<ast::WindowFrameBound, ParserError> parse_window_frame_bound();

  // Keyword-led forms; each starts after its keyword.
  std::expected<ast::Expr, ParserError> parse_case_expr();
  // CAST(x AS type) and CAST(x, args...): a call of the function cast.
  std::expected<ast::Expr, ParserError> parse_cast_expr();
  std::expected<ast::Expr, ParserError> parse_exists_expr(bool negated);
  std::expected<ast::Expr, ParserError> parse_position_expr();
  std::expected<ast::Expr, ParserError> parse_substring_expr();
  std::expected<ast::Expr, ParserError> parse_trim_expr();
  std::expected<ast::DataType, ParserError> parse_data_type();

  // Paths, array and object literals, searches and transforms.
  //
  // Continues a path after `head` and the `components` already read; `dynamic_next` when a
  // "." followed by "[" was just taken.
  std::expected<ast::Expr, ParserError> parse_path(ast::Expr head, std::vector<ast::PathComponent> components,
                                                   bool dynamic_next);
  // After ".[": the field expression and "]".
  std::expected<ast::Expr, ParserError> parse_dynamic_field(ast::Expr path);
  // After "[": the index expression and "]".
  std::expected<ast::PathComponent, ParserError> parse_array_index();
  // After "[" or "{" in prefix position.
  std::expected<ast::Expr, ParserError> parse_array_expr();
  std::expected<ast::Expr, ParserError> parse_object_expr();
  std::expected<ast::KeyValuePair, ParserError> parse_key_value_pair();
  // After ANY (`every` false) or EVERY.
  std::expected<ast::Expr, ParserError> parse_array_search(bool every);
  // After ARRAY (`is_array`) or OBJECT.
  std::expected<ast::Expr, ParserError> parse_array_object_transform(bool is_array);

  // The error of a failed step, moved out for returning: if (!x) return fail(x);
  template <class T>
  static std::unexpected<ParserError> fail(std::expected<T, ParserError>& result) {
    return std::unexpected(std::move(result.error()));
  }

  // Pieces of parse_prefix and parse_infix: a prefix form led by a word (the cursor after it),
  // the rest after "(", after IS, and [NOT] IN / BETWEEN / LIKE / ILIKE / SIMILAR TO with the
  // cursor on NOT or the keyword.
  std::expected<ast::Expr, ParserError> parse_word_prefix(const TokenWithLocation& word);
  std::expected<ast::Expr, ParserError> parse_parenthesized();
  std::expected<ast::Expr, ParserError> parse_is(ast::Expr left);
  std::expected<ast::Expr, ParserError> parse_negatable(ast::Expr left);

  // ---- Grammar: statement dispatch, parse_isolated_statement, SELECT queries, the FROM
  //      clause and collection references, CRDT type definitions (parse_statement.cc,
  //      parse_query*.cc, parse_from*.cc, parse_crdt_types*.cc) ----

  // One statement, then the end of the text.
  std::expected<ast::Statement, ParserError> parse_isolated_statement();
  // [PROFILE] [EXPLAIN] [ADVISE [AND PROVISION]] statement.
  std::expected<ast::Statement, ParserError> parse_statement();
  // One statement without prefixes, chosen by its first word; holds one depth level.
  std::expected<ast::Statement, ParserError> parse_single_statement();
  // SELECT ... FROM ... [WHERE] [GROUP BY] [HAVING] [ORDER BY] [LIMIT] [OFFSET].
  std::expected<ast::Query, ParserError> parse_query();
  std::expected<std::vector<ast::SelectItem>, ParserError> parse_projection();
  std::expected<ast::SelectItem, ParserError> parse_select_item();
  // [AS] name; a reserved keyword ends the item unless quoted.
  std::expected<std::optional<ast::Ident>, ParserError> parse_optional_alias();
  // Whether DISTINCT was written (ALL DISTINCT is refused).
  std::expected<bool, ParserError> parse_all_or_distinct();
  // A LIMIT or OFFSET value: a count or :name.
  std::expected<ast::RowsToReturn, ParserError> parse_rows_to_return();
  // expression [ASC | DESC].
  std::expected<ast::OrderByExpr, ParserError> parse_order_by_expr();

  // The terms after FROM, joined by [LEFT|RIGHT] [OUTER] JOIN / INNER JOIN / JOIN ... ON.
  std::expected<std::vector<ast::FromTerm>, ParserError> parse_from();
  // [COLLECTION] [datasource:]name [(definitions)] [[AS] alias] [USE ...].
  std::expected<ast::Collection, ParserError> parse_collection(bool allow_alias, bool allow_use);
  // After USE: the IDS list, or directives stored under `key` (then nothing is returned).
  std::expected<std::optional<ast::Expr>, ParserError> parse_ids_or_directives(std::string_view key);
  // Adds `directives` (which must be a JSON object) under `key` to the directive map.
  std::expected<void, ParserError> parse_collection_directives(std::string_view key, std::string_view json_text);

  // "(" [name type {, name type}] ")": a collection's or a MAP's field types.
  std::expected<ast::CrdtTypeMap, ParserError> parse_crdt_map();
  // MAP [(...)] | REGISTER | ATTACHMENT | PN_COUNTER | COUNTER.
  std::expected<ast::CrdtType, ParserError> parse_crdt_type();

  // ---- Grammar: INSERT, UPDATE and mutators, EVICT / DELETE / TOMBSTONE, CREATE and DROP
  //      INDEX, ALTER SYSTEM, SHOW, EXECUTE (parse_insert*.cc, parse_update*.cc,
  //      parse_remove*.cc, parse_admin*.cc) ----

  // Where the deprecation warning of arrow mutators sends the reader.
  static constexpr std::string_view kArrowMutatorDocsLink = "https://docs.zelto.dev/zql/update#mutators";

  // After INSERT: INTO collection (DOCUMENTS | VALUES) (doc), ... | query, [ON ID CONFLICT ...],
  // [RETURNING ...]; or INTO collection INITIAL (DOCUMENTS | VALUES) ... [RETURNING ...].
  std::expected<ast::Statement, ParserError> parse_insert();
  // "(" object, array, literal, parameter, variable or call ")".
  std::expected<ast::Document, ParserError> parse_document();

  // After UPDATE: collection [APPLY ...] [SET ...] [UNSET ...] [WHERE] [ORDER BY] [LIMIT/OFFSET]
  // [RETURNING]; at least one of the three mutator clauses.
  std::expected<ast::Statement, ParserError> parse_update();
  // path = expr | path . nested | path -> arrow call (V4 dialect). `allow_nested`: a SET item
  // (true) or an item inside an arrow bulk (false).
  std::expected<ast::Mutator, ParserError> parse_mutator(bool allow_nested);
  // The rest of a dotted SET path after a ".": name = expr | name . nested.
  std::expected<ast::Mutator, ParserError> parse_new_mutator();
  // name [. nested]: one UNSET item.
  std::expected<ast::Mutator, ParserError> parse_unset_mutator();
  // name (PN_INCREMENT BY e | INCREMENT BY e | RESTART [WITH e] | . nested): one APPLY item.
  std::expected<ast::Mutator, ParserError> parse_counter_mutator();

  // After EVICT, DELETE or TOMBSTONE: FROM collection [WHERE] [ORDER BY] [LIMIT/OFFSET]
  // [RETURNING].
  std::expected<ast::Remove, ParserError> parse_remove_statement(ast::RemoveMode mode);

  // The clauses UPDATE and the remove statements end with, each optional: WHERE, ORDER BY,
  // LIMIT and OFFSET (at most once each, either order), RETURNING.
  struct ModificationClauses {
    std::optional<ast::Expr> selection;
    std::vector<ast::OrderByExpr> order_by;
    std::optional<ast::RowsToReturn> limit;
    std::optional<ast::RowsToReturn> offset;
    std::optional<std::vector<ast::SelectItem>> returning;
  };
  std::expected<ModificationClauses, ParserError> parse_modification_clauses();

  // After CREATE / DROP: INDEX, then the index statement.
  std::expected<ast::Statement, ParserError> parse_create();
  std::expected<ast::Statement, ParserError> parse_drop();
  // After CREATE INDEX: [IF NOT EXISTS] target (key, ...).
  std::expected<ast::Statement, ParserError> parse_create_index();
  // After DROP INDEX: [IF EXISTS] target.
  std::expected<ast::Statement, ParserError> parse_drop_index();
  // name {. word} [ASC | DESC] [INCLUDE MISSING | EXCLUDE MISSING].
  std::expected<ast::IndexKeySpec, ParserError> parse_index_key();
  // After ALTER: SYSTEM SET name (TO | =) (DEFAULT | expr) | SYSTEM RESET (ALL | name).
  std::expected<ast::Statement, ParserError> parse_alter();
  // After SHOW: ALL [(LIKE | ILIKE) pattern [ESCAPE c]] | name.
  std::expected<ast::Statement, ParserError> parse_show();
  // After EXECUTE: FUNCTION name ( [argument, ...] ).
  std::expected<ast::Statement, ParserError> parse_execute();

 private:
  void read_directive(const TokenWithLocation& token);

  const Dialect* dialect_;
  std::vector<TokenWithLocation> tokens_;
  std::size_t index_ = 0;
  // Shared with every DepthGuard taken from this parser.
  std::shared_ptr<DepthGuard::Counter> depth_;
  std::string sql_;
  // The statement without its literals and cut, made for the first log line that shows it.
  mutable std::optional<std::string> logged_sql_;
  DirectiveState directives_;
};

template <class F>
  requires std::invocable<F&, Parser&>
auto Parser::parse_comma_separated(F&& item)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, Parser&>::value_type>, ParserError> {
  std::vector<typename std::invoke_result_t<F&, Parser&>::value_type> items;
  do {
    auto one = std::invoke(item, *this);
    if (!one) return std::unexpected(std::move(one.error()));
    items.push_back(std::move(*one));
  } while (consume_token(Token::simple(TokenKind::Comma)));
  return items;
}

template <class F>
  requires std::invocable<F&>
auto Parser::with_depth_guard(F&& body, NearLimitLog log) -> std::invoke_result_t<F&> {
  auto guard = take_depth_guard(log);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return std::invoke(body);
}

}  // namespace zelto::zql_parser
