// The collection scan: for every input row, one pass over the whole collection, emitting a copy
// of the input row with each scanned item added under the scan's alias, then the end of stream.
// What the scan descriptor asks for (condition, order, limits) is the collection access's
// business; this operator neither filters nor de-duplicates.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.h"
#include "zql/access/collection_access.h"
#include "zql/access/scan_descriptor.h"
#include "zql/execution/scan/scan_loop.h"

namespace zelto::zql::plan::scan {
struct ScanOperator;
}

namespace zelto::zql::execution::scan {

class ScanOperator final : public PassLoop {
 public:
  static constexpr std::size_t kScanBatch = access::kScanBatch;

  ScanOperator(std::shared_ptr<const plan::scan::ScanOperator> node, std::shared_ptr<access::CollectionAccess> collection,
               SenderPtr output, ReceiverPtr input);

 private:
  runtime::Task<PassEnd> pass(value::Item current, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;

  // The descriptor every pass opens the collection with: the plan's, or a copy with the request's
  // arguments in place of the pushed condition's parameters. Only the arguments decide it, never
  // the outer row (the store evaluates the condition on its own), so it is made on the first pass
  // and kept for the others: on a join's inner side there is one pass per outer row.
  const access::ScanDescriptor& scan_of(const ExecutionContext* context);

  std::shared_ptr<const plan::scan::ScanOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  std::vector<value::ScanItem> batch_;
  bool scan_chosen_ = false;
  std::optional<access::ScanDescriptor> bound_scan_;
};

}  // namespace zelto::zql::execution::scan
