// Gives each row its final shape as it leaves the plan: either the auxiliary fields ("$$(...)$$")
// are removed, or the row is reduced to one named field, which then stands for the whole row. An
// empty name in the plan names the projected object a nested projection keeps in the row. One row
// in, one row out: nothing is evaluated and the document id never changes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zql/execution/relational/streaming/run_loop.h"

namespace zelto::zql::plan::final_projection {
struct FinalProjectionOperator;
}

namespace zelto::zql::execution::relational {

class FinalProjectionOperator final : public StreamingOperator {
 public:
  FinalProjectionOperator(std::shared_ptr<const plan::final_projection::FinalProjectionOperator> node,
                          SenderPtr output, ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "final_projection"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;

 private:
  std::shared_ptr<const plan::final_projection::FinalProjectionOperator> node_;
  // The field each row is reduced to; none: only the auxiliary fields are removed.
  std::optional<std::string> target_;
};

}  // namespace zelto::zql::execution::relational
