// UPDATE: every row of the run holds one selected document under the statement's alias. At the
// end of the run the statement's mutations are turned into field mutators for each document and
// applied with one store call; with RETURNING the store's updated rows are sent on.
//
// A row with no object under the alias is skipped and noted in the log; a mutation that cannot
// be built for one document fails the statement before anything is written.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "zql/execution/modification/modification_frame.h"
#include "zql/value/item.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/mutators.h"

namespace zelto::zql::access {
class CollectionAccess;
}
namespace zelto::zql::plan::update {
struct UpdateOperator;
}

namespace zelto::zql::execution::modification {

// The mutators that change the document a row holds under the statement's alias, the row then
// left with that document alone; nothing for a row without one (logged without its content); the
// failure's text when a mutation cannot be built for it.
std::expected<std::optional<zql_shared::MapMutators>, std::string> row_mutators(
    const plan::update::UpdateOperator& node, const zql_shared::CrdtTypeDef& definition,
    const std::map<std::string, types::Value, std::less<>>& parameters, value::Item& row);

class UpdateOperator final : public ModificationOperator {
 public:
  UpdateOperator(std::shared_ptr<const plan::update::UpdateOperator> node,
                 std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input);

 private:
  std::string_view name() const noexcept override { return "update"; }
  std::string_view log_target() const noexcept override;
  void gather(value::Item row) override { rows_.push_back(std::move(row)); }
  void drop_run() override { rows_.clear(); }
  runtime::Task<RunEnd> write(const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;

  std::shared_ptr<const plan::update::UpdateOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  zql_shared::CrdtTypeDef definition_;
  std::vector<value::Item> rows_;
};

}  // namespace zelto::zql::execution::modification
