// Short builders for syntax trees in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zql_shared/ast/expr.h"

namespace zelto::zql_shared::ast::testing {

inline Expr id(std::string name) { return Expr::identifier(name); }
// Takes the number as its spelling, so trees compare by text.
inline Expr num(std::string text) { return Expr::number(std::move(text)); }
inline Expr str(std::string text) { return Expr::string(std::move(text)); }
inline Expr bin(Expr l, BinaryOperator op, Expr r) { return Expr::binary(std::move(l), op, std::move(r)); }
inline Expr nested(Expr e) { return Expr::nested(std::move(e)); }
// Array converts to Expr on return.
inline Expr array(std::vector<Expr> elements) { return Array{std::move(elements)}; }

// SELECT <items> FROM <collection>.
inline Query select(std::vector<SelectItem> items, std::string collection) {
  // Parts not set here keep their defaults.
  Query q;
  q.projection = std::move(items);
  // The single term has only a collection name; the empty braces leave the rest unset, and Inner
  // is a filler because nothing precedes the term to join with.
  q.from.push_back(FromTerm{Source(Collection{Ident::from(collection), {}, {}, {}, {}}), {}, JoinOp::Inner});
  return q;
}

}  // namespace zelto::zql_shared::ast::testing
