/*
 * Checks the tokenizer through tables of inputs with expected tokens, positions, failures and
 * printed forms, then with generated texts whose properties must hold whatever the input. Small
 * builders make the expected tokens, and one helper runs the tokenizer and reports an unexpected
 * failure. The last test covers the form of a statement meant for log lines, where literals are
 * withheld.
 */
#include "zql_parser/lexer/tokenizer.h"
#include "zql_parser/lexer/log_text.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelto::zql_parser::tokenizer_test {
namespace {

// Tokenizer keeps a reference to its dialect, so one object that lives as long as the program
// serves all tests.
const ZeltoQLDialect kDialect;

// Makes ill-formed bytes readable in failure messages. Going through unsigned char keeps a byte
// such as 0xff from being formatted as a negative number.
std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<TokenWithLocation> lex(std::string_view text) {
  auto tokens = Tokenizer(kDialect, text).tokenize_with_location();
  // The message is streamed only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(tokens.has_value()) << text << ": " << tokens.error().message;
  // After a failure the caller goes on with an empty list, which lacks even the Eof, so tests that
  // index the result check its size first.
  return tokens ? *tokens : std::vector<TokenWithLocation>{};
}

// Drops the positions, so that the tables can compare tokens without spelling out where each one
// starts.
std::vector<Token> kinds_only(std::string_view text) {
  std::vector<Token> out;
  for (auto& t : lex(text)) out.push_back(t.token);
  return out;
}

// An unquoted word; quoted ones are built with make_word directly, because their delimiter is part
// of the comparison.
Token W(std::string text) { return Token::make_word(std::move(text), std::nullopt); }
Token S(TokenKind kind) { return Token::simple(kind); }
Token Num(std::string text, bool long_flag = false) { return Token::number(std::move(text), long_flag); }
Token Sq(std::string text) { return Token::single_quoted_string(std::move(text)); }
Token Ph(std::string text) { return Token::placeholder(std::move(text)); }
// Also the expected token for vertical tab, form feed and non-ASCII spaces, which the tokenizer
// does not tell apart from a space.
const Token kSpace = Token::whitespace(Whitespace::space());
const Token kNewline = Token::whitespace(Whitespace::newline());
const Token kEof = Token::eof();

struct KindCase {
  std::string text;
  std::vector<Token> tokens;  // without the final Eof
};

// Compares whole token lists, so a wrong split shows up as well as a wrong kind. Many rows pin
// down where a token must stop: "1e+" gives back the e and the plus, "0xaG" ends the number before
// the G, and "?a" ends the placeholder after the question mark.
TEST(Tokenizer, TokenKindsOfEdgeInputs) {
  // The inputs pass through C++ escaping first: "'\\x\\\\\\''" is the text '\x\\\'', which reads
  // as x, a backslash and a quote. The literal before "b" is split in two because a C++
  // hexadecimal escape takes every hexadecimal digit that follows, and b is one. In "<=<<<>>>=>=="
  // each operator takes as much as it can, giving <=, <<, <>, >>, => and ==.
  const std::vector<KindCase> cases = {
      {"", {}},
      // String literals: backslash escapes, no quote doubling.
      {"'it''s'", {Sq("it"), Sq("s")}},
      {"'a\\tb'", {Sq("a\tb")}},
      {"E'a\\tb'", {Token::escaped_string_literal("a\tb")}},
      {"e\"a\\nb\"", {Token::escaped_string_literal("a\nb")}},
      {"'\\x\\\\\\''", {Sq("x\\'")}},
      {"'\\b\\f\\r'", {Sq("\b\f\r")}},
      {"'\\u00e9\\u00E9'", {Sq("\xc3\xa9\xc3\xa9")}},
      {"'a\"b\nc'", {Sq("a\"b\nc")}},
      {"\"dq\"", {Token::double_quoted_string("dq")}},
      {"x'0F'", {Token::hex_string_literal("0F")}},
      {"X\"zz\"", {Token::hex_string_literal("zz")}},
      {"x", {W("x")}},
      {"xy", {W("xy")}},
      {"e", {W("e")}},
      // Numbers.
      {"0x1F", {Token::hex_number("1F")}},
      {"0xaG", {Token::hex_number("a"), W("G")}},
      {"0X1F", {Num("0"), W("X1F")}},
      {"0x", {Token::hex_number("")}},
      {"00x1", {Num("00"), W("x1")}},
      {"1e5", {Num("1e5")}},
      {"1E+5", {Num("1E+5")}},
      {"1.5e-3", {Num("1.5e-3")}},
      {"1e", {Num("1"), W("e")}},
      {"1e+", {Num("1"), W("e"), S(TokenKind::Plus)}},
      {"1.e5", {Num("1.e5")}},
      {"10L", {Num("10", true)}},
      {"1.5e3L", {Num("1.5e3", true)}},
      {"10l", {Num("10"), W("l")}},
      {".", {S(TokenKind::Period)}},
      {".5", {Num(".5")}},
      {"12ab", {Num("12"), W("ab")}},
      {"1.2.3", {Num("1.2"), Num(".3")}},
      {"a.b", {W("a"), S(TokenKind::Period), W("b")}},
      // Placeholders.
      {"$name", {Ph("$name")}},
      {"$1", {Ph("$1")}},
      {"$", {Ph("$")}},
      {"$a_\xc3\xa9\xd9\xa3-", {Ph("$a_\xc3\xa9\xd9\xa3"), S(TokenKind::Minus)}},
      {"?12", {Ph("?12")}},
      {"?a", {Ph("?"), W("a")}},
      {"?\xd9\xa3", {Ph("?\xd9\xa3")}},  // ARABIC-INDIC DIGIT THREE is numeric
      // Comments and directives.
      {"--+ {}\n", {Token::whitespace(Whitespace::directive(true, " {}\n"))}},
      {"-- c", {Token::whitespace(Whitespace::single_line_comment(" c"))}},
      {"--c\nx", {Token::whitespace(Whitespace::single_line_comment("c\n")), W("x")}},
      {"/*+{}*/", {Token::whitespace(Whitespace::directive(false, "{}"))}},
      {"/* a /* b */ c */", {Token::whitespace(Whitespace::multi_line_comment(" a /* b */ c "))}},
      {"/**/", {Token::whitespace(Whitespace::multi_line_comment(""))}},
      // Characters of their own, and whitespace beyond ASCII.
      {"#~", {Token::character(U'#'), Token::character(U'~')}},
      {"\xc3\xa9", {Token::character(U'\u00e9')}},
      {"a\xc3\xa9" "b", {W("a"), Token::character(U'\u00e9'), W("b")}},
      {"\xc2\xa0\v\f\xe2\x80\xa8", {kSpace, kSpace, kSpace, kSpace}},
      {"\t", {Token::whitespace(Whitespace::tab())}},
      {"a\r\nb\rc", {W("a"), kNewline, W("b"), kNewline, W("c")}},
      // Identifiers.
      {"`se``lect`", {Token::make_word("se`lect", U'`')}},
      {"`a\nb`", {Token::make_word("a\nb", U'`')}},
      {"``", {Token::make_word("", U'`')}},
      {"[a]", {S(TokenKind::LBracket), W("a"), S(TokenKind::RBracket)}},
      // Operators: the longest form wins.
      {"a<=>b", {W("a"), S(TokenKind::Spaceship), W("b")}},
      {"a<>b", {W("a"), S(TokenKind::Neq), W("b")}},
      {"a!=b", {W("a"), S(TokenKind::Neq), W("b")}},
      {"a=>b", {W("a"), S(TokenKind::RArrow), W("b")}},
      {"a->b", {W("a"), S(TokenKind::Arrow), W("b")}},
      {"a||b", {W("a"), S(TokenKind::StringConcat), W("b")}},
      {"<=<<<>>>=>==", {S(TokenKind::LtEq), S(TokenKind::ShiftLeft), S(TokenKind::Neq), S(TokenKind::ShiftRight),
                        S(TokenKind::RArrow), S(TokenKind::DoubleEq)}},
      {"|||", {S(TokenKind::StringConcat), S(TokenKind::Pipe)}},
      {"<=>>", {S(TokenKind::Spaceship), S(TokenKind::Gt)}},
      {"!!=", {S(TokenKind::ExclamationMark), S(TokenKind::Neq)}},
      {"::::", {S(TokenKind::DoubleColon), S(TokenKind::DoubleColon)}},
      {":-/", {S(TokenKind::Colon), S(TokenKind::Minus), S(TokenKind::Div)}},
      {"%&()*+,;@[]\\^{}", {S(TokenKind::Mod), S(TokenKind::Ampersand), S(TokenKind::LParen),
                             S(TokenKind::RParen), S(TokenKind::Mul), S(TokenKind::Plus), S(TokenKind::Comma),
                             S(TokenKind::SemiColon), S(TokenKind::AtSign), S(TokenKind::LBracket),
                             S(TokenKind::RBracket), S(TokenKind::Backslash), S(TokenKind::Caret),
                             S(TokenKind::LBrace), S(TokenKind::RBrace)}},
  };
  for (const auto& c : cases) {
    // The table leaves out the Eof that ends every successful result, so it is added to a copy of
    // the row here.
    auto expected = c.tokens;
    expected.push_back(kEof);
    EXPECT_EQ(kinds_only(c.text), expected) << "input: " << c.text;
  }
}

// The keyword is matched on the whole word without regard to case, while the value keeps the
// spelling of the text: "SeLeCt" is SELECT, but "selects" is no keyword. Quoting turns the match
// off, so `select` can serve as a name.
TEST(Tokenizer, WordsCarryTheirReservedKeywordUnlessQuoted) {
  struct Case {
    std::string text;
    Keyword keyword;
    std::optional<char32_t> quote;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"select", Keyword::SELECT, std::nullopt, "select"},
      {"SeLeCt", Keyword::SELECT, std::nullopt, "SeLeCt"},
      {"update_local_diff", Keyword::UPDATE_LOCAL_DIFF, std::nullopt, "update_local_diff"},
      {"`select`", Keyword::NoKeyword, U'`', "select"},
      {"id", Keyword::NoKeyword, std::nullopt, "id"},
      {"selects", Keyword::NoKeyword, std::nullopt, "selects"},
      {"_x1", Keyword::NoKeyword, std::nullopt, "_x1"},
  };
  for (const auto& c : cases) {
    auto tokens = lex(c.text);
    // One word and the Eof. This has to stop the test on a mismatch, since the next line indexes
    // the list.
    ASSERT_EQ(tokens.size(), 2u) << c.text;
    const Word* w = tokens[0].token.if_word();
    // Ends the test if the token is not a word, because the checks below go through the pointer.
    ASSERT_NE(w, nullptr) << c.text;
    EXPECT_EQ(w->keyword, c.keyword) << c.text;
    EXPECT_EQ(w->quote_style, c.quote) << c.text;
    EXPECT_EQ(w->value, c.value) << c.text;
  }
}

TEST(Tokenizer, LocationsCountLinesCharactersAndBytes) {
  struct Case {
    std::string text;
    std::vector<Location> locations;  // of every token, the final Eof included
  };
  const std::vector<Case> cases = {
      {"", {{1, 1, 0}}},
      {"a\r\nb", {{1, 1, 0}, {1, 2, 1}, {2, 1, 3}, {2, 2, 4}}},
      {"a\rb", {{1, 1, 0}, {1, 2, 1}, {1, 3, 2}, {1, 4, 3}}},
      // A character of two bytes: one column, two bytes.
      {"\xc3\xa9x", {{1, 1, 0}, {1, 2, 2}, {1, 3, 3}}},
      // A three-byte space.
      {"\xe3\x80\x80y", {{1, 1, 0}, {1, 2, 3}, {1, 3, 4}}},
      // A line feed inside a literal or a comment moves the line on.
      {"'a\nb' c", {{1, 1, 0}, {2, 3, 5}, {2, 4, 6}, {2, 5, 7}}},
      {"/*\n\n*/x", {{1, 1, 0}, {3, 3, 6}, {3, 4, 7}}},
      {"-- c\nx", {{1, 1, 0}, {2, 1, 5}, {2, 2, 6}}},
      {"`a\nb` z", {{1, 1, 0}, {2, 3, 5}, {2, 4, 6}, {2, 5, 7}}},
  };
  for (const auto& c : cases) {
    std::vector<Location> got;
    for (auto& t : lex(c.text)) got.push_back(t.location);
    // The loop below uses one index for both lists, so a difference in length must end the test
    // before it.
    ASSERT_EQ(got.size(), c.locations.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.locations[i].line) << c.text << " token " << i;
      EXPECT_EQ(got[i].column, c.locations[i].column) << c.text << " token " << i;
      EXPECT_EQ(got[i].byte_offset, c.locations[i].byte_offset) << c.text << " token " << i;
    }
  }
}

TEST(Tokenizer, FailuresReportTheirMessageAndPosition) {
  const std::vector<std::pair<std::string, TokenizeFailure>> cases = {
      {"'abc", {"Unterminated string literal", 1, 1}},
      {"SELECT 'abc", {"Unterminated string literal", 1, 8}},
      {"a\n  E'x", {"Unterminated string literal", 2, 3}},
      {"x'12", {"Unterminated string literal", 1, 1}},
      {"'\\", {"Unterminated string literal", 1, 1}},
      {"'\\u12", {"Unterminated string literal", 1, 1}},
      {"'\\u00g'", {"Invalid unicode escape sequence in string literal", 1, 1}},
      {"  '\\uD800'", {"Invalid unicode escape sequence in string literal", 1, 3}},
      {"'\\udfff'", {"Invalid unicode escape sequence in string literal", 1, 1}},
      {"E'\\u'", {"Invalid unicode escape sequence in string literal", 1, 1}},
      {"`abc", {"Expected close delimiter '`' before EOF.", 1, 1}},
      {"a\n  `x``", {"Expected close delimiter '`' before EOF.", 2, 3}},
      {"/* abc", {"Unexpected EOF while in a multi-line comment", 1, 7}},
      {"a /* /* */\n", {"Unexpected EOF while in a multi-line comment", 2, 1}},
  };
  for (const auto& [text, failure] : cases) {
    auto tokens = Tokenizer(kDialect, text).tokenize_with_location();
    // Must end the test on an unexpected success, because the result then holds no error to
    // compare.
    ASSERT_FALSE(tokens.has_value()) << text;
    EXPECT_EQ(tokens.error(), failure) << text;
  }
}

// Printing does not always restore the source. A string's content is printed without adding
// escapes, so it's prints as 'it's', and a directive gets a space after the plus that its payload
// does not hold. Quoted words, in contrast, double their delimiter again: a`b prints as `a`b``
// with the inner backtick doubled only if the expected row says so.
TEST(Tokenizer, PrintedForms) {
  const std::vector<std::pair<Token, std::string>> cases = {
      {kEof, "EOF"},
      {W("abc"), "abc"},
      {Token::make_word("a`b", U'`'), "`a`b`"},
      {Token::make_word("x", U'"'), "\"x\""},
      {Token::make_word("x", U'['), "[x]"},
      {Num("10", true), "10L"},
      {Num("1.5e3"), "1.5e3"},
      {Token::hex_number("1F"), "0x1F"},
      {Token::character(U'\u00e9'), "\xc3\xa9"},
      {Sq("it's"), "'it's'"},
      {Token::double_quoted_string("a"), "\"a\""},
      {Token::escaped_string_literal("a\tb"), "E'a\tb'"},
      {Token::hex_string_literal("0F"), "X'0F'"},
      {Ph("?1"), "?1"},
      {Token::whitespace(Whitespace::single_line_comment("c\n")), "--c\n"},
      {Token::whitespace(Whitespace::multi_line_comment(" c ")), "/* c */"},
      {Token::whitespace(Whitespace::directive(true, "{}\n")), "--+ {}\n"},
      {Token::whitespace(Whitespace::directive(false, "{}")), "/*+ {}*/"},
      {kSpace, " "},
      {kNewline, "\n"},
      {Token::whitespace(Whitespace::tab()), "\t"},
      {S(TokenKind::StringConcat), "||"},
      {S(TokenKind::Pipe), "|"},
      {S(TokenKind::Backslash), "\\"},
      {S(TokenKind::Sharp), "#"},
      {S(TokenKind::Tilde), "~"},
      {S(TokenKind::Spaceship), "<=>"},
      {S(TokenKind::Neq), "<>"},
      {S(TokenKind::RArrow), "=>"},
      {S(TokenKind::Arrow), "->"},
  };
  for (const auto& [token, printed] : cases) {
    EXPECT_EQ(token.to_string(), printed) << token.debug_string();
    // An arbitrary position, to show that it leaves no trace in the printed form.
    EXPECT_EQ((TokenWithLocation{token, {3, 4, 5}}).to_string(), printed);
  }
}

// The position lives beside the token and not in it, so equal words from different places are
// equal. Quote style, long flag and the form of a directive are part of the payload and do make a
// difference.
TEST(Tokenizer, TokensCompareKindAndPayloadButNotPosition) {
  EXPECT_EQ((TokenWithLocation{W("a"), {1, 1, 0}}).token, (TokenWithLocation{W("a"), {2, 5, 9}}).token);
  EXPECT_NE(W("a"), Token::make_word("a", U'`'));
  EXPECT_NE(W("a"), Sq("a"));
  EXPECT_NE(Num("1"), Num("1", true));
  EXPECT_NE(Token::whitespace(Whitespace::directive(true, "x")), Token::whitespace(Whitespace::directive(false, "x")));
}

// Texts built from fragments that print back as written: the printed tokens put together give
// the text again, and every token starts at the byte offset where its printed form begins.
TEST(Tokenizer, PrintingTheTokensOfPlainTextsGivesTheTextBack) {
  // Each fragment must print in the spelling it has here, apart from "!=", which is handled below.
  // A lower-case x'00' could not be listed, since it would come back as X'00'.
  const std::vector<std::string> fragments = {
      "select", "a_1",   "`qx`", "12",   "1.5e-3", "10L",  "0x1f", ".5",  "'str'",  "E'e'", "X'00'",
      "$p",     "?3",    "-- c\n", "/* /* n */ */", "<=>", "<>",  "->",   "||",  "|",  "::",  ":",
      "(",      ")",     "[",      "]",    "{",      "}",    ",",    ";",   "#",    "~",    "\xc3\xa9",
      "\t",     "\n",    "!=",     "==",   "=>",     "<<",   ">>",   "@",   "^",    "&",    "%", "!"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated. The
  // generator's raw output is used because the standard fixes it, unlike the results of the
  // library's distributions.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Zero to eleven fragments; with zero the text is empty and the result is the Eof alone.
    std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      // The space keeps neighbours from merging: "|" directly before "|" would be read as the
      // single operator "||".
      if (i > 0) text += ' ';
      text += fragments[rng() % fragments.size()];
    }
    auto tokens = Tokenizer(kDialect, text).tokenize_with_location();
    ASSERT_TRUE(tokens.has_value()) << text;
    std::string printed;
    for (const auto& t : *tokens) {
      if (t.token.is_eof()) break;
      // The token does not record which spelling was used, so the text at its offset decides.
      if (t.token.kind() == TokenKind::Neq && text.substr(t.location.byte_offset, 2) == "!=") {
        // Both spellings make the one token, which prints as "<>".
        EXPECT_EQ(t.token.to_string(), "<>");
        // Adds the source spelling, or the comparison with the text at the end would fail.
        printed += "!=";
        continue;
      }
      // What has been printed so far must end exactly where this token begins, so a skipped or
      // repeated byte is caught at the first token after it.
      EXPECT_EQ(t.location.byte_offset, printed.size()) << text;
      printed += t.token.to_string();
    }
    EXPECT_EQ(printed, text);
    EXPECT_EQ(tokens->back().location.byte_offset, text.size());
  }
}

// Any bytes at all end in tokens or a failure; positions only move forward and Eof sits at the
// end of the text.
TEST(Tokenizer, RandomBytesEndInTokensOrAFailure) {
  std::mt19937 rng(20261217);
  const std::string alphabet = "aeEx0L19.+-*/'\"`\\u$?<>=!|:\n\r\t {}[]()#~,;@^&%";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      // Even rounds use any byte value, which brings in much ill-formed UTF-8. Odd rounds draw
      // only characters that begin or continue tokens, so they get deeper into strings, numbers,
      // comments and operators.
      if (round % 2 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        text += alphabet[rng() % alphabet.size()];
      }
    }
    auto tokens = Tokenizer(kDialect, text).tokenize_with_location();
    // Failing is a valid outcome for such texts; only its position is checked, and lines and
    // columns count from 1.
    if (!tokens) {
      EXPECT_GE(tokens.error().line, 1u);
      EXPECT_GE(tokens.error().column, 1u);
      continue;
    }
    ASSERT_FALSE(tokens->empty());
    EXPECT_TRUE(tokens->back().token.is_eof());
    EXPECT_EQ(tokens->back().location.byte_offset, text.size());
    // Compares neighbours, so lists holding only the Eof skip the loop. The strict comparison
    // means that every token before the Eof takes at least one byte; the second check allows an
    // Eof nowhere but at the end.
    for (std::size_t i = 1; i < tokens->size(); ++i) {
      EXPECT_LT((*tokens)[i - 1].location.byte_offset, (*tokens)[i].location.byte_offset);
      EXPECT_FALSE((*tokens)[i - 1].token.is_eof());
    }
  }
}

TEST(Tokenizer, IllFormedUtf8BytesAreReplacementCharactersOfOneByte) {
  // 0xc3 announces a two-byte character, but '(' cannot continue it. The bracket must therefore
  // survive as its own token, at column 4 and byte 3, after three characters of one byte each.
  auto tokens = lex("a\xff\xc3(b");
  ASSERT_EQ(tokens.size(), 6u);
  EXPECT_EQ(tokens[1].token, Token::character(0xFFFD));
  EXPECT_EQ(tokens[2].token, Token::character(0xFFFD));
  EXPECT_EQ(tokens[3].token, S(TokenKind::LParen));
  EXPECT_EQ(tokens[3].location, (Location{1, 4, 3}));

  // Overlong, surrogate, beyond U+10FFFF, cut short: every byte is one replacement character,
  // and well-formed text after them is read as usual.
  for (std::string bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    auto got = lex(bad + "\xc3\xa9x");
    // One token for each bad byte, then the two-byte letter, the x and the Eof.
    ASSERT_EQ(got.size(), bad.size() + 3) << hex_of(bad);
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(got[i].token, Token::character(0xFFFD));
    EXPECT_EQ(got[bad.size()].token, Token::character(U'\u00e9'));
    // Column and offset agree here for different reasons: the column is 1 plus the bad bytes plus
    // two characters, the offset is the bad bytes plus the three bytes of those characters. For
    // "\x80" both are 4.
    EXPECT_EQ(got.back().location, (Location{1, bad.size() + 3, bad.size() + 3}));
  }
}

// The statement as a log line shows it.
TEST(WithoutLiterals, EveryLiteralIsWithheldAndTheRestOfTheStatementStays) {
  struct Case {
    const char* statement;
    const char* shown;
  };
  // Backticks alone do not decide what stays: `my cars` is kept as a name, while a quoted
  // condition such as `_id = 7` is withheld as a whole. An unterminated literal withholds the
  // entire statement, even the part before it.
  const Case cases[] = {
      {"SELECT * FROM cars WHERE color = 'blue' AND hp > 120.5 LIMIT 3",
       "SELECT * FROM cars WHERE color = [REDACTED] AND hp > [REDACTED] LIMIT [REDACTED]"},
      {"SELECT * FROM `my cars` WHERE _id = \"zqxid\" OR x = X'00ff' OR y = 0x1F",
       "SELECT * FROM `my cars` WHERE _id = [REDACTED] OR x = [REDACTED] OR y = [REDACTED]"},
      {"UPDATE cars SET owner = E'o\\'brien' WHERE make = :make -- keep me",
       "UPDATE cars SET owner = [REDACTED] WHERE make = :make -- keep me"},
      {"INSERT INTO c DOCUMENTS ({'_id': 'it''s', 'n': -7})",
       "INSERT INTO c DOCUMENTS ({[REDACTED]: [REDACTED], [REDACTED]: -[REDACTED]})"},
      // Where an unterminated literal ends is unknown: nothing of it is shown.
      {"SELECT * FROM cars WHERE color = 'zqxsecret", "[REDACTED]"},
      // How error texts quote a document's id.
      {"Document `_id = \"zqxid\"` size is 5 bytes; `_id = 7` too; `my cars` stays",
       "Document [REDACTED] size is [REDACTED] bytes; [REDACTED] too; `my cars` stays"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_literals(c.statement), c.shown) << c.statement;
  }
}

}  // namespace
}  // namespace zelto::zql_parser::tokenizer_test
