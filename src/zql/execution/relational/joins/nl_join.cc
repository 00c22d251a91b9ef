/*
 * Takes one outer row at a time, sends a copy of it into the inner plan and reads the inner output
 * up to its end of stream before the next outer row is received. A stopped consumer, a forwarded
 * error or a closed exchange ends both loops, whereas a reset from the consumer abandons the
 * current outer row and is passed on to the input. The outer loop remembers whether the last thing
 * handled was an end of stream, and the closing step uses that after the inner plan has been shut
 * down.
 */
#include "zql/execution/relational/joins/nl_join.h"

#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/expression/analysis.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

namespace {
constexpr std::string_view kNlJoinName = "nl_join";
}  // namespace

NlJoinOperator::NlJoinOperator(std::shared_ptr<const plan::nl_join::NlJoinOperator> node, SenderPtr output,
                               ReceiverPtr input, SenderPtr inner_input, ReceiverPtr inner_output)
    : node_(std::move(node)),
      output_(std::move(output)),
      input_(std::move(input)),
      inner_input_(std::move(inner_input)),
      inner_output_(std::move(inner_output)) {}

// Called for rows from the outer input and from the inner plan, so a long inner run in which
// nothing matches still has its budget checked.
runtime::Task<void> NlJoinOperator::check_budget(request::OpProfileData& profile) {
  // The join parks on any of its four ends; a park on any of them counts as having given the
  // worker back.
  const std::uint64_t heartbeat = output_->heartbeat_yields() + inner_input_->heartbeat_yields();
  // Sums work because the budget needs to see that some count moved: a park on either sender
  // raises the total.
  const std::uint64_t sent = output_->yields() + inner_input_->yields();
  const std::uint64_t received = input_->yields() + inner_output_->yields();
  co_await budget_.check_budget(profile, heartbeat, sent, received);
}

// The condition sees the inner row alone, so anything it needs from the outer row must already be
// in the row the inner plan produced.
runtime::Task<bool> NlJoinOperator::matches(const value::Item& inner, const std::shared_ptr<ExecutionContext>& context,
                                            request::OpProfileData& profile) {
  // `execute` treats an absent condition as true, and `join_one` then skips this call, so getting
  // here without one is a programming error.
  if (!node_->condition) zelto::panic("non-constant join condition");
  auto eval_context = context->eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  // Store-backed functions in the condition reach the store through the request's context.
  std::shared_ptr<ExecutionContext> store_context = context;
  auto document = async_expression::document_of(inner);
  auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
      std::move(store_context), *node_->condition, document, std::move(eval_context));
  if (!result) {
    profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
    // Each failure is counted above, but the warning depends on this call, which limits it to the
    // first of the request.
    if (context->note_swallowed_error()) {
      ZLOG_WARN(kRelationalTarget, "join condition failed to evaluate; the row does not match",
                logging::field("operator", std::string(kNlJoinName)), logging::field("error", zql::errors::log_text(result.error())));
    }
    co_return false;
  }
  const types::Value* v = result->get();
  // No value, a value that is not a boolean, and false all reject the row; a number such as 1 is
  // not taken for true.
  co_return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

// Returns NextOuter once this row is dealt with or abandoned by a reset, and Finish when the
// operator has to end.
runtime::Task<NlJoinOperator::Next> NlJoinOperator::join_one(value::Item outer,
                                                             const std::shared_ptr<ExecutionContext>& context,
                                                             request::OpProfileData& profile, bool always_true) {
  profile.set_sending();
  // A fresh run of the inner plan: whatever it was asked to abandon is dropped first.
  inner_input_->reset();
  for (;;) {
    // Copied for each attempt: a refused send must be repeated with the same row, and an outer
    // join may still send the original by itself.
    value::Item copy = outer;
    auto sent = co_await inner_input_->send(std::move(copy));
    if (sent == SendOutcome::Delivered) break;
    if (sent == SendOutcome::Stopped) co_return Next::Finish;
    // The inner plan asked for a restart before the row went in. The request is carried out by
    // now, and the row is offered again: waiting for the answer to a row the inner plan never
    // received would wait for ever.
  }
  profile.set_executing();

  std::uint64_t matched = 0;
  for (;;) {
    profile.set_receiving();
    auto received = co_await inner_output_->receive();
    profile.set_executing();
    // The inner plan closed before its end of stream. `execute` cleared `eos_sent` before this
    // call, so the closing step knows that the run is incomplete.
    if (!received) co_return Next::Finish;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), kRelationalTarget);
      co_return Next::Finish;
    }
    value::Item inner = std::move(**received);
    if (inner.is_eos()) break;
    co_await check_budget(profile);
    bool keep = always_true;
    if (!keep) keep = co_await matches(inner, context, profile);
    if (!keep) continue;
    ++matched;
    profile.set_sending();
    auto outcome = co_await output_->send(std::move(inner));
    if (outcome == SendOutcome::Delivered) {
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (outcome == SendOutcome::Reset) {
      // Both sources are told, as the rest of this inner run and the rest of the outer run are no
      // longer wanted. Returning here also skips the outer-join step below.
      inner_output_->reset();
      input_->reset();
      co_return Next::NextOuter;
    }
    co_return Next::Finish;
  }

  if (matched > 0 || !node_->outer) co_return Next::NextOuter;
  if (auto id = outer.set_composite_id(); !id) {
    // A row id is never invented for a row that cannot have one.
    co_await forward_error(*output_, Error(value::id_eval_error(id.error())), kRelationalTarget);
    co_return Next::Finish;
  }
  profile.set_sending();
  auto outcome = co_await output_->send(std::move(outer));
  if (outcome == SendOutcome::Stopped) co_return Next::Finish;
  if (outcome == SendOutcome::Delivered) {
    profile.documents_out.fetch_add(1, std::memory_order_relaxed);
  } else {
    // The inner output has already reached its end of stream here, so the outer input alone has to
    // be reset.
    input_->reset();
  }
  co_return Next::NextOuter;
}

runtime::Task<void> NlJoinOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  const bool always_true = !node_->condition || expression::is_true_expr(*node_->condition);
  bool eos_sent = false;
  while (!output_->is_stopped()) {
    profile->set_receiving();
    auto received = co_await input_->receive();
    profile->set_executing();
    if (!received) break;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), kRelationalTarget);
      break;
    }
    value::Item item = std::move(**received);
    co_await check_budget(*profile);
    if (item.is_eos()) {
      eos_sent = true;
      profile->set_sending();
      auto outcome = co_await output_->send(std::move(item));
      profile->set_executing();
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(kRelationalTarget, "Failed to forward EOS");
        break;
      }
      // A delivered end of stream readies the output for the next run. If the consumer asked for a
      // restart instead, the request goes to the input.
      if (outcome == SendOutcome::Delivered) {
        output_->reset();
      } else {
        input_->reset();
      }
      continue;
    }
    profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    // Cleared before the join so that a Finish in the middle of a row leaves it false. Input "row,
    // EOS, close" ends with true; "EOS, row, close" ends with false.
    eos_sent = false;
    auto next = co_await join_one(std::move(item), context, *profile, always_true);
    if (next == Next::Finish) break;
  }
  profile->set_idle();
  // The inner plan sees its input end, and stops if it is still writing.
  inner_input_->close();
  inner_output_->stop();
  co_await finish_operator(*output_, *input_, eos_sent, kNlJoinName, kRelationalTarget);
}

}  // namespace zelto::zql::execution::relational
