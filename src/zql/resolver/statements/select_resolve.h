// Resolution of a parsed SELECT into the record the planner reads: context checks, FROM terms
// into collection references and joins, every expression compiled, projection columns named,
// aggregates gathered, grouped terms rewritten in terms of group keys and projection columns,
// LIMIT and OFFSET settled to numbers. Also the single-collection predicate and ORDER BY
// compilation that the modifying statements and the sync-context form share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "types/ids/sort_direction.h"
#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/parsed.h"
#include "zql/resolver/records/predicate.h"
#include "zql/resolver/records/select.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::resolver::select {

// The bits of the engine's feature word that SELECT resolution reads.
inline constexpr std::uint64_t kSubscriptionForm = flags::FeatureFlags::kSubscription;
inline constexpr std::uint64_t kLenientTypes = flags::FeatureFlags::kLenientTypes;
inline constexpr std::uint64_t kRestrictSubscriptions = flags::FeatureFlags::kNoOrderByOrLimit;
inline constexpr std::uint64_t kJoinsAdmitted = flags::FeatureFlags::kJoins;

// Qualification of projection columns, and the names of unnamed columns and group keys.
inline constexpr std::string_view kProjectionQualification = "$$(projection)$$";
std::string unnamed_column_name(std::size_t position);  // "($" n ")"
std::string group_key_name(std::size_t position);       // "$$(group_by_key_" n ")$$"
// The name of an item written without AS at `position` (from 1): the identifier itself, the last
// field of a path, else unnamed_column_name.
std::string unnamed_item_alias(const zql_shared::ast::Expr& e, std::size_t position);
// Whether a wildcard's qualifier has the form the parser gives x.* and x.y.*: an identifier
// followed by path steps.
bool is_wildcard_qualifier(const zql_shared::ast::Expr& e);

// Appends a column and gathers its aggregates; a non-empty alias already used by an earlier
// column is refused with DuplicateAlias. `aliases` holds the non-empty aliases of `columns` (the
// caller starts it empty with them).
std::expected<void, errors::ResolverError> append_column(std::vector<Binding>& columns,
                                                         std::unordered_set<std::string>& aliases,
                                                         zql_shared::AggregateSet& aggregates,
                                                         zql_shared::ScalarExpr expr, std::string alias,
                                                         std::optional<std::string> qualification);

// `text` is the whole statement text the query was parsed from.
std::expected<Select, errors::ResolverError> resolve_select(std::string_view text, zql_shared::ast::Query query,
                                                            const Parameters& arguments, std::uint64_t flags);

// The sync-context form: SELECT * FROM peers WHERE the predicate.
Select select_from_peers(RawAndCompiledPredicate predicate);

// The definition and name of the first FROM term's collection; empty without one.
zql_shared::ast::CrdtTypeMap cloned_first_def(const Select& select);
std::string first_collection_name(const Select& select);

// A LIMIT or OFFSET as a number: written, or read from the named argument.
std::expected<std::optional<std::uint64_t>, errors::ResolverError> resolve_rows_to_return(
    const std::optional<zql_shared::ast::RowsToReturn>& clause, const Parameters& arguments);

}  // namespace zelto::zql::resolver::select

namespace zelto::zql::resolver {

// A predicate over one collection, unqualified names referring to `alias`; without a predicate
// the constant TRUE.
std::expected<RawAndCompiledPredicate, errors::ResolverError> predicate_with_alias(
    std::optional<zql_shared::ast::Expr> predicate, const Parameters& arguments, const Collection& collection,
    std::uint64_t flags, std::string_view alias);

// An ORDER BY term over one collection; aggregates are allowed.
std::expected<RawAndCompiledOrderBy, errors::ResolverError> order_by_with_alias(
    zql_shared::ast::Expr expression, const Parameters& arguments, const Collection& collection, std::uint64_t flags,
    types::QuerySortDirection direction, std::string_view alias);

}  // namespace zelto::zql::resolver
