// Permission certificates carry each collection's read permission as a ZQL expression. The
// authentication side turns those texts into compiled predicates through a preparer; preparing
// one needs no store, no request and no cache, and keeps nothing between calls.
#pragma once

#include <expected>
#include <string_view>

#include "zql/errors.h"
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::zql::engine::prepare {

class QueryPreparer {
 public:
  virtual ~QueryPreparer() = default;
  virtual std::expected<zql_shared::CompiledExpr, errors::PrepareError> prepare(std::string_view text) const = 0;
};

// Parses one expression in the ZQL dialect (the older V4 dialect is not accepted) that must run to
// the end of the text, and compiles it for a collection's documents: only the document id may be
// read, no named arguments, deterministic functions only.
class PermissionPreparer final : public QueryPreparer {
 public:
  std::expected<zql_shared::CompiledExpr, errors::PrepareError> prepare(std::string_view text) const override;
};

}  // namespace zelto::zql::engine::prepare
