// One output column of a projection or grouping node.
#pragma once

#include <string>

#include "types/value/value.h"
#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan {

struct AsyncBinding {
  AsyncScalarExpr expr;
  // Empty for a wildcard item.
  std::string alias;

  // A statement's binding: its expression and alias (the qualification is not kept).
  static AsyncBinding from(resolver::select::Binding binding);
  static std::vector<AsyncBinding> from_list(std::vector<resolver::select::Binding> bindings);

  // {"expression": text, and "alias": text or, for a wildcard, "wildcard": true}.
  types::Value to_value() const;

  friend bool operator==(const AsyncBinding&, const AsyncBinding&) = default;
};

}  // namespace zelto::zql::plan
