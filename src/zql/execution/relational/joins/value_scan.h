// Rows from the literal values of a plan node instead of a collection: for every input row, one
// row per value (a copy of the input row with the value added), then the end of stream. The
// values are finished, so nothing is evaluated.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::plan::value_scan {
struct ValueScanOperator;
}

namespace zelto::zql::value {
class Item;
}

namespace zelto::zql::execution::relational {

class ValueScanOperator final : public ExecutionOperator {
 public:
  ValueScanOperator(std::shared_ptr<const plan::value_scan::ValueScanOperator> node, SenderPtr output,
                    ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  std::shared_ptr<const plan::value_scan::ValueScanOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
};

// The row emitted for `value`: a copy of `input` with the value stored under the alias; without
// one, an object's members each become a part (on the start row, with the id its "_id" names when
// that is a valid id) and any other value the part "($1)". A document of
// an INSERT (on the start row) becomes the row's whole content, as one part.
value::Item value_scan_row(const value::Item& input, const plan::value_scan::ValueScanOperator& node,
                           std::size_t index);

}  // namespace zelto::zql::execution::relational
