// DROP INDEX [IF EXISTS]: removes the index through the collection's indexer; a successful
// statement returns an empty result.
#pragma once

#include <memory>

#include "zql/execution/modification/index_definition.h"

namespace zelto::zql::plan::drop_index {
struct DropIndexOperator;
}

namespace zelto::zql::execution::modification {

class DropIndexOperator final : public IndexDefinitionOperator {
 public:
  DropIndexOperator(std::shared_ptr<const plan::drop_index::DropIndexOperator> node,
                    std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  runtime::Task<std::expected<void, Error>> change(access::Indexer& indexer) override;
  std::optional<errors::Error::StoreFailure> tolerated() const noexcept override;
  bool sending_before_tolerance() const noexcept override { return false; }

  std::shared_ptr<const plan::drop_index::DropIndexOperator> node_;
};

}  // namespace zelto::zql::execution::modification
