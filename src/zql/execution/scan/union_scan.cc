/*
 * Merges the rows of several children, one pass per input row. A pass first hands the row to all
 * children through feed_children, then reads whatever the fan-in returns next, drops repeated ids
 * unless the node keeps them, and sends the rest on. The ids live in seen_ids_, which is emptied
 * before and after merging so that passes don't affect each other. How the pass ended is returned
 * as a PassEnd, and release closes and stops the children.
 */
#include "zql/execution/scan/union_scan.h"

#include <string_view>
#include <utility>

#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::union_scan";
constexpr std::string_view kUnionScanName = "union_scan";
}  // namespace

using exchange::SendOutcome;

runtime::Task<bool> feed_children(std::vector<SenderPtr>& child_senders, const value::Item& row) {
  for (auto& child : child_senders) {
    child->reset();
    for (;;) {
      // Sending consumes the item, so each attempt, including a repeat after a reset, needs its
      // own copy.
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
    : PassLoop(node->id, kUnionScanName, kTarget, std::move(output), std::move(input),
               {.eos_in_sending_phase = true, .eos_restart_resets_input = true}),
      child_senders_(std::move(child_senders)),
      fan_in_(std::move(child_receivers)),
      node_(std::move(node)),
      seen_ids_(0, ValueKeyHash{random_bucket_seed()}) {}

runtime::Task<bool> UnionScanOperator::start(const std::shared_ptr<ExecutionContext>&, request::OpProfileData& profile) {
  profile.set_executing();
  co_return true;
}

runtime::Task<PassEnd> UnionScanOperator::pass(value::Item row, const std::shared_ptr<ExecutionContext>&,
                                               request::OpProfileData& profile) {
  // The children must be between passes before they are fed the new row.
  co_await fan_in_.start_pass();
  const bool fed = co_await feed_children(child_senders_, row);
  if (!fed) co_return PassEnd::Stopped;
  seen_ids_.clear();

  PassEnd end = PassEnd::Complete;
  for (;;) {
    profile.set_receiving();
    auto next = co_await fan_in_.receive_next(output(), profile_handle());
    profile.set_executing();
    if (!next || output().is_stopped()) break;
    value::Item merged = std::move(next->first);
    co_await check_budget(profile, fan_in_.wait_count());
    if (!merged.is_eos()) profile.documents_in.fetch_add(1, std::memory_order_relaxed);
    // With two rows of id a, the second insert fails and the row is skipped after it was counted
    // in documents_in, so the counts are two in and one out. When all is set, the ids are neither
    // checked nor stored.
    if (!node_->all && !seen_ids_.insert(merged.id_as_value()).second) continue;
    profile.set_sending();
    auto outcome = co_await output().send(std::move(merged));
    profile.set_executing();
    if (outcome == SendOutcome::Delivered) {
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Rows still to come from the children are not read here. After a reset they are dropped when
    // the next pass starts, before the children are fed again.
    end = outcome == SendOutcome::Reset ? PassEnd::Abandoned : PassEnd::Stopped;
    break;
  }
  seen_ids_.clear();
  co_return end;
}

void UnionScanOperator::release() {
  for (auto& child : child_senders_) child->close();
  for (const auto& child : fan_in_.inputs()) child->stop();
}

}  // namespace zelto::zql::execution::scan
