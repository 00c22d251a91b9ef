/*
 * Builds the resolved record of a remove statement in two steps, each of which returns its error
 * at once: the target collection first, then the clauses, which are resolved against that
 * collection. Between them the datasource is checked, so a disallowed target is reported before a
 * mistake in a clause.
 */
#include "zql/resolver/statements/remove_resolve.h"

#include <string_view>
#include <utility>

#include "zql/resolver/statements/update_resolve.h"

namespace zelto::zql::resolver::modification {

using errors::ResolverError;

namespace {

// Their rows are the engine's own records of statements and requests, which any datasource
// lists and may clear.
bool is_request_collection(std::string_view name) {
  return name == "shared_statements" || name == "request_history" || name == "active_requests";
}

}  // namespace

std::expected<Remove, ResolverError> resolve_remove(zql_shared::ast::Remove node, const Parameters& parameters,
                                                    flags::FeatureFlags flags) {
  // Reads node.returning and node.directives before they are moved from further down; this order
  // has to stay.
  auto collection =
      detail::resolve_target(std::move(node.collection), node.returning, node.directives, parameters, flags);
  if (!collection) return std::unexpected(std::move(collection.error()));
  // With a datasource other than default, system:active_requests passes and system:c is refused.
  if (collection->datasource != "default" && !is_request_collection(collection->name)) {
    return std::unexpected(ResolverError::DatasourceDisallowed{collection->datasource});
  }
  auto clauses = detail::resolve_clauses(*collection, std::move(node.selection), std::move(node.order_by), node.limit,
                                         node.offset, std::move(node.returning), parameters, flags);
  if (!clauses) return std::unexpected(std::move(clauses.error()));

  return Remove{std::move(*collection),
                std::move(clauses->predicate),
                std::move(clauses->order_by),
                clauses->limit,
                clauses->offset,
                node.remove_mode,
                std::move(node.directives),
                std::move(clauses->returning)};
}

}  // namespace zelto::zql::resolver::modification
