// Reads documents by id: for every input row, the node's id expressions are evaluated against
// that row and the documents they name are read from the collection, at most a batch (the
// context's batch size) of ids per store call, one output row per document found, then the end
// of stream. An end of stream arriving on the input is passed on and starts no pass.
//
// An id expression that fails to evaluate ends the operator with that error: skipping it would
// answer a query with fewer rows than it asked for, and nobody would know.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/execution/scan/scan_loop.h"

namespace zelto::zql::access {
class CollectionAccess;
}
namespace zelto::zql::plan::id_scan {
struct IdScanOperator;
}

namespace zelto::zql::execution::scan {

class IdScanOperator final : public PassLoop {
 public:
  IdScanOperator(std::shared_ptr<const plan::id_scan::IdScanOperator> node,
                 std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  runtime::Task<PassEnd> pass(value::Item current, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;
  // Reads the documents of `ids` and sends their rows.
  runtime::Task<PassEnd> fetch_and_emit(std::vector<types::Value> ids, const value::Item& current,
                                        request::OpProfileData& profile);

  std::shared_ptr<const plan::id_scan::IdScanOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
};

}  // namespace zelto::zql::execution::scan
