// Dotted and indexed paths after a base expression, compiled so that each field knows the CRDT
// type the statement declares for it: a path is read as typed CRDT fields as far as the
// definition says the value is a map (or says nothing), and as a plain value from the first
// field of another type or the first index on. Paths into attachment fields become
// attachment-part expressions.
#pragma once

#include <expected>
#include <vector>

#include "zql/errors.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::crdt_map {

// `steps` follow `base` in source order; `collection_def` is the definition of the first
// collection in scope (none without collections).
std::expected<zql_shared::ScalarExpr, errors::ResolverError> build_path_expression(
    zql_shared::ScalarExpr base, std::vector<zql_shared::PathStep> steps, zql_shared::CrdtMapRef collection_def);

}  // namespace zelto::zql::crdt_map
