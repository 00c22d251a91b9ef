/*
 * Renders query errors as text, either the bare message or the kind's name around a quoted and
 * escaped message. Quoting decodes the message one code point at a time to decide what needs an
 * escape, and copies the rest through as its original bytes.
 */
#include "ql/errors.h"

#include <fmt/format.h>

namespace zelto::ql::errors {

std::string_view kind_name(Error::Kind k) noexcept {
  switch (k) {
    case Error::Kind::ParseError: return "ParseError";
    case Error::Kind::QueryArgsError: return "QueryArgsError";
    case Error::Kind::CorruptZQLError: return "CorruptZQLError";
    case Error::Kind::ZqlError: return "ZqlError";
  }
  return "?";
}

namespace {
// The code point at `i` of UTF-8 text (invalid bytes pass as themselves); advances `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: C3 >> 5 is 6, so C3 A9 is two bytes long and
  // decodes to (3 << 6) | 0x29 = 0xE9.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, which keeps the loop below
  // within bounds.
  if (i + len > s.size()) len = 1;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}
}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string Error::display() const {
  // This kind shows its text alone; the others read like ParseError("text").
  if (kind_ == Kind::ZqlError) return text_;
  return fmt::format("{}({})", kind_name(kind_), debug_quoted(text_));
}

}  // namespace zelto::ql::errors
