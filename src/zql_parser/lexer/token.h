// ZQL tokens: what the tokenizer makes of a statement text and what the parser walks.
// Whitespace and comments are tokens too (the parser skips them); a comment whose body starts
// with "+" is a directive. Printing gives the forms that parser error messages quote.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "zql_parser/lexer/keywords.h"

namespace zelto::zql_parser {

// The 48 token kinds in their declared order. `Eof` is the end-of-input token (printed "EOF";
// the C library owns the bare name). `Sharp` and `Tilde` are never produced by the tokenizer:
// "#" and "~" in the text become `Char` tokens.
enum class TokenKind : std::uint8_t {
  Eof,
  Word,
  Number,
  HexNumber,
  Char,
  SingleQuotedString,
  DoubleQuotedString,
  EscapedStringLiteral,
  HexStringLiteral,
  Comma,
  Whitespace,
  DoubleEq,
  Eq,
  Neq,
  Lt,
  Gt,
  LtEq,
  GtEq,
  Spaceship,
  Plus,
  Minus,
  Mul,
  Div,
  Mod,
  StringConcat,
  LParen,
  RParen,
  Period,
  Colon,
  DoubleColon,
  SemiColon,
  Backslash,
  LBracket,
  RBracket,
  Ampersand,
  Pipe,
  Caret,
  LBrace,
  RBrace,
  RArrow,
  Sharp,
  Tilde,
  ShiftLeft,
  ShiftRight,
  ExclamationMark,
  AtSign,
  Placeholder,
  Arrow,
};

inline constexpr std::size_t kTokenKindCount = 48;

// "Eof", "Word", ...: the kind's name, for debug forms.
std::string_view token_kind_name(TokenKind kind) noexcept;

// An identifier or keyword as written.
struct Word {
  // For a quoted identifier: the text between the quotes, doubled quotes collapsed to one.
  std::string value;
  // The opening quote of a quoted identifier: '"', '`' or '['; none for a bare word.
  std::optional<char32_t> quote_style;
  // The reserved keyword of a bare word; always NoKeyword for a quoted one.
  Keyword keyword = Keyword::NoKeyword;

  // The value, or quote + value + closing quote. Inner quotes are not doubled again.
  std::string to_string() const;
  friend bool operator==(const Word&, const Word&) = default;
};

// Whitespace and comments, in their declared order.
enum class WhitespaceKind : std::uint8_t {
  Space,
  Newline,
  Tab,
  SingleLineComment,
  MultiLineComment,
  Directive,
};

struct Whitespace {
  WhitespaceKind kind = WhitespaceKind::Space;
  // SingleLineComment: the text after the prefix, with the line feed that ended it if any.
  // MultiLineComment: the text between "/*" and "*/". Directive: the body after its "+".
  std::string text;
  // SingleLineComment: always "--".
  std::string prefix;
  // Directive: written as "--+" (true) or as "/*+ ... */" (false).
  bool single_line = false;

  static Whitespace space() { return {WhitespaceKind::Space, {}, {}, false}; }
  static Whitespace newline() { return {WhitespaceKind::Newline, {}, {}, false}; }
  static Whitespace tab() { return {WhitespaceKind::Tab, {}, {}, false}; }
  static Whitespace single_line_comment(std::string comment, std::string prefix = "--") {
    return {WhitespaceKind::SingleLineComment, std::move(comment), std::move(prefix), false};
  }
  static Whitespace multi_line_comment(std::string text) {
    return {WhitespaceKind::MultiLineComment, std::move(text), {}, false};
  }
  static Whitespace directive(bool single_line, std::string text) {
    return {WhitespaceKind::Directive, std::move(text), {}, single_line};
  }

  std::string to_string() const;
  friend bool operator==(const Whitespace&, const Whitespace&) = default;
};

struct NumberText {
  std::string text;  // digits, point and exponent exactly as written
  bool long_flag = false;  // a trailing "L"
  friend bool operator==(const NumberText&, const NumberText&) = default;
};

class Token {
 public:
  // Word: Word. Number: NumberText. HexNumber (the digits after "0x"), the four string
  // literals (decoded text) and Placeholder (with its "$" or "?"): std::string.
  // Char: the character. Whitespace: Whitespace. Every other kind: nothing.
  using Payload = std::variant<std::monostate, Word, NumberText, std::string, char32_t, Whitespace>;

  Token() = default;  // Eof

  // A kind without payload (Comma, Eq, LParen, ...); a kind that needs one breaks an invariant.
  static Token simple(TokenKind kind);
  static Token eof() { return Token(); }
  // A bare word (no quote style) carries the keyword whose text is its upper case.
  static Token make_word(std::string text, std::optional<char32_t> quote_style);
  static Token number(std::string text, bool long_flag);
  static Token hex_number(std::string digits);
  static Token character(char32_t c);
  static Token single_quoted_string(std::string text);
  static Token double_quoted_string(std::string text);
  static Token escaped_string_literal(std::string text);
  static Token hex_string_literal(std::string text);
  static Token placeholder(std::string text);
  static Token whitespace(Whitespace ws);

  TokenKind kind() const noexcept { return kind_; }
  const Payload& payload() const noexcept { return payload_; }

  const Word* if_word() const noexcept { return std::get_if<Word>(&payload_); }
  const NumberText* if_number() const noexcept { return std::get_if<NumberText>(&payload_); }
  const Whitespace* if_whitespace() const noexcept { return std::get_if<Whitespace>(&payload_); }
  // The text payload (HexNumber, string literals, Placeholder); null for other kinds.
  const std::string* if_text() const noexcept { return std::get_if<std::string>(&payload_); }
  std::optional<char32_t> if_char() const noexcept {
    if (auto* c = std::get_if<char32_t>(&payload_)) return *c;
    return std::nullopt;
  }

  bool is_whitespace() const noexcept { return kind_ == TokenKind::Whitespace; }
  bool is_eof() const noexcept { return kind_ == TokenKind::Eof; }
  // A bare or quoted word carrying `keyword` (quoted words carry NoKeyword).
  bool is_keyword(Keyword keyword) const noexcept {
    const Word* w = if_word();
    return w != nullptr && w->keyword == keyword;
  }

  // The printed form (string payloads as stored, without re-escaping).
  std::string to_string() const;
  // Kind and payload, for diagnostics: Word("a", quote none, keyword NoKeyword).
  std::string debug_string() const;

  friend bool operator==(const Token&, const Token&) = default;

 private:
  Token(TokenKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  TokenKind kind_ = TokenKind::Eof;
  Payload payload_;
};

// Where a token starts: line and column from 1 (columns count characters), byte offset from 0.
struct Location {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::uint64_t byte_offset = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

struct TokenWithLocation {
  Token token;
  Location location;

  // The token's printed form.
  std::string to_string() const { return token.to_string(); }
  // Kind, payload and location, for diagnostics.
  std::string debug_string() const;
  friend bool operator==(const TokenWithLocation&, const TokenWithLocation&) = default;
};

// UTF-8 of one character (U+FFFD for a value that is not a Unicode scalar).
void append_utf8(std::string& out, char32_t c);

// `text` between double quotes, with quotes, backslashes and control characters escaped: how
// debug forms show a text.
std::string quote_debug(std::string_view text);

// The first character of `text` (not empty) and its length in bytes. Texts given to the parser
// may hold ill-formed UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut sequences,
// stray continuation bytes): each such byte reads as U+FFFD of length 1.
struct Utf8Char {
  char32_t c;
  std::size_t length;
};
Utf8Char decode_utf8(std::string_view text) noexcept;

std::ostream& operator<<(std::ostream& os, TokenKind kind);
std::ostream& operator<<(std::ostream& os, const Token& token);
std::ostream& operator<<(std::ostream& os, const TokenWithLocation& token);
// Test failure output shows the debug forms: two tokens may print alike (a word and a string).
void PrintTo(const Token& token, std::ostream* os);
void PrintTo(const TokenWithLocation& token, std::ostream* os);

}  // namespace zelto::zql_parser
