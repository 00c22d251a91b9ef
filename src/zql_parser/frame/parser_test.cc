/*
 * Tests the parser's token cursor, its matching and list helpers, directive collection and the
 * recursion budget, without the real ZQL grammar. Most tests load a short text and drive the
 * parser by hand; two tiny grammars, one for a number and one for nested parentheses, stand in
 * where a rule is needed. The depth tests also capture log records to check when a line is written
 * and what it withholds. A final randomized test mixes the operations and checks the rules that
 * must hold after each step.
 */
#include "zql_parser/frame/parser.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::zql_parser::parser_test {
namespace {

const ZeltoQLDialect kDialect;

// A load failure is recorded without ending the test, since a helper that returns a value cannot
// use googletest's fatal assertions. The caller then goes on with a parser that was given no text.
Parser load(std::string_view text) {
  auto parser = Parser(kDialect).try_with_sql(text);
  if (!parser) {
    ADD_FAILURE() << text << ": " << parser.error();
    return Parser(kDialect);
  }
  return std::move(*parser);
}

// Builds an unquoted word; the missing quote character is what sets it apart from a quoted
// identifier with the same text.
Token word(std::string text) { return Token::make_word(std::move(text), std::nullopt); }

// A test item: one number token.
std::expected<std::string, ParserError> number_item(Parser& p) {
  // The token is taken before it is checked, so after a failure the cursor stands behind the
  // offending token, unlike with the parser's own expect functions.
  TokenWithLocation t = p.next_token();
  if (const NumberText* n = t.token.if_number()) return n->text;
  return p.expected("a number", t);
}

// A test grammar that nests: item := number | "(" item ")". Returns the parentheses' depth.
std::expected<int, ParserError> nested_item(Parser& p) {
  // The guard lives until this call returns, on success or failure, so each open parenthesis holds
  // one level while its content is read. The number itself needs a level too: depth 2, "((1))",
  // takes three.
  auto guard = p.take_depth_guard(NearLimitLog::Emit);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (p.consume_token(kLParen)) {
    auto inner = nested_item(p);
    if (!inner) return inner;
    if (auto closed = p.expect_token(kRParen); !closed) return std::unexpected(closed.error());
    // The count is built on the way out: for "((1))" the innermost call gives 0, the next 1 and
    // the outermost 2.
    return *inner + 1;
  }
  auto number = number_item(p);
  if (!number) return std::unexpected(number.error());
  return 0;
}

std::string parens(int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST(ParserCursor, EmptyTextGivesTheTokenizersEofThenOneAtZero) {
  Parser p = load("");
  EXPECT_EQ(p.peek_token(), (TokenWithLocation{Token::eof(), {1, 1, 0}}));
  EXPECT_EQ(p.next_token(), (TokenWithLocation{Token::eof(), {1, 1, 0}}));
  EXPECT_EQ(p.next_token(), (TokenWithLocation{Token::eof(), {0, 0, 0}}));
  EXPECT_EQ(p.peek_token(), (TokenWithLocation{Token::eof(), {0, 0, 0}}));
  EXPECT_TRUE(p.expect_eof().has_value());
  p.prev_token();
  p.prev_token();
  EXPECT_EQ(p.next_token().location, (Location{1, 1, 0}));
}

TEST(ParserCursor, SkipsWhitespaceAndCommentsBothWays) {
  Parser p = load("a /* x */ b -- c\n");
  EXPECT_EQ(p.peek_nth_token(1).token, word("b"));
  EXPECT_EQ(p.peek_nth_token(2), (TokenWithLocation{Token::eof(), {2, 1, 17}}));
  EXPECT_EQ(p.peek_nth_token(3), (TokenWithLocation{Token::eof(), {0, 0, 0}}));
  EXPECT_EQ(p.next_token().token, word("a"));
  TokenWithLocation b = p.next_token();
  EXPECT_EQ(b, (TokenWithLocation{word("b"), {1, 11, 10}}));
  p.prev_token();
  EXPECT_EQ(p.peek_token(), b);
  p.prev_token();
  // Stepping back lands on the word itself and not on the white space or comment behind it, so the
  // index is 0 again.
  EXPECT_EQ(p.index(), 0u);
  EXPECT_EQ(p.peek_token().token, word("a"));
  p.prev_token();  // at the start already: stays
  EXPECT_EQ(p.index(), 0u);
  EXPECT_EQ(p.next_token().token, word("a"));
  // A saved index is how a caller rewinds after reading ahead: setting it back makes "b" the next
  // token once more.
  std::size_t mark = p.index();
  p.next_token();
  p.set_index(mark);
  EXPECT_EQ(p.next_token().token, word("b"));
}

TEST(ParserMatching, KeywordsMatchByTagInAnyCaseButNeverQuoted) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"select", true}, {"SELECT", true}, {"SeLeCt", true}, {"`select`", false}, {"selects", false},
      {"'select'", false}, {"", false},
  };
  for (const auto& [text, matches] : cases) {
    Parser p = load(text);
    EXPECT_EQ(p.parse_keyword(Keyword::SELECT), matches) << text;
    // The index tells a match from a miss independently of the returned flag. A miss must leave it
    // at 0 so that a caller can try another alternative.
    EXPECT_EQ(p.index() > 0, matches) << text << ": a match takes the token, a miss nothing";
  }
}

TEST(ParserMatching, ExpectFailuresNameWhatWasWantedAndTakeNothing) {
  struct Case {
    std::string text;
    std::function<std::expected<void, ParserError>(Parser&)> expect;
    std::string message;
    int skip = 0;  // tokens taken before the expectation
  };
  auto one_of = [](std::initializer_list<Keyword> ks) {
    // The keywords are copied into a vector because the returned function runs later, when the
    // array behind the initializer list is gone. The matched keyword is dropped to fit the common
    // signature in Case.
    return [ks = std::vector<Keyword>(ks)](Parser& p) -> std::expected<void, ParserError> {
      auto k = p.expect_one_of_keywords(ks);
      if (!k) return std::unexpected(k.error());
      return {};
    };
  };
  // The wanted keywords are joined by commas with "or" before the last: one stands alone, two read
  // "ASC or DESC", three "INSERT, UPDATE or DELETE". Empty text has no line to quote, so its
  // message has no position, and a failed expect_eof names no expectation.
  const std::vector<Case> cases = {
      {"foo", one_of({Keyword::INSERT, Keyword::UPDATE, Keyword::DELETE}),
       "Unexpected token foo at line 1 column 1 near \"foo\"; expected INSERT, UPDATE or DELETE"},
      {"foo", one_of({Keyword::ASC, Keyword::DESC}),
       "Unexpected token foo at line 1 column 1 near \"foo\"; expected ASC or DESC"},
      {"foo", one_of({Keyword::ASC}), "Unexpected token foo at line 1 column 1 near \"foo\"; expected ASC"},
      {"  `from`", [](Parser& p) { return p.expect_keyword(Keyword::FROM); },
       "Unexpected token `from` at line 1 column 3 near \"  `from`\"; expected FROM"},
      {"(x", [](Parser& p) { return p.expect_token(kRParen); },
       "Unexpected token ( at line 1 column 1 near \"(x\"; expected )"},
      {"", [](Parser& p) { return p.expect_token(kComma); },
       "Unexpected end of input; expected ,"},
      {"ids", [](Parser& p) { return p.expect_context_keyword(ContextKeyword::ID); },
       "Unexpected token ids at line 1 column 1 near \"ids\"; expected ID"},
      {"1 2", [](Parser& p) { return p.expect_eof(); }, "Unexpected token 2 at line 1 column 3 near \"1 2\"", 1},
      {"x\n  ;", [](Parser& p) { return p.expect_eof(); }, "Unexpected token ; at line 2 column 3 near \"  ;\"", 1},
  };
  for (const auto& c : cases) {
    Parser p = load(c.text);
    for (int i = 0; i < c.skip; ++i) p.next_token();
    // The location is compared along with the token, so a lookalike token further on could not
    // hide a cursor that moved.
    TokenWithLocation next = p.peek_token();
    auto result = c.expect(p);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), ParserError::parser(c.message)) << c.text;
    EXPECT_EQ(p.peek_token(), next) << c.text << ": a failed expectation takes nothing";
  }
}

TEST(ParserMatching, OneOfKeywordsAndTokens) {
  // One parser runs through all the checks, so each miss has to leave its token in place for the
  // next line to succeed.
  Parser p = load("desc ( asc");
  EXPECT_EQ(p.parse_one_of_keywords({Keyword::ASC}), std::nullopt);
  EXPECT_EQ(p.parse_one_of_keywords({Keyword::ASC, Keyword::DESC}), Keyword::DESC);
  EXPECT_FALSE(p.consume_token(kRParen));
  EXPECT_TRUE(p.consume_token(kLParen));
  EXPECT_EQ(p.expect_one_of_keywords({Keyword::ASC, Keyword::DESC}), Keyword::ASC);
  EXPECT_TRUE(p.expect_eof().has_value());
}

TEST(ParserMatching, ContextKeywordsAreBareWordsWithoutAReservedKeyword) {
  struct Case {
    std::string text;
    ContextKeyword keyword;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"id", ContextKeyword::ID, true},         {"ID", ContextKeyword::ID, true},
      {"`id`", ContextKeyword::ID, false},      {"ids", ContextKeyword::ID, false},
      {"ids", ContextKeyword::IDS, true},       {"Conflict", ContextKeyword::CONFLICT, true},
      {"'id'", ContextKeyword::ID, false},      {"pn_counter", ContextKeyword::PN_COUNTER, true},
      {"select", ContextKeyword::ID, false},
  };
  for (const auto& c : cases) {
    Parser p = load(c.text);
    EXPECT_EQ(p.parse_context_keyword(c.keyword), c.matches) << c.text;
    EXPECT_EQ(p.index() > 0, c.matches) << c.text;
  }
  // These words are built by hand to vary one property at a time. The first has the right text but
  // carries a reserved keyword, which alone rules it out; the last differs from the second by its
  // quote character alone.
  EXPECT_FALSE(Parser::is_context_keyword(Word{"ID", std::nullopt, Keyword::IN}, ContextKeyword::ID));
  EXPECT_TRUE(Parser::is_context_keyword(Word{"id", std::nullopt, Keyword::NoKeyword}, ContextKeyword::ID));
  EXPECT_FALSE(Parser::is_context_keyword(Word{"id", U'`', Keyword::NoKeyword}, ContextKeyword::ID));
}

TEST(ParserLists, CommaSeparatedItems) {
  struct Case {
    std::string text;
    std::vector<std::string> items;  // empty: the list fails with `message`
    std::string message;
    std::string rest;  // the next token's printed form after the list
  };
  // A comma commits the list to another item, so "1, 2," fails at the end of input, column 6.
  // Without a comma the list simply ends: "1 2" yields one item and leaves the 2 unread.
  const std::vector<Case> cases = {
      {"1", {"1"}, "", "EOF"},
      {"1, 2 ,3", {"1", "2", "3"}, "", "EOF"},
      {"1 2", {"1"}, "", "2"},
      {"1, 2,", {}, "Unexpected end of input at line 1 column 6 near \"1, 2,\"; expected a number", ""},
      {"1,,2", {}, "Unexpected token , at line 1 column 3 near \"1,,2\"; expected a number", ""},
      {"", {}, "Unexpected end of input; expected a number", ""},
  };
  for (const auto& c : cases) {
    Parser p = load(c.text);
    auto list = p.parse_comma_separated(number_item);
    // An empty item list can stand for failure because a successful list holds at least one item;
    // even empty text is an error.
    if (c.items.empty()) {
      ASSERT_FALSE(list.has_value()) << c.text;
      EXPECT_EQ(list.error(), ParserError::parser(c.message)) << c.text;
    } else {
      ASSERT_TRUE(list.has_value()) << c.text << ": " << list.error();
      EXPECT_EQ(*list, c.items) << c.text;
      EXPECT_EQ(p.peek_token().to_string(), c.rest) << c.text;
    }
  }
}

TEST(ParserDirectives, CommentsStartingWithPlusFillTheDirectiveMap) {
  struct Case {
    std::string text;
    std::string map_json;  // empty: no map; "error:" + message: the held error
  };
  // Later directives are merged key by key: "a" goes from 1 to "x" while "b" stays. The content
  // must be a JSON object, so [1] and 1 are refused with the same message as text that is not
  // JSON. The double space in the expected messages is the printed form's own space followed by
  // the one kept from the comment.
  const std::vector<Case> cases = {
      {"SELECT", ""},
      {"/*+ {\"a\":1} */ SELECT", "{\"a\":1}"},
      {"--+ {\"a\":1}\nSELECT", "{\"a\":1}"},
      {"/*+{\"a\":1,\"b\":true}*/ /*+ {\"a\":\"x\"} */ SELECT", "{\"a\":\"x\",\"b\":true}"},
      {"/* {\"a\":1} */ SELECT", ""},
      {"/*+ [1] */ SELECT",
       "error:Unexpected token /*+  [1] */ at line 1 column 1 near \"/*+ [1] */ SELECT\"; expected valid JSON for directive"},
      {"x --+ nope\nSELECT",
       "error:Unexpected token --+  nope\\n at line 1 column 3 near \"x --+ nope\"; expected valid JSON for directive"},
      // After the first failure later directives are not read.
      {"/*+ 1 */ /*+ {\"a\":1} */ /*+ oops */ SELECT",
       "error:Unexpected token /*+  1 */ at line 1 column 1 near \"/*+ 1 */ /*+ {\\\"a\\\":1} */ /*+ oops */ SELECT\"; "
       "expected valid JSON for directive"},
  };
  for (const auto& c : cases) {
    Parser p = load(c.text);
    EXPECT_EQ(p.next_token().token, Token::make_word(c.text.starts_with("x") ? "x" : "SELECT", std::nullopt));
    // In this text the directive follows the first word, so a second token must be taken before
    // the cursor passes it.
    if (c.text.starts_with("x")) p.next_token();
    auto directives = p.statement_directives();
    if (c.map_json.starts_with("error:")) {
      ASSERT_FALSE(directives.has_value()) << c.text;
      EXPECT_EQ(directives.error(), ParserError::parser(c.map_json.substr(6))) << c.text;
      // The first failure is held by the parser and comes back from later calls as well, so a
      // grammar rule cannot add an entry to a map that is already in error.
      EXPECT_EQ(p.insert_directive("k", types::Value(true)), std::unexpected(directives.error()));
    } else if (c.map_json.empty()) {
      ASSERT_TRUE(directives.has_value()) << c.text;
      // Having no directive is a success with an empty optional, distinct both from a failure and
      // from a map.
      EXPECT_EQ(*directives, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(directives.has_value()) << c.text << ": " << directives.error();
      ASSERT_TRUE(directives->has_value()) << c.text;
      EXPECT_EQ(**directives, *types::Value::from_json_str(c.map_json)) << c.text;
    }
  }
}

TEST(ParserDirectives, OnlyTokensThatNextTokenPassesAreRead) {
  Parser p = load("x /*+ [1] */");
  // Taking "x" stops right behind it, and expect_eof looks ahead without passing the comment. Had
  // the comment been read, its [1] would have left an error in the state.
  p.next_token();
  EXPECT_TRUE(p.expect_eof().has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p.directive_state()));
  // Peeking does not read them either.
  Parser q = load("/*+ {\"a\":1} */ x");
  q.peek_token();
  q.peek_nth_token(1);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(q.directive_state()));
}

TEST(ParserDirectives, GrammarEntriesJoinTheMap) {
  Parser p = load("/*+ {\"a\":1} */ x");
  // An entry may come before the first directive and still be there after one is merged. The later
  // insert of "a" replaces the 1 read from the comment with 2.
  ASSERT_TRUE(p.insert_directive("#profile", types::Value(true)).has_value());
  p.next_token();
  ASSERT_TRUE(p.insert_directive("a", types::Value(2)).has_value());
  auto directives = p.statement_directives();
  ASSERT_TRUE(directives.has_value() && directives->has_value());
  EXPECT_EQ(**directives, *types::Value::from_json_str("{\"#profile\":true,\"a\":2}"));
}

// Captures log records for the duration of each test. googletest builds a new fixture per test, so
// counts start from zero, but records of several parsers within one test add up.
class ParserDepth : public ::testing::Test {
 protected:
  std::vector<logging::CaptureSink::Record> events(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    // Filtering by target keeps records from other parts of the program out of the counts.
    for (auto& e : sink_->events()) {
      if (e.target == kParserTarget && e.message == message) out.push_back(e);
    }
    return out;
  }
  std::vector<logging::CaptureSink::Record> events_starting(std::string_view prefix) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == kParserTarget && e.message.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  // Must be declared before sinks_, whose initializer uses it. Members are destroyed in reverse
  // order, so the scoped installation ends first.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

TEST_F(ParserDepth, AHundredLevelsAreHeldAndTheNextIsRefused) {
  Parser p = load("x");
  {
    // The guards sit in an inner block so that leaving it releases them all; the check after the
    // block relies on that.
    std::vector<DepthGuard> held;
    for (std::uint32_t i = 0; i < Parser::kRecursionLimit; ++i) {
      auto guard = p.take_depth_guard();
      ASSERT_TRUE(guard.has_value()) << i;
      // Moving a guard hands its level over without giving it back, otherwise the budget would not
      // reach 0 after the loop.
      held.push_back(std::move(*guard));
    }
    EXPECT_EQ(p.remaining_depth(), 0u);
    auto refused = p.take_depth_guard();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ParserError::recursion_limit_exceeded());
    EXPECT_EQ(refused.error().to_string(), "ZQL parser error: recursion limit exceeded");
    // A refused request must not change the counter, which stays at 0.
    EXPECT_EQ(p.remaining_depth(), 0u);
    held.pop_back();
    EXPECT_EQ(p.remaining_depth(), 1u);
    // With one level free, the call takes it, sees 0 left inside, and returns it before handing
    // back the result. The second call succeeds only because of that.
    EXPECT_TRUE(p.with_depth_guard([&]() -> std::expected<int, ParserError> {
      EXPECT_EQ(p.remaining_depth(), 0u);
      return 5;
    }) == 5);
    EXPECT_EQ(p.with_depth_guard([&]() -> std::expected<int, ParserError> { return 6; }), 6);
    EXPECT_EQ(p.remaining_depth(), 1u);
  }
  EXPECT_EQ(p.remaining_depth(), Parser::kRecursionLimit);
  // A moved parser keeps one counter with the guards taken before the move.
  auto guard = p.take_depth_guard();
  Parser moved = std::move(p);
  EXPECT_EQ(moved.remaining_depth(), Parser::kRecursionLimit - 1);
}

TEST_F(ParserDepth, NestingPastTheBudgetFailsAndGivesEveryLevelBack) {
  // Depth 99 needs 100 levels, one for each parenthesis and one for the number, and so just fits.
  // Depth 89 takes 90 levels and is the first here to reach the near-limit log line.
  for (int depth : {0, 1, 88, 89, 98, 99}) {
    Parser p = load(parens(depth));
    EXPECT_EQ(nested_item(p), depth);
    EXPECT_EQ(p.remaining_depth(), Parser::kRecursionLimit);
  }
  // Depth 100 needs a 101st level and fails. At 5000 the recursion still ends at that same
  // refusal, so the native stack does not grow with the text.
  for (int depth : {100, 101, 5000}) {
    Parser p = load(parens(depth));
    auto result = nested_item(p);
    ASSERT_FALSE(result.has_value()) << depth;
    EXPECT_EQ(result.error().kind(), ParserError::Kind::RecursionLimitExceeded);
    // The error returns through a hundred open calls, and each one's guard gives its level back on
    // the way.
    EXPECT_EQ(p.remaining_depth(), Parser::kRecursionLimit);
  }
}

TEST_F(ParserDepth, LogLinesShowTheStatementWithItsLiteralsWithheld) {
  const std::string text = parens(100) + " 'secret-value' `a name`";
  // Number and string literals are replaced, while the quoted identifier stays readable.
  const std::string shown = std::string(100, '(') + "[REDACTED]" + std::string(100, ')') + " [REDACTED] `a name`";
  Parser p = load(text);
  ASSERT_FALSE(nested_item(p).has_value());

  // The 90th level leaves exactly the warning threshold; the 101st is refused before it reads the 1.
  auto near = events_starting("Recursion depth approaching limit: ");
  auto exceeded = events_starting("Recursion depth exceeded when parsing: ");
  // Levels 91 to 100 ask for the line as well, yet there is one record: it is written when the
  // remaining budget equals the threshold, not at each level below it.
  ASSERT_EQ(near.size(), 1u);
  ASSERT_EQ(exceeded.size(), 1u);
  EXPECT_EQ(near[0].level, logging::Level::Debug);
  EXPECT_EQ(exceeded[0].level, logging::Level::Warn);
  // The guard is taken before the parenthesis is read, so level 90 sees the one at column 90. In
  // the same way the refused level 101 sees the number at column 101.
  EXPECT_EQ(near[0].message, "Recursion depth approaching limit: " + shown + ". Next token: LParen at line 1 column 90");
  EXPECT_EQ(exceeded[0].message,
            "Recursion depth exceeded when parsing: " + shown + ". Next token: Number([REDACTED]) at line 1 column 101");
  for (const auto* record : {&near[0], &exceeded[0]}) {
    for (const auto& f : record->fields) {
      EXPECT_EQ(logging::format_value(f.value).find("secret"), std::string::npos) << f.name;
    }
  }

  // Guards that do not ask for it stay silent near the limit.
  Parser q = load("x");
  std::vector<DepthGuard> held;
  // 95 levels go past the 90th, where the line would be due, and stay under the limit of 100, so
  // the results can be dereferenced unchecked. The one record counted below comes from the first
  // parser.
  for (int i = 0; i < 95; ++i) held.push_back(std::move(*q.take_depth_guard()));
  EXPECT_EQ(events_starting("Recursion depth approaching limit").size(), 1u);
}

TEST_F(ParserDepth, LogLinesShowALongStatementCutAndASecretSchemaNotAtAll) {
  // A statement shows at most kLoggedSqlBytes of its logged form: a line is written for every
  // arrow call and every approach to the limit, so whole texts would make the log grow with the
  // square of the statement.
  const std::string tail(3 * Parser::kLoggedSqlBytes, 'x');
  {
    Parser p = load(parens(100) + " " + tail);
    ASSERT_FALSE(nested_item(p).has_value());
    auto exceeded = events_starting("Recursion depth exceeded when parsing: ");
    ASSERT_EQ(exceeded.size(), 1u);
    // The part before the tail takes 211 bytes: 100 parentheses, 10 for the replaced number, 100
    // parentheses and a space. The limit applies to the text after literals are replaced, and the
    // three dots come on top of it.
    const std::string shown = std::string(100, '(') + "[REDACTED]" + std::string(100, ')') + " " +
                              tail.substr(0, Parser::kLoggedSqlBytes - 211) + "...";
    EXPECT_EQ(exceeded[0].message,
              "Recursion depth exceeded when parsing: " + shown + ". Next token: Number([REDACTED]) at line 1 column 101");
  }
  // Beside an encrypted instance the names are withheld too: the statement shows as a whole as
  // [REDACTED], and so does a word as the next token.
  logging::SecretSchema secret;
  Parser p = load(std::string(100, '(') + "name");
  ASSERT_FALSE(nested_item(p).has_value());
  auto exceeded = events_starting("Recursion depth exceeded when parsing: ");
  // The sink still holds the record from the block above, so the new one is the second.
  ASSERT_EQ(exceeded.size(), 2u);
  EXPECT_EQ(exceeded[1].message,
            "Recursion depth exceeded when parsing: [REDACTED]. Next token: [REDACTED] at line 1 column 101");
}

TEST_F(ParserDepth, TheStatementTextIsLoggedOnlyAtTraceAndNeverItsLiterals) {
  const std::string text = "SELECT 'secret'";
  // The parser is dropped at once, since only the records written while loading matter here.
  load(text);
  for (const auto& e : sink_->events()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(logging::format_value(f.value).find("secret"), std::string::npos) << e.message;
    }
  }
  auto traced = events("parsing sql");
  // The expected count follows the logging library's static maximum level: one record if that
  // includes Trace, none otherwise.
  EXPECT_EQ(traced.size(), logging::kStaticMaxLevel >= logging::Level::Trace ? 1u : 0u);
}

// Random texts, and random walks of the frame's operations over them, end in values or errors.
TEST(ParserFuzz, RandomTextsAndOperationSequencesNeverBreakTheFrame) {
  // The pieces include unterminated quotes and comments, a byte that is not valid UTF-8 and
  // directives both good and bad, so that some texts fail to load and others carry a directive
  // error.
  const std::vector<std::string> fragments = {
      "select", "SELECT", "from", "`id`", "id", "ids", "1", "2.5", "'s'", ",", "(", ")", "/*+ {\"a\":1} */",
      "--+ [1]\n", "/* c */", "-- c\n", "\n", " ", "\t", "<=>", "$p", "?1", "#", "\xc3\xa9", "'unterminated",
      "`open", "/* open", "\xff", "asc", "desc", "conflict"};
  // The seed is fixed and the engine's output is laid down by the C++ standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(99);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::size_t n = rng() % 16; n > 0; --n) text += fragments[rng() % fragments.size()] + " ";
    auto loaded = Parser(kDialect).try_with_sql(text);
    if (!loaded) {
      // Loading only tokenizes, so a failure here must be of the tokenizer's kind; such a round
      // ends there.
      EXPECT_EQ(loaded.error().kind(), ParserError::Kind::TokenizerError);
      continue;
    }
    Parser p = std::move(*loaded);
    // Guards taken in one step are kept through later ones, so nesting also runs on a partly used
    // budget. At most 40 are held and a text nests at most 15 parentheses, which stays below the
    // limit of 100.
    std::vector<DepthGuard> guards;
    for (int step = 0; step < 40; ++step) {
      switch (rng() % 14) {
        case 0: p.next_token(); break;
        case 1: p.peek_nth_token(rng() % 4); break;
        case 2: p.prev_token(); break;
        case 3: (void)p.consume_token(kComma); break;
        case 4: (void)p.parse_keyword(Keyword::SELECT); break;
        case 5: (void)p.expect_keyword(Keyword::FROM); break;
        case 6: (void)p.expect_one_of_keywords({Keyword::ASC, Keyword::DESC}); break;
        case 7: (void)p.parse_context_keyword(ContextKeyword::ID); break;
        case 8: (void)p.expect_eof(); break;
        case 9: (void)p.parse_comma_separated(number_item); break;
        case 10: (void)nested_item(p); break;
        case 11:
          if (auto g = p.take_depth_guard()) guards.push_back(std::move(*g));
          break;
        case 12: (void)p.statement_directives(); break;
        // The index may land up to two places beyond the end of the token list, and the operations
        // that follow must cope with that.
        case 13: p.set_index(rng() % (p.tokens().size() + 3)); break;
      }
      TokenWithLocation next = p.peek_token();
      if (next.location.line == 0) {
        EXPECT_TRUE(next.token.is_eof());
      }
      (void)p.expected("x", next);
    }
    // Only the guards still held may be missing from the budget. A level kept by a failed or
    // finished nested_item would show up here.
    EXPECT_EQ(p.remaining_depth(), Parser::kRecursionLimit - guards.size());
    guards.clear();
    EXPECT_EQ(p.remaining_depth(), Parser::kRecursionLimit);
  }
}

}  // namespace
}  // namespace zelto::zql_parser::parser_test
