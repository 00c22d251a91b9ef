/*
 * Intersects child scans on document id, merging the fields that the children give for the same
 * id. For each input row, pass() starts the fan-in, feeds the children and lets collect() gather
 * their rows in a Trigger, whose table records which children have produced each id. A scan that
 * is not covering may also send ids that some children have not confirmed: collect() does so after
 * choosing a driver child, and drain_for_fetch() does so once some child has ended. The helpers
 * report through Step whether to go on or how to end, and pass() turns that into a PassEnd.
 */
#include "zql/execution/scan/intersect_scan.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/scan/dedup_set.h"
#include "zql/execution/scan/union_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::intersect_scan";
constexpr std::string_view kIntersectScanName = "intersect_scan";

struct Candidate {
  // Bit i once child i produced the id.
  std::uint64_t inputs = 0;
  // Starts as the first child's object, id included. Later children add their members and
  // overwrite those with the same key.
  types::Value::Object merged;
};
}  // namespace

using exchange::SendOutcome;

// State of a single pass. A new one is built for each input row, so no candidates, driver or masks
// carry over.
struct IntersectScanOperator::Trigger {
  value::Item row;
  // Keyed by the id value: two ids are one candidate only when they are equal, whatever their
  // digests say.
  std::unordered_map<types::Value, Candidate, ValueKeyHash> table;
  // Set once the table reaches kDriverThreshold and kept for the rest of the pass. From then on no
  // new id enters the table.
  std::optional<std::size_t> driver;
  // Children that early_out() has seen finished. Once it is not zero, an id not yet in the table
  // is ignored, since an ended child can no longer produce it.
  std::uint64_t ended_mask = 0;
  // Candidates completed since the last shrink, counted only while there is a driver.
  std::uint64_t removals = 0;
  // Set when the table was too large to drain. collect() then tries again after each completed
  // candidate.
  bool drain_pending = false;

  explicit Trigger(value::Item r) : row(std::move(r)), table(0, ValueKeyHash{random_bucket_seed()}) {}
};

// The base class is initialised before node_, so node->id is read before node is moved from.
// all_inputs_mask must have exactly the bits of the children in fan-in order, because a candidate
// is complete only when its bits equal it.
IntersectScanOperator::IntersectScanOperator(std::shared_ptr<const plan::intersect_scan::IntersectScanOperator> node,
                                             std::vector<SenderPtr> child_senders,
                                             std::vector<ReceiverPtr> child_receivers, SenderPtr output,
                                             ReceiverPtr input, std::uint64_t all_inputs_mask)
    : PassLoop(node->id, kIntersectScanName, kTarget, std::move(output), std::move(input),
               {.forwarded_eos_counts = true, .eos_in_sending_phase = true, .eos_restart_resets_input = true}),
      child_senders_(std::move(child_senders)),
      fan_in_(std::move(child_receivers)),
      node_(std::move(node)),
      full_mask_(all_inputs_mask) {}

runtime::Task<std::optional<SendOutcome>> IntersectScanOperator::emit(const Trigger& trigger,
                                                                      types::Value::Object object,
                                                                      request::OpProfileData& profile) {
  // Copied, because one input row can lead to many output rows.
  value::Item row = trigger.row;
  auto set = row.set_scan_item(node_->alias, value::ScanItem::materialised(types::Value(std::move(object))));
  if (!set) {
    // A failure to set the item is reported here and returned as nullopt, which callers take as
    // "skip this row and go on", not as a reason to end the pass.
    co_await forward_error(output(), Error(value::id_eval_error(set.error())), kTarget);
    co_return std::nullopt;
  }
  profile.set_sending();
  auto outcome = co_await output().send(std::move(row));
  if (outcome == SendOutcome::Delivered) profile.set_executing();
  co_return outcome;
}

// Sends the remaining candidates without waiting for the other children to confirm them, provided
// there are few enough, and then completes the pass.
runtime::Task<IntersectScanOperator::Step> IntersectScanOperator::drain_for_fetch(Trigger& trigger,
                                                                                  request::OpProfileData& profile) {
  // The allowance grows with the output so far: after 250 documents it is 25, or kMaxDrain if that
  // is lower. Below 10 documents it is 0, so a table that is not empty has to wait.
  const std::uint64_t limit = std::min<std::uint64_t>(profile.documents_out.load() / 10, kMaxDrain);
  if (trigger.table.size() > limit) {
    trigger.drain_pending = true;
    co_return Step::Continue;
  }
  auto table = std::move(trigger.table);
  // A moved-from map has no specified content, so it is cleared to leave the trigger with a table
  // known to be empty.
  trigger.table.clear();
  for (auto& [id, candidate] : table) {
    auto outcome = co_await emit(trigger, std::move(candidate.merged), profile);
    if (!outcome) continue;
    if (*outcome == SendOutcome::Delivered) {
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
      // Counted as skipped as well as out, because the row went out without a match from every
      // child.
      profile.documents_skipped.fetch_add(1, std::memory_order_relaxed);
    } else if (*outcome == SendOutcome::Reset) {
      co_return Step::Abandon;
    } else {
      co_return Step::Close;
    }
  }
  co_return Step::Complete;
}

runtime::Task<IntersectScanOperator::Step> IntersectScanOperator::early_out(Trigger& trigger,
                                                                            request::OpProfileData& profile) {
  // With a driver, ids outside the table are still being sent on, so an empty table would not mean
  // that the pass is finished.
  if (!node_->early_out || trigger.driver) co_return Step::Continue;
  std::uint64_t ended = 0;
  for (std::size_t i = 0; i < fan_in_.inputs().size(); ++i) {
    if (fan_in_.is_finished(i)) ended |= std::uint64_t{1} << i;
  }
  if (ended == 0) co_return Step::Continue;
  // Pruning is needed only when another child has ended. With children 0 and 1 ended (binary 011),
  // a candidate seen only by child 0 (001) is dropped, and one seen by both (011) stays and waits
  // for child 2.
  if (ended != trigger.ended_mask) {
    trigger.ended_mask = ended;
    // An id that an ended child did not produce can no longer be complete.
    std::erase_if(trigger.table, [&](const auto& entry) { return (entry.second.inputs & ended) != ended; });
    trigger.table.rehash(0);
  }
  // No new id is accepted after a child has ended, so an empty table means that nothing more can
  // match.
  if (trigger.table.empty()) co_return Step::Complete;
  // Covering rows need the fields of every child, so they are never sent early. With a drain
  // pending, collect() makes the next attempt itself.
  if (node_->covering || trigger.drain_pending) co_return Step::Continue;
  co_return co_await drain_for_fetch(trigger, profile);
}

runtime::Task<IntersectScanOperator::Step> IntersectScanOperator::collect(Trigger& trigger,
                                                                          request::OpProfileData& profile) {
  const std::string& alias = node_->alias;
  for (;;) {
    profile.set_receiving();
    auto next = co_await fan_in_.receive_next(output(), profile_handle());
    profile.set_executing();
    if (!next || output().is_stopped()) co_return Step::Complete;
    co_await check_budget(profile, fan_in_.wait_count());
    auto& [row, child] = *next;
    // End-of-stream rows are not documents and stay out of the count.
    if (!row.is_eos()) profile.documents_in.fetch_add(1, std::memory_order_relaxed);

    types::Value::Object object;
    if (auto part = row.extract_field(alias)) {
      auto as_object = part->to_value_object();
      if (!as_object) zelto::panic("internal error: entered unreachable code: a nested document should always yield a value object");
      object = std::move(*as_object);
    } else {
      object = row.to_value_object();
    }
    auto id_it = object.find(value::kIdField);
    // Without an id there is nothing to match on, so the row is ignored.
    if (id_it == object.end()) continue;
    const std::uint64_t bit = std::uint64_t{1} << child;

    Step step = Step::Continue;
    auto found = trigger.table.find(id_it->second);
    if (found != trigger.table.end()) {
      auto& candidate = found->second;
      // Setting a bit twice changes nothing, so a child that repeats an id does not complete it by
      // itself.
      candidate.inputs |= bit;
      for (auto& [key, member] : object) {
        if (key == value::kIdField) continue;
        candidate.merged.insert_or_assign(key, std::move(member));
      }
      if (candidate.inputs == full_mask_) {
        // The object is moved out before erase() destroys the candidate, and the entry is gone
        // before emit() can suspend.
        auto merged = std::move(candidate.merged);
        trigger.table.erase(found);
        // With a driver the table only gets smaller, so its buckets are released from time to
        // time, not on each removal.
        if (trigger.driver && ++trigger.removals >= kShrinkEvery) {
          trigger.table.rehash(0);
          trigger.removals = 0;
        }
        auto outcome = co_await emit(trigger, std::move(merged), profile);
        if (outcome && *outcome == SendOutcome::Delivered) {
          profile.documents_out.fetch_add(1, std::memory_order_relaxed);
        } else if (outcome && *outcome == SendOutcome::Reset) {
          co_return Step::Abandon;
        } else if (outcome) {
          co_return Step::Close;
        }
        if (trigger.driver && trigger.table.empty()) {
          // Nothing left for the other children to confirm.
          for (std::size_t i = 0; i < fan_in_.inputs().size(); ++i) {
            if (i != *trigger.driver) fan_in_.inputs()[i]->stop();
          }
        }
        // A completed candidate makes the table smaller and may raise the allowance, so a
        // postponed drain is tried again here.
        if (trigger.drain_pending) {
          step = co_await drain_for_fetch(trigger, profile);
          if (step == Step::Continue) step = co_await early_out(trigger, profile);
        } else {
          step = co_await early_out(trigger, profile);
        }
      } else {
        step = co_await early_out(trigger, profile);
      }
    } else {
      if (trigger.ended_mask != 0) {
        // An ended child did not produce it.
      } else if (!trigger.driver) {
        trigger.table.emplace(id_it->second, Candidate{bit, std::move(object)});
        // Covering scans never choose a driver, since its rows would lack the other children's
        // fields.
        if (!node_->covering && trigger.table.size() >= kDriverThreshold) {
          std::size_t best = 0;
          std::uint64_t best_count = 0;
          for (std::size_t j = 0; j < fan_in_.inputs().size(); ++j) {
            std::uint64_t count = 0;
            for (const auto& [id, candidate] : trigger.table) count += (candidate.inputs >> j) & 1;
            // Picks the child that has produced the most candidates. On a tie the later child
            // wins: counts of 5, 7, 7 choose child 2.
            if (count >= best_count) {
              best = j;
              best_count = count;
            }
          }
          // From here an id that is not in the table is sent at once if it comes from the driver.
          // From another child it is dropped, because the driver must produce it too if it belongs
          // to the intersection.
          trigger.driver = best;
        }
      } else if (child == *trigger.driver) {
        // Sent on unconfirmed: the fetch and filter after a scan that is not covering check it.
        auto outcome = co_await emit(trigger, std::move(object), profile);
        if (outcome && *outcome == SendOutcome::Delivered) {
          profile.documents_out.fetch_add(1, std::memory_order_relaxed);
          profile.documents_skipped.fetch_add(1, std::memory_order_relaxed);
        } else if (outcome && *outcome == SendOutcome::Reset) {
          co_return Step::Abandon;
        } else if (outcome) {
          co_return Step::Close;
        }
      }
      step = co_await early_out(trigger, profile);
    }
    if (step != Step::Continue) co_return step;
  }
}

runtime::Task<bool> IntersectScanOperator::start(const std::shared_ptr<ExecutionContext>&,
                                                 request::OpProfileData& profile) {
  profile.set_executing();
  if (fan_in_.inputs().size() <= kMaxIntersectChildren) co_return true;
  // One bit per child: more than 64 cannot be told apart.
  auto sent = co_await output().error(
      Error(zql_shared::EvalError::internal_execution_error("Intersect scan operator has too many children")));
  // The output is closed only after the error has been delivered; otherwise the failure is just
  // logged. Either way, returning false tells the caller not to go on.
  if (sent) {
    output().close();
  } else {
    ZLOG_DEBUG(kTarget, "Failed to send error: " +
                            (sent.error() ? errors::log_text(*sent.error()) : std::string("(error unavailable)")));
  }
  co_return false;
}

runtime::Task<PassEnd> IntersectScanOperator::pass(value::Item row, const std::shared_ptr<ExecutionContext>&,
                                                   request::OpProfileData& profile) {
  // The children must be between passes before they are fed the new row.
  co_await fan_in_.start_pass();
  // The children are fed from row before it is moved into the Trigger, so these steps cannot be
  // swapped.
  const bool fed = co_await feed_children(child_senders_, row);
  if (!fed) co_return PassEnd::Stopped;
  Trigger trigger(std::move(row));
  auto step = co_await collect(trigger, profile);
  if (step == Step::Close) co_return PassEnd::Stopped;
  if (step == Step::Abandon) co_return PassEnd::Abandoned;
  // Whatever is left was not produced by every child.
  trigger.table.clear();
  co_return PassEnd::Complete;
}

// Lets go of the children from both sides: closing the senders ends their input, and stopping the
// receivers tells them that their output is no longer wanted.
void IntersectScanOperator::release() {
  for (auto& child : child_senders_) child->close();
  for (const auto& child : fan_in_.inputs()) child->stop();
}

}  // namespace zelto::zql::execution::scan
