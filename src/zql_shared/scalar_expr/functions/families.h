// The families of built-in functions, each listing its registry entries in its own file, so a
// family is added without touching the registry.
#pragma once

#include <span>

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions::families {

std::span<const FunctionEntry> math();              // numbers/math.cc
std::span<const FunctionEntry> math_operators();    // numbers/math.cc: the arithmetic operator keys
std::span<const FunctionEntry> string();            // text/string.cc
std::span<const FunctionEntry> string_operators();  // text/string.cc: "||"
std::span<const FunctionEntry> array();             // collections/array.cc
std::span<const FunctionEntry> object();            // collections/object.cc
std::span<const FunctionEntry> conditionals();      // values/conditionals.cc: presence, types, conversion, request_info
std::span<const FunctionEntry> date();              // dates/date.cc: parsing, formatting and arithmetic of dates
std::span<const FunctionEntry> duration();          // numbers/duration.cc

}  // namespace zelto::zql_shared::functions::families
