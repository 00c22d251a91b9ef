#include "zql/execution/scan/union_scan.h"

#include <string_view>
#include <utility>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/scan/dedup_set.h"
#include "zql/plan/union_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::union_scan";
constexpr std::string_view kName = "union_scan";
}  // namespace

using exchange::SendOutcome;

runtime::Task<bool> feed_children(std::vector<SenderPtr>& child_senders, const value::Item& row) {
  for (auto& child : child_senders) {
    child->reset();
    for (;;) {
      value::Item copy = row;
      auto outcome = co_await child->send(std::move(copy));
      if (outcome == SendOutcome::Stopped) co_return false;
      // A restart answered here was asked for by a child that dropped an earlier pass; it
      // discarded this row with its queue and now waits for one.
      if (outcome == SendOutcome::Delivered) break;
    }
  }
  co_return true;
}

UnionScanOperator::UnionScanOperator(std::shared_ptr<const plan::union_scan::UnionScanOperator> node,
                                     std::vector<SenderPtr> child_senders, std::vector<ReceiverPtr> child_receivers,
                                     SenderPtr output, ReceiverPtr input)
    : child_senders_(std::move(child_senders)),
      fan_in_(std::move(child_receivers)),
      node_(std::move(node)),
      output_(std::move(output)),
      input_(std::move(input)) {}

runtime::Task<void> UnionScanOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  bool eos_sent = false;
  const bool closed_at_start = input_->is_closed();
  ValueKeySet seen_ids(0, ValueKeyHash{random_bucket_seed()});
  for (;;) {
    profile->set_receiving();
    auto received = co_await input_->receive();
    profile->set_executing();
    if (output_->is_stopped() || !received) break;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), kTarget);
      break;
    }
    value::Item item = std::move(**received);
    {
      auto heartbeat_yields = output_->heartbeat_yields();
      auto sender_yields = output_->yields();
      auto receiver_yields = fan_in_.wait_count();
      co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, receiver_yields);
    }
    if (!item.is_eos() && !closed_at_start) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    eos_sent = false;

    if (item.is_eos()) {
      auto outcome = co_await output_->send(std::move(item));
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(kTarget, "Failed to forward EOS");
        break;
      }
      output_->reset();
      continue;
    }

    // The children must be between passes before they are fed the new row.
    co_await fan_in_.start_pass();
    const bool fed = co_await feed_children(child_senders_, item);
    if (!fed) break;
    seen_ids.clear();

    enum class Pass { Merged, Abandoned, Stopped };
    Pass pass = Pass::Merged;
    for (;;) {
      profile->set_receiving();
      auto next = co_await fan_in_.receive_next(*output_, profile);
      profile->set_executing();
      if (!next || output_->is_stopped()) break;
      value::Item row = std::move(next->first);
      {
        auto heartbeat_yields = output_->heartbeat_yields();
        auto sender_yields = output_->yields();
        auto receiver_yields = fan_in_.wait_count();
        co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, receiver_yields);
      }
      if (!row.is_eos()) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
      if (!node_->all && !seen_ids.insert(row.id_as_value()).second) continue;
      profile->set_sending();
      auto outcome = co_await output_->send(std::move(row));
      profile->set_executing();
      if (outcome == SendOutcome::Delivered) {
        profile->documents_out.fetch_add(1, std::memory_order_relaxed);
      } else if (outcome == SendOutcome::Reset) {
        pass = Pass::Abandoned;
        break;
      } else {
        pass = Pass::Stopped;
        break;
      }
    }
    seen_ids.clear();
    if (pass == Pass::Stopped) break;
    if (pass == Pass::Abandoned) {
      input_->reset();
      continue;
    }
    eos_sent = true;
    profile->set_sending();
    auto outcome = co_await output_->send(value::Item::new_eos());
    profile->set_executing();
    if (outcome == SendOutcome::Delivered) {
      output_->reset();
    } else if (outcome == SendOutcome::Reset) {
      input_->reset();
    } else {
      ZLOG_DEBUG(kTarget, "Failed to send EOS");
      ZLOG_DEBUG(kTarget, "Failed to send EOS item");
      break;
    }
  }
  profile->set_idle();
  for (auto& child : child_senders_) child->close();
  for (const auto& child : fan_in_.inputs()) child->stop();
  co_await finish_operator(*output_, *input_, eos_sent, kName, kTarget);
}

}  // namespace zelto::zql::execution::scan
