/*
 * Turns one plan node into the relational operator that executes it. The node is a variant that is
 * tested against one shared plan type after another, and the matching branch hands the node and
 * the exchange ends over to a new operator. Joins and advise also take links to child plans. A
 * node of a type not tested here gives nullptr and leaves the parts as they were, so the result
 * must be checked before the ends are treated as used up.
 */
#include "zql/execution/relational/relational_operators.h"

#include <utility>
#include <variant>

#include "zql/execution/relational/collecting/group_by.h"
#include "zql/execution/relational/collecting/sort.h"
#include "zql/execution/relational/joins/nl_join.h"
#include "zql/execution/relational/joins/value_scan.h"
#include "zql/execution/relational/reports/advise.h"
#include "zql/execution/relational/reports/explain.h"
#include "zql/execution/relational/streaming/distinct.h"
#include "zql/execution/relational/streaming/filter.h"
#include "zql/execution/relational/streaming/final_projection.h"
#include "zql/execution/relational/streaming/limit.h"
#include "zql/execution/relational/streaming/offset.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/execution/relational/streaming/raw_projection.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/relational/distinct.h"
#include "zql/plan/relational/explain.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/group_by.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/projection.h"
#include "zql/plan/relational/raw_projection.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/relational/value_scan.h"

namespace zelto::zql::execution::relational {

// Takes parts by reference because ownership moves only on a match. After a non-null result the
// output and input have gone to the operator; after nullptr they are still in parts and can be
// offered elsewhere.
std::unique_ptr<ExecutionOperator> build_relational_operator(OperatorParts& parts) {
  // get_if yields null when the variant holds another alternative, so at most one branch runs. The
  // pointer is to const, so the shared_ptr in parts.node is not moved from and keeps its own
  // reference to the plan node.
  if (const auto* filter = std::get_if<std::shared_ptr<const plan::filter::FilterOperator>>(&parts.node)) {
    return std::make_unique<FilterOperator>(*filter, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* limit = std::get_if<std::shared_ptr<const plan::limit::LimitOperator>>(&parts.node)) {
    return std::make_unique<LimitOperator>(*limit, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* offset = std::get_if<std::shared_ptr<const plan::offset::OffsetOperator>>(&parts.node)) {
    return std::make_unique<OffsetOperator>(*offset, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* values = std::get_if<std::shared_ptr<const plan::value_scan::ValueScanOperator>>(&parts.node)) {
    return std::make_unique<ValueScanOperator>(*values, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* explain = std::get_if<std::shared_ptr<const plan::explain::ExplainOperator>>(&parts.node)) {
    return std::make_unique<ExplainOperator>(*explain, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* projection = std::get_if<std::shared_ptr<const plan::projection::ProjectionOperator>>(&parts.node)) {
    return std::make_unique<ProjectionOperator>(*projection, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* distinct = std::get_if<std::shared_ptr<const plan::distinct::DistinctOperator>>(&parts.node)) {
    return std::make_unique<DistinctOperator>(*distinct, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* join = std::get_if<std::shared_ptr<const plan::nl_join::NlJoinOperator>>(&parts.node)) {
    // The visitor always gives a join the two ends of its inner plan.
    if (parts.child_senders.size() != 1 || parts.child_receivers.size() != 1) return nullptr;
    // The count check comes before any move, so a join with two child receivers, for example,
    // returns nullptr with its ends still in parts. Moving out of front() does not shrink the
    // vectors: they keep size one and hold a used-up element.
    return std::make_unique<NlJoinOperator>(*join, std::move(parts.output), std::move(parts.input),
                                            std::move(parts.child_senders.front()),
                                            std::move(parts.child_receivers.front()));
  }
  // The whole vector of child receivers goes over, whatever its length. parts.child_senders is not
  // touched, so those ends stay with the caller.
  if (const auto* advise = std::get_if<std::shared_ptr<const plan::advise::AdviseOperator>>(&parts.node)) {
    return std::make_unique<AdviseOperator>(*advise, std::move(parts.output), std::move(parts.input),
                                            std::move(parts.child_receivers));
  }
  if (const auto* group_by = std::get_if<std::shared_ptr<const plan::group_by::GroupByOperator>>(&parts.node)) {
    return std::make_unique<GroupByOperator>(*group_by, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* raw = std::get_if<std::shared_ptr<const plan::raw_projection::RawProjectionOperator>>(&parts.node)) {
    return std::make_unique<RawProjectionOperator>(*raw, std::move(parts.output), std::move(parts.input));
  }
  if (const auto* final_projection =
          std::get_if<std::shared_ptr<const plan::final_projection::FinalProjectionOperator>>(&parts.node)) {
    return std::make_unique<FinalProjectionOperator>(*final_projection, std::move(parts.output),
                                                     std::move(parts.input));
  }
  if (const auto* sort = std::get_if<std::shared_ptr<const plan::sort::SortOperator>>(&parts.node)) {
    return std::make_unique<SortOperator>(*sort, std::move(parts.output), std::move(parts.input));
  }
  // Reached with nothing moved, for instance for a count scan node.
  return nullptr;
}

}  // namespace zelto::zql::execution::relational
