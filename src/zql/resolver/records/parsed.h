// A statement or predicate as parsed, with the named arguments it is resolved with.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "types/value/value.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql {

namespace resolver::collection {
struct Collection;
}  // namespace resolver::collection

// Named arguments of a statement, in key order.
using Parameters = std::map<std::string, types::Value, std::less<>>;

// A statement's text and the arguments it was resolved with.
struct ZqlStmt {
  std::string statement;
  Parameters parameters;

  std::string debug() const;
  friend bool operator==(const ZqlStmt&, const ZqlStmt&) = default;
};

// A predicate as parsed (absent when there is none) with its arguments.
struct ParsedPred {
  std::optional<zql_shared::ast::Expr> ast;
  Parameters parameters;

  std::string debug() const;
  friend bool operator==(const ParsedPred&, const ParsedPred&) = default;
};

// A SELECT as the resolver takes it: the syntax tree and its arguments.
struct ParsedSelect {
  zql_shared::ast::Query query;
  Parameters parameters;

  // SELECT * FROM the collection's own term WHERE the predicate (no WHERE without one),
  // carrying the predicate's arguments; every other clause empty.
  static ParsedSelect new_from_predicate(const resolver::collection::Collection& collection, ParsedPred predicate);

  friend bool operator==(const ParsedSelect&, const ParsedSelect&) = default;
};

}  // namespace zelto::zql
