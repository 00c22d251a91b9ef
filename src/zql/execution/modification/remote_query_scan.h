// A query run on one other peer: every input row starts a cycle that sends the node its
// statement and emits, for each row the node returns, a copy of the input row holding the node's
// document under the scan's alias. A cycle ends with an end of stream, after which the operator
// waits for the next input row.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::access {
class RemoteNodeAccess;
}
namespace zelto::zql::plan::remote_query_scan {
struct RemoteQueryScanOperator;
}

namespace zelto::zql::execution::modification {

class RemoteQueryScanOperator final : public ExecutionOperator {
 public:
  RemoteQueryScanOperator(std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator> node,
                          std::shared_ptr<access::RemoteNodeAccess> remote, SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator> node_;
  std::shared_ptr<access::RemoteNodeAccess> remote_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
};

}  // namespace zelto::zql::execution::modification
