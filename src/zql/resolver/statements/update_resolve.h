// Resolution of UPDATE, and the conversion of its assignments into a map of per-path mutators.
//
// The assignments stay as parsed in the resolved record: their values may read the document
// being updated, so the update operator converts them for each matching document
// (from_document_mutators), and the store may convert them once without a document.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"
#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/parsed.h"
#include "zql/resolver/records/predicate.h"
#include "zql/resolver/records/update.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/mutators.h"

namespace zelto::zql::resolver::modification {

// The document an update reads its values from.
using UpdatedDocument = zql_shared::EvalDocument<zql_shared::EvalError>;

std::expected<Update, errors::ResolverError> resolve_update(zql_shared::ast::Update node, const Parameters& parameters,
                                                            flags::FeatureFlags flags);

// The assignments as one map of mutators. `document` is the document being updated, or none;
// `definition` the collection's declared types; `latest` reads undeclared fields as their latest
// variant (else as registers); `objects_as_maps` writes objects into fields of unknown type as
// maps. Values that read the document are refused when there is none.
std::expected<zql_shared::MapMutators, errors::ResolverError> from_document_mutators(
    const UpdatedDocument* document, std::span<const zql_shared::ast::Mutator> assignments,
    const Parameters& parameters, zql_shared::CrdtMapRef definition, bool latest, bool objects_as_maps);

// One operand, evaluated against the document (compiled for its definition) or without one.
std::expected<types::Value, errors::ResolverError> resolve_expression(const UpdatedDocument* document,
                                                                      const zql_shared::ast::Expr& expression,
                                                                      const Parameters& parameters,
                                                                      zql_shared::CrdtMapRef definition, bool latest);

// Stores `mutator` under `name` in the map reached by `path`: two maps merge, anything else
// already there is a second modification of one path.
std::expected<void, errors::ResolverError> try_insert(zql_shared::MapMutators& map, std::string_view name,
                                                      std::span<const std::string> path, zql_shared::Mutator mutator);
// Adds every entry of `incoming` to `existing` (the map at `path`) by the same rule.
std::expected<void, errors::ResolverError> merge(zql_shared::MapMutators& existing, zql_shared::MapMutators incoming,
                                                 std::span<const std::string> path);

namespace detail {

// What UPDATE and the remove statements resolve alike: the target and the clauses choosing and
// ordering the documents written.
struct TargetClauses {
  RawAndCompiledPredicate predicate;
  std::vector<RawAndCompiledOrderBy> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  Returning returning;
};

// The legacy-DML refusals, then the collection.
std::expected<Collection, errors::ResolverError> resolve_target(
    zql_shared::ast::Collection term, const std::optional<std::vector<zql_shared::ast::SelectItem>>& returning,
    const std::optional<types::Value>& directives, const Parameters& parameters, flags::FeatureFlags flags);

std::expected<TargetClauses, errors::ResolverError> resolve_clauses(
    const Collection& collection, std::optional<zql_shared::ast::Expr> selection,
    std::vector<zql_shared::ast::OrderByExpr> order_by, const std::optional<zql_shared::ast::RowsToReturn>& limit,
    const std::optional<zql_shared::ast::RowsToReturn>& offset,
    std::optional<std::vector<zql_shared::ast::SelectItem>> returning, const Parameters& parameters,
    flags::FeatureFlags flags);

}  // namespace detail

}  // namespace zelto::zql::resolver::modification
