// What the two operators that run statements on other peers share: the label of a node, the
// node filter, the check of the rows a node returns, and how a remote failure ends an operator.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "zql/execution/execution_operator.h"
#include "zql/expression/async_expression.h"

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::modification {

// "host:port" of the node a URL names; "unknown:0" for text that is no URL.
std::string node_label(std::string_view url);

// Whether the node filter lets the node take part: only a boolean true passes. A filter that
// fails to evaluate excludes the node, and the failure is counted in the profile.
runtime::Task<bool> node_filter_passes(const zql_shared::ScalarExpr& filter, async_expression::detail::Document probe,
                                       const std::shared_ptr<ExecutionContext>& context,
                                       request::OpProfileData& profile, std::string_view target);

// A node's row that no row can hold: a plain value that is not an object. Peers' data must not
// reach the operators that take every part for an object.
std::optional<Error> refuse_remote_row(const value::ScanItem& row);

// Ends an operator after a remote failure: the error goes to the consumer (logged when it
// cannot), the output is closed, and the input, which nobody reads any more, is stopped.
runtime::Task<void> finish_on_remote_error(ItemSender& output, ItemReceiver& input, Error error,
                                           request::OpProfileData& profile, std::string_view target);

}  // namespace zelto::zql::execution::modification
