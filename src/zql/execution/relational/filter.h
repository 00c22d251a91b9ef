// Keeps the rows for which the condition is true and drops the others. A condition whose
// evaluation fails counts as false; the failure is counted in the operator's profile and the
// first one of a request is logged, so a statement that silently returns too few rows can be
// traced.
#pragma once

#include <memory>

#include "zql/execution/relational/run_loop.h"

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
  std::shared_ptr<const plan::filter::FilterOperator> node_;
};

}  // namespace zelto::zql::execution::relational
