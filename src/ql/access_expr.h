// Unambiguous access expressions of the older query language: names, quoted names and index
// expressions chained by dots, or the current node.
//
//   a.b[2]         Subexpr(Subexpr(Field a, Field b), Index 2)
//   "x y"."a.b"    quoted names: JSON string syntax, escapes included
//   [0][-1]        indexes apply to the node before them (the current node at the start)
//   @  or ""       the current node
//
// Whitespace may separate tokens. Anything else of the language (projections, filters,
// slices, functions, literals, multi-selects, comparisons, flattening, or/and/not) is not an
// access expression and is refused, as is an index outside the signed 32-bit range.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ql/ast.h"

namespace zelto::ql {

struct ParseError {
  std::string message;
  std::size_t offset = 0;
  const std::string& what() const { return message; }
};

std::expected<std::unique_ptr<Ast>, ParseError> non_ambiguous_access_expr(std::string_view text);

}  // namespace zelto::ql
