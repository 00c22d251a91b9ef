// A remove statement carried out on other peers instead of the local store. The operator gathers
// the ids of its input rows up to each end of stream, then asks every node that passes the node
// filter to remove them with a generated statement, and emits (with RETURNING) the gathered rows
// whose ids a node reports as removed. The ids the nodes report are added to the request's
// changed ids when the operator ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::request {
class OpProfileData;
}
namespace zelto::zql::access {
class RemoteNodeAccess;
}
namespace zelto::zql::plan::remote_remove {
struct RemoteRemoveOperator;
}

namespace zelto::zql::execution::modification {

// The statement a node runs: it removes the documents listed in the argument "ids" from the
// collection and returns the `_id` of each. Both names are quoted, so no name can change what
// the statement does.
std::string remote_remove_statement(zql_shared::ast::RemoveMode mode, std::string_view datasource,
                                    std::string_view collection);

class RemoteRemoveOperator final : public ExecutionOperator {
 public:
  RemoteRemoveOperator(std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator> node,
                       std::shared_ptr<access::RemoteNodeAccess> remote, SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  enum class RunEnd { NextRun, Abandoned, Finish, Closed };

  // Asks the nodes to remove the gathered ids and forwards the run's end of stream.
  runtime::Task<RunEnd> removal_run(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile,
                                    std::vector<types::DocumentId>& reported, bool& eos_sent);
  // The gathered ids a node is asked to remove: all but those of rows that name another node.
  types::Value::Array ids_for(const std::string& label) const;

  std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator> node_;
  std::shared_ptr<access::RemoteNodeAccess> remote_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
  // The ids gathered since the last end of stream, in byte order; with RETURNING, the row of each.
  std::map<types::DocumentId, std::optional<value::Item>> removals_;
};

}  // namespace zelto::zql::execution::modification
