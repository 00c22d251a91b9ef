// What CREATE INDEX and DROP INDEX share: one change through the collection's indexer, a failure
// forwarded as the statement's error unless the statement tolerates it, no rows and no end of
// stream. The input is never read; it is there to pass a stop on.
//
// IF NOT EXISTS and IF EXISTS tolerate the store's failure of that kind only (an index that
// already exists, an index that is not there), never a failure whose text merely reads alike.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "runtime/task.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::access {
class CollectionAccess;
class Indexer;
}
namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::modification {

class IndexDefinitionOperator : public ExecutionOperator {
 public:
  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) final;

 protected:
  IndexDefinitionOperator(std::uint64_t operator_id, std::shared_ptr<access::CollectionAccess> collection,
                          SenderPtr output, ReceiverPtr input);

  // The index change itself.
  virtual runtime::Task<std::expected<void, Error>> change(access::Indexer& indexer) = 0;
  // The failure the statement lets pass, if any.
  virtual std::optional<errors::Error::StoreFailure> tolerated() const noexcept = 0;
  // Whether the profile shows sending for a failure before it is known to be tolerated.
  virtual bool sending_before_tolerance() const noexcept = 0;

 private:
  std::uint64_t operator_id_;
  std::shared_ptr<access::CollectionAccess> collection_;
  SenderPtr output_;
  ReceiverPtr input_;
};

}  // namespace zelto::zql::execution::modification
