/*
 * Evaluates one expression per row and sends the resulting object on as the new row, under the id
 * of the row received. Rows without an object result end here, yet the step still reports them as
 * delivered so that the run continues.
 */
#include "zql/execution/relational/streaming/raw_projection.h"

#include <string>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/raw_projection.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

// The base class is initialised before `node_`, so the id is read from `node` before the pointer
// is moved away.
RawProjectionOperator::RawProjectionOperator(std::shared_ptr<const plan::raw_projection::RawProjectionOperator> node,
                                             SenderPtr output, ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)), node_(std::move(node)) {}

runtime::Task<SendOutcome> RawProjectionOperator::do_row(value::Item item,
                                                        const std::shared_ptr<ExecutionContext>& context,
                                                        request::OpProfileData& profile) {
  auto eval_context = context->eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  // Store-backed functions in the expression reach the store through the request's context.
  std::shared_ptr<ExecutionContext> store_context = context;
  // The result may borrow from the row, so `item` has to stay alive and unmoved until the result
  // has been turned into an owned value.
  auto document = async_expression::document_of(item);
  auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
      std::move(store_context), node_->expression, document, std::move(eval_context));
  if (!result) {
    profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
    if (context->note_swallowed_error()) {
      ZLOG_WARN(kRelationalTarget, "RAW projection failed to evaluate; the row is dropped",
                logging::field("operator", std::string(name())), logging::field("error", zql::errors::log_text(result.error())));
    }
    // Nothing was sent, but the outcome must be Delivered: Stopped would end the loop and Reset
    // would abandon the run.
    co_return SendOutcome::Delivered;
  }
  // Owned results are moved; a value borrowed from the row or the plan is copied once.
  auto evaluated = std::move(*result).into_eval_value();
  types::Value* v = evaluated.get();
  types::Value::Object* object = v == nullptr ? nullptr : v->if_object();
  // A missing result and a value of another kind both leave `object` null. Neither counts as an
  // evaluation error.
  if (object == nullptr) co_return SendOutcome::Delivered;
  // The members are moved out, so `evaluated` must not be read after this.
  auto row = value::Item::from_object_with_id(item.id(), std::move(*object));
  co_return co_await send_row(std::move(row), profile);
}

}  // namespace zelto::zql::execution::relational
