#include "zql/execution/relational/streaming/filter.h"

#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/filter.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

FilterOperator::FilterOperator(std::shared_ptr<const plan::filter::FilterOperator> node, SenderPtr output,
                               ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)),
      node_(std::move(node)),
      direct_(evaluates_directly(node_->condition)) {}

bool FilterOperator::passes(const async_expression::EvalResult& result, ExecutionContext& context,
                            request::OpProfileData& profile) const {
  if (result) {
    const types::Value* v = result->get();
    return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
  }
  profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
  if (context.note_swallowed_error()) {
    ZLOG_WARN(kRelationalTarget, "filter condition failed to evaluate; the row is dropped",
              logging::field("operator", std::string(name())),
              logging::field("error", zql::errors::log_text(result.error())));
  }
  return false;
}

runtime::Task<SendOutcome> FilterOperator::do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                                 request::OpProfileData& profile) {
  if (direct_) {
    const bool through = passes(evaluate_directly(node_->condition, item, *context), *context, profile);
    if (!through) co_return SendOutcome::Delivered;
    co_return co_await send_row(std::move(item), profile);
  }
  auto eval_context = context->eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  // Store-backed functions in the condition reach the store through the request's context.
  std::shared_ptr<ExecutionContext> store_context = context;
  auto document = async_expression::document_of(item);
  auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
      std::move(store_context), node_->condition, document, std::move(eval_context));
  if (!passes(result, *context, profile)) co_return SendOutcome::Delivered;
  co_return co_await send_row(std::move(item), profile);
}

}  // namespace zelto::zql::execution::relational
