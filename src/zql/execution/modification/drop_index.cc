/*
 * Fills in what the shared index-definition operator leaves open for DROP INDEX: removal by name,
 * and the one store failure the statement may forgive.
 */
#include "zql/execution/modification/drop_index.h"

#include <string>
#include <utility>

#include "zql/access/collection_access.h"
#include "zql/plan/modification/drop_index.h"

namespace zelto::zql::execution::modification {

// node->id is read for the base before node_ takes the pointer over.
DropIndexOperator::DropIndexOperator(std::shared_ptr<const plan::drop_index::DropIndexOperator> node,
                                     std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                                     ReceiverPtr input)
    : IndexDefinitionOperator(node->id, std::move(collection), std::move(output), std::move(input)),
      node_(std::move(node)) {}

runtime::Task<std::expected<void, Error>> DropIndexOperator::change(access::Indexer& indexer) {
  // Copied because the plan node is shared and const.
  std::string name = node_->name;
  co_return co_await indexer.drop_index(std::move(name));
}

std::optional<errors::Error::StoreFailure> DropIndexOperator::tolerated() const noexcept {
  // Only a missing index can be forgiven; with the flag set, nothing is.
  if (node_->fail_if_not_exists) return std::nullopt;
  return errors::Error::StoreFailure::IndexNotFound;
}

}  // namespace zelto::zql::execution::modification
