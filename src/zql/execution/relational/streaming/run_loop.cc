/*
 * Drives a streaming operator in either of its two modes and keeps the profile's state and counts
 * in step with it. `execute` pulls rows until the input ends or the consumer stops, while
 * `process_item` handles a single pushed row; both go through `do_work`, which sends an end of
 * stream to `forward_eos` and anything else to the subclass's `do_row`. The returned outcome
 * steers what follows, and `eos_sent_` carries to the closing step whether the last item ended its
 * run.
 */
#include "zql/execution/relational/streaming/run_loop.h"

#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

bool evaluates_directly(const zql_shared::ScalarExpr& expr) { return !async_expression::contains_async_function(expr); }

async_expression::EvalResult evaluate_directly(const zql_shared::ScalarExpr& expr, const value::Item& row,
                                               const ExecutionContext& context) {
  const auto& eval_context = context.eval_context();
  // The evaluation context has to be set on the execution context before the first row; without it
  // there is nothing to evaluate with, so this panics.
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  return async_expression::detail::evaluate_direct(expr, async_expression::document_of(row), eval_context);
}

StreamingOperator::StreamingOperator(std::uint64_t operator_id, SenderPtr output, ReceiverPtr input)
    : operator_id_(operator_id), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<SendOutcome> StreamingOperator::send_row(value::Item item, request::OpProfileData& profile) {
  profile.set_sending();
  auto outcome = co_await output_->send(std::move(item));
  // A row refused because the consumer stopped or reset is not counted as output.
  if (outcome == SendOutcome::Delivered) profile.documents_out.fetch_add(1, std::memory_order_relaxed);
  co_return outcome;
}

runtime::Task<SendOutcome> StreamingOperator::forward_eos(value::Item eos) {
  // Set before the send, so the flag holds even if the consumer turns out to have stopped.
  eos_sent_ = true;
  auto outcome = co_await output_->send(std::move(eos));
  if (outcome == SendOutcome::Stopped) {
    ZLOG_DEBUG(kRelationalTarget, "Failed to forward EOS");
    co_return SendOutcome::Stopped;
  }
  // The output is made usable again before the run's state is dropped and the next row is taken;
  // without this a following run could not send normally.
  output_->reset();
  reset_run();
  co_return SendOutcome::Delivered;
}

runtime::Task<SendOutcome> StreamingOperator::do_work(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                                      request::OpProfileData& profile) {
  if (item.is_eos()) co_return co_await forward_eos(std::move(item));
  co_return co_await do_row(std::move(item), context, profile);
}

runtime::Task<void> StreamingOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(operator_id_);
  profile->set_receiving();
  for (;;) {
    auto next = co_await next_row(*output_, *input_, budget_, *profile, kRelationalTarget);
    if (!next) break;
    value::Item item = std::move(*next);
    if (!item.is_eos()) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    // Cleared for each item, so a data row after an end of stream marks a new, unfinished run.
    eos_sent_ = false;
    auto outcome = co_await do_work(std::move(item), context, *profile);
    if (outcome == SendOutcome::Stopped) break;
    // The consumer gave up this run but not the operator: the input is reset, kept state is
    // dropped, and the loop goes on to the next row.
    if (outcome == SendOutcome::Reset) {
      input_->reset();
      reset_run();
    }
    profile->set_receiving();
  }
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent_, name(), kRelationalTarget);
}

runtime::Task<SendOutcome> StreamingOperator::process_item(value::Item item, std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(operator_id_);
  profile->set_executing();
  // A consumer that stopped while this operator dropped rows would otherwise go unnoticed until
  // a row is sent: the feeding operator must learn of the stop now, through the shared flag.
  if (output_->is_stopped()) {
    input_->stop();
    profile->set_idle();
    co_return SendOutcome::Stopped;
  }
  eos_sent_ = false;
  if (!item.is_eos()) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
  auto outcome = co_await do_work(std::move(item), context, *profile);
  if (outcome == SendOutcome::Reset) {
    // The abandoned run counts as ended, so a close() that follows does not see it as cut short.
    // The feeding operator learns of the reset from the returned outcome.
    eos_sent_ = true;
    reset_run();
  } else if (outcome == SendOutcome::Stopped && output_->is_stopped()) {
    // Passed upstream only when the output itself is stopped; a step may also return Stopped while
    // its output is still open.
    input_->stop();
  }
  profile->set_idle();
  co_return outcome;
}

runtime::Task<ErrorResult> StreamingOperator::process_error(Error error) {
  co_return co_await output_->error(std::move(error));
}

// The inline counterpart of the ending in `execute`: a plain call that awaits nothing.
void StreamingOperator::close() { finish_inline_operator(*output_, *input_, eos_sent_, name(), kRelationalTarget); }

void StreamingOperator::stop() { output_->stop(); }

}  // namespace zelto::zql::execution::relational
