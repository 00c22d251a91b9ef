/*
 * Runs one index change per execution: it takes the indexer from the collection, awaits the
 * derived statement's change on it, and reports progress through the operator's profile. A failure
 * goes to the output unless the derived class tolerates its kind, and both outcomes then meet in
 * the same step, which passes on a stop or closes the output.
 */
#include "zql/execution/modification/index_definition.h"

#include <utility>

#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"

namespace zelto::zql::execution::modification {

namespace {

constexpr std::string_view kTarget = "zql::execution::index_definition";

// The local store's own wording for a collection that cannot be indexed.
Error indexing_unavailable() {
  return errors::Error::Store{"the database implementation does not support indexing"};
}

}  // namespace

IndexDefinitionOperator::IndexDefinitionOperator(std::uint64_t operator_id,
                                                 std::shared_ptr<access::CollectionAccess> collection,
                                                 SenderPtr output, ReceiverPtr input)
    : operator_id_(operator_id),
      collection_(std::move(collection)),
      output_(std::move(output)),
      input_(std::move(input)) {}

runtime::Task<void> IndexDefinitionOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(operator_id_);
  profile->set_executing();
  auto indexer = collection_->indexer();
  profile->set_receiving();
  // Starts as the failure, so a null indexer takes the same error path as a failed change. It is a
  // plain store error without a failure kind.
  std::expected<void, Error> changed = std::unexpected(indexing_unavailable());
  // Index statements reach only collections that can be indexed; one that cannot still only
  // fails its statement.
  if (indexer) changed = co_await change(*indexer);
  if (!changed) {
    const auto tolerate = tolerated();
    const bool tolerable = tolerate && changed.error().is_store_failure(*tolerate);
    if (sending_before_tolerance() || !tolerable) profile->set_sending();
    if (!tolerable) co_await forward_error(*output_, std::move(changed.error()), kTarget);
  }
  profile->set_idle();
  // An output is closed here only when neither end was stopped; a forwarded error does not replace
  // the close.
  if (input_->is_stopped()) {
    output_->stop();
  } else if (output_->is_stopped()) {
    input_->stop();
  } else {
    output_->close();
  }
}

}  // namespace zelto::zql::execution::modification
