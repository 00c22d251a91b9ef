// The inputs of index choice that come from the statement rather than the predicate: the
// collection's indexes as the "#index" directive leaves them, the ORDER BY terms an index could
// deliver, and the paths a covering scan would have to supply.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "types/ids/sort_direction.h"
#include "zql/access/collection_access.h"
#include "zql/planner/index/build_info.h"
#include "zql/resolver/records/select.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/index.h"
#include "zql_shared/index_path.h"
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::zql::planner::rule_based {

// The indexes that have a key on one of `keys` (all of them for no keys), less those that
// `index_names` excludes with a leading "-", sorted by name. `index_names` keeps only the
// preferred names, a leading "\" removed (it lets a preferred name begin with "-"). A failed
// listing is no index.
runtime::Task<std::vector<zql_shared::IndexDescriptor>> get_processed_index_list(
    access::Indexer& indexer, std::vector<zql_shared::IndexPath> keys, std::vector<std::string>& index_names);

using OrderTerm = std::pair<zql_shared::CompiledExpr, types::QuerySortDirection>;

// The leading ORDER BY terms that are plain paths of the collection `alias`, relative to it, with
// their directions; a term on a projection alias stands for the aliased expression. Stops at the
// first term that is not such a path.
std::vector<std::pair<zql_shared::IndexPath, types::QuerySortDirection>> resolve_order_paths(
    std::span<const OrderTerm> order_by, std::span<const resolver::select::Binding> projection,
    std::string_view alias);

// The same over the statement's own ORDER BY terms and projection: a SELECT's, an INSERT's
// source SELECT's, an UPDATE's or a remove's (an EXPLAIN answers for the statement inside).
std::vector<std::pair<zql_shared::IndexPath, types::QuerySortDirection>> resolve_order_paths(
    const resolver::Statement& statement, std::string_view alias);

// What a covering scan of collection `alias` must supply for `select` with the pending filter
// `filter`; nothing when some expression reads what no index key holds.
std::optional<PathsToCover> get_paths_to_cover(const resolver::select::Select& select,
                                               const zql_shared::ScalarExpr& filter, const std::string& alias);

}  // namespace zelto::zql::planner::rule_based
