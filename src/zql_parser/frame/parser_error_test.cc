/*
 * Pins down the exact wording of syntax errors and the printed form of the parser's error type.
 * The message tests hand expected_message a statement, an expectation and a token built by hand,
 * so no parser runs and positions can be set that real text would not produce. The last test goes
 * the other way: it loads broken text through a real parser and checks that the tokenizer's
 * failure arrives as an error value.
 */
#include "zql_parser/frame/parser_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"

namespace zelto::zql_parser::parser_error_test {
namespace {

// The offset stays 0 whatever the line and column are, so the expected messages depend on line and
// column alone.
TokenWithLocation at(Token token, std::uint64_t line, std::uint64_t column) {
  return {std::move(token), {line, column, 0}};
}

TEST(ExpectedMessage, ExactTexts) {
  const std::string long_line = "SELECT a, b, c, d, e, f, g FROM coll WHERE xyz = 1";  // "xyz" at column 44
  struct Case {
    std::string name;
    std::string statement;
    std::string expected_text;
    TokenWithLocation found;
    std::string message;
  };
  // The excerpt drops column minus 33 characters from the front of the line when that is positive:
  // column 33 drops none, 34 drops 1, 40 drops 7 and 44 drops 11. The token's text is escaped more
  // widely than the excerpt: a single quote or a non-ASCII character becomes an escape in the
  // token but stays as it is in the excerpt. An Eof one past the last character still has a
  // position; column 60 of a three-character line has none.
  const std::vector<Case> cases = {
      {"end of input points after the last character", "SELECT", "an expression", at(Token::eof(), 1, 7),
       "Unexpected end of input at line 1 column 7 near \"SELECT\"; expected an expression"},
      {"past-the-end Eof quotes the first line", "a b\nc", "x", at(Token::eof(), 0, 0),
       "Unexpected end of input at line 0 column 0 near \"a b\"; expected x"},
      {"trailing input has no expected part", "1 2", "end of statement",
       at(Token::number("2", false), 1, 3), "Unexpected token 2 at line 1 column 3 near \"1 2\""},
      {"single quotes of a literal are escaped", "x 'it'", "an identifier",
       at(Token::single_quoted_string("it"), 1, 3),
       "Unexpected token \\'it\\' at line 1 column 3 near \"x 'it'\"; expected an identifier"},
      {"a late token shows 32 characters before it", "x\n" + long_line, "y", at(Token::make_word("xyz", {}), 2, 44),
       "Unexpected token xyz at line 2 column 44 near \"..." + long_line.substr(11) + "\"; expected y"},
      {"column 33 shows the whole line", long_line, "y", at(Token::make_word("a", {}), 1, 33),
       "Unexpected token a at line 1 column 33 near \"" + long_line + "\"; expected y"},
      {"column 34 drops one character", long_line, "y", at(Token::make_word("a", {}), 1, 34),
       "Unexpected token a at line 1 column 34 near \"..." + long_line.substr(1) + "\"; expected y"},
      {"line 2, column 40 shows the line from its eighth character",
       "q\n0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH", "z", at(Token::make_word("F", {}), 2, 40),
       "Unexpected token F at line 2 column 40 near \"...789abcdefghijklmnopqrstuvwxyzABCDEFGH\"; expected z"},
      {"quotes and backslashes of the line are escaped", "a \"b\" \\c", "d", at(Token::make_word("c", {}), 1, 8),
       "Unexpected token c at line 1 column 8 near \"a \\\"b\\\" \\\\c\"; expected d"},
      {"line feeds of the token are escaped", "'a\nb'", "e", at(Token::single_quoted_string("a\nb"), 1, 1),
       "Unexpected token \\'a\\nb\\' at line 1 column 1 near \"'a\"; expected e"},
      {"tabs, returns and non-ASCII become escapes", "\t\xc3\xa9", "e", at(Token::character(U'\u00e9'), 1, 2),
       "Unexpected token \\u{e9} at line 1 column 2 near \"\t\xc3\xa9\"; expected e"},
      {"trailing white space of the line is trimmed", "abc \t\r\n", "e", at(Token::make_word("abc", {}), 1, 1),
       "Unexpected token abc at line 1 column 1 near \"abc\"; expected e"},
      {"no such line: no position", "abc", "e", at(Token::make_word("abc", {}), 4, 1),
       "Unexpected token abc; expected e"},
      {"empty line: no position, and end of statement written out", "a\n\nb", "end of statement",
       at(Token::make_word("b", {}), 2, 1), "Unexpected token b; expected end of statement"},
      {"column beyond the line's end: no position", "abc", "e", at(Token::eof(), 1, 60),
       "Unexpected end of input; expected e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_message(c.statement, c.expected_text, c.found), c.message) << c.name;
  }
}

TEST(ExpectedMessage, ALongTokenIsCutAt256BytesOnACharacterBoundary) {
  // The opening quote counts towards the 256 bytes, which leaves room for 255 letters and none for
  // the closing quote. The empty statement has no line to quote, so the position part is absent.
  std::string ascii = expected_message("", "e", at(Token::single_quoted_string(std::string(300, 'a')), 1, 1));
  EXPECT_EQ(ascii, "Unexpected token \\'" + std::string(255, 'a') + "; expected e");

  // "'" and 127 two-byte characters make 255 bytes; the 128th would end at byte 257.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  std::string cut = expected_message("", "e", at(Token::single_quoted_string(wide), 1, 1));
  std::string shown = "\\'";
  // The limit applies before escaping: 127 characters of two bytes each fit, though their escapes
  // take six bytes apiece, 762 in all.
  for (int i = 0; i < 127; ++i) shown += "\\u{e9}";
  EXPECT_EQ(cut, "Unexpected token " + shown + "; expected e");
}

TEST(ParserError, PrintedForms) {
  EXPECT_EQ(ParserError::recursion_limit_exceeded().to_string(), "ZQL parser error: recursion limit exceeded");
  EXPECT_EQ(ParserError::parser("boom").to_string(), "ZQL parser error: boom");
  EXPECT_EQ(ParserError::deprecated_syntax("old").to_string(), "ZQL parser error: old");
  EXPECT_EQ(ParserError::tokenizer("t").to_string(), "ZQL parser error: t");
  // The kind takes part in equality. These two print the same text, so only the comparison can
  // tell them apart.
  EXPECT_NE(ParserError::parser("x"), ParserError::tokenizer("x"));
}

TEST(ParserError, TokenizerFailuresBecomeTokenizerErrors) {
  const ZeltoQLDialect dialect;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 'abc", "ZQL parser error: Unterminated string literal at line 1 column 8"},
      {"a\n`b", "ZQL parser error: Expected close delimiter '`' before EOF. at line 2 column 1"},
      {"/*", "ZQL parser error: Unexpected EOF while in a multi-line comment at line 1 column 3"},
  };
  for (const auto& [text, printed] : cases) {
    auto parser = Parser(dialect).try_with_sql(text);
    // This must stop the test, because reading error() from a result that holds a parser is
    // undefined.
    ASSERT_FALSE(parser.has_value()) << text;
    EXPECT_EQ(parser.error().kind(), ParserError::Kind::TokenizerError);
    EXPECT_EQ(parser.error().to_string(), printed);
  }
}

}  // namespace
}  // namespace zelto::zql_parser::parser_error_test
