// The frame of the Parser: loading, the token cursor, matching, lists, errors, the depth guard
// and the directive state. The grammar is in the parse_*.cc files.
#include "zql_parser/frame/parser.h"

#include <span>
#include <utility>

#include <fmt/format.h>

#include "zql_parser/lexer/log_text.h"
#include "zql_parser/lexer/tokenizer.h"

namespace zelto::zql_parser {

// Loads a statement as tokens and gives the grammar methods a cursor over them, together with
// matching, error, nesting and directive helpers. try_with_sql has to fill tokens_ before anything
// is parsed. index_ counts raw tokens, whitespace included; peeking leaves it alone, next_token
// advances it, and the matching helpers peek first and advance only on a match. Stepping over a
// directive records it in directives_, which holds nothing, a merged map or the first error. The
// depth counter is shared with the guards taken from it, so it stays valid if the Parser is moved.
Parser::Parser(const Dialect& dialect)
    : dialect_(&dialect), depth_(std::make_shared<DepthGuard::Counter>(kRecursionLimit)) {}

// Uses up the parser it is called on and returns it by move, loaded. The dialect is held by
// pointer and must outlive the result, whereas the text is copied into sql_, because the view need
// not last and later error messages quote it.
std::expected<Parser, ParserError> Parser::try_with_sql(std::string_view sql) && {
  ZLOG_TRACE(kParserTarget, "parsing sql", logging::schema_name("sql", without_literals(sql)));
  auto tokens = Tokenizer(*dialect_, sql).tokenize_without_blanks();
  if (!tokens) {
    const TokenizeFailure& f = tokens.error();
    return std::unexpected(
        ParserError::tokenizer(fmt::format("{} at line {} column {}", f.message, f.line, f.column)));
  }
  tokens_ = std::move(*tokens);
  sql_ = std::string(sql);
  index_ = 0;
  return std::move(*this);
}

// ---- Token cursor -------------------------------------------------------------------------

namespace {
const TokenWithLocation& past_the_end() {
  // One static end token serves every read beyond the last token, so the reference handed out
  // stays valid. Its location is all zeros, not a position in the text.
  static const TokenWithLocation kEnd{Token::eof(), Location{0, 0, 0}};
  return kEnd;
}
}  // namespace

const TokenWithLocation& Parser::next_token() {
  for (;;) {
    // The index grows even past the end, so that one prev_token undoes one next_token there too.
    // With a single token, two calls leave the index at 2, and prev_token then brings it to 1,
    // which is still the end.
    std::size_t i = index_++;
    if (i >= tokens_.size()) return past_the_end();
    const TokenWithLocation& t = tokens_[i];
    if (const Whitespace* ws = t.token.if_whitespace()) {
      // Directives are read here and not when peeking, so one takes effect only when the cursor
      // passes it. After set_index or prev_token it may be read again, which stores the same
      // entries once more.
      if (ws->kind == WhitespaceKind::Directive) read_directive(t);
      continue;
    }
    return t;
  }
}

// Here n counts from 0 and skips whitespace: at a.b, 0 is the word a and 1 is the period. Running
// out of tokens gives the end token, whatever n is.
const TokenWithLocation& Parser::peek_nth_token(std::size_t n) const {
  for (std::size_t i = index_;; ++i) {
    if (i >= tokens_.size()) return past_the_end();
    if (tokens_[i].token.is_whitespace()) continue;
    if (n == 0) return tokens_[i];
    --n;
  }
}

// Goes back over whitespace to the previous real token, and does nothing at the start. Directives
// already recorded stay recorded.
void Parser::prev_token() {
  while (index_ > 0) {
    --index_;
    if (index_ >= tokens_.size() || !tokens_[index_].token.is_whitespace()) return;
  }
}

// ---- Matching -----------------------------------------------------------------------------

bool Parser::consume_token(const Token& token) {
  if (peek_token().token != token) return false;
  next_token();
  return true;
}

// On a mismatch nothing is consumed, so the error names the token that is still next.
std::expected<void, ParserError> Parser::expect_token(const Token& token) {
  if (consume_token(token)) return {};
  return expected(token.to_string(), peek_token());
}

bool Parser::parse_keyword(Keyword keyword) {
  if (!peek_token().token.is_keyword(keyword)) return false;
  next_token();
  return true;
}

std::expected<void, ParserError> Parser::expect_keyword(Keyword keyword) {
  if (parse_keyword(keyword)) return {};
  return expected(keyword_name(keyword), peek_token());
}

std::optional<Keyword> Parser::parse_one_of_keywords(std::span<const Keyword> keywords) {
  const TokenWithLocation& next = peek_token();
  const Word* word = next.token.if_word();
  if (word == nullptr) return std::nullopt;
  for (Keyword k : keywords) {
    if (k == word->keyword) {
      next_token();
      return k;
    }
  }
  return std::nullopt;
}

std::expected<Keyword, ParserError> Parser::expect_one_of_keywords(std::span<const Keyword> keywords) {
  if (auto k = parse_one_of_keywords(keywords)) return *k;
  std::string names;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    // Joins the names as prose: two give "IN or WITHIN", three give the form "A, B or C".
    if (i > 0) names += (i + 1 == keywords.size()) ? " or " : ", ";
    names += keyword_name(keywords[i]);
  }
  return expected(names, peek_token());
}

// Context keywords are ordinary words to the tokenizer and are recognised by their text only where
// the grammar asks. A quoted word does not match, so such a word can still be written as a name in
// backticks.
bool Parser::is_context_keyword(const Word& word, ContextKeyword keyword) {
  return !word.quote_style && word.keyword == Keyword::NoKeyword && lookup_context_keyword(word.value) == keyword;
}

bool Parser::parse_context_keyword(ContextKeyword keyword) {
  const TokenWithLocation& next = peek_token();
  const Word* word = next.token.if_word();
  if (word == nullptr || !is_context_keyword(*word, keyword)) return false;
  next_token();
  return true;
}

std::expected<void, ParserError> Parser::expect_context_keyword(ContextKeyword keyword) {
  if (parse_context_keyword(keyword)) return {};
  return expected(context_keyword_name(keyword), peek_token());
}

std::expected<void, ParserError> Parser::expect_eof() const {
  const TokenWithLocation& next = peek_token();
  if (next.token.is_eof()) return {};
  return expected("end of statement", next);
}

// ---- Errors -------------------------------------------------------------------------------

std::unexpected<ParserError> Parser::expected(std::string_view expected_text, const TokenWithLocation& found) const {
  // Only builds the error; the cursor is not moved, so the caller decides whether the found token
  // counts as consumed.
  return std::unexpected(ParserError::parser(expected_message(sql_, expected_text, found)));
}

// ---- Nesting ------------------------------------------------------------------------------

std::expected<DepthGuard, ParserError> Parser::take_depth_guard(NearLimitLog log) {
  std::uint32_t remaining = 0;
  auto guard = DepthGuard::try_take(depth_, remaining);
  if (!guard) {
    ZLOG_WARN(kParserTarget,
              fmt::format("Recursion depth exceeded when parsing: {}. Next token: {}", logged_sql(), logged_next_token()));
    return std::unexpected(ParserError::recursion_limit_exceeded());
  }
  // Tests for equality so that the line is logged when a descent reaches the threshold, not again
  // at each deeper level.
  if (log == NearLimitLog::Emit && remaining == kRecursionWarnThreshold) {
    ZLOG_DEBUG(kParserTarget,
               fmt::format("Recursion depth approaching limit: {}. Next token: {}", logged_sql(), logged_next_token()));
  }
  // The caller must keep the guard in a named variable for as long as it recurses; a discarded
  // result gives the level back at once.
  return std::move(*guard);
}

// ---- Directives ---------------------------------------------------------------------------

void Parser::read_directive(const TokenWithLocation& token) {
  // Once a directive failed, the statement fails with that error: later ones are not read.
  if (std::holds_alternative<ParserError>(directives_)) return;
  const Whitespace* ws = token.token.if_whitespace();
  auto json = types::Value::from_json_str(ws->text);
  if (!json || !json->is_object()) {
    // next_token has no way to report failure, so the error is parked here, replacing any map
    // gathered so far, until statement_directives returns it. Valid JSON that is not an object,
    // such as [1], fails as well.
    directives_ = expected("valid JSON for directive", token).error();
    return;
  }
  types::Value::Object map;
  if (auto* held = std::get_if<types::Value::Object>(&directives_)) map = std::move(*held);
  // Later directives win key by key: {"a":1,"b":2} followed by {"a":3} leaves a at 3 and b at 2.
  for (auto& [key, value] : json->object_ref()) map.insert_or_assign(key, std::move(value));
  directives_ = std::move(map);
}

// Reports what the cursor has passed so far, so the answer is complete only after the statement
// has been read. Without directives it is an empty optional, not an empty object.
std::expected<std::optional<types::Value>, ParserError> Parser::statement_directives() const {
  if (auto* error = std::get_if<ParserError>(&directives_)) return std::unexpected(*error);
  if (auto* map = std::get_if<types::Value::Object>(&directives_)) return types::Value(*map);
  return std::nullopt;
}

std::expected<void, ParserError> Parser::insert_directive(std::string key, types::Value value) {
  if (auto* error = std::get_if<ParserError>(&directives_)) return std::unexpected(*error);
  // The map has to exist before std::get, which throws if the variant holds something else.
  if (!std::holds_alternative<types::Value::Object>(directives_)) directives_ = types::Value::Object();
  std::get<types::Value::Object>(directives_).insert_or_assign(std::move(key), std::move(value));
  return {};
}

// ---- Logging ------------------------------------------------------------------------------

std::string Parser::logged_sql() const {
  if (!logged_sql_) {
    std::string shown = without_literals(sql_);
    // The limit is in bytes. Being strictly longer guarantees that shown[kLoggedSqlBytes] exists
    // for the loop below.
    if (shown.size() > kLoggedSqlBytes) {
      // Cut back to the start of the character that byte kLoggedSqlBytes falls in.
      std::size_t end = kLoggedSqlBytes;
      while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
      shown.resize(end);
      shown += "...";
    }
    logged_sql_ = std::move(shown);
  }
  // Decided at every line: an encrypted instance may have opened since the text was made.
  return logging::schema_text(*logged_sql_);
}

std::string Parser::logged_next_token() const {
  const TokenWithLocation& next = peek_token();
  std::string token;
  // For a literal only its kind and position are logged, never its text.
  if (is_literal_kind(next.token.kind())) {
    token = fmt::format("{}({})", token_kind_name(next.token.kind()), logging::kRedacted);
    return fmt::format("{} at line {} column {}", token, next.location.line, next.location.column);
  }
  switch (next.token.kind()) {
    case TokenKind::Word:
    case TokenKind::Char:
    case TokenKind::Placeholder: token = logging::schema_text(next.token.debug_string()); break;
    // Other kinds are printed as they stand, so a new kind that carries text from the statement
    // needs a case above or a place in is_literal_kind.
    default: token = next.token.debug_string(); break;
  }
  return fmt::format("{} at line {} column {}", token, next.location.line, next.location.column);
}

}  // namespace zelto::zql_parser
