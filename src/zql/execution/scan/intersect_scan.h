// Answers a conjunction whose terms are each served by an index of one collection: every input
// row is handed to each child (one index access per term), and one row goes out for each document
// id that every child produced, carrying the fields the children delivered for it.
//
// Shortcuts for large or lopsided inputs: once a child has ended, ids it did not produce are
// dropped and the pass ends as soon as no candidate is left (early out); a small remainder of
// candidates may be sent on unconfirmed when a fetch and filter follow (counted as skipped); and
// past ten million candidates one child drives the scan alone. Candidates are matched on the id
// value itself, never on a digest alone: a covering scan has no later filter to catch a mix-up.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/task.h"
#include "zql/execution/multi_receiver.h"
#include "zql/execution/scan/scan_loop.h"

namespace zelto::zql::plan::intersect_scan {
struct IntersectScanOperator;
}

namespace zelto::zql::execution::scan {

// One bit per child in a 64-bit word.
inline constexpr std::size_t kMaxIntersectChildren = 64;

class IntersectScanOperator final : public PassLoop {
 public:
  // Candidates at which one child is chosen to drive the scan (not covering only).
  static constexpr std::size_t kDriverThreshold = 10'000'000;
  // Removals in driver mode after which the table's storage is shrunk.
  static constexpr std::uint64_t kShrinkEvery = 100'000;
  // Most candidates sent on unconfirmed at the end of a pass.
  static constexpr std::uint64_t kMaxDrain = 15'000;

  IntersectScanOperator(std::shared_ptr<const plan::intersect_scan::IntersectScanOperator> node,
                        std::vector<SenderPtr> child_senders, std::vector<ReceiverPtr> child_receivers,
                        SenderPtr output, ReceiverPtr input, std::uint64_t all_inputs_mask);

 private:
  struct Trigger;
  enum class Step : std::uint8_t { Continue, Complete, Abandon, Close };

  runtime::Task<bool> start(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile) override;
  runtime::Task<PassEnd> pass(value::Item row, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;
  std::uint64_t input_yields() const override { return fan_in_.wait_count(); }
  void release() override;

  runtime::Task<Step> collect(Trigger& trigger, request::OpProfileData& profile);
  runtime::Task<Step> early_out(Trigger& trigger, request::OpProfileData& profile);
  runtime::Task<Step> drain_for_fetch(Trigger& trigger, request::OpProfileData& profile);
  // Sends a copy of the trigger row with the alias bound to `object`. Nothing when the object's
  // id cannot be a row id (the error is sent on instead and the candidate is dropped).
  runtime::Task<std::optional<exchange::SendOutcome>> emit(const Trigger& trigger, types::Value::Object object,
                                                           request::OpProfileData& profile);

  std::vector<SenderPtr> child_senders_;
  MultiReceiver fan_in_;
  std::shared_ptr<const plan::intersect_scan::IntersectScanOperator> node_;
  std::uint64_t full_mask_;
};

}  // namespace zelto::zql::execution::scan
