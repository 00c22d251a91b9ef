// Keeps the rows for which the condition is true and drops the others. A condition whose
// evaluation fails counts as false; the failure is counted in the operator's profile and the
// first one of a request is logged, so a statement that silently returns too few rows can be
// traced.
#pragma once

#include <memory>

#include "zql/execution/relational/streaming/run_loop.h"

namespace zelto::zql::plan::filter {
struct FilterOperator;
}

namespace zelto::zql::execution::relational {

class FilterOperator final : public StreamingOperator {
 public:
  FilterOperator(std::shared_ptr<const plan::filter::FilterOperator> node, SenderPtr output, ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "filter"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;

 private:
  // Whether the condition's result lets the row through; a failure is counted and noted.
  bool passes(const async_expression::EvalResult& result, ExecutionContext& context,
              request::OpProfileData& profile) const;

  std::shared_ptr<const plan::filter::FilterOperator> node_;
  // The condition calls no store-backed function: it is evaluated as a plain call.
  bool direct_;
};

}  // namespace zelto::zql::execution::relational
