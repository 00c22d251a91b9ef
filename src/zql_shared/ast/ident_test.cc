/*
 * Pins the text printed for identifiers, dotted object names and literal values, and what makes
 * two of them equal. The table tests feed every row through to_string and attach the raw
 * identifier text or the variant index to a failure, which points to the row at fault. Two
 * escaping schemes are kept apart: quoted identifiers double their enclosing quote, while string
 * literals use backslash escapes.
 */
#include "zql_shared/ast/ident.h"

#include <gtest/gtest.h>

namespace zelto::zql_shared::ast {
namespace {

TEST(AstIdentTest, PrintsByQuoteStyle) {
  struct Case {
    Ident ident;
    std::string printed;
  };
  const Case cases[] = {
      {Ident::from("a b\"c`"), "a b\"c`"},  // bare: unchanged, whatever it holds
      {Ident::quoted("plain", '"'), "\"plain\""},
      {Ident::quoted("say \"hi\"", '"'), "\"say \"\"hi\"\"\""},
      {Ident::quoted("it's", '\''), "'it''s'"},
      {Ident::quoted("a`b", '`'), "`a``b`"},
      {Ident::quoted("a\"b", '`'), "`a\"b`"},  // only the enclosing quote is doubled
      {Ident::quoted("x]y", '['), "[x]y]"},    // brackets escape nothing
      {Ident::quoted("", '`'), "``"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.ident), c.printed) << c.ident.value;
  }
}

// An opening parenthesis is not a known quote style, so printing must abort with this message
// instead of producing text. The cast to void discards the result that is never reached.
TEST(AstIdentTest, UnknownQuoteStyleIsABrokenInvariant) {
  EXPECT_DEATH((void)to_string(Ident::quoted("x", '(')), "unexpected quote style");
}

// to_string keeps the quotes and doubling of each part, while unquoted joins the raw values with
// dots. The raw form is therefore ambiguous: a space or dot inside a part looks the same as plain
// text. A name with no parts gives empty text both ways.
TEST(AstIdentTest, ObjectNames) {
  const ObjectName name{{Ident::from("a"), Ident::quoted("b c", '`'), Ident::quoted("d\"", '"')}};
  EXPECT_EQ(to_string(name), "a.`b c`.\"d\"\"\"");
  EXPECT_EQ(name.unquoted(), "a.b c.d\"");
  EXPECT_EQ((ObjectName{{Ident::quoted("x", '[')}}).unquoted(), "x");
  EXPECT_EQ(ObjectName{}.unquoted(), "");
  EXPECT_EQ(to_string(ObjectName{}), "");
}

TEST(AstIdentTest, PrintsValues) {
  struct Case {
    Value value;
    std::string printed;
  };
  const Case cases[] = {
      {Value::number("10"), "10"},
      {Value::number("10", true), "10L"},
      {Value::number("1.5e-3"), "1.5e-3"},
      {Value::HexNumber{"ff"}, "0xff"},
      {Value::string("it's"), "'it\\'s'"},
      {Value::string("a\nb\tc\rd\\e\"f"), "'a\\nb\\tc\\rd\\\\e\"f'"},
      {Value::string(""), "''"},
      {Value::EscapedStringLiteral{"x'\n"}, "E'x\\'\\n'"},
      {Value::HexStringLiteral{"0F"}, "X'0F'"},
      // Quotes inside go back into escapes, or the literal would end early when read again.
      {Value::DoubleQuotedString{"say \"hi\"\n"}, "\"say \\\"hi\\\"\\n\""},
      {Value::HexStringLiteral{"0'F"}, "X'0\\'F'"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::null(), "NULL"},
      {Value::missing(), "MISSING"},
      {Value::placeholder(Ident::from("p")), ":p"},
      {Value::placeholder(Ident::quoted("p q", '`')), ":`p q`"},
      {Value::UnQuotedString{"raw 'text'"}, "raw 'text'"},
      {Value::Variable{{"x", "ns"}}, "@ns.x"},
      {Value::Variable{{"x", std::nullopt}}, "@x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.value), c.printed) << c.value.node.index();
  }
}

// Doubling looks at one character at a time and does not recognise a pair that is already doubled:
// the three single quotes in the input come out as six, and the double quote is left alone.
TEST(AstIdentTest, EscapesDoubleOnlyTheirQuote) {
  EXPECT_EQ(to_string(EscapeQuotedString{"a'b''c\"", '\''}), "a''b''''c\"");
  EXPECT_EQ(to_string(EscapeQuotedString{"", '\''}), "");
  // Multi-byte text passes through byte for byte.
  EXPECT_EQ(to_string(EscapeEscapedStringLiteral{"\xC3\xA9'"}), "\xC3\xA9\\'");
}

// Equality covers the variant and its flags as well as the text, so 1 differs from 1L, and a
// single-quoted string from a double-quoted one with the same content.
TEST(AstIdentTest, ValuesCompareByVariantAndPayload) {
  EXPECT_EQ(Value::number("1"), Value::number("1"));
  EXPECT_NE(Value::number("1"), Value::number("1", true));
  EXPECT_NE(Value::string("1"), Value(Value::DoubleQuotedString{"1"}));
  EXPECT_NE(Ident::from("a"), Ident::quoted("a", '"'));
}

}  // namespace
}  // namespace zelto::zql_shared::ast
