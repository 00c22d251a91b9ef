// The families of built-in functions, each listing its registry entries in its own file, so a
// family is added without touching the registry.
#pragma once

#include <span>

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions::families {

std::span<const FunctionEntry> math();              // math.cc
std::span<const FunctionEntry> math_operators();    // math.cc: the arithmetic operator keys
std::span<const FunctionEntry> string();            // string.cc
std::span<const FunctionEntry> string_operators();  // string.cc: "||"
std::span<const FunctionEntry> array();             // array.cc
std::span<const FunctionEntry> object();            // object.cc
std::span<const FunctionEntry> conditionals();      // conditionals.cc: presence, types, conversion, request_info
std::span<const FunctionEntry> date();              // date.cc: parsing, formatting and arithmetic of dates
std::span<const FunctionEntry> duration();          // duration.cc

}  // namespace zelto::zql_shared::functions::families
