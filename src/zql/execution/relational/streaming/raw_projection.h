// RAW projection: the object the expression gives for a row becomes the row, one field per member,
// under the received row's document id. A row for which the expression gives no object (MISSING,
// another kind of value, or a failure) is dropped; a failure is counted in the operator's profile
// and the first one of a request is logged, so a result short of rows can be traced.
#pragma once

#include <memory>

#include "zql/execution/relational/streaming/run_loop.h"

namespace zelto::zql::plan::raw_projection {
struct RawProjectionOperator;
}

namespace zelto::zql::execution::relational {

class RawProjectionOperator final : public StreamingOperator {
 public:
  RawProjectionOperator(std::shared_ptr<const plan::raw_projection::RawProjectionOperator> node, SenderPtr output,
                        ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "raw_projection"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;

 private:
  std::shared_ptr<const plan::raw_projection::RawProjectionOperator> node_;
};

}  // namespace zelto::zql::execution::relational
