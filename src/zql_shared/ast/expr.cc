/*
 * Maps the expression enumerations to their written forms and back, and implements the small
 * constructors and helpers for building trees by hand. The mappings are positional: an
 * enumerator's number is its index in a name table, so the tables must keep the declaration order
 * in expr.h. The enumeration `print` overloads append what `as_str` returns, so both always agree
 * on the spelling. The helpers build on one another, with a call's arguments passing through the
 * `FunctionArg` constructors and a path's steps through `PathComponent::field`.
 */
#include "zql_shared/ast/expr.h"

#include <array>

namespace zelto::zql_shared::ast {

namespace {

// Looks up an enumerator by its number. A value beyond the table, possible only through a cast,
// gives an empty view instead of reading past the end. The views point at string literals, so they
// stay valid for the whole program.
template <class E, std::size_t N>
std::string_view name_of(E e, const std::array<std::string_view, N>& names) noexcept {
  const auto i = static_cast<std::size_t>(e);
  return i < N ? names[i] : std::string_view{};
}

// Kept at namespace scope because it serves both directions, `as_str` and
// `binary_operator_try_from`. Reordering it without the enumeration would change both.
constexpr std::array<std::string_view, 14> kBinaryOperators{
    "+", "-", "*", "/", "%", "||", ">", "<", ">=", "<=", "=", "<>", "AND", "OR"};

}  // namespace

std::string_view as_str(BinaryOperator op) noexcept { return name_of(op, kBinaryOperators); }
std::string_view as_str(UnaryOperator op) noexcept {
  // "+" and "-" are also binary operators, so the spelling alone does not tell which enumeration a
  // text belongs to.
  static constexpr std::array<std::string_view, 9> names{"+", "-", "NOT", "~", "|/", "||/", "!", "!!", "@"};
  return name_of(op, names);
}
std::string_view as_str(IsOperator op) noexcept {
  static constexpr std::array<std::string_view, 4> names{"IS FALSE", "IS NOT FALSE", "IS TRUE", "IS NOT TRUE"};
  return name_of(op, names);
}
std::string_view as_str(JsonOperator op) noexcept {
  static constexpr std::array<std::string_view, 10> names{"->", "->>", "#>", "#>>", ":",
                                                          "@>", "<@",  "#-", "@?",  "@@"};
  return name_of(op, names);
}
std::string_view as_str(ArraySearchOp op) noexcept {
  static constexpr std::array<std::string_view, 3> names{"ANY", "EVERY", "ANY AND EVERY"};
  return name_of(op, names);
}
std::string_view as_str(DataType t) noexcept {
  static constexpr std::array<std::string_view, 7> names{"BOOLEAN", "FLOAT",  "INTEGER", "STRING",
                                                         "ARRAY",   "OBJECT", "BINARY"};
  return name_of(t, names);
}
std::string_view as_str(TrimWhereField w) noexcept {
  static constexpr std::array<std::string_view, 3> names{"BOTH", "LEADING", "TRAILING"};
  return name_of(w, names);
}
std::string_view as_str(SearchModifier m) noexcept {
  static constexpr std::array<std::string_view, 4> names{
      "IN NATURAL LANGUAGE MODE", "IN NATURAL LANGUAGE MODE WITH QUERY EXPANSION", "IN BOOLEAN MODE",
      "WITH QUERY EXPANSION"};
  return name_of(m, names);
}
std::string_view as_str(WindowFrameUnits u) noexcept {
  static constexpr std::array<std::string_view, 3> names{"ROWS", "RANGE", "GROUPS"};
  return name_of(u, names);
}

std::optional<BinaryOperator> binary_operator_try_from(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kBinaryOperators.size(); ++i) {
    // The position found is the enumerator itself: ">=" matches at index 8, which is `GtEq`. The
    // table has no duplicates, so the first match is the only one.
    if (kBinaryOperators[i] == text) return static_cast<BinaryOperator>(i);
  }
  return std::nullopt;
}

std::string value_type(DataType t) {
  std::string s(as_str(t));
  // Plain ASCII arithmetic, right only for the letters A to Z: 'B' - 'A' + 'a' gives 'b'. Every
  // data type name consists of such letters; one with a space, digit or underscore would come out
  // garbled.
  for (char& c : s) c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void print(std::string& out, BinaryOperator op) { out += as_str(op); }
void print(std::string& out, UnaryOperator op) { out += as_str(op); }
void print(std::string& out, IsOperator op) { out += as_str(op); }
void print(std::string& out, JsonOperator op) { out += as_str(op); }
void print(std::string& out, ArraySearchOp op) { out += as_str(op); }
void print(std::string& out, DataType t) { out += as_str(t); }
void print(std::string& out, TrimWhereField w) { out += as_str(w); }
void print(std::string& out, SearchModifier m) { out += as_str(m); }
void print(std::string& out, WindowFrameUnits u) { out += as_str(u); }

// ---------------------------------------------------------------------------------------------
// Construction helpers.

FunctionArgExpr::FunctionArgExpr(ast::Expr e) : node(Expr{std::move(e)}) {}
// Both constructors give the `Unnamed` alternative; a named argument has to be built as `Named`
// explicitly.
FunctionArg::FunctionArg(Expr e) : node(Unnamed{FunctionArgExpr(std::move(e))}) {}
FunctionArg::FunctionArg(FunctionArgExpr a) : node(Unnamed{std::move(a)}) {}
PathComponent PathComponent::field(std::string_view name) { return Field{Ident::from(name)}; }
PathComponent PathComponent::element(Expr index) { return Element{std::move(index)}; }

Expr Expr::path(Expr base, std::initializer_list<std::string_view> fields) {
  // An empty field list still yields a `Path` with no components, not the base itself, so the
  // result does not compare equal to `base`.
  Path p{std::move(base), {}};
  for (std::string_view f : fields) p.components.push_back(PathComponent::field(f));
  return p;
}

Expr Expr::call(std::string_view name, std::vector<Expr> args) {
  Function f;
  // The whole name becomes a single part; a qualified function name needs its `ObjectName` built
  // by hand.
  f.name.parts.push_back(Ident::from(name));
  // Each expression is moved out of the by-value vector and turned into an unnamed argument by the
  // `FunctionArg(Expr)` constructor. Order is kept, and the window and flags stay at their
  // defaults.
  for (Expr& a : args) f.args.emplace_back(std::move(a));
  return f;
}

std::string_view variant_name(const Expr& e) noexcept {
  // Must follow the order of `Expr::Node`. The size comes from the variant, so a surplus name
  // fails to compile, but a missing or swapped one does not and would mislabel variants.
  static constexpr std::array<std::string_view, std::variant_size_v<Expr::Node>> names{
      "Identifier",   "Path",        "DynamicPath",
      "WildcardPath", "JsonAccess",  "IsOp",
      "IsNull",       "IsNotNull",   "IsMissing",
      "IsNotMissing", "IsDistinctFrom", "IsNotDistinctFrom",
      "InList",       "InSubquery",  "InUnnest",
      "InExpr",       "Between",     "BinaryOp",
      "Like",         "ILike",       "SimilarTo",
      "AnyOp",        "AllOp",       "UnaryOp",
      "Cast",         "TryCast",     "SafeCast",
      "AtTimeZone",   "Position",    "Substring",
      "Trim",         "Overlay",     "Collate",
      "Nested",       "Value",       "TypedString",
      "Function",     "AggregateExpressionWithFilter", "Case",
      "Exists",       "Subquery",    "ArraySubquery",
      "ListAgg",      "ArrayAgg",    "GroupingSets",
      "Cube",         "Rollup",      "Tuple",
      "Array",        "Object",      "MatchAgainst",
      "ArraySearch",  "ArrayObjectTransform"};
  // `index()` counts from 0 in variant order, so an `Ident` gives "Identifier". The lookup relies
  // on the variant holding a value.
  return names[e.index()];
}

}  // namespace zelto::zql_shared::ast
