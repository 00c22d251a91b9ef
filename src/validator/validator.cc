#include "validator/validator.h"

#include <fmt/format.h>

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
  auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else if (u < 0x800) {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (u >> 18));
    s += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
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

std::string quoted(std::string_view s) {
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
  return {};
}

std::string ValidatorError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooLong: return "TooLong(" + quoted(name) + ")";
    case Kind::TooShort: return "TooShort(" + quoted(name) + ")";
    case Kind::BadPrefix: return "BadPrefix(" + quoted(name) + ", " + quoted(affix) + ")";
    case Kind::BadSuffix: return "BadSuffix(" + quoted(name) + ", " + quoted(affix) + ")";
    case Kind::ForbiddenChar: return "ForbiddenChar(" + quoted(name) + ", " + chars_debug(chars) + ")";
  }
  return {};
}

std::expected<void, ValidatorError> Validator::validate(std::string_view name) {
  using K = ValidatorError::Kind;
  if (name.empty()) return std::unexpected(ValidatorError{K::Empty, {}, {}, {}});
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(ValidatorError{K::ForbiddenChar, std::string(name), {}, {U'\0'}});
  }
  if (name.starts_with(kForbiddenPrefix)) {
    return std::unexpected(ValidatorError{K::BadPrefix, std::string(name), std::string(kForbiddenPrefix), {}});
  }
  return {};
}

}  // namespace zelto::validator
