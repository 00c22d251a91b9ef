// ADVISE: which indexes would serve a statement. The statement is planned once only for what
// index choice records on the planner (the collections it worked on with their pending
// predicates, and the indexes it met); from those, keys are derived (equality paths, then ORDER BY
// paths, then range paths) and proposed as indexes, with a covering variant when the statement's
// other paths can be added. The statement is then planned again with the proposals standing in
// for real indexes, and only the proposals that plan uses are suggested.
//
// Nothing here fails a statement: every failure on the way becomes the ADVISE node's note.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "types/ids/sort_direction.h"
#include "zql/plan/plan_operator.h"
#include "zql/planner/planner.h"
#include "zql/planner/span/span_generator.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/index.h"

namespace zelto::zql::planner::advise {

// An index ADVISE proposes: index choice reads the first three fields as an index of that
// collection.
struct AdvisedIndex {
  std::string collection_name;
  std::string index_name;
  std::vector<zql_shared::IndexKey> keys;
  resolver::Collection collection;
  std::string reason;
};

// An index an index scan of a plan reads, and whether the scan is on the inner side of a join.
struct UsedIndex {
  zql_shared::IndexDescriptor index;
  bool under_join = false;

  friend bool operator==(const UsedIndex&, const UsedIndex&) = default;
};

// The ADVISE node for `statement` (whose text is `text`). With `provision`, the node carries a
// CREATE INDEX node for every suggested index. The planner plans `statement` from then on, so
// it must outlive the planner's use. The planner is scratch space: afterwards it holds
// the state of the last planning, and its advised indexes hold every proposal.
runtime::Task<plan::PlanOperator> plan_advise(Planner& planner, const resolver::Statement& statement,
                                              std::string text, bool provision);

// Sorts the paths of `spans` into points (both bounds included and the same expression) and
// anything else, appending each as an ascending entry.
using PathDirection = std::pair<zql_shared::IndexPath, types::QuerySortDirection>;
void classify_spanset(const rule_based::SpanSet& spans, std::vector<PathDirection>& equality,
                      std::vector<PathDirection>& range);

// "adv_" + base + "_" + the keys' paths joined with "_", each path printed with its dots as "_"
// and its outer back-quotes stripped.
std::string index_name_from_keys(std::string_view base, const std::vector<zql_shared::IndexKey>& keys);

// The indexes the index scans of `plan` read, through sequences, unions and intersections and
// the inner side of joins (which sets the flag).
std::vector<UsedIndex> collect_index_descriptors(const plan::PlanOperator& plan, bool under_join);

}  // namespace zelto::zql::planner::advise
