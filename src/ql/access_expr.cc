/*
 * Parses access expressions by recursive descent straight from the characters, without a separate
 * token pass. Parser reads one leading element and then folds each following dot or bracket part
 * into a left-leaning Subexpr tree. Its methods share the cursor pos_: on success a method leaves
 * it just past what it consumed, and on failure its position becomes the error's offset. The first
 * error ends the parse and is handed up unchanged.
 */
#include "ql/access_expr.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

namespace zelto::ql {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Digits count only after the first character, so "a9" is a name and "9a" is refused.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Encodes one code point in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98
// 80. Surrogates are not checked here; quoted() has to combine or refuse them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Good for one parse, since pos_ is not rewound. The text is only viewed and must outlive the
// Parser; names are copied into the nodes.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<std::unique_ptr<Ast>, ParseError> parse() {
    // Only truly empty text means the current node. A text of blanks goes on to element(), which
    // fails at the end of input.
    if (s_.empty()) return Ast::identity(0);
    skip_space();
    auto node = element();
    if (!node) return node;
    for (;;) {
      skip_space();
      if (at_end()) return node;
      const char c = s_[pos_];
      if (c == '.') {
        ++pos_;
        skip_space();
        // name_or_current() would refuse these characters as well; testing them first gives a
        // message that explains the rule.
        if (!at_end() && (s_[pos_] == '[' || s_[pos_] == '{' || s_[pos_] == '*'))
          return fail("only names may follow a dot in an access expression");
        auto rhs = name_or_current();
        if (!rhs) return rhs;
        // The tree so far becomes the left child, so "a.b[2]" grows from Field a to Subexpr(a, b)
        // to Subexpr(Subexpr(a, b), 2).
        node = Ast::subexpr(std::move(*node), std::move(*rhs));
      } else if (c == '[') {
        auto rhs = index();
        if (!rhs) return rhs;
        node = Ast::subexpr(std::move(*node), std::move(*rhs));
      } else {
        // Operators such as | and == end up here, and so does a second name after a blank, as in
        // "a b".
        return fail(fmt::format("unexpected character {:?} in an access expression", c));
      }
    }
  }

 private:
  using Result = std::expected<std::unique_ptr<Ast>, ParseError>;

  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && is_space(s_[pos_])) ++pos_;
  }
  // Reports the current pos_, so a caller that wants to point at an earlier place must move pos_
  // back first.
  std::unexpected<ParseError> fail(std::string message) const {
    return std::unexpected(ParseError{std::move(message), pos_});
  }

  // Reads the first element, the one place where an index may stand with nothing before it.
  Result element() {
    if (!at_end() && s_[pos_] == '[') return index();
    return name_or_current();
  }

  // Serves both the start of the expression and the place after a dot, which is why "a.@" is
  // accepted. The node's offset is that of its first character.
  Result name_or_current() {
    if (at_end()) return fail("expected a name, a quoted name or @ at the end of the expression");
    const std::size_t start = pos_;
    const char c = s_[pos_];
    if (c == '@') {
      ++pos_;
      return Ast::identity(start);
    }
    if (c == '"') return quoted();
    if (is_name_start(c)) {
      while (!at_end() && is_name_char(s_[pos_])) ++pos_;
      return Ast::field(std::string(s_.substr(start, pos_ - start)), start);
    }
    return fail(fmt::format("unexpected character {:?} in an access expression", c));
  }

  // A quoted name in JSON string syntax.
  Result quoted() {
    const std::size_t start = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated quoted name");
      // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters
      // below. They are copied unchanged, without a UTF-8 check.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ast::field(std::move(out), start);
      }
      if (c < 0x20) return fail("control character in a quoted name");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("unterminated escape in a quoted name");
      // The cursor moves past the escape letter at once, so hex4() starts at the first digit and
      // an invalid escape is reported just after its letter.
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          std::uint32_t cp = *hi;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("invalid surrogate pair in a quoted name");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              return fail("lone surrogate in a quoted name");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate in a quoted name");
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail(fmt::format("invalid escape \\{} in a quoted name", e));
      }
    }
  }

  // Reads exactly four hex digits of either case, so 00e9 gives 0xE9. The subtraction cannot wrap
  // because pos_ never passes the end of the text.
  std::expected<std::uint32_t, ParseError> hex4() {
    if (s_.size() - pos_ < 4) return fail("short \\u escape in a quoted name");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail("invalid \\u escape in a quoted name");
    }
    return v;
  }

  // [n] with a signed 32-bit n.
  Result index() {
    // The node's offset is that of the bracket, while number errors point at num_start.
    const std::size_t start = pos_;
    ++pos_;  // '['
    skip_space();
    const std::size_t num_start = pos_;
    if (!at_end() && s_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // Catches "[]", "[*]", "[?b]" and a lone minus. Going back to num_start makes "ab[x]" report
    // offset 3, the x.
    if (pos_ == digits) {
      pos_ = num_start;
      return fail("only a number may stand between brackets in an access expression");
    }
    // Parsed in 64 bits so that 2147483648 is read correctly and then refused by the range test;
    // digits too many even for 64 bits come back as an error in `ec`.
    std::int64_t v = 0;
    const auto text = s_.substr(num_start, pos_ - num_start);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      pos_ = num_start;
      return fail(fmt::format("index {} is out of range", text));
    }
    skip_space();
    // A slice such as "[0:1]" is refused here, at the colon.
    if (at_end() || s_[pos_] != ']') return fail("expected ] after an index");
    ++pos_;
    // The range test above makes this narrowing lossless.
    return Ast::index_of(static_cast<std::int32_t>(v), start);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Ast>, ParseError> non_ambiguous_access_expr(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace zelto::ql
