// Access paths of one FROM term: an empty value scan, remote scans, an id scan, a count scan or a
// special index scan, an index path, or a collection scan, each with the nodes that belong right
// after it (fetch, filter, and the sort, OFFSET and LIMIT an index order allows before the fetch).
// Planner::plan_collection_access (declared with the planner) is the entry point.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "zql/planner/index/index_choice.h"
#include "zql/planner/planner.h"
#include "zql/resolver/records/collection.h"

namespace zelto::zql::planner {

// The sort terms of a sort node over ORDER BY terms.
std::vector<plan::SortTerm> sort_terms(const std::vector<OrderByTerm>& order_by);
// A new AND of the two, in this order.
zql_shared::ScalarExpr and_of(zql_shared::ScalarExpr a, zql_shared::ScalarExpr b);

// Index choice for `collection`: appends an index access path and says what it delivers, or
// appends nothing (the caller scans the collection). Never fails.
runtime::Task<std::optional<rule_based::IndexAccess>> build_index_path(Planner& planner, const resolver::Collection& collection,
                                                               std::span<const std::string> bound_aliases);

}  // namespace zelto::zql::planner

namespace zelto::zql::planner::rule_based {

enum class SpecialKind { NotSpecial, CountScan, IndexScan };

struct SpecialOutcome {
  SpecialKind kind = SpecialKind::NotSpecial;
  // For a special index scan: it delivers the rows in ORDER BY order.
  bool order_satisfied = false;
};

// Recognises SELECTs that need no predicate evaluation: a count of a whole collection (a count
// scan) and a SELECT whose fields one index holds completely, or that reads none (a full scan
// of that index labelled "special"). Appends the node it plans. Never fails.
runtime::Task<SpecialOutcome> build_special(Planner& planner, const resolver::Collection& collection);

}  // namespace zelto::zql::planner::rule_based
