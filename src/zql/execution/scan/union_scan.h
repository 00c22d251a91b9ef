// Merges several access paths (for example one index scan per branch of an OR): every input row
// is handed to each child, the children's rows are merged as they come, and, unless the node
// keeps them all, a row whose document id was already emitted in the same pass is dropped. Rows
// go out exactly as a child produced them; each pass ends with one end of stream.
#pragma once

#include <memory>
#include <vector>

#include "runtime/task.h"
#include "zql/execution/multi_receiver.h"
#include "zql/execution/scan/dedup_set.h"
#include "zql/execution/scan/scan_loop.h"

namespace zelto::zql::plan::union_scan {
struct UnionScanOperator;
}

namespace zelto::zql::execution::scan {

class UnionScanOperator final : public PassLoop {
 public:
  UnionScanOperator(std::shared_ptr<const plan::union_scan::UnionScanOperator> node,
                    std::vector<SenderPtr> child_senders, std::vector<ReceiverPtr> child_receivers, SenderPtr output,
                    ReceiverPtr input);

 private:
  runtime::Task<bool> start(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile) override;
  runtime::Task<PassEnd> pass(value::Item row, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;
  std::uint64_t input_yields() const override { return fan_in_.wait_count(); }
  void release() override;

  std::vector<SenderPtr> child_senders_;
  MultiReceiver fan_in_;
  std::shared_ptr<const plan::union_scan::UnionScanOperator> node_;
  // The document ids emitted in the current pass.
  ValueKeySet seen_ids_;
};

// Hands a copy of the pass's row to every child, in child order. A child that asks for a restart
// has abandoned an earlier pass and waits for a row: it is sent the row again. False when a
// child's input is stopped.
runtime::Task<bool> feed_children(std::vector<SenderPtr>& child_senders, const value::Item& row);

}  // namespace zelto::zql::execution::scan
