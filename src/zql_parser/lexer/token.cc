/*
 * Builds tokens, prints them and converts between UTF-8 bytes and code points. A token pairs a
 * kind with a variant payload, and the factory functions are where the two are matched; the
 * printing code then trusts the kind and takes the matching alternative out of the variant. There
 * are two printed forms: `to_string` gives text in the manner of a statement, while `debug_string`
 * names the kind and escapes the payload. Kinds without payload get their text from a fixed table.
 * A new kind therefore has to be added to the name table and to either the fixed texts or the
 * payload list.
 */
#include "zql_parser/lexer/token.h"

#include <array>

#include <fmt/format.h>

#include "logging/panic.h"

namespace zelto::zql_parser {
namespace {

// Indexed by the enumerator's value, so the order must be that of TokenKind. The array's size
// catches a surplus name at compile time, but neither a swapped pair nor a missing name, which
// would leave an empty entry at the end.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Eof",          "Word",
    "Number",       "HexNumber",
    "Char",         "SingleQuotedString",
    "DoubleQuotedString", "EscapedStringLiteral",
    "HexStringLiteral",   "Comma",
    "Whitespace",   "DoubleEq",
    "Eq",           "Neq",
    "Lt",           "Gt",
    "LtEq",         "GtEq",
    "Spaceship",    "Plus",
    "Minus",        "Mul",
    "Div",          "Mod",
    "StringConcat", "LParen",
    "RParen",       "Period",
    "Colon",        "DoubleColon",
    "SemiColon",    "Backslash",
    "LBracket",     "RBracket",
    "Ampersand",    "Pipe",
    "Caret",        "LBrace",
    "RBrace",       "RArrow",
    "Sharp",        "Tilde",
    "ShiftLeft",    "ShiftRight",
    "ExclamationMark", "AtSign",
    "Placeholder",  "Arrow",
};

// The printed form of the kinds without payload; empty for the others.
std::string_view fixed_text(TokenKind kind) noexcept {
  // The 38 kinds listed here and the ten in `has_payload` together make up the 48. A kind left out
  // of both would print as nothing. Neq has one printed form, "<>", since the token stores no
  // spelling.
  switch (kind) {
    case TokenKind::Eof: return "EOF";
    case TokenKind::Comma: return ",";
    case TokenKind::DoubleEq: return "==";
    case TokenKind::Eq: return "=";
    case TokenKind::Neq: return "<>";
    case TokenKind::Lt: return "<";
    case TokenKind::Gt: return ">";
    case TokenKind::LtEq: return "<=";
    case TokenKind::GtEq: return ">=";
    case TokenKind::Spaceship: return "<=>";
    case TokenKind::Plus: return "+";
    case TokenKind::Minus: return "-";
    case TokenKind::Mul: return "*";
    case TokenKind::Div: return "/";
    case TokenKind::Mod: return "%";
    case TokenKind::StringConcat: return "||";
    case TokenKind::LParen: return "(";
    case TokenKind::RParen: return ")";
    case TokenKind::Period: return ".";
    case TokenKind::Colon: return ":";
    case TokenKind::DoubleColon: return "::";
    case TokenKind::SemiColon: return ";";
    case TokenKind::Backslash: return "\\";
    case TokenKind::LBracket: return "[";
    case TokenKind::RBracket: return "]";
    case TokenKind::Ampersand: return "&";
    case TokenKind::Pipe: return "|";
    case TokenKind::Caret: return "^";
    case TokenKind::LBrace: return "{";
    case TokenKind::RBrace: return "}";
    case TokenKind::RArrow: return "=>";
    case TokenKind::Sharp: return "#";
    case TokenKind::Tilde: return "~";
    case TokenKind::ShiftLeft: return "<<";
    case TokenKind::ShiftRight: return ">>";
    case TokenKind::ExclamationMark: return "!";
    case TokenKind::AtSign: return "@";
    case TokenKind::Arrow: return "->";
    default: return {};
  }
}

// Must agree with the factories below: a kind that `to_string` reads from the payload belongs
// here, so that `Token::simple` refuses to build it empty.
bool has_payload(TokenKind kind) noexcept {
  switch (kind) {
    case TokenKind::Word:
    case TokenKind::Number:
    case TokenKind::HexNumber:
    case TokenKind::Char:
    case TokenKind::SingleQuotedString:
    case TokenKind::DoubleQuotedString:
    case TokenKind::EscapedStringLiteral:
    case TokenKind::HexStringLiteral:
    case TokenKind::Whitespace:
    case TokenKind::Placeholder:
      return true;
    default:
      return false;
  }
}

// Goes through UTF-8 so that `quote_debug` can apply its escapes: a line feed shows as "\n" and a
// double quote as "\"".
std::string char_debug(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return quote_debug(s);
}

std::string_view whitespace_kind_name(WhitespaceKind kind) noexcept {
  switch (kind) {
    case WhitespaceKind::Space: return "Space";
    case WhitespaceKind::Newline: return "Newline";
    case WhitespaceKind::Tab: return "Tab";
    case WhitespaceKind::SingleLineComment: return "SingleLineComment";
    case WhitespaceKind::MultiLineComment: return "MultiLineComment";
    case WhitespaceKind::Directive: return "Directive";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new enumerator has no name here.
  return "?";
}

}  // namespace

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so multi-byte characters stay
// readable and ill-formed ones stay as they were.
std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them first means the
  // branches below only ever write well-formed sequences.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte carries the high bits and each following byte six more. U+00E9 gives 0xC0 |
    // 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads `text[0]` unchecked, so the caller must pass at least one byte. The length returned is at
// least 1, so a loop that advances by it always makes progress.
Utf8Char decode_utf8(std::string_view text) noexcept {
  // The length is 1 even when several bytes looked like one sequence, so the next call starts at
  // the very next byte and no valid character after a bad lead byte is swallowed.
  constexpr Utf8Char kIllFormed{0xFFFD, 1};
  auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and the
  // ranges stop at 0xF4 because higher lead bytes would exceed U+10FFFF. Stray continuation bytes
  // fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kIllFormed;
  }
  // Checked before the loop, which would otherwise read past the end of a cut sequence.
  if (text.size() < length) return kIllFormed;
  for (std::size_t i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return kIllFormed;
    // For E2 82 AC, `c` starts as 0x2, becomes 0x82 and ends as 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone can't exclude these: E0 80 80 decodes to 0, below the minimum 0x800; ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kIllFormed;
  return {c, length};
}

std::string_view token_kind_name(TokenKind kind) noexcept {
  auto i = static_cast<std::size_t>(kind);
  // The bounds check makes a value cast from outside the enumeration print "?" instead of reading
  // past the table.
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("?");
}

std::string Word::to_string() const {
  if (!quote_style) return value;
  char32_t close = 0;
  // A bracket closes with its counterpart, so the value a b with style '[' prints as [a b]; the
  // other two styles close with the same character. Any other style breaks an invariant and
  // panics.
  switch (*quote_style) {
    case U'"': close = U'"'; break;
    case U'`': close = U'`'; break;
    case U'[': close = U']'; break;
    default:
      zelto::panic(fmt::format("a ZQL word with the unexpected quote style U+{:04X}",
                               static_cast<std::uint32_t>(*quote_style)));
  }
  std::string out;
  append_utf8(out, *quote_style);
  out += value;
  append_utf8(out, close);
  return out;
}

std::string Whitespace::to_string() const {
  switch (kind) {
    case WhitespaceKind::Space: return " ";
    case WhitespaceKind::Newline: return "\n";
    case WhitespaceKind::Tab: return "\t";
    // The text keeps the line feed that ended the comment, so none is added here.
    case WhitespaceKind::SingleLineComment: return prefix + text;
    case WhitespaceKind::MultiLineComment: return "/*" + text + "*/";
    case WhitespaceKind::Directive: return single_line ? "--+ " + text : "/*+ " + text + "*/";
  }
  return {};
}

Token Token::simple(TokenKind kind) {
  // Without this check a Number token could exist with an empty payload, and `to_string` would
  // throw from `std::get` far from the place that built it.
  if (has_payload(kind)) {
    zelto::panic(fmt::format("the ZQL token kind {} needs a payload", token_kind_name(kind)));
  }
  Token token;
  token.kind_ = kind;
  return token;
}

Token Token::make_word(std::string text, std::optional<char32_t> quote_style) {
  // The lookup must come before the move in the next line, which may leave `text` empty. Quoted
  // words skip it, so `select` between grave accents stays an ordinary name.
  Keyword keyword = quote_style ? Keyword::NoKeyword : lookup_keyword(text);
  return Token(TokenKind::Word, Word{std::move(text), quote_style, keyword});
}

Token Token::number(std::string text, bool long_flag) {
  return Token(TokenKind::Number, NumberText{std::move(text), long_flag});
}
// HexNumber, the string literals and Placeholder all store a std::string, so only the kind tells
// them apart. Equality compares the kind too, and '1' and "1" remain different tokens.
Token Token::hex_number(std::string digits) { return Token(TokenKind::HexNumber, std::move(digits)); }
Token Token::character(char32_t c) { return Token(TokenKind::Char, c); }
Token Token::single_quoted_string(std::string text) {
  return Token(TokenKind::SingleQuotedString, std::move(text));
}
Token Token::double_quoted_string(std::string text) {
  return Token(TokenKind::DoubleQuotedString, std::move(text));
}
Token Token::escaped_string_literal(std::string text) {
  return Token(TokenKind::EscapedStringLiteral, std::move(text));
}
Token Token::hex_string_literal(std::string text) {
  return Token(TokenKind::HexStringLiteral, std::move(text));
}
Token Token::placeholder(std::string text) { return Token(TokenKind::Placeholder, std::move(text)); }
Token Token::whitespace(Whitespace ws) { return Token(TokenKind::Whitespace, std::move(ws)); }

// Each `std::get` relies on the pairing made by the factories. Prefixes that the payload lacks are
// put back here: digits 1F print as 0x1F, and number text 10 with the long flag prints as 10L. A
// placeholder already holds its sign.
std::string Token::to_string() const {
  switch (kind_) {
    case TokenKind::Word: return std::get<Word>(payload_).to_string();
    case TokenKind::Number: {
      const auto& n = std::get<NumberText>(payload_);
      return n.long_flag ? n.text + "L" : n.text;
    }
    case TokenKind::HexNumber: return "0x" + std::get<std::string>(payload_);
    case TokenKind::Char: {
      std::string out;
      append_utf8(out, std::get<char32_t>(payload_));
      return out;
    }
    case TokenKind::SingleQuotedString: return "'" + std::get<std::string>(payload_) + "'";
    case TokenKind::DoubleQuotedString: return "\"" + std::get<std::string>(payload_) + "\"";
    case TokenKind::EscapedStringLiteral: return "E'" + std::get<std::string>(payload_) + "'";
    case TokenKind::HexStringLiteral: return "X'" + std::get<std::string>(payload_) + "'";
    case TokenKind::Whitespace: return std::get<Whitespace>(payload_).to_string();
    case TokenKind::Placeholder: return std::get<std::string>(payload_);
    default: return std::string(fixed_text(kind_));
  }
}

std::string Token::debug_string() const {
  std::string_view name = token_kind_name(kind_);
  // Dispatches on the payload's type instead of the kind. Several kinds share the string
  // alternative, so the kind's name is passed in to keep them distinct.
  struct Visitor {
    std::string_view name;
    std::string operator()(std::monostate) const { return std::string(name); }
    std::string operator()(const Word& w) const {
      // Stays without quotation marks, whereas a real quote style is shown between them.
      std::string quote = "none";
      if (w.quote_style) quote = char_debug(*w.quote_style);
      return fmt::format("{}({}, quote {}, keyword {})", name, quote_debug(w.value), quote,
                         keyword_name(w.keyword));
    }
    std::string operator()(const NumberText& n) const {
      // Text 10 with a trailing L shows as Number("10", long true).
      return fmt::format("{}({}, long {})", name, quote_debug(n.text), n.long_flag);
    }
    std::string operator()(const std::string& s) const {
      return fmt::format("{}({})", name, quote_debug(s));
    }
    std::string operator()(char32_t c) const { return fmt::format("{}({})", name, char_debug(c)); }
    std::string operator()(const Whitespace& ws) const {
      // Only comments and directives carry text worth showing; a blank, for example, shows as
      // Whitespace(Space).
      switch (ws.kind) {
        case WhitespaceKind::SingleLineComment:
        case WhitespaceKind::MultiLineComment:
          return fmt::format("{}({}({}))", name, whitespace_kind_name(ws.kind), quote_debug(ws.text));
        case WhitespaceKind::Directive:
          return fmt::format("{}(Directive(single line {}, {}))", name, ws.single_line,
                             quote_debug(ws.text));
        default:
          return fmt::format("{}({})", name, whitespace_kind_name(ws.kind));
      }
    }
  };
  return std::visit(Visitor{name}, payload_);
}

std::string TokenWithLocation::debug_string() const {
  return fmt::format("{} at line {} column {} (byte {})", token.debug_string(), location.line,
                     location.column, location.byte_offset);
}

std::ostream& operator<<(std::ostream& os, TokenKind kind) { return os << token_kind_name(kind); }
std::ostream& operator<<(std::ostream& os, const Token& token) { return os << token.to_string(); }
std::ostream& operator<<(std::ostream& os, const TokenWithLocation& token) {
  return os << token.to_string();
}
// GoogleTest finds these by argument-dependent lookup and prefers them to the stream operators, so
// they must stay in the namespace of the token types.
void PrintTo(const Token& token, std::ostream* os) { *os << token.debug_string(); }
void PrintTo(const TokenWithLocation& token, std::ostream* os) { *os << token.debug_string(); }

}  // namespace zelto::zql_parser
