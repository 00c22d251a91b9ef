/*
 * Reads a text from left to right and cuts it into located tokens, stopping at the first failure.
 * A cursor class holds the position and is moved only by taking characters; a second class looks
 * at the next character, picks the kind of token and hands over to one method per form. Those
 * methods differ in whether the opening characters must already be taken when they are called, so
 * a new call has to follow that rule. The two public methods run the same pass and differ only in
 * whether blanks are kept.
 */
#include "zql_parser/lexer/tokenizer.h"

#include <optional>
#include <utility>

#include <unicode/uchar.h>

namespace zelto::zql_parser {
namespace {

// The end of the text arrives here as nullopt and counts as no digit, so loops over digits need no
// end check of their own.
bool is_ascii_digit(std::optional<char32_t> c) noexcept { return c && *c >= U'0' && *c <= U'9'; }
bool is_ascii_hex_digit(std::optional<char32_t> c) noexcept {
  return is_ascii_digit(c) || (c && ((*c >= U'a' && *c <= U'f') || (*c >= U'A' && *c <= U'F')));
}
// Goes by the general category, so letter-like numbers and fractions count as well as decimal
// digits of any script.
bool is_unicode_numeric(char32_t c) noexcept {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_unicode_alphanumeric(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_unicode_numeric(c);
}
bool is_unicode_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// The cursor over the text: what has been taken moves the position; looking ahead never does.
class State {
 public:
  explicit State(std::string_view text) noexcept : text_(text) {}

  std::optional<char32_t> peek() const noexcept { return peek_nth(0); }
  // The n-th character after the cursor (0 = the next one).
  std::optional<char32_t> peek_nth(std::size_t n) const noexcept {
    // Decodes again from the cursor on each call, so the cost grows with n; the code here never
    // looks further than n = 2.
    std::size_t pos = pos_;
    for (;;) {
      if (pos >= text_.size()) return std::nullopt;
      Utf8Char d = decode_utf8(text_.substr(pos));
      if (n == 0) return d.c;
      --n;
      pos += d.length;
    }
  }
  std::optional<char32_t> next() noexcept {
    if (pos_ >= text_.size()) return std::nullopt;
    Utf8Char d = decode_utf8(text_.substr(pos_));
    pos_ += d.length;
    if (d.c == U'\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    return d.c;
  }
  bool next_if(char32_t expected) noexcept {
    // At the end of the text peek() is nullopt, which differs from every character, so the answer
    // is false and nothing moves.
    if (peek() != expected) return false;
    next();
    return true;
  }
  // Line and column start at 1 and count characters; the last value starts at 0 and counts bytes.
  Location location() const noexcept { return {line_, column_, pos_}; }
  // The text from the cursor on.
  std::string_view rest() const noexcept { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
};

using Step = std::expected<Token, TokenizeFailure>;

// Comments and directives are whitespace tokens too but not blanks, so they survive when blanks
// are dropped.
bool is_blank(const Token& token) noexcept {
  const Whitespace* ws = token.if_whitespace();
  return ws != nullptr && (ws->kind == WhitespaceKind::Space || ws->kind == WhitespaceKind::Newline ||
                           ws->kind == WhitespaceKind::Tab);
}

// Keeps line and column only; the byte offset of the location is dropped.
TokenizeFailure failure(std::string message, Location at) {
  return {std::move(message), at.line, at.column};
}

class Run {
 public:
  Run(const Dialect& dialect, std::string_view text) : dialect_(dialect), state_(text) {}

  std::expected<std::vector<TokenWithLocation>, TokenizeFailure> all(bool keep_blanks) {
    std::vector<TokenWithLocation> tokens;
    for (;;) {
      // Taken before the token is read, because reading moves the cursor past it.
      Location at = state_.location();
      if (!state_.peek()) {
        tokens.push_back({Token::eof(), at});
        return tokens;
      }
      auto token = one(at);
      // A failure discards the tokens gathered so far: the caller gets either the full list or the
      // error.
      if (!token) return std::unexpected(std::move(token.error()));
      if (!keep_blanks && is_blank(*token)) continue;
      tokens.push_back({std::move(*token), at});
    }
  }

 private:
  // One token starting at `at`; the text is not exhausted.
  Step one(Location at) {
    char32_t c = *state_.peek();
    switch (c) {
      case U'\t':
        state_.next();
        return Token::whitespace(Whitespace::tab());
      case U'\n':
        state_.next();
        return Token::whitespace(Whitespace::newline());
      case U'\r':
        state_.next();
        // Takes the line feed of a "\r\n" pair, so that the pair makes one newline token and not
        // two.
        state_.next_if(U'\n');
        return Token::whitespace(Whitespace::newline());
      case U' ':
        state_.next();
        return Token::whitespace(Whitespace::space());
      // These letters must be tried before the identifier check below, which would otherwise read
      // the E of E'a' as a word of its own.
      case U'E':
      case U'e':
      case U'X':
      case U'x': {
        state_.next();
        auto quote = state_.peek();
        if (quote == U'\'' || quote == U'"') {
          // Passes the location of the prefix letter, so an unterminated E'x is reported at the E
          // and not at the quote. The content of an X literal gets the same escape handling and is
          // not checked for hexadecimal digits: X"zz" is accepted.
          auto text = escaped_quoted_string(*quote, at);
          if (!text) return std::unexpected(std::move(text.error()));
          return (c == U'E' || c == U'e') ? Token::escaped_string_literal(std::move(*text))
                                          : Token::hex_string_literal(std::move(*text));
        }
        std::string word;
        append_utf8(word, c);
        return this->word(std::move(word));
      }
      default:
        break;
    }
    if (dialect_.is_identifier_start(c)) {
      state_.next();
      std::string word;
      append_utf8(word, c);
      return this->word(std::move(word));
    }
    // A double quote opens a string only if the dialect does not use it to delimit identifiers;
    // otherwise it is left to the identifier branch below.
    if (c == U'"' && !dialect_.is_delimited_identifier_start(c)) {
      auto text = escaped_quoted_string(c, at);
      if (!text) return std::unexpected(std::move(text.error()));
      return Token::double_quoted_string(std::move(*text));
    }
    if (c == U'\'') {
      auto text = escaped_quoted_string(c, at);
      if (!text) return std::unexpected(std::move(text.error()));
      return Token::single_quoted_string(std::move(*text));
    }
    // If the dialect rejects what follows the delimiter, nothing has been taken yet and the
    // character falls through to the branches below, where a '[' becomes a plain bracket.
    if (dialect_.is_delimited_identifier_start(c) &&
        dialect_.is_proper_identifier_inside_quotes(state_.rest())) {
      return quoted_identifier(c, at);
    }
    // A lone '.' goes this way as well; number() turns it into a Period when no digit follows.
    if ((c >= U'0' && c <= U'9') || c == U'.') return number();
    // The outer optional says whether the character was recognised, the inner Step whether reading
    // it succeeded, so a failed block comment is returned from here too.
    if (auto op = operator_or_punctuation(c)) return std::move(*op);
    state_.next();
    // Vertical tab, form feed and non-ASCII white space are all reported as a plain space, so the
    // original character can't be told from the token. The 0x80 test spares other ASCII characters
    // the ICU lookup.
    if (c == 0x0B || c == 0x0C || (c >= 0x80 && is_unicode_white_space(c))) {
      return Token::whitespace(Whitespace::space());
    }
    return Token::character(c);
  }

  // The rest of a word whose first characters are `text` (already taken).
  Token word(std::string text) {
    while (auto c = state_.peek()) {
      if (!dialect_.is_identifier_part(*c)) break;
      state_.next();
      append_utf8(text, *c);
    }
    // The absent quote marks the word as unquoted, which is what lets it carry a keyword.
    return Token::make_word(std::move(text), std::nullopt);
  }

  // Expects the cursor on the opening delimiter. A doubled closing delimiter stands for one:
  // `a``b` gives a`b. Backslashes have no special meaning here.
  Step quoted_identifier(char32_t open, Location at) {
    state_.next();
    char32_t close = open == U'[' ? U']' : open;
    std::string value;
    for (;;) {
      auto c = state_.next();
      if (!c) {
        std::string message = "Expected close delimiter '";
        append_utf8(message, close);
        message += "' before EOF.";
        return std::unexpected(failure(std::move(message), at));
      }
      if (*c == close) {
        if (!state_.next_if(close)) return Token::make_word(std::move(value), open);
        append_utf8(value, close);
      } else {
        append_utf8(value, *c);
      }
    }
  }

  // A string literal from its opening quote (the cursor is on it); failures point at `at`, the
  // start of the whole token.
  std::expected<std::string, TokenizeFailure> escaped_quoted_string(char32_t quote, Location at) {
    state_.next();
    std::string out;
    bool escaped = false;
    std::optional<std::string> unicode;  // the hexadecimal digits of a "\u" escape so far
    for (;;) {
      auto c = state_.peek();
      if (!c) return std::unexpected(failure("Unterminated string literal", at));
      if (unicode) {
        if (!is_ascii_hex_digit(c)) {
          return std::unexpected(failure("Invalid unicode escape sequence in string literal", at));
        }
        unicode->push_back(static_cast<char>(*c));
        if (unicode->size() == 4) {
          // Exactly four hexadecimal digits have been collected, so the conversion can neither
          // fail nor overflow: "00e9" gives 0xE9.
          auto code = static_cast<char32_t>(std::stoul(*unicode, nullptr, 16));
          if (code >= 0xD800 && code <= 0xDFFF) {
            return std::unexpected(failure("Invalid unicode escape sequence in string literal", at));
          }
          append_utf8(out, code);
          unicode.reset();
        }
      } else if (escaped) {
        escaped = false;
        switch (*c) {
          case U'b': out += '\b'; break;
          case U'f': out += '\f'; break;
          case U'n': out += '\n'; break;
          case U'r': out += '\r'; break;
          case U't': out += '\t'; break;
          case U'u': unicode.emplace(); break;
          default: append_utf8(out, *c);
        }
      } else if (*c == U'\\') {
        escaped = true;
      } else if (*c == quote) {
        state_.next();
        return out;
      } else {
        append_utf8(out, *c);
      }
      // Takes the character that was only peeked at above; every branch that stays in the loop
      // relies on it to move on.
      state_.next();
    }
  }

  std::string digits() {
    std::string s;
    while (is_ascii_digit(state_.peek())) append_utf8(s, *state_.next());
    return s;
  }

  Token number() {
    std::string text = digits();
    // Only a single 0 and a lower-case x open a hexadecimal number: "00x1" is the number 00 and
    // the word x1. The digits may be absent, and the token holds them without the 0x.
    if (text == "0" && state_.peek() == U'x') {
      state_.next();
      std::string hex;
      while (is_ascii_hex_digit(state_.peek())) append_utf8(hex, *state_.next());
      return Token::hex_number(std::move(hex));
    }
    if (state_.next_if(U'.')) {
      text += '.';
      text += digits();
    }
    // No digit on either side of the dot, so it is punctuation. This must come before the exponent
    // check, or ".e5" would become a number.
    if (text == ".") return Token::simple(TokenKind::Period);
    auto e = state_.peek();
    if (e == U'e' || e == U'E') {
      // The exponent is taken only once a digit is known to follow it. In "1e+" none does, so the
      // e and the + stay for the next tokens.
      auto after = state_.peek_nth(1);
      bool sign = after == U'+' || after == U'-';
      if (is_ascii_digit(after) || (sign && is_ascii_digit(state_.peek_nth(2)))) {
        append_utf8(text, *state_.next());
        if (sign) append_utf8(text, *state_.next());
        text += digits();
      }
    }
    bool long_flag = state_.next_if(U'L');
    return Token::number(std::move(text), long_flag);
  }

  // After '$' letters, numerics and '_' belong to the name, after '?' numerics only: "?a" is the
  // placeholder ? and the word a. A bare '$' or '?' is a placeholder too.
  Token placeholder(char32_t first) {
    std::string text;
    append_utf8(text, first);
    while (auto c = state_.peek()) {
      bool part = first == U'$' ? (*c == U'_' || is_unicode_alphanumeric(*c)) : is_unicode_numeric(*c);
      if (!part) break;
      state_.next();
      append_utf8(text, *c);
    }
    return Token::placeholder(std::move(text));
  }

  // The two dashes are already taken. The closing line feed stays in the comment, so no newline
  // token follows it; the end of the text closes the comment as well.
  Token line_comment() {
    std::string comment;
    while (auto c = state_.next()) {
      append_utf8(comment, *c);
      if (*c == U'\n') break;
    }
    if (comment.starts_with('+')) return Token::whitespace(Whitespace::directive(true, comment.substr(1)));
    return Token::whitespace(Whitespace::single_line_comment(std::move(comment)));
  }

  Step block_comment() {
    std::string body;
    std::size_t depth = 0;
    for (;;) {
      auto c = state_.next();
      if (!c) {
        // Points at the end of the text, unlike the failures of strings and identifiers, which
        // point at their start.
        return std::unexpected(failure("Unexpected EOF while in a multi-line comment", state_.location()));
      }
      if (*c == U'/' && state_.next_if(U'*')) {
        ++depth;
        body += "/*";
      } else if (*c == U'*' && state_.next_if(U'/')) {
        if (depth == 0) break;
        --depth;
        body += "*/";
      } else {
        append_utf8(body, *c);
      }
    }
    if (body.starts_with('+')) return Token::whitespace(Whitespace::directive(false, body.substr(1)));
    return Token::whitespace(Whitespace::multi_line_comment(std::move(body)));
  }

  // Operators, punctuation, placeholders and comments; nothing (and nothing taken) for any
  // other character.
  std::optional<Step> operator_or_punctuation(char32_t c) {
    auto simple = [&](TokenKind kind) -> std::optional<Step> {
      state_.next();
      return Token::simple(kind);
    };
    // The first character is taken; the kind depends on the one after it.
    auto pick = [&](auto... pairs) -> std::optional<Step> {
      state_.next();
      return choose(pairs...);
    };
    switch (c) {
      case U'!': return pick(std::pair{U'=', TokenKind::Neq}, TokenKind::ExclamationMark);
      case U'$':
      case U'?':
        state_.next();
        return placeholder(c);
      case U'%': return simple(TokenKind::Mod);
      case U'&': return simple(TokenKind::Ampersand);
      case U'(': return simple(TokenKind::LParen);
      case U')': return simple(TokenKind::RParen);
      case U'*': return simple(TokenKind::Mul);
      case U'+': return simple(TokenKind::Plus);
      case U',': return simple(TokenKind::Comma);
      case U'-':
        state_.next();
        if (state_.next_if(U'-')) return line_comment();
        return choose(std::pair{U'>', TokenKind::Arrow}, TokenKind::Minus);
      case U'/':
        state_.next();
        if (state_.next_if(U'*')) return block_comment();
        return Token::simple(TokenKind::Div);
      case U':': return pick(std::pair{U':', TokenKind::DoubleColon}, TokenKind::Colon);
      case U';': return simple(TokenKind::SemiColon);
      case U'<':
        state_.next();
        // "<=>" needs two characters of lookahead and must be tested before choose(), which sees
        // only one and would stop at "<=".
        if (state_.peek() == U'=' && state_.peek_nth(1) == U'>') {
          state_.next();
          state_.next();
          return Token::simple(TokenKind::Spaceship);
        }
        return choose(std::pair{U'<', TokenKind::ShiftLeft}, std::pair{U'=', TokenKind::LtEq},
                      std::pair{U'>', TokenKind::Neq}, TokenKind::Lt);
      case U'=':
        return pick(std::pair{U'=', TokenKind::DoubleEq}, std::pair{U'>', TokenKind::RArrow}, TokenKind::Eq);
      case U'>':
        return pick(std::pair{U'=', TokenKind::GtEq}, std::pair{U'>', TokenKind::ShiftRight}, TokenKind::Gt);
      case U'@': return simple(TokenKind::AtSign);
      case U'[': return simple(TokenKind::LBracket);
      case U']': return simple(TokenKind::RBracket);
      case U'\\': return simple(TokenKind::Backslash);
      case U'^': return simple(TokenKind::Caret);
      case U'{': return simple(TokenKind::LBrace);
      case U'}': return simple(TokenKind::RBrace);
      case U'|': return pick(std::pair{U'|', TokenKind::StringConcat}, TokenKind::Pipe);
      // Since nothing was taken, the caller can still take the character and make a token of it.
      default: return std::nullopt;
    }
  }

  // The kind of the first pair whose character comes next (taking it), else `otherwise`.
  template <class... Rest>
  std::optional<Step> choose(std::pair<char32_t, TokenKind> first, Rest... rest) {
    if (state_.next_if(first.first)) return Token::simple(first.second);
    return choose(rest...);
  }
  std::optional<Step> choose(TokenKind otherwise) { return Token::simple(otherwise); }

  const Dialect& dialect_;
  State state_;
};

}  // namespace

std::expected<std::vector<TokenWithLocation>, TokenizeFailure> Tokenizer::tokenize_with_location() const {
  // Each call starts a new Run at the beginning of the text, so calls do not affect one another.
  return Run(dialect_, text_).all(/*keep_blanks=*/true);
}

std::expected<std::vector<TokenWithLocation>, TokenizeFailure> Tokenizer::tokenize_without_blanks() const {
  return Run(dialect_, text_).all(/*keep_blanks=*/false);
}

}  // namespace zelto::zql_parser
