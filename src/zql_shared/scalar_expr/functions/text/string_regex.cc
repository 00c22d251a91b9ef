#include "zql_shared/scalar_expr/functions/text/string_regex.h"

#include <re2/re2.h>

#include <memory>

#include "fmt/format.h"

namespace zelto::zql_shared::functions {

using types::Value;

namespace {

bool is_verbose_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Copies a bracketed class starting at pattern[i] == '[' and returns the index after it. A "]"
// right after the opening "[" or "[^" is a member, "\" quotes the next byte and "[:name:]" is
// copied whole, so none of them ends the class.
std::size_t copy_class(std::string_view p, std::size_t i, std::string& out) {
  out += p[i++];
  if (i < p.size() && p[i] == '^') out += p[i++];
  if (i < p.size() && p[i] == ']') out += p[i++];
  while (i < p.size()) {
    const char c = p[i];
    if (c == ']') {
      out += c;
      return i + 1;
    }
    if (c == '\\' && i + 1 < p.size()) {
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        i = end + 2;
        continue;
      }
    }
    out += c;
    ++i;
  }
  // Unclosed: the engine reports it.
  return i;
}

}  // namespace

std::string strip_verbose_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (is_verbose_space(c)) {
      ++i;
    } else if (c == '#') {
      const std::size_t nl = p.find('\n', i);
      i = nl == std::string_view::npos ? p.size() : nl + 1;
    } else if (c == '[') {
      i = copy_class(p, i, out);
    } else if (c == '\\' && i + 1 < p.size()) {
      const char next = p[i + 1];
      if (is_verbose_space(next)) {
        // The engine knows no "\ " escape: name the character by its code instead.
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(next));
        i += 2;
      } else if (next == 'Q') {
        // A quoted run is literal up to "\E" (or the end), whitespace and "#" included.
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
      } else {
        out.append(p.substr(i, 2));
        i += 2;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::expected<EvalContext::CompiledRegex, std::string> RegexpLike::build_regex(std::string_view pattern,
                                                                               std::optional<std::string_view> flags) {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_nl = false;
  bool verbose = false;
  if (flags) {
    for (std::size_t at = 0; at < flags->size(); ++at) {
      switch ((*flags)[at]) {
        case 'i': case_insensitive = true; break;
        case 'c': case_insensitive = false; break;
        case 'm': multi_line = true; break;
        case 'n':
        case 's': dot_nl = true; break;
        case 'x': verbose = true; break;
        default: {
          // Name the whole character, not one byte of it.
          std::size_t len = 1;
          while (at + len < flags->size() && (static_cast<unsigned char>((*flags)[at + len]) & 0xC0) == 0x80) ++len;
          return std::unexpected(fmt::format("'{}' is not a valid flag", flags->substr(at, len)));
        }
      }
    }
  }
  std::string text = verbose ? strip_verbose_pattern(pattern) : std::string(pattern);
  // The engine's options have no multi-line switch outside its POSIX mode, which would also
  // take the Perl classes away; its inline flag does the same without that.
  if (multi_line) text.insert(0, "(?m)");
  RE2::Options options;
  options.set_case_sensitive(!case_insensitive);
  options.set_dot_nl(dot_nl);
  options.set_log_errors(false);
  auto compiled = std::make_shared<const RE2>(text, options);
  if (!compiled->ok()) return std::unexpected(compiled->error());
  return compiled;
}

EvalResult RegexpLike::match_if_valid_regex(std::string_view text,
                                            const std::expected<EvalContext::CompiledRegex, std::string>& compiled) {
  if (!compiled) return std::unexpected(EvalError::parsing_error("regexp_like", "args", compiled.error()));
  return EvalValue(Value(RE2::PartialMatch(text, **compiled)));
}

EvalResult RegexpLike::eval(std::vector<EvalValue> args, const EvalContext* ctx) const {
  const bool has_flags = args.size() > 2;
  for (const auto& a : args) {
    if (a.is_missing()) return EvalValue::missing();
  }
  if (args[0].is_null() || args[1].is_null()) return EvalValue(Value::null());
  if (has_flags && args[2].is_null()) return EvalValue(Value::null());
  const std::string* text = args[0].get()->if_string();
  const std::string* pattern = args[1].get()->if_string();
  const std::string* flag_text = has_flags ? args[2].get()->if_string() : nullptr;
  if (!text || !pattern || (has_flags && !flag_text)) {
    return std::unexpected(EvalError::wrong_arguments("regexp_like", debug_string(args)));
  }
  std::optional<std::string_view> flags;
  if (flag_text) flags = *flag_text;
  if (ctx) {
    if (auto cached = ctx->get_regex(*pattern, flags)) return match_if_valid_regex(*text, cached);
  }
  auto compiled = build_regex(*pattern, flags);
  if (ctx && compiled) ctx->add_regex(*pattern, flags, *compiled);
  return match_if_valid_regex(*text, compiled);
}

}  // namespace zelto::zql_shared::functions
