/*
 * Holds the steps shared by operators that talk to other peers. Before a call, a node's URL
 * becomes a label and the node filter is evaluated against the caller's probe document. Afterwards
 * the returned rows are checked, and one routine shuts an operator down when the remote side
 * fails. Nothing here keeps state of its own; counters go to the caller's profile.
 */
#include "zql/execution/modification/remote_node.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/resolver/records/node_from_url.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::modification {

std::string node_label(std::string_view url) {
  // A URI reference may lack a scheme and a host, so text such as "peer-a" parses too and goes to
  // node_from_url like a full URL.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return node_from_url(boost::urls::url_view());
  return node_from_url(*parsed);
}

runtime::Task<bool> node_filter_passes(const zql_shared::ScalarExpr& filter, async_expression::detail::Document probe,
                                       const std::shared_ptr<ExecutionContext>& context,
                                       request::OpProfileData& profile, std::string_view target) {
  auto eval_context = context->eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  std::shared_ptr<ExecutionContext> store_context = context;
  auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
      std::move(store_context), filter, probe, std::move(eval_context));
  if (!result) {
    // Each failure is counted, but the warning depends on note_swallowed_error, so the counter can
    // exceed the number of log lines.
    profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
    if (context->note_swallowed_error()) {
      ZLOG_WARN(target, "node filter failed to evaluate; the node is left out",
                logging::field("error", zql::errors::log_text(result.error())));
    }
    co_return false;
  }
  const types::Value* v = result->get();
  // A missing result, a null, the number 1 and the string "true" all leave the node out.
  co_return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

std::optional<Error> refuse_remote_row(const value::ScanItem& row) {
  const auto* materialised = row.if_materialised();
  if (materialised == nullptr || materialised->value.is_object()) return std::nullopt;
  return Error(zql_shared::EvalError::internal_execution_error("remote node returned a row that is not an object"));
}

runtime::Task<void> finish_on_remote_error(ItemSender& output, ItemReceiver& input, Error error,
                                           request::OpProfileData& profile, std::string_view target) {
  auto sent = co_await output.error(std::move(error));
  if (!sent) {
    ZLOG_DEBUG(target, fmt::format("Failed to forward error: {}", sent.error() ? errors::log_text(*sent.error())
                                                                             : std::string("(error unavailable)")));
  }
  // The error is sent before the close, so the consumer meets it ahead of the end. Callers return
  // right after this and do not run finish_operator.
  output.close();
  input.stop();
  profile.set_idle();
}

}  // namespace zelto::zql::execution::modification
