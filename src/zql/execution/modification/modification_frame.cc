/*
 * Drives a modification operator through repeated runs: rows from the input go to the subclass's
 * gather, and the end of stream triggers its write, whose RunEnd decides whether the loop forwards
 * that end, gathers afresh or returns. A subclass can call back into emit and fail from its write,
 * and both act on the same output and input as the loop. The gathered rows belong to the subclass,
 * so the loop calls drop_run before it goes on to another run.
 */
#include "zql/execution/modification/modification_frame.h"

#include <fmt/format.h>

#include <utility>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::modification {

using exchange::SendOutcome;

ModificationOperator::ModificationOperator(std::uint64_t operator_id, SenderPtr output, ReceiverPtr input)
    : operator_id_(operator_id), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<void> ModificationOperator::check_budget_idle_output(request::OpProfileData& profile) {
  // Nothing has been sent yet, so the output's counters have nothing to say.
  auto receiver_yields = input_->yields();
  co_await budget_.check_budget(profile, 0, 0, receiver_yields);
}

runtime::Task<RunEnd> ModificationOperator::emit(std::vector<value::Item> rows, request::OpProfileData& profile,
                                                 bool mark_sending) {
  for (auto& row : rows) {
    auto heartbeat_yields = output_->heartbeat_yields();
    auto sender_yields = output_->yields();
    auto receiver_yields = input_->yields();
    co_await budget_.check_budget(profile, heartbeat_yields, sender_yields, receiver_yields);
    if (mark_sending) profile.set_sending();
    auto outcome = co_await output_->send(std::move(row));
    if (outcome == SendOutcome::Delivered) {
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
      profile.set_executing();
      continue;
    }
    profile.set_executing();
    if (outcome == SendOutcome::Reset) {
      // The rest of this run's rows would reach the consumer as the start of its next run.
      input_->reset();
      co_return RunEnd::Abandon;
    }
    // Neither delivered nor reset, so the remaining rows are dropped. With three rows and a stop
    // at the second, documents_out grows by one and the third row is never sent.
    break;
  }
  co_return RunEnd::EndStream;
}

runtime::Task<RunEnd> ModificationOperator::fail(std::string message, request::OpProfileData& profile) {
  auto error = Error(zql_shared::EvalError::internal_execution_error(std::move(message)));
  auto sent = co_await output_->error(std::move(error));
  if (sent) {
    output_->close();
  } else {
    const auto& refused = sent.error();
    ZLOG_DEBUG(log_target(), fmt::format("Failed to send error: {}",
                                         refused ? errors::log_text(*refused) : std::string("(error unavailable)")));
  }
  input_->stop();
  profile.set_idle();
  co_return RunEnd::Failed;
}

runtime::Task<void> ModificationOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(operator_id_);
  bool eos_sent = false;
  for (;;) {
    profile->set_receiving();
    auto received = co_await input_->receive();
    profile->set_executing();
    if (output_->is_stopped() || !received) break;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), log_target());
      break;
    }
    value::Item item = std::move(**received);
    co_await check_budget_idle_output(*profile);
    if (!item.is_eos()) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    // A received item opens or continues a run, so an end of stream sent for an earlier run no
    // longer counts. An abandoned run leaves this false too.
    eos_sent = false;

    if (!item.is_eos()) {
      // A restart request seen while gathering discards the current item along with the rows
      // already kept; otherwise the repeated run would count them twice.
      if (output_->maybe_reset()) {
        input_->reset();
        drop_run();
        continue;
      }
      gather(std::move(item));
      continue;
    }

    auto end = co_await write(context, *profile);
    // Returns without finish_operator because fail has already dealt with both ends and set the
    // profile idle.
    if (end == RunEnd::Failed) {
      drop_run();
      co_return;
    }
    if (end == RunEnd::Abandon) {
      drop_run();
      continue;
    }
    eos_sent = true;
    auto outcome = co_await output_->send(std::move(item));
    // Runs before the outcome is looked at, so the next run starts empty whether the end was
    // delivered or answered with a reset.
    drop_run();
    if (outcome == SendOutcome::Stopped) {
      ZLOG_DEBUG(log_target(), "Failed to forward EOS");
      break;
    }
    // A delivered end readies the output for another run; a reset request is passed on to the
    // input instead.
    if (outcome == SendOutcome::Delivered) {
      output_->reset();
    } else {
      input_->reset();
    }
  }
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent, name(), log_target());
}

runtime::Task<void> publish_changed_ids(ExecutionContext& context, std::vector<types::DocumentId> ids) {
  if (ids.empty()) co_return;
  co_await context.add_changed_ids(std::move(ids));
}

}  // namespace zelto::zql::execution::modification
