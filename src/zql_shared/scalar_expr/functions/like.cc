/*
 * Evaluates LIKE with a hand-written wildcard matcher and SIMILAR TO by translating its pattern
 * into an RE2 expression. Both eval methods first send their arguments through read_operands,
 * which gives either a finished MISSING or NULL answer or the operands to match. Patterns are read
 * one decoded character at a time, so malformed UTF-8 does not stop the walk. A compiled SIMILAR
 * TO program is shared through the EvalContext when one is passed, and otherwise serves a single
 * call.
 */
#include "zql_shared/scalar_expr/functions/like.h"

#include <memory>

#include <re2/re2.h>

#include "configuration/lowercase.h"
#include "text_utils/utf8.h"
#include "zql_shared/eval_context.h"

namespace zelto::zql_shared::functions {

using types::Value;

namespace {

// One character of UTF-8 text and its length in bytes. A byte that does not start a
// well-formed sequence is a character of its own, numbered above the Unicode range so that it
// equals only the same byte.
struct Char {
  char32_t cp;
  std::size_t len;
};
// One past the last code point U+10FFFF, so a raw byte can never collide with a real character.
constexpr char32_t kRawByteBase = 0x110000;

// Needs i < s.size(). The length returned is at least 1, which is what lets the callers' loops
// advance.
Char decode(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const Char raw{kRawByteBase + c, 1};
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // `min` is the smallest code point that needs this many bytes. The bytes C3 A4 start with cp = 3
  // and end as (3 << 6) | 0x24 = 0xE4, "ä".
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return raw;
  }
  // In a cut-off or broken sequence only the first byte becomes raw; the bytes after it are
  // decoded on their own.
  if (i + len > s.size()) return raw;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return raw;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the range: C0 AF would give 0x2F, below its
  // minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return raw;
  return {cp, len};
}

// Raw bytes go back out as they came in.
void append_utf8(std::string& out, char32_t cp) {
  if (cp >= kRawByteBase) {
    out.push_back(static_cast<char>(cp - kRawByteBase));
  } else {
    text_utils::append_utf8(out, cp);
  }
}

// Returns a string, not a code point, because a full lower-case mapping may yield several
// characters.
std::string lower(char32_t cp) {
  std::string one;
  append_utf8(one, cp);
  return configuration::unicode_lowercase(one);
}

// The operands of LIKE and SIMILAR TO once the MISSING, NULL and kind rules have passed.
struct Operands {
  // Both views point into strings held by the argument vector, which must stay alive and unchanged
  // until matching ends.
  std::string_view text;
  std::string_view pattern;
  bool case_insensitive = false;
  std::optional<char32_t> escape;
};

// Either the operator's answer decided by the operands alone, or the operands to match.
std::variant<EvalValue, Operands> read_operands(const std::vector<EvalValue>& args) {
  // An operand beyond the end of the vector reads as MISSING; the placeholder is static because a
  // reference to it is returned.
  const auto at = [&](std::size_t i) -> const EvalValue& {
    static const EvalValue missing;
    return i < args.size() ? args[i] : missing;
  };
  const EvalValue& text = at(0);
  const EvalValue& pattern = at(1);
  const EvalValue& flag = at(2);
  if (text.is_missing() || pattern.is_missing() || flag.is_missing()) return EvalValue::missing();
  const Value* escape = args.size() > 4 ? args[4].get() : nullptr;
  // The order of these checks decides the answer: NULL text wins over a malformed escape, and a
  // NULL escape wins over text of the wrong kind.
  if (text.is_null() || pattern.is_null()) return EvalValue(Value::null());
  Operands ops;
  if (escape) {
    if (escape->is_null()) return EvalValue(Value::null());
    const std::string* e = escape->if_string();
    // Counts bytes, so "é", two bytes in UTF-8, is refused.
    if (!e || e->size() != 1) return EvalValue::missing();
    ops.escape = static_cast<unsigned char>((*e)[0]);
  }
  const std::string* t = text.get()->if_string();
  const std::string* p = pattern.get()->if_string();
  const bool* ci = flag.get()->if_bool();
  if (!t || !p || !ci) return EvalValue::missing();
  ops.text = *t;
  ops.pattern = *p;
  ops.case_insensitive = *ci;
  return ops;
}

}  // namespace

bool char_eq(char32_t a, char32_t b, bool case_insensitive) {
  if (a == b) return true;
  if (!case_insensitive) return false;
  // Avoids building strings for the common case. Both sides must be ASCII: the Kelvin sign against
  // "k" has to reach the full mapping below.
  if (a < 0x80 && b < 0x80) {
    const auto fold = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    return fold(a) == fold(b);
  }
  // Raw bytes have no lower case, and identical ones were already accepted above.
  if (a >= kRawByteBase || b >= kRawByteBase) return false;
  return lower(a) == lower(b);
}

// Greedy scan with one resume point. For "abcabcabd" and "%abc%abd" the second "%" first resumes
// at text position 3, fails at "c" against "d", and succeeds from position 6. Earlier "%" need no
// retry, since the latest one can absorb whatever they would have taken.
bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive,
                std::optional<char32_t> escape) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t t = 0;
  std::size_t p = 0;
  // After the most recent "%": where the pattern resumes and the text position being tried.
  std::size_t star_p = kNone;
  std::size_t star_t = kNone;
  for (;;) {
    bool mismatch = false;
    if (p == pattern.size()) {
      if (t == text.size()) return true;
      mismatch = true;
    } else {
      Char c = decode(pattern, p);
      bool literal = false;
      // Tested before the wildcards, so an escape of "%" turns "%%" into a literal percent.
      if (escape && c.cp == *escape) {
        if (p + c.len == pattern.size()) return false;
        p += c.len;
        c = decode(pattern, p);
        literal = true;
      }
      if (!literal && c.cp == '%') {
        p += 1;
        // The empty run is tried first; each later mismatch lengthens it by one character.
        star_p = p;
        star_t = t;
        continue;
      }
      if (t == text.size()) {
        mismatch = true;
      } else {
        const Char tc = decode(text, t);
        if (!literal && c.cp == '_') {
          t += tc.len;
          p += 1;
          continue;
        }
        if (char_eq(tc.cp, c.cp, case_insensitive)) {
          t += tc.len;
          p += c.len;
          continue;
        }
        mismatch = true;
      }
    }
    if (mismatch) {
      // Without a "%" there is nothing to retry, and once its run has reached the end of the text
      // no longer run exists.
      if (star_p == kNone || star_t == text.size()) return false;
      star_t += decode(text, star_t).len;
      t = star_t;
      p = star_p;
    }
  }
}

std::string similar_regex_builder_for(std::string_view pattern, std::optional<char32_t> escape) {
  // The characters quoted with a backslash when they follow the escape character.
  constexpr std::u32string_view kQuoted = U"#$&()*+-.?[\\]^{|}~";
  std::string out;
  out.reserve(pattern.size() + 8);
  bool escaped = false;
  bool pending = false;  // the last thing appended is a backslash copied from the pattern
  for (std::size_t i = 0; i < pattern.size();) {
    const Char c = decode(pattern, i);
    i += c.len;
    // Comes first so that an escaped character loses any special meaning, the escape character
    // itself included.
    if (escaped) {
      if (kQuoted.find(c.cp) != std::u32string_view::npos) out.push_back('\\');
      append_utf8(out, c.cp);
      escaped = pending = false;
    } else if (escape && c.cp == *escape) {
      // Doubles the backslash already written, making it literal instead of letting it quote
      // whatever comes next.
      if (pending) out.push_back('\\');
      escaped = true;
      pending = false;
    } else if (c.cp == '%') {
      if (pending) out.push_back('\\');
      out += ".*";
      pending = false;
    } else if (c.cp == '_') {
      if (pending) out.push_back('\\');
      out.push_back('.');
      pending = false;
    } else if (c.cp == '.') {
      if (pending) out.push_back('\\');
      out += "\\.";
      pending = false;
    } else if (c.cp == '\\') {
      if (pending) {
        // One backslash is already out; three more make four, which the engine reads as two
        // literal backslashes.
        out += "\\\\\\";
        pending = false;
      } else {
        out.push_back('\\');
        pending = true;
      }
    } else {
      append_utf8(out, c.cp);
      pending = false;
    }
  }
  if (pending) out.push_back('\\');
  return out;
}

std::expected<bool, EvalError> similar_regex_match(std::string_view text, std::string_view pattern,
                                                   bool case_insensitive, std::optional<char32_t> escape,
                                                   const EvalContext* ctx) {
  EvalContext::CompiledRegex re;
  if (ctx) re = ctx->get_similar_regex(pattern, escape, case_insensitive);
  if (!re) {
    RE2::Options options;
    options.set_case_sensitive(!case_insensitive);
    options.set_dot_nl(true);
    // The compile error goes back to the caller through error(), so RE2 need not log it as well.
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(similar_regex_builder_for(pattern, escape), options);
    // Returns before the cache is touched, so a bad pattern is compiled again, and fails again, on
    // each use.
    if (!compiled->ok()) return std::unexpected(EvalError::parsing_error("similar to", "pattern", compiled->error()));
    re = std::move(compiled);
    if (ctx) ctx->add_similar_regex(pattern, escape, case_insensitive, re);
  }
  // Anchored at both ends as a whole, so that each alternative of a top-level "|" spans the text.
  return re->Match(text, 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

EvalResult Like::eval(std::vector<EvalValue> args, const EvalContext*) const {
  auto ops = read_operands(args);
  if (auto* answer = std::get_if<EvalValue>(&ops)) return std::move(*answer);
  const auto& o = std::get<Operands>(ops);
  return EvalValue(Value(like_match(o.text, o.pattern, o.case_insensitive, o.escape)));
}

EvalResult SimilarTo::eval(std::vector<EvalValue> args, const EvalContext* ctx) const {
  auto ops = read_operands(args);
  if (auto* answer = std::get_if<EvalValue>(&ops)) return std::move(*answer);
  const auto& o = std::get<Operands>(ops);
  auto m = similar_regex_match(o.text, o.pattern, o.case_insensitive, o.escape, ctx);
  if (!m) return std::unexpected(std::move(m.error()));
  return EvalValue(Value(*m));
}

}  // namespace zelto::zql_shared::functions
