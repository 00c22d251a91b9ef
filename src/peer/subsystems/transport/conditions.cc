/*
 * Builds the condition queue and runs its consumer, a loop that keeps the current handler as a
 * local, so reports and handler changes need no lock.
 */
#include "peer/subsystems/transport/conditions.h"

namespace zelto::peer::subsystems::transport {

std::pair<ConditionSender, ConditionReceiver> condition_channel() {
  return runtime::mpsc::unbounded_channel<ConditionMessage>();
}

ConditionSender refusing_condition_sender() {
  auto [tx, rx] = condition_channel();
  rx.close();
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(tx);
}

runtime::Task<void> run_condition_monitor(ConditionReceiver receiver) {
  std::optional<ConditionHandler> handler;
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) break;
    if (auto* report = std::get_if<ConditionReport>(&*next)) {
      if (handler) (*handler)(report->source, report->condition);
      continue;
    }
    // The previous handler is given back before the new one can see a report.
    handler.reset();
    handler = std::move(std::get<HandlerChange>(*next).handler);
  }
  handler.reset();
}

}  // namespace zelto::peer::subsystems::transport
