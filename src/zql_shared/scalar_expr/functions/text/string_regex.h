// regexp_like: an unanchored regular-expression search, with the patterns of a request kept
// compiled in its evaluation context.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zql_shared/eval_context.h"
#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions {

// text, pattern, optional flags. MISSING (in that order) gives MISSING, then a NULL text or
// pattern gives NULL, then NULL flags give NULL; otherwise all must be strings. A pattern that
// does not compile fails with ParsingError("regexp_like", "args", <message>).
class RegexpLike final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 3; }

  // Compiles `pattern` under `flags` (each of i, c, m, n, s, x; later ones override earlier
  // ones). The error is the message a failed compilation reports.
  static std::expected<EvalContext::CompiledRegex, std::string> build_regex(std::string_view pattern,
                                                                           std::optional<std::string_view> flags);
  // Whether `compiled` finds a match anywhere in `text`; a failed compilation becomes the
  // function's ParsingError.
  static EvalResult match_if_valid_regex(std::string_view text,
                                         const std::expected<EvalContext::CompiledRegex, std::string>& compiled);
};

// The pattern of the verbose flag: unescaped ASCII whitespace and "#" comments (to the end of
// the line) outside bracketed classes and \Q...\E quotes are dropped; an escaped whitespace
// character becomes that literal character.
std::string strip_verbose_pattern(std::string_view pattern);

}  // namespace zelto::zql_shared::functions
