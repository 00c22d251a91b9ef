// A collection as a resolved statement refers to it: which datasource and collection, under
// which alias, the CRDT types the statement declares for its fields, how undeclared fields are
// read, the term as written, and the document ids of a USE IDS clause.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zql_shared/ast/query.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/scalar_expr/box.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::resolver::collection {

struct Collection {
  std::string datasource;
  std::string name;
  std::string alias;
  // Field name -> declared type; never holds "_id".
  zql_shared::ast::CrdtTypeMap def;
  zql_shared::OnUnknownType on_unknown_field_type = zql_shared::OnUnknownType::Register;
  // The term as written, so later stages can print or resolve it again.
  zql_shared::Box<zql_shared::ast::Collection> ast;
  // One Literal per element of the USE IDS array, when the term has the clause.
  std::optional<std::vector<zql_shared::ScalarExpr>> ids;

  // datasource ":" name.
  std::string full_name() const;
  std::string debug() const;

  friend bool operator==(const Collection& a, const Collection& b);
};

}  // namespace zelto::zql::resolver::collection

namespace zelto::zql::resolver {
using collection::Collection;
}  // namespace zelto::zql::resolver
