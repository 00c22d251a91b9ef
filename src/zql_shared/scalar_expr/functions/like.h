// The pattern operators of ZQL predicates: LIKE (and ILIKE) with its own wildcard matcher, and
// SIMILAR TO, translated into a regular expression that is compiled once per request and
// pattern.
//
// Both take, in order: the text, the pattern, the case-insensitivity flag (a Bool), the
// pattern-kind flag (which neither reads: the evaluator picks the operator) and the escape
// operand when one was written. They answer a Bool, NULL or MISSING:
//   - text, pattern or flag MISSING: MISSING; an escape operand that is MISSING counts as none;
//   - text or pattern NULL: NULL; then an escape of NULL: NULL;
//   - otherwise text and pattern must be strings, the flag a Bool and the escape (if any) a
//     string of exactly one byte, else MISSING.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions {

// LIKE; never fails.
class Like final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// SIMILAR TO; fails with ParsingError("similar to", "pattern", <engine message>) when the
// translated pattern does not compile.
class SimilarTo final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
};

// Whether the whole text matches the LIKE pattern: "%" any run of characters, "_" exactly one,
// the escape character makes the next character literal (and as the last pattern character
// makes every match fail). Works on Unicode characters, allocates nothing (except to fold
// non-ASCII characters when case-insensitive), and backtracks only to the most recent "%".
bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive,
                std::optional<char32_t> escape);

// Character equality for like_match: identical, or when case-insensitive equal after ASCII
// folding (both ASCII) or after the full Unicode lower-case mapping.
bool char_eq(char32_t a, char32_t b, bool case_insensitive);

// The regular expression of a SIMILAR TO pattern, without its anchors: "%" and "_" become ".*"
// and ".", "." is literal, the escape character quotes the next character, a backslash passes
// through as a regular-expression escape except before "%", "_", ".", a backslash, the escape
// character or at the end, where it is a literal backslash; all other regular-expression
// syntax keeps its meaning. The matcher anchors the whole expression at both ends, so every
// alternative must span the whole text.
std::string similar_regex_builder_for(std::string_view pattern, std::optional<char32_t> escape);

// Compiles (or takes from the context's cache) the translated pattern, case-insensitive when
// asked and with "." matching line ends, and tells whether it matches the whole text.
std::expected<bool, EvalError> similar_regex_match(std::string_view text, std::string_view pattern,
                                                   bool case_insensitive, std::optional<char32_t> escape,
                                                   const EvalContext* ctx);

}  // namespace zelto::zql_shared::functions
