/*
 * Renders the explained plan into one row, sends it and then settles both exchange ends. The
 * rendering comes from the plan node alone, and the input is consulted only for whether it has
 * been stopped.
 */
#include "zql/execution/relational/reports/explain.h"

#include <utility>

#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/plan/relational/explain.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

ExplainOperator::ExplainOperator(std::shared_ptr<const plan::explain::ExplainOperator> node, SenderPtr output,
                                 ReceiverPtr input)
    : node_(std::move(node)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<void> ExplainOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  // No request: the rendering of a plan that never ran carries no profile figures.
  types::Value::Object object;
  object.emplace("plan", types::Value(node_->to_value_object(nullptr)));
  auto row = value::Item::from_object(std::move(object));
  // Without "_id" the row always gets a fresh id.
  if (!row) zelto::panic("explain row without an id");
  profile->set_sending();
  auto outcome = co_await output_->send(std::move(*row));
  // A Stopped send ends execution here, with nothing counted and neither end closed or stopped by
  // this operator. Other outcomes go on to the closing steps, but only a delivered row is counted.
  if (outcome == SendOutcome::Stopped) co_return;
  if (outcome == SendOutcome::Delivered) profile->documents_out.fetch_add(1, std::memory_order_relaxed);
  profile->set_idle();
  // A stop on either end is passed to the other, input first; otherwise the output is closed.
  if (input_->is_stopped()) {
    output_->stop();
  } else if (output_->is_stopped()) {
    input_->stop();
  } else {
    output_->close();
  }
}

}  // namespace zelto::zql::execution::relational
