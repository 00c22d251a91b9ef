// The collection scan: for every input row, one pass over the whole collection, emitting a copy
// of the input row with each scanned item added under the scan's alias, then the end of stream.
// What the scan descriptor asks for (condition, order, limits) is the collection access's
// business; this operator neither filters nor de-duplicates.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/access/collection_access.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::plan::scan {
struct ScanOperator;
}

namespace zelto::zql::execution::scan {

class ScanOperator final : public ExecutionOperator {
 public:
  static constexpr std::size_t kScanBatch = access::kScanBatch;

  ScanOperator(std::shared_ptr<const plan::scan::ScanOperator> node, std::shared_ptr<access::CollectionAccess> collection,
               SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  std::shared_ptr<const plan::scan::ScanOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
};

}  // namespace zelto::zql::execution::scan
