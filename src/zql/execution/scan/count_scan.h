// The count of a collection's documents, without reading them: for every input row, the row
// again with the count stored under each count alias, then the end of stream. An end of stream
// arriving on the input is passed on and counts nothing.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/execution/scan/scan_loop.h"

namespace zelto::zql::access {
class CollectionAccess;
}
namespace zelto::zql::plan::count_scan {
struct CountScanOperator;
}

namespace zelto::zql::execution::scan {

class CountScanOperator final : public PassLoop {
 public:
  CountScanOperator(std::shared_ptr<const plan::count_scan::CountScanOperator> node,
                    std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  runtime::Task<PassEnd> pass(value::Item row, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;

  std::shared_ptr<const plan::count_scan::CountScanOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
};

}  // namespace zelto::zql::execution::scan
