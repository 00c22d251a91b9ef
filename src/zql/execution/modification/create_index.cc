/*
 * Fills in what the shared index-definition operator leaves open for CREATE INDEX: the change
 * asked of the indexer, and the one store failure the statement may forgive.
 */
#include "zql/execution/modification/create_index.h"

#include <string>
#include <utility>
#include <vector>

#include "zql/access/collection_access.h"
#include "zql/plan/modification/create_index.h"

namespace zelto::zql::execution::modification {

// The base is initialised before node_, so node->id is read before the pointer is moved away.
CreateIndexOperator::CreateIndexOperator(std::shared_ptr<const plan::create_index::CreateIndexOperator> node,
                                         std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                                         ReceiverPtr input)
    : IndexDefinitionOperator(node->id, std::move(collection), std::move(output), std::move(input)),
      node_(std::move(node)) {}

runtime::Task<std::expected<void, Error>> CreateIndexOperator::change(access::Indexer& indexer) {
  // The plan node is const and shared, so copies are what the indexer call consumes.
  std::string name = node_->name;
  std::vector<zql_shared::IndexKey> keys = node_->keys;
  co_return co_await indexer.create_index(std::move(name), std::move(keys));
}

std::optional<errors::Error::StoreFailure> CreateIndexOperator::tolerated() const noexcept {
  // Without IF NOT EXISTS, nullopt means no failure is forgiven.
  if (node_->fail_if_exists) return std::nullopt;
  return errors::Error::StoreFailure::IndexAlreadyExists;
}

}  // namespace zelto::zql::execution::modification
