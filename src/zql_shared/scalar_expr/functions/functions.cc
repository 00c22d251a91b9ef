/*
 * Gathers the entries of the function families and the operators into two tables, indexes each
 * table in a hash map, and answers name lookups and calls from those maps. FuncName::lookup
 * lower-cases a name and stores the function object's address in the reference it returns, so
 * eval_function can reach the object without another lookup. A reference lacking that address is
 * resolved by name on each call. Tables and maps are function-local statics, and building a map
 * first builds its table. append_plain_double stands apart and writes floats as text.
 */
#include "zql_shared/scalar_expr/functions/functions.h"

#include <array>
#include <mutex>
#include <string>
#include <cmath>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "configuration/lowercase.h"
#include "fmt/format.h"
#include "zql_shared/scalar_expr/functions/families.h"
#include "zql_shared/scalar_expr/functions/operators.h"

namespace zelto::zql_shared::functions {

namespace {

const Equals kEquals;
const GreaterThan kGreaterThan;
const GreaterThanEqual kGreaterThanEqual;
const LessThan kLessThan;
const LessThanEqual kLessThanEqual;
const NotEquals kNotEquals;
// Its key in the table ends in a colon and a space, and a lookup must include both to match it.
const Between kBetween;

// The comparison operator keys; the arithmetic operators and "||" come with their families.
const auto kComparisonOperators = std::to_array<FunctionEntry>({
    {"=", &kEquals},
    {">", &kGreaterThan},
    {">=", &kGreaterThanEqual},
    {"<", &kLessThan},
    {"<=", &kLessThanEqual},
    {"<>", &kNotEquals},
    {"between: ", &kBetween},
});

std::vector<FunctionEntry> concat(std::initializer_list<std::span<const FunctionEntry>> parts) {
  std::vector<FunctionEntry> all;
  for (auto part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<FunctionEntry>& operator_table() {
  static const std::vector<FunctionEntry> t =
      concat({kComparisonOperators, families::math_operators(), families::string_operators()});
  return t;
}

const std::vector<FunctionEntry>& scalar_table() {
  static const std::vector<FunctionEntry> t =
      concat({families::math(), families::string(), families::array(), families::object(),
              families::conditionals(), families::date(), families::duration()});
  return t;
}

using Registry = std::unordered_map<std::string_view, const ScalarFunction*>;

Registry build(std::span<const FunctionEntry> entries) {
  Registry r;
  r.reserve(entries.size());
  // emplace keeps the first entry of a repeated key, so the order of the families in the table
  // decides which function wins. The keys are views, so the characters behind each name must
  // outlive the map.
  for (const auto& e : entries) r.emplace(e.name, e.function);
  return r;
}

const Registry& scalar_registry() {
  static const Registry r = build(scalar_table());
  return r;
}

const Registry& operator_registry() {
  static const Registry r = build(operator_table());
  return r;
}

}  // namespace

std::span<const FunctionEntry> operator_functions() { return operator_table(); }
std::span<const FunctionEntry> scalar_functions() { return scalar_table(); }

void append_plain_double(std::string& out, double x) {
  // Non-finite values leave early because their text has no exponent for the parsing below to
  // find.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back as x, then written out in plain notation (the
  // library's own fixed form would print every digit of the exact binary value).
  std::array<char, 64> buf;
  // The shortest scientific form of a double takes about 24 characters at most, so the buffer
  // suffices and r.ec is not consulted.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // from_chars rejects a leading plus but accepts a minus, so only the plus is skipped: "e+03" is
  // read from "03".
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits = d1 d2 ... dk, the value is 0.d1d2...dk * 10^(exponent + 1).
  const int point = exponent + 1;
  // For 0.00125 the text is "1.25e-03", so digits is "125" and point is -2: "0.", two zeros, then
  // "125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e21 has one digit and point 22, so 21 zeros follow it; zero has point 1 and gives "0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 1234.5 gives digits "12345" and point 4, so the split falls after "1234".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

const ScalarFunction* find_function(std::string_view name, bool include_operators) {
  const auto& s = scalar_registry();
  // Function names are tried first, so one would hide an operator with the same key.
  if (auto it = s.find(name); it != s.end()) return it->second;
  if (!include_operators) return nullptr;
  const auto& o = operator_registry();
  if (auto it = o.find(name); it != o.end()) return it->second;
  return nullptr;
}

namespace {

// The function a call of `func_name` reaches, or the error that call fails with.
std::expected<const ScalarFunction*, EvalError> callee(const FuncName& func_name, bool deterministic_only) {
  // A stored pointer takes precedence over the name. Without one, the name must already be in
  // registry form, since find_function folds no case.
  const ScalarFunction* f = func_name.function != nullptr ? func_name.function : find_function(func_name.name, true);
  if (!f) return std::unexpected(EvalError::internal_func_not_found(func_name.name));
  // This asks the function object itself; the deterministic flag carried in the reference plays no
  // part.
  if (deterministic_only && !f->deterministic()) {
    return std::unexpected(EvalError::inconsistent_function_not_permitted(func_name.name));
  }
  return f;
}

}  // namespace

EvalResult ScalarFunction::eval_pair(EvalValue a, EvalValue b, const EvalContext* ctx) const {
  std::vector<EvalValue> args;
  args.reserve(2);
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return eval(std::move(args), ctx);
}

EvalResult eval_function(const FuncName& func_name, std::vector<EvalValue> args, const EvalContext* ctx,
                         bool deterministic_only) {
  auto f = callee(func_name, deterministic_only);
  if (!f) return std::unexpected(std::move(f.error()));
  return (*f)->eval(std::move(args), ctx);
}

EvalResult eval_function(const FuncName& func_name, EvalValue a, EvalValue b, const EvalContext* ctx,
                         bool deterministic_only) {
  auto f = callee(func_name, deterministic_only);
  if (!f) return std::unexpected(std::move(f.error()));
  return (*f)->eval_pair(std::move(a), std::move(b), ctx);
}

std::optional<FuncName> FuncName::lookup(std::string_view name, bool include_operators) {
  std::string lower = configuration::unicode_lowercase(name);
  const ScalarFunction* f = find_function(lower, include_operators);
  if (!f) return std::nullopt;
  return FuncName{std::move(lower), f->min_args(), f->max_args(), f->deterministic(), f->allows_index_scan_on_args(),
                  true, f};
}

std::string FuncName::debug_string() const {
  // Doubled braces print as single ones; the name goes in unescaped, and the function pointer is
  // left out.
  return fmt::format(
      "FuncName {{ name: \"{}\", min_args: {}, max_args: {}, deterministic: {}, allows_index_scan_on_args: {}, "
      "is_read_only: {} }}",
      name, min_args, max_args, deterministic, allows_index_scan_on_args, is_read_only);
}

}  // namespace zelto::zql_shared::functions
