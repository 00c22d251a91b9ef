// Loads the stored documents of rows that carry only a document id under the node's alias (the
// rows of an index scan that does not cover the statement). Rows are gathered into batches of at
// most the context's batch size, each batch is read with one store call, and every row whose
// document exists goes out with the document in place of the id, in input order; a row whose
// document is gone is dropped. While the store works on one batch, the rows of the next one are
// received.
#pragma once

#include <memory>
#include <vector>

#include "runtime/task.h"
#include "zql/execution/scan/scan_loop.h"
#include "zql/value/item.h"

namespace zelto::zql::access {
class CollectionAccess;
}
namespace zelto::zql::plan::fetch {
struct FetchOperator;
}

namespace zelto::zql::execution::scan {

class FetchOperator final : public ScanLoop {
 public:
  // Input rows taken at once.
  static constexpr std::size_t kReceiveChunk = 64;

  FetchOperator(std::shared_ptr<const plan::fetch::FetchOperator> node,
                std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  runtime::Task<bool> run(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile) override;
  void release() override { pending_.clear(); }

  std::shared_ptr<const plan::fetch::FetchOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  // Received and not yet fetched, in arrival order; kept from one batch to the next.
  std::vector<value::Item> pending_;
};

}  // namespace zelto::zql::execution::scan
