// Debug renderings of the resolved records: `Name { field: value, ... }` for records, `Name(...)`
// for variants with content, the bare name for variants without. Expressions show as their ZQL
// text, values as their debug text, texts quoted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "zql_shared/ast/expr.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/scalar_expr/compiled_expr.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::resolver::debug_text {

// Collects a record's text through chained field calls. The caller supplies each value already
// rendered, and the order of the calls is the order in the text.
class StructWriter {
 public:
  explicit StructWriter(std::string_view name) : out_(name) {}
  StructWriter& field(std::string_view name, const std::string& rendered);
  std::string finish();

 private:
  std::string out_;
  // Set by the first field; it decides between opening brace and comma, and whether finish writes
  // a closing brace.
  bool any_ = false;
};

// "Name(a, b)".
std::string tuple(std::string_view name, const std::vector<std::string>& fields);

std::string of(std::string_view text);
inline std::string of(const std::string& text) { return of(std::string_view(text)); }
// Needed for string literals: a pointer converts to bool by a standard conversion, which overload
// resolution prefers to building a string_view, so without this a literal would print as true.
inline std::string of(const char* text) { return of(std::string_view(text)); }
std::string of(bool b);
std::string of(std::uint64_t n);
std::string of(const types::Value& v);
std::string of(const zql_shared::ScalarExpr& e);
std::string of(const zql_shared::CompiledExpr& e);
std::string of(const zql_shared::ast::Expr& e);
std::string of(const zql_shared::ast::Ident& i);
std::string of(const zql_shared::ast::Collection& c);
std::string of(const zql_shared::ast::CrdtTypeMap& def);
std::string of(const zql_shared::AggregateSet& aggregates);
std::string of(zql_shared::OnUnknownType t);
std::string of(types::QuerySortDirection d);

// Takes any type that has a debug() member, so nested records render themselves. The constraint
// keeps it out of overload resolution for types without one.
template <class T>
  requires requires(const T& t) { t.debug(); }
std::string of(const T& t) {
  return t.debug();
}

// The container templates are declared before any is defined because they call each other.
// Argument-dependent lookup does not search this namespace for standard containers, so an optional
// holding a vector could otherwise miss the vector overload defined further down.
template <class T>
std::string of(const std::optional<T>& o);
template <class T>
std::string of(const std::vector<T>& list);
template <class A, class B>
std::string of(const std::pair<A, B>& p);
template <class K, class V, class C>
std::string of(const std::map<K, V, C>& m);

template <class T>
std::string of(const std::optional<T>& o) {
  // An optional number 5 becomes Some(5), and an empty one None, so absence stays distinct from an
  // empty text or list.
  return o ? "Some(" + of(*o) + ")" : std::string("None");
}

template <class T>
std::string of(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += of(list[i]);
  }
  return out + "]";
}

template <class A, class B>
std::string of(const std::pair<A, B>& p) {
  return "(" + of(p.first) + ", " + of(p.second) + ")";
}

template <class K, class V, class C>
std::string of(const std::map<K, V, C>& m) {
  std::string out = "{";
  bool first = true;
  // Entries come in the map's own key order, so equal maps give equal texts.
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += of(k) + ": " + of(v);
  }
  return out + "}";
}

}  // namespace zelto::zql::resolver::debug_text
