/*
 * Checks a name and describes why it was refused. validate() returns the first rule that fails, as
 * a ValidatorError holding a copy of the name and the details for its kind. message() turns that
 * into a sentence and debug() into a constructor-like form; the helpers above them do the quoting
 * and escaping.
 */
#include "validator/validator.h"

#include <fmt/format.h>

#include "text_utils/utf8.h"

namespace zelto::validator {
namespace {

// A character in single quotes with the usual escapes: '\0', '\n', '\'', 'a'.
std::string char_debug(char32_t c) {
  switch (c) {
    case 0: return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string s = "'";
  text_utils::append_utf8(s, c);
  return s + "'";
}

std::string chars_debug(const std::vector<char32_t>& chars) {
  std::string s = "[";
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i) s += ", ";
    s += char_debug(chars[i]);
  }
  return s + "]";
}

// Puts a backslash before quotes and backslashes and writes a zero byte as \0. Other bytes are
// copied as they are, so UTF-8 sequences stay whole.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\0') {
      out += "\\0";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ValidatorError::message() const {
  switch (kind) {
    case Kind::Empty: return "Provided name is empty";
    case Kind::TooLong: return fmt::format("Provided name \"{}\" is too long", name);
    case Kind::TooShort: return fmt::format("Provided name \"{}\" is too short", name);
    case Kind::BadPrefix: return fmt::format("Provided name \"{}\" starts with a forbidden prefix: {}", name, affix);
    case Kind::BadSuffix: return fmt::format("Provided name \"{}\" ends with a forbidden suffix: {}", name, affix);
    case Kind::ForbiddenChar:
      return fmt::format("Provided name \"{}\" contains forbidden characters: {}", name, chars_debug(chars));
  }
  // Reached only if kind holds none of the values handled above.
  return {};
}

std::string ValidatorError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLong: return "TooLong(" + quoted_text(name) + ")";
    case Kind::TooShort: return "TooShort(" + quoted_text(name) + ")";
    case Kind::BadPrefix: return "BadPrefix(" + quoted_text(name) + ", " + quoted_text(affix) + ")";
    case Kind::BadSuffix: return "BadSuffix(" + quoted_text(name) + ", " + quoted_text(affix) + ")";
    case Kind::ForbiddenChar: return "ForbiddenChar(" + quoted_text(name) + ", " + chars_debug(chars) + ")";
  }
  return {};
}

std::expected<void, ValidatorError> Validator::validate(std::string_view name) {
  using K = ValidatorError::Kind;
  if (name.empty()) return std::unexpected(ValidatorError{K::Empty, {}, {}, {}});
  // The view carries its length, so a zero byte in the middle is found. This runs before the
  // prefix check: a name that breaks both rules is reported as ForbiddenChar, with the character
  // listed once however often it occurs.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(ValidatorError{K::ForbiddenChar, std::string(name), {}, {U'\0'}});
  }
  if (name.starts_with(kForbiddenPrefix)) {
    return std::unexpected(ValidatorError{K::BadPrefix, std::string(name), std::string(kForbiddenPrefix), {}});
  }
  return {};
}

}  // namespace zelto::validator
