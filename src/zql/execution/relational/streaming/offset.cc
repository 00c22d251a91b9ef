#include "zql/execution/relational/streaming/offset.h"

#include <utility>

#include "zql/plan/relational/offset.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

OffsetOperator::OffsetOperator(std::shared_ptr<const plan::offset::OffsetOperator> node, SenderPtr output,
                               ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)), node_(std::move(node)) {}

runtime::Task<SendOutcome> OffsetOperator::do_row(value::Item item, const std::shared_ptr<ExecutionContext>&,
                                                 request::OpProfileData& profile) {
  ++rows_;
  if (rows_ <= node_->offset) co_return SendOutcome::Delivered;
  co_return co_await send_row(std::move(item), profile);
}

}  // namespace zelto::zql::execution::relational
