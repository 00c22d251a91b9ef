/*
 * Carries out the shared loop steps and closing rules of operators. next_row turns a stop, an
 * ended input or an upstream error into an empty result, passing the error on through
 * forward_error first. When the loop is over, one of the two finish functions settles both
 * exchanges from their state and from whether an end of stream went out.
 */
#include "zql/execution/operator_protocol.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution {

runtime::Task<std::optional<value::Item>> next_row(ItemSender& output, ItemReceiver& input, ConcurrencyManager& budget,
                                                   request::OpProfileData& profile, std::string_view target) {
  auto received = co_await input.receive();
  profile.set_executing();
  // The stop is checked after the receive, so a row that arrives for a stopped consumer is
  // dropped, and so is an error.
  if (output.is_stopped() || !received) co_return std::nullopt;
  if (!received->has_value()) {
    co_await forward_error(output, std::move(received->error()), target);
    co_return std::nullopt;
  }
  value::Item item = std::move(**received);
  auto heartbeat_yields = output.heartbeat_yields();
  auto sender_yields = output.yields();
  auto receiver_yields = input.yields();
  co_await budget.check_budget(profile, heartbeat_yields, sender_yields, receiver_yields);
  co_return item;
}

runtime::Task<void> forward_error(ItemSender& output, Error error, std::string_view target) {
  auto forwarded = co_await output.error(std::move(error));
  if (forwarded) co_return;
  const auto& refused = forwarded.error();
  ZLOG_DEBUG(target, fmt::format("Failed to forward error: {}",
                                 refused ? errors::log_text(*refused) : std::string("(error unavailable)")));
}

runtime::Task<void> finish_operator(ItemSender& output, ItemReceiver& input, bool eos_sent,
                                    std::string_view operator_name, std::string_view target) {
  // The order decides when several conditions hold: a stop on either side wins over eos_sent, so a
  // stopped exchange is not closed as if its pass had completed.
  if (input.is_stopped()) {
    output.stop();
  } else if (output.is_stopped()) {
    input.stop();
  } else if (eos_sent || input.is_reset()) {
    output.close();
  } else {
    ZLOG_WARN(target, "operator closed sender without a prior EOS; sending internal error",
              logging::field("operator", std::string(operator_name)));
    auto error = Error(zql_shared::EvalError::internal_execution_error(
        fmt::format("operator {} closed without sending EOS", operator_name)));
    // Sent before the close so that the consumer meets the error ahead of the end. A refusal
    // changes nothing, since the output is closed either way.
    auto ignored = co_await output.error(std::move(error));
    (void)ignored;
    output.close();
  }
}

// Being a plain function it cannot await a send, so the last case only warns and closes. It does
// not consult is_reset either: without an end of stream, a reset input gets the warning too.
void finish_inline_operator(ItemSender& output, ItemReceiver& input, bool eos_sent,
                            std::string_view operator_name, std::string_view target) {
  if (input.is_stopped()) {
    output.stop();
  } else if (output.is_stopped()) {
    input.stop();
  } else if (eos_sent) {
    output.close();
  } else {
    ZLOG_WARN(target, "inline operator closed sender without a prior EOS (sync close cannot send error)",
              logging::field("operator", std::string(operator_name)));
    output.close();
  }
}

}  // namespace zelto::zql::execution
