// Computes a statement's projection list for every row. The projected object either becomes the
// row (its document id taken from a projected "_id", else the received row's) or is kept inside
// the received row as "$$(projection)$$" for a sort or DISTINCT that follows. An element whose
// evaluation fails adds no field; the failure is counted in the operator's profile and the first
// one of a request is logged, so a result missing a column can be traced.
#pragma once

#include <memory>
#include <vector>

#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/expression/async_expression.h"

namespace zelto::zql::plan::projection {
struct ProjectionOperator;
}

namespace zelto::zql::execution::relational {

inline constexpr std::string_view kProjectionField = "$$(projection)$$";

// The row the projection makes of `item` from the result of each of its elements, in order: what
// both the operator and the local road emit. A failed element is counted in `profile` and the
// first failure of a request is logged.
value::Item project_row(const plan::projection::ProjectionOperator& node, value::Item item,
                        std::vector<async_expression::EvalResult> results, ExecutionContext& context,
                        request::OpProfileData& profile);
// The same of a row the caller keeps (the results may borrow from it): only a projection kept
// inside the row copies it. The results are taken and the vector left empty, for the next row's.
value::Item project_lent_row(const plan::projection::ProjectionOperator& node, const value::Item& item,
                             std::vector<async_expression::EvalResult>& results, ExecutionContext& context,
                             request::OpProfileData& profile);

class ProjectionOperator final : public StreamingOperator {
 public:
  ProjectionOperator(std::shared_ptr<const plan::projection::ProjectionOperator> node, SenderPtr output,
                     ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "projection"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;

 private:
  std::shared_ptr<const plan::projection::ProjectionOperator> node_;
  // No element calls a store-backed function: they are evaluated as plain calls.
  bool direct_;
};

}  // namespace zelto::zql::execution::relational
