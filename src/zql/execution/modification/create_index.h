// CREATE INDEX [IF NOT EXISTS]: creates the index through the collection's indexer; a successful
// statement returns an empty result.
#pragma once

#include <memory>

#include "zql/execution/modification/index_definition.h"

namespace zelto::zql::plan::create_index {
struct CreateIndexOperator;
}

namespace zelto::zql::execution::modification {

class CreateIndexOperator final : public IndexDefinitionOperator {
 public:
  CreateIndexOperator(std::shared_ptr<const plan::create_index::CreateIndexOperator> node,
                      std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  runtime::Task<std::expected<void, Error>> change(access::Indexer& indexer) override;
  std::optional<errors::Error::StoreFailure> tolerated() const noexcept override;
  bool sending_before_tolerance() const noexcept override { return true; }

  std::shared_ptr<const plan::create_index::CreateIndexOperator> node_;
};

}  // namespace zelto::zql::execution::modification
