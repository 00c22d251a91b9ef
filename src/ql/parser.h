// The parser of the older query language.
//
//   name == 'Ann' && age >= 18      tags[?@ == 'red']      contains(title, 'x')      !(done)
//
// Comparisons bind tightest and associate to the left, and their right operand is one primary
// without postfix access; && and || share one precedence and associate to the right (the right
// operand runs to the end of the enclosing expression). Literals: null, true, false (also as
// prefixes of longer words), numbers (floats when finite, else 64-bit integers), quoted strings
// ('...' or "..."), and arrays and objects of literals. Whitespace is space, TAB, LF and CR.
//
// Failures carry the parse messages users see:
//   "Error while parsing: `<remaining input>`"
//   "Complexity exceeded while parsing: `<remaining input>`"   (nesting beyond the depth guard)
//   "Incomplete expression"                                      (document paths ending in '.')
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ql/ast.h"
#include "ql/errors.h"

namespace zelto::ql {

namespace jmespath_ext {
class Runtime;
}

// A whole expression; the text must be consumed up to trailing whitespace. Uses the thread's
// depth counter as it stands.
std::expected<std::unique_ptr<Ast>, errors::Error> single_complete_value_expr(std::string_view text);

// A document path: a name, @, [n] or ["name"], followed by .name, [n] and ["name"] steps, with
// nothing else (no whitespace). An empty path is the whole document. Runs with a fresh depth.
std::expected<std::unique_ptr<Ast>, errors::Error> non_ambiguous_access_expr(std::string_view path);

// What the callers of the parser get: the text, its tree and the runtime it will run on.
struct ParsedExpression {
  std::string text;
  std::shared_ptr<const Ast> ast;
  const jmespath_ext::Runtime* runtime = nullptr;
};

// single_complete_value_expr with the thread's depth counter at 0 for the parse (and restored
// afterwards): the form every caller uses.
std::expected<ParsedExpression, errors::Error> parse_with_fresh_depth(std::string_view text,
                                                                     const jmespath_ext::Runtime& runtime);

}  // namespace zelto::ql
