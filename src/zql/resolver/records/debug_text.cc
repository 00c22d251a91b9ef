/*
 * Builds one-line debug texts for records and the values inside them. StructWriter grows a single
 * string, with field appending in call order and finish closing it, while tuple serves variants
 * with positional content. Callers turn a field's value into text through an overload of "of"
 * first and pass the result on, so neither helper depends on the value's type.
 */
#include "zql/resolver/records/debug_text.h"

#include <algorithm>

#include "types/debug_text.h"
#include "zql_shared/scalar_expr/aggregate.h"

namespace zelto::zql::resolver::debug_text {

StructWriter& StructWriter::field(std::string_view name, const std::string& rendered) {
  // The first field opens the brace and later ones only add a separator: P with a as 1 and b as 2
  // becomes P { a: 1, b: 2 }.
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  return *this;
}

std::string StructWriter::finish() {
  // Without fields no brace was opened, so the bare name comes back.
  if (any_) out_ += " }";
  // A returned member would be copied without the explicit move; it spends the writer's text, so
  // finish has to be the last call.
  return std::move(out_);
}

std::string tuple(std::string_view name, const std::vector<std::string>& fields) {
  std::string out(name);
  // An empty list gives the bare name, not a name with empty parentheses.
  if (fields.empty()) return out;
  out += '(';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i];
  }
  return out + ')';
}

std::string of(std::string_view text) { return types::debug_quote(text); }
std::string of(bool b) { return b ? "true" : "false"; }
std::string of(std::uint64_t n) { return std::to_string(n); }
std::string of(const types::Value& v) { return v.debug_string(); }
std::string of(const zql_shared::ScalarExpr& e) { return e.to_string(); }
std::string of(const zql_shared::CompiledExpr& e) { return "CompiledExpr(" + e.expr().to_string() + ")"; }

std::string of(const zql_shared::ast::Expr& e) {
  std::string out;
  zql_shared::ast::print(out, e);
  return out;
}

std::string of(const zql_shared::ast::Ident& i) { return of(i.value); }

std::string of(const zql_shared::ast::Collection& c) {
  std::string out;
  zql_shared::ast::print(out, c);
  return out;
}

std::string of(const zql_shared::ast::CrdtTypeMap& def) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, type] : def) {
    if (!first) out += ", ";
    first = false;
    // The field name goes through the quoting overload, while the declared type is printed as
    // syntax.
    out += of(name) + ": ";
    zql_shared::ast::print(out, type);
  }
  return out + "}";
}

std::string of(const zql_shared::AggregateSet& aggregates) {
  // The set has no order of its own; sorted texts make the rendering stable.
  std::vector<std::string> items;
  for (const auto& a : aggregates) items.push_back(a.debug_string());
  std::sort(items.begin(), items.end());
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "}";
}

std::string of(zql_shared::OnUnknownType t) { return std::string(zql_shared::on_unknown_type_name(t)); }
std::string of(types::QuerySortDirection d) { return std::string(types::sort_direction_name(d)); }

}  // namespace zelto::zql::resolver::debug_text
