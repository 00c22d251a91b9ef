#include "zql/execution/relational/streaming/final_projection.h"

#include <utility>

#include "zql/execution/relational/streaming/projection.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

namespace {

std::optional<std::string> unnest_target(const std::optional<std::string>& part) {
  if (!part) return std::nullopt;
  if (part->empty()) return std::string(kProjectionField);
  return *part;
}

}  // namespace

FinalProjectionOperator::FinalProjectionOperator(
    std::shared_ptr<const plan::final_projection::FinalProjectionOperator> node, SenderPtr output, ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)),
      node_(std::move(node)),
      target_(unnest_target(node_->part)) {}

runtime::Task<SendOutcome> FinalProjectionOperator::do_row(value::Item item, const std::shared_ptr<ExecutionContext>&,
                                                          request::OpProfileData& profile) {
  if (target_) {
    // A row without the field leaves as it came, auxiliary fields included.
    item.unnest(*target_);
  } else {
    item.clean_up();
  }
  co_return co_await send_row(std::move(item), profile);
}

}  // namespace zelto::zql::execution::relational
