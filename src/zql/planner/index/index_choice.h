// Index choice for one collection of a statement: whether an index access path serves it better
// than a collection scan, and which. Planning builds the path from the WHERE predicate's key
// spans and the ORDER BY, appends it to the planner's operator list and says whether it delivers
// the order and whether index keys alone answer the statement.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "zql/access/store_access.h"
#include "zql/planner/index/index_scans.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/index.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::rule_based {

struct IndexAccess {
  // The access path delivers rows in the order of every ORDER BY term: no sort has to follow.
  bool order_satisfied = false;
  // Index keys answer the statement: no document is fetched.
  bool covering = false;
  // The path was made covering while ORDER BY terms remain and nothing is grouped: index entries
  // can be sorted before documents are fetched.
  bool sort_before_fetch = false;

  friend bool operator==(const IndexAccess&, const IndexAccess&) = default;
};

// What index choice reads and writes of the planner beyond what building scans needs.
class IndexPlanner : public IndexScanBuilder {
 public:
  virtual const access::StoreAccess& store_access() const = 0;
  virtual const resolver::Statement& statement() const = 0;
  // The predicate still to be applied above the access path of the collection being planned.
  virtual const zql_shared::ScalarExpr& pending_filter() const = 0;
  // ORDER BY terms remain to be applied.
  virtual bool order_by_pending() const = 0;
  // The statement groups (GROUP BY terms, aggregates or HAVING).
  virtual bool grouping() const = 0;
  // Object and array literals may be span bounds.
  virtual bool complex_bounds() const = 0;
  // The indexes met so far, one per name, and the collections planned with their predicates:
  // ADVISE reads both.
  virtual std::vector<zql_shared::IndexDescriptor>& existing_indexes() = 0;
  virtual std::vector<std::pair<resolver::Collection, zql_shared::ScalarExpr>>& scanned_collections() = 0;
  // Indexes ADVISE supposes to exist; they take part in the choice like real ones.
  virtual std::vector<zql_shared::IndexDescriptor> advised_indexes() const = 0;
  // Appends a node to the planner's operator list.
  virtual void add_op(plan::PlanOperator op) = 0;

  // Plans an index access path for `collection`, or nothing (the caller then scans the
  // collection). `bound_aliases` are the aliases planned so far, this one's included: their
  // fields may bound spans. With `consider_order`, the ORDER BY may shape the choice. Never
  // fails: every error on the way means no index path.
  runtime::Task<std::optional<IndexAccess>> build_index_scan(const resolver::Collection& collection,
                                                             std::span<const std::string> bound_aliases,
                                                             bool consider_order);
};

}  // namespace zelto::zql::planner::rule_based
