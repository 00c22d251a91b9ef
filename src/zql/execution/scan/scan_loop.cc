/*
 * Carries a scan task from its first step to its last: execute() calls start(), then run(), then
 * release(), and applies the finishing rules unless one of the first two returned false. PassLoop
 * supplies a run() that hands input rows to pass() and acts on the PassEnd it gets back. The state
 * they share is eos_sent_, which is cleared for each row, set by end_pass() and read by
 * finish_operator() at the end.
 */
#include "zql/execution/scan/scan_loop.h"

#include <utility>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

using exchange::SendOutcome;

ScanLoop::ScanLoop(std::uint64_t operator_id, std::string_view name, std::string_view target, SenderPtr output,
                   ReceiverPtr input)
    : operator_id_(operator_id), name_(name), target_(target), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<bool> ScanLoop::start(const std::shared_ptr<ExecutionContext>&, request::OpProfileData&) {
  co_return true;
}

runtime::Task<void> ScanLoop::execute(std::shared_ptr<ExecutionContext> context) {
  profile_ = context->request()->get_op_profile(operator_id_);
  auto& profile = *profile_;
  bool finish = co_await start(context, profile);
  // A false from start() skips run() as well, but release() below still happens.
  if (finish) finish = co_await run(context, profile);
  profile.set_idle();
  release();
  if (finish) co_await finish_operator(*output_, *input_, eos_sent_, name_, target_);
}

runtime::Task<bool> ScanLoop::end_pass(request::OpProfileData& profile, bool in_sending_phase,
                                       bool reset_input_on_restart) {
  // Set before the send, so an end of stream that the consumer refused also counts as sent when
  // the operator finishes.
  eos_sent_ = true;
  if (in_sending_phase) profile.set_sending();
  auto outcome = co_await output_->send(value::Item::new_eos());
  if (in_sending_phase) profile.set_executing();
  if (outcome == SendOutcome::Stopped) {
    ZLOG_DEBUG(target_, "Failed to send EOS");
    co_return false;
  }
  // A delivered end of stream takes the else branch too: the output is reset after it in any case,
  // the input just for a restart under this rule.
  if (outcome == SendOutcome::Reset && reset_input_on_restart) {
    input_->reset();
  } else {
    output_->reset();
  }
  co_return true;
}

runtime::Task<void> ScanLoop::fail(Error error) {
  bool delivered = co_await send_error(*output_, std::move(error), "Failed to forward error: ", target_);
  if (delivered) {
    output_->close();
  } else {
    end_without_consumer(*output_, *input_);
  }
}

runtime::Task<void> ScanLoop::check_budget(request::OpProfileData& profile, std::uint64_t receiver_yields) {
  co_await budget_.check_budget(profile, output_->heartbeat_yields(), output_->yields(), receiver_yields);
}

PassLoop::PassLoop(std::uint64_t operator_id, std::string_view name, std::string_view target, SenderPtr output,
                   ReceiverPtr input, PassRules rules)
    : ScanLoop(operator_id, name, target, std::move(output), std::move(input)), rules_(rules) {}

runtime::Task<bool> PassLoop::run(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile) {
  // Read once, before the first receive. Rows from an input that was closed by then still get
  // their passes but leave documents_in untouched.
  const bool closed_at_start = input().is_closed();
  for (;;) {
    profile.set_receiving();
    auto received = co_await input().receive();
    profile.set_executing();
    if (output().is_stopped() || !received) break;
    if (!received->has_value()) {
      // Leaving by break returns true, so the finishing rules still run after a forwarded input
      // error, unlike after PassEnd::Failed.
      co_await forward_error(output(), std::move(received->error()), target());
      break;
    }
    value::Item row = std::move(**received);
    co_await check_budget(profile, input_yields());
    if (!row.is_eos() && !closed_at_start) profile.documents_in.fetch_add(1, std::memory_order_relaxed);
    // Without this, a stop in the middle of the second pass would finish with the flag left over
    // from the first.
    set_eos_sent(false);

    if (row.is_eos() && rules_.forward_input_eos) {
      set_eos_sent(rules_.forwarded_eos_counts);
      auto outcome = co_await output().send(std::move(row));
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(target(), "Failed to forward EOS");
        break;
      }
      // A restart asked for here is handled like a delivery; the input is not reset.
      output().reset();
      continue;
    }

    auto end = co_await pass(std::move(row), context, profile);
    if (end == PassEnd::Failed) co_return false;
    if (end == PassEnd::Stopped) break;
    if (end == PassEnd::Abandoned) {
      // The input is reset before the hook, so abandoned() can rely on that having happened.
      input().reset();
      abandoned();
      continue;
    }
    if (!co_await end_pass(profile, rules_.eos_in_sending_phase, rules_.eos_restart_resets_input)) {
      ZLOG_DEBUG(target(), "Failed to send EOS item");
      break;
    }
  }
  co_return true;
}

}  // namespace zelto::zql::execution::scan
