#include "zql/execution/scan/id_scan.h"

#include <string_view>
#include <utility>

#include "logging/panic.h"
#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::id_scan";
constexpr std::string_view kIdScanName = "id_scan";
}  // namespace

using exchange::SendOutcome;

IdScanOperator::IdScanOperator(std::shared_ptr<const plan::id_scan::IdScanOperator> node,
                               std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                               ReceiverPtr input)
    : PassLoop(node->id, kIdScanName, kTarget, std::move(output), std::move(input)),
      node_(std::move(node)),
      collection_(std::move(collection)) {}

runtime::Task<PassEnd> IdScanOperator::fetch_and_emit(std::vector<types::Value> ids, const value::Item& current,
                                                      request::OpProfileData& profile) {
  profile.set_receiving();
  auto found = co_await collection_->get_by_id(std::move(ids));
  profile.set_executing();
  if (!found) {
    co_await fail(std::move(found.error()));
    co_return PassEnd::Failed;
  }
  for (auto& item : *found) {
    value::Item row = current;
    (void)row.set_scan_item(node_->alias, std::move(item));
    profile.set_sending();
    auto outcome = co_await output().send(std::move(row));
    if (outcome == SendOutcome::Delivered) {
      profile.set_executing();
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    co_return outcome == SendOutcome::Reset ? PassEnd::Abandoned : PassEnd::Stopped;
  }
  co_return PassEnd::Complete;
}

runtime::Task<PassEnd> IdScanOperator::pass(value::Item current, const std::shared_ptr<ExecutionContext>& context,
                                            request::OpProfileData& profile) {
  profile.set_executing();
  const std::size_t batch_size = context->batch_size();
  const auto& exprs = node_->ids;
  std::vector<types::Value> batch;
  // Sends the batch once it is full; the pass goes on while the answer is Complete.
  auto full = [&] { return batch.size() >= batch_size; };

  for (std::size_t i = 0;; ++i) {
    co_await check_budget(profile, 0);
    if (i == exprs.size()) break;
    const auto& expr = exprs[i];

    if (const auto* literal = expr.get_if<zql_shared::ScalarExpr::Literal>()) {
      // A literal array is one id, never taken apart.
      batch.push_back(literal->value);
    } else {
      auto eval_context = context->eval_context();
      if (!eval_context) zelto::panic("execution context set before ZQL execution");
      std::shared_ptr<ExecutionContext> store_context = context;
      auto document = async_expression::document_of(current);
      auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
          std::move(store_context), expr, document, std::move(eval_context));
      if (!result) {
        // Skipping an id that failed to evaluate would answer a broken statement with fewer
        // rows, as if it had succeeded: the failure goes to the consumer and ends the scan.
        co_await fail(Error(std::move(result.error())));
        co_return PassEnd::Failed;
      }
      const types::Value* value = result->get();
      if (value == nullptr) continue;  // MISSING names no document
      // However long the array, the store sees at most a batch of ids per call.
      for (const auto& id : named_ids(*value, exprs.size() == 1)) {
        batch.push_back(id);
        if (!full()) continue;
        auto end = co_await fetch_and_emit(std::move(batch), current, profile);
        batch = {};
        if (end != PassEnd::Complete) co_return end;
      }
    }
    if (full()) {
      auto end = co_await fetch_and_emit(std::move(batch), current, profile);
      batch = {};
      if (end != PassEnd::Complete) co_return end;
    }
  }
  if (!batch.empty()) co_return co_await fetch_and_emit(std::move(batch), current, profile);
  co_return PassEnd::Complete;
}

}  // namespace zelto::zql::execution::scan
