/*
 * Builds the text of parser failures. For an unexpected token, expected_message prints what was
 * found, looks up its line in the statement, trims it, drops the front when the token stands far
 * in, and quotes the rest. If no text is left to quote, the message has no position. The helpers
 * step through UTF-8 by whole characters, so no cut falls inside one.
 */
#include "zql_parser/frame/parser_error.h"

#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace zelto::zql_parser {
namespace {

constexpr std::size_t kMaxFoundBytes = 256;
// Tokens this many columns into their line or fewer are shown with the whole line.
constexpr std::uint64_t kContextColumns = 33;

// At most `max` bytes, cut back to the last whole character.
std::string_view cut(std::string_view s, std::size_t max) noexcept {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    // Looks one character ahead: with a limit of 256, a three-byte character starting at byte 255
    // would end at 258, so the cut falls at 255.
    std::size_t next = end + decode_utf8(s.substr(end)).length;
    if (next > max) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string escape_found(std::string_view printed) {
  std::string out;
  for (std::size_t i = 0; i < printed.size();) {
    Utf8Char ch = decode_utf8(printed.substr(i));
    i += ch.length;
    switch (ch.c) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'\'': out += "\\'"; break;
      case U'"': out += "\\\""; break;
      default:
        if (ch.c >= 0x20 && ch.c <= 0x7E) {
          out += static_cast<char>(ch.c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.c));
        }
    }
  }
  return out;
}

// The line with that number (from 1; 0 takes the first), split at line feeds.
std::optional<std::string_view> line_of(std::string_view text, std::uint64_t line) {
  std::uint64_t wanted = line == 0 ? 0 : line - 1;
  std::uint64_t current = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (current == wanted) return text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    // The text has fewer lines than asked for; the caller then leaves out the position.
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
    ++current;
  }
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last character that is not white space ends.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char ch = decode_utf8(s.substr(i));
    i += ch.length;
    // Inner white space survives because a later visible character moves keep past it: "a b "
    // keeps 3 bytes, and a blank line keeps none.
    if (!u_hasBinaryProperty(static_cast<UChar32>(ch.c), UCHAR_WHITE_SPACE)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view drop_chars(std::string_view s, std::uint64_t n) {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) i += decode_utf8(s.substr(i)).length;
  return s.substr(i);
}

}  // namespace

std::string ParserError::to_string() const {
  if (kind_ == Kind::RecursionLimitExceeded) return "ZQL parser error: recursion limit exceeded";
  return "ZQL parser error: " + text_;
}

std::ostream& operator<<(std::ostream& os, const ParserError& error) { return os << error.to_string(); }

std::string expected_message(std::string_view statement, std::string_view expected_text,
                             const TokenWithLocation& found) {
  std::string message;
  if (found.token.is_eof()) {
    message = "Unexpected end of input";
  } else {
    std::string printed = found.token.to_string();
    message = "Unexpected token " + escape_found(cut(printed, kMaxFoundBytes));
  }

  const Location& at = found.location;
  if (auto line = line_of(statement, at.line)) {
    std::string_view rest = trim_end(*line);
    std::string_view prefix;
    if (at.column > kContextColumns) {
      // Columns count characters, not bytes: column 40 drops the first 7 characters. The test
      // above also keeps this unsigned subtraction from wrapping.
      rest = drop_chars(rest, at.column - kContextColumns);
      prefix = "...";
    }
    if (!rest.empty()) {
      std::string snippet;
      // Going byte by byte is fine here, since no byte of a multi-byte UTF-8 character equals a
      // backslash or quote.
      for (char c : rest) {
        if (c == '\\') {
          snippet += "\\\\";
        } else if (c == '"') {
          snippet += "\\\"";
        } else {
          snippet += c;
        }
      }
      message += fmt::format(" at line {} column {} near \"{}{}\"", at.line, at.column, prefix, snippet);
      if (expected_text != "end of statement") {
        message += "; expected ";
        message += expected_text;
      }
      return message;
    }
  }
  // Reached when the line is missing or nothing remains of it; here even "end of statement" is
  // named.
  message += "; expected ";
  message += expected_text;
  return message;
}

}  // namespace zelto::zql_parser
