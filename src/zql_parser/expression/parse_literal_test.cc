// The literal readers that statements use directly (not through an expression): number values,
// literal strings and dotted names.
#include <string>

#include <gtest/gtest.h>

#include "zql_parser/frame/parser.h"

namespace zelto::zql_parser::parse_literal_test {
namespace {

namespace ast = zql_shared::ast;

const ZeltoQLDialect kDialect;

Parser load(std::string_view text) {
  auto parser = Parser(kDialect).try_with_sql(text);
  EXPECT_TRUE(parser.has_value()) << text;
  return std::move(*parser);
}

TEST(ParseLiteral, NumberValuesAreNumbersOrNamedParameters) {
  {
    Parser p = load("10L");
    EXPECT_EQ(p.parse_number_value(), ast::Value::number("10", true));
  }
  {
    Parser p = load(":n");
    EXPECT_EQ(p.parse_number_value(), ast::Value::placeholder(ast::Ident::from("n")));
  }
  {
    // The string is put back and named in the error.
    Parser p = load("LIMIT 'abc'");
    p.next_token();
    auto v = p.parse_number_value();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "Unexpected token \\'abc\\' at line 1 column 7 near \"LIMIT 'abc'\"; expected literal number");
    EXPECT_EQ(p.peek_token().token, Token::single_quoted_string("abc"));
  }
  {
    Parser p = load("n");
    auto v = p.parse_number_value();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "Unexpected token n at line 1 column 1 near \"n\"; expected a concrete value");
  }
}

// What a value position refuses, each with its own expectation: a name in grave accents, a
// keyword other than the four literal words, a placeholder token, and a parameter whose name is
// a string.
TEST(ParseLiteral, ValuesRefuseNamesKeywordsAndPlaceholderTokens) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"`n`", "Unexpected token `n` at line 1 column 1 near \"`n`\"; expected A value?"},
      {"SELECT", "Unexpected token SELECT at line 1 column 1 near \"SELECT\"; expected a concrete value"},
      {"$1", "Unexpected token $1 at line 1 column 1 near \"$1\"; expected a value"},
      {"?2", "Unexpected token ?2 at line 1 column 1 near \"?2\"; expected a value"},
      {":\"p\"", "Unexpected token \\\"p\\\" at line 1 column 2 near \":\\\"p\\\"\"; expected identifier"},
  };
  for (const Case& c : cases) {
    Parser p = load(c.text);
    auto v = p.parse_value();
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.message) << c.text;
  }
}

TEST(ParseLiteral, LiteralStringsAreStringsOrPlainWords) {
  for (const char* text : {"'idx'", "\"idx\"", "idx", "`idx`"}) {
    Parser p = load(text);
    EXPECT_EQ(p.parse_literal_string(), "idx") << text;
  }
  Parser p = load("SELECT");
  auto s = p.parse_literal_string();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "Unexpected token SELECT at line 1 column 1 near \"SELECT\"; expected literal string");
}

TEST(ParseLiteral, ObjectNamesAreDottedIdentifiers) {
  {
    Parser p = load("a.`b c`.select");
    auto name = p.parse_object_name();
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(name->unquoted(), "a.b c.select");
    EXPECT_EQ(name->parts[1], ast::Ident::quoted("b c", '`'));
  }
  {
    Parser p = load("a.'b'");
    auto name = p.parse_object_name();
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().text(), "Unexpected token \\'b\\' at line 1 column 3 near \"a.'b'\"; expected identifier");
  }
}

TEST(ParseLiteral, DoubleQuotedWordsAreRefusedAsDeprecated) {
  // Neither dialect makes such a word; the check guards dialects that would.
  Word word{"x y", U'"', Keyword::NoKeyword};
  auto ident = Parser::verify_identifier(word);
  ASSERT_FALSE(ident.has_value());
  EXPECT_EQ(ident.error(), ParserError::deprecated_syntax("Double-quoted identifiers have been deprecated. Use "
                                                          "backticks instead. Example: `x y`."));
}

}  // namespace
}  // namespace zelto::zql_parser::parse_literal_test
