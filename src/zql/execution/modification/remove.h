// EVICT, DELETE and TOMBSTONE: the operator gathers the ids of the rows of the run, each once,
// and removes those documents with one store call in the statement's mode. With RETURNING the
// selected rows of the documents the store reports as removed are sent on, in the store's order;
// without it no row is kept, only its id.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zql/execution/modification/modification_frame.h"

namespace zelto::zql::access {
class CollectionAccess;
}
namespace zelto::zql::plan::remove {
struct RemoveOperator;
}

namespace zelto::zql::execution::modification {

// The ids of a removal's rows in id order, each with its latest row when RETURNING needs it.
using Removals = std::map<types::DocumentId, std::optional<value::Item>>;

// Notes the row's id, and keeps the row when `returning`.
void add_removal(Removals& removals, value::Item row, bool returning);

// The kept rows of the ids the store reports as removed, in the store's order; empties
// `removals`.
std::vector<value::Item> removed_rows(Removals& removals, const std::vector<types::DocumentId>& removed);

class RemoveOperator final : public ModificationOperator {
 public:
  RemoveOperator(std::shared_ptr<const plan::remove::RemoveOperator> node,
                 std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  std::string_view name() const noexcept override { return "remove"; }
  std::string_view log_target() const noexcept override;
  void gather(value::Item row) override;
  void drop_run() override { removals_.clear(); }
  runtime::Task<RunEnd> write(const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;

  std::shared_ptr<const plan::remove::RemoveOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  Removals removals_;
};

}  // namespace zelto::zql::execution::modification
