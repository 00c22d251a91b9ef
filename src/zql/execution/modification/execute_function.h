// EXECUTE FUNCTION: calls one function, a built-in or a store-backed one, once with the
// statement's arguments and emits one row with its result, or one error. The input is never
// read, and no end of stream follows the row.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::plan::execute_function {
struct ExecuteFunctionOperator;
}

namespace zelto::zql::execution::modification {

class ExecuteFunctionOperator final : public ExecutionOperator {
 public:
  ExecuteFunctionOperator(std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator> node,
                          SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  // The function's value, or why there is none.
  runtime::Task<std::expected<types::Value, Error>> call(const std::shared_ptr<ExecutionContext>& context);

  std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
};

}  // namespace zelto::zql::execution::modification
