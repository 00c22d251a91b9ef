/*
 * Walks the bytes of a JSON text once, keeping a bracket depth and a token count, and stops at the
 * first exceeded limit, unmatched closing bracket or malformed string or number. The string and
 * number scanners take a start position and return the position just past the token, or a lexical
 * error that depth_validation passes on unchanged. No stack or tree is built, so commas, colons
 * and stray bytes are simply stepped over, each as a token of its own.
 */
#include "jsonstr_validator/jsonstr_validator.h"

#include <optional>

namespace zelto::jsonstr_validator {
namespace {

using K = JSONValidationError::Kind;

JSONValidationError lexical(std::string name) { return JSONValidationError{K::Lexical, 0, std::move(name)}; }

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(std::uint8_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scans a string whose opening quote is at `pos`; returns the position after the closing quote.
std::expected<std::size_t, JSONValidationError> scan_string(std::span<const std::uint8_t> t, std::size_t pos) {
  std::size_t i = pos + 1;
  for (;;) {
    if (i >= t.size()) return std::unexpected(lexical("Eof"));
    std::uint8_t c = t[i++];
    if (c == '"') return i;
    // Raw control bytes are refused, but bytes from 0x80 up pass, so UTF-8 validity is not checked
    // here.
    if (c < 0x20) return std::unexpected(lexical("Control"));
    if (c != '\\') continue;
    if (i >= t.size()) return std::unexpected(lexical("Escape(Eof)"));
    std::uint8_t e = t[i++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (i >= t.size()) return std::unexpected(lexical("Escape(Eof)"));
          if (!is_hex(t[i++])) return std::unexpected(lexical("Escape(InvalidHex)"));
        }
        break;
      default:
        return std::unexpected(lexical("Escape(UnknownKind)"));
    }
  }
}

std::expected<std::size_t, JSONValidationError> scan_number(std::span<const std::uint8_t> t, std::size_t i) {
  auto digits = [&](bool required) -> bool {
    std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return !required || i > start;
  };
  // The first byte is read without a bounds check, so the caller must pass i < t.size().
  if (t[i] == '-') ++i;
  // A leading zero ends the integer part, so 01 scans as two numbers, 0 and then 1, and costs two
  // tokens.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits(true)) {
    return std::unexpected(lexical("ExpectedDigit"));
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits(true)) return std::unexpected(lexical("ExpectedDigit"));
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits(true)) return std::unexpected(lexical("ExpectedDigit"));
  }
  return i;
}

bool literal_at(std::span<const std::uint8_t> t, std::size_t i, std::string_view lit) {
  // Needs i <= t.size(), or the unsigned subtraction would wrap.
  if (t.size() - i < lit.size()) return false;
  for (std::size_t k = 0; k < lit.size(); ++k)
    if (t[i + k] != static_cast<std::uint8_t>(lit[k])) return false;
  return true;
}

}  // namespace

std::string JSONValidationError::message() const {
  switch (kind) {
    case K::MismatchedClosingBracket: return "mismatched closing bracket";
    case K::UnclosedBracket: return "unclosed bracket";
    case K::DepthExceeded: return "depth exceeded max of " + std::to_string(max_depth);
    case K::Lexical: return "error parsing json: " + lexical;
    case K::TooManyTokens: return "failed to parse JSON to completion";
  }
  return {};
}

std::expected<void, JSONValidationError> depth_validation(std::span<const std::uint8_t> t, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t tokens = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    if (i >= t.size()) {
      if (depth > 0) return std::unexpected(JSONValidationError{K::UnclosedBracket, 0, {}});
      return {};
    }
    // Tested only once another token is known to start, so a text of exactly kMaxTokens tokens
    // passes, even with trailing whitespace.
    if (tokens == kMaxTokens) return std::unexpected(JSONValidationError{K::TooManyTokens, 0, {}});
    ++tokens;
    std::uint8_t c = t[i];
    switch (c) {
      case '[':
      case '{':
        ++i;
        // With max_depth 64 the 64th open bracket passes and the 65th fails at once, before
        // anything after it is read.
        if (++depth > max_depth) return std::unexpected(JSONValidationError{K::DepthExceeded, max_depth, {}});
        break;
      case ']':
      case '}':
        ++i;
        // Tested before the decrement, since depth is unsigned and would wrap. One counter serves
        // both bracket kinds, so [} balances.
        if (depth == 0) return std::unexpected(JSONValidationError{K::MismatchedClosingBracket, 0, {}});
        --depth;
        break;
      case '"': {
        auto end = scan_string(t, i);
        if (!end) return std::unexpected(end.error());
        i = *end;
        break;
      }
      case 'n':
      case 't':
      case 'f': {
        std::string_view lit = c == 'n' ? "null" : c == 't' ? "true" : "false";
        // On a mismatch only one byte is consumed, so nul costs three tokens where null costs one.
        i += literal_at(t, i, lit) ? lit.size() : 1;
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          auto end = scan_number(t, i);
          if (!end) return std::unexpected(end.error());
          i = *end;
        } else {
          ++i;
        }
    }
  }
}

std::expected<void, JSONValidationError> depth_validation(std::string_view text, std::size_t max_depth) {
  return depth_validation(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          max_depth);
}

}  // namespace zelto::jsonstr_validator
