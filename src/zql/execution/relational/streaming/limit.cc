#include "zql/execution/relational/streaming/limit.h"

#include <utility>

#include "logging/log.h"
#include "zql/plan/relational/limit.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

LimitOperator::LimitOperator(std::shared_ptr<const plan::limit::LimitOperator> node, SenderPtr output,
                             ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)), node_(std::move(node)) {}

runtime::Task<SendOutcome> LimitOperator::do_row(value::Item item, const std::shared_ptr<ExecutionContext>&,
                                                request::OpProfileData& profile) {
  ++rows_;
  if (rows_ <= node_->limit) co_return co_await send_row(std::move(item), profile);
  // One row too many: the run is over. The reset outcome makes whoever feeds this operator
  // abandon the rest of the run.
  mark_eos_sent();
  { value::Item dropped = std::move(item); }
  auto outcome = co_await output().send(value::Item::new_eos());
  if (outcome == SendOutcome::Stopped) {
    ZLOG_DEBUG(kRelationalTarget, "Failed to send EOS");
    co_return SendOutcome::Stopped;
  }
  co_return SendOutcome::Reset;
}

}  // namespace zelto::zql::execution::relational
