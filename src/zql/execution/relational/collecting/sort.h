// ORDER BY. The rows of a run are collected in a bounded heap keyed on the sort keys and, after
// them, the row's document id (so rows equal on every key come out in id order); at the run's end
// of stream the kept rows are sent in order, the OFFSET first skipped, then the end of stream.
// With a LIMIT only limit + offset rows are ever held. Nothing is sent before the end of stream.
//
// A key that fails to evaluate sorts as NULL: the row stays in the result. The failure is counted
// in the operator's profile and the first one of a request is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ql/sorting.h"
#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"
#include "zql/value/item.h"

namespace zelto::zql::plan::sort {
struct SortOperator;
}

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::relational {

namespace sort {
using Heap = ql::sorting::ProjectionHeap<value::Item>;
// The heap for one run of `node`: its keys followed by the document-id key, ascending.
Heap new_heap(const plan::sort::SortOperator& node);
}  // namespace sort

class SortOperator final : public ExecutionOperator {
 public:
  SortOperator(std::shared_ptr<const plan::sort::SortOperator> node, SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  // The key tuple of `item` under the heap's keys, each key awaited (a key may call the store).
  runtime::Task<ql::sorting::Projection> evaluate_keys(const sort::Heap& heap, const value::Item& item,
                                                       const std::shared_ptr<ExecutionContext>& context,
                                                       request::OpProfileData& profile);
  // Sends the sorted rows after the offset, then `eos`.
  runtime::Task<exchange::SendOutcome> emit(std::vector<sort::Heap::Element> sorted, std::uint64_t offset,
                                            value::Item eos, request::OpProfileData& profile);

  std::shared_ptr<const plan::sort::SortOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
  bool eos_sent_ = false;
};

}  // namespace zelto::zql::execution::relational
