// The nested-loop join: for every outer row the inner plan runs once, with that row as the only
// item of a fresh input stream, and every inner row that satisfies the condition is passed on
// as the inner plan produced it. A left outer join passes an outer row on alone, under the
// composite id of its parts, when no inner row matched it. Nothing of the inner side is kept
// between outer rows.
//
// A condition that fails to evaluate rejects the inner row; the failure is counted in the
// operator's profile and the first one of a request is logged.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::plan::nl_join {
struct NlJoinOperator;
}

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::relational {

class NlJoinOperator final : public ExecutionOperator {
 public:
  // `inner_input` feeds the inner plan; `inner_output` is what the inner plan produces.
  NlJoinOperator(std::shared_ptr<const plan::nl_join::NlJoinOperator> node, SenderPtr output, ReceiverPtr input,
                 SenderPtr inner_input, ReceiverPtr inner_output);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  // What the outer loop does after one inner run.
  enum class Next { NextOuter, Finish };

  runtime::Task<Next> join_one(value::Item outer, const std::shared_ptr<ExecutionContext>& context,
                               request::OpProfileData& profile, bool always_true);
  runtime::Task<bool> matches(const value::Item& inner, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile);
  runtime::Task<void> check_budget(request::OpProfileData& profile);

  std::shared_ptr<const plan::nl_join::NlJoinOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
  SenderPtr inner_input_;
  ReceiverPtr inner_output_;
  ConcurrencyManager budget_;
};

}  // namespace zelto::zql::execution::relational
