// The result of EXPLAIN: one row whose "plan" part is the rendering of the explained plan. None
// of the explained plan's operators exist, so nothing of the explained statement runs. The input
// is never read and no end of stream follows the row.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::plan::explain {
struct ExplainOperator;
}

namespace zelto::zql::execution::relational {

class ExplainOperator final : public ExecutionOperator {
 public:
  ExplainOperator(std::shared_ptr<const plan::explain::ExplainOperator> node, SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  std::shared_ptr<const plan::explain::ExplainOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
};

}  // namespace zelto::zql::execution::relational
