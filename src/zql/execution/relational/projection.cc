#include "zql/execution/relational/projection.h"

#include <string>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/projection.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

ProjectionOperator::ProjectionOperator(std::shared_ptr<const plan::projection::ProjectionOperator> node,
                                       SenderPtr output, ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)), node_(std::move(node)) {}

runtime::Task<SendOutcome> ProjectionOperator::do_row(value::Item item,
                                                     const std::shared_ptr<ExecutionContext>& context,
                                                     request::OpProfileData& profile) {
  types::Value::Object projected;
  for (const auto& binding : node_->projections) {
    auto eval_context = context->eval_context();
    if (!eval_context) zelto::panic("execution context set before ZQL execution");
    // Store-backed functions in the element reach the store through the request's context.
    std::shared_ptr<ExecutionContext> store_context = context;
    auto document = async_expression::document_of(item);
    auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
        std::move(store_context), binding.expr, document, std::move(eval_context));
    if (!result) {
      profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
      if (context->note_swallowed_error()) {
        ZLOG_WARN(kLogTarget, "projection element failed to evaluate; the field is left out",
                  logging::field("operator", std::string(name())), logging::field("alias", binding.alias),
                  logging::field("error", result.error().message()));
      }
      continue;
    }
    // Owned results are moved; a value borrowed from the row or the plan is copied once.
    auto evaluated = std::move(*result).into_eval_value();
    types::Value* v = evaluated.get();
    if (v == nullptr) {
      projected.erase(binding.alias);
      continue;
    }
    if (!binding.alias.empty()) {
      projected.insert_or_assign(binding.alias, std::move(*v));
      continue;
    }
    // A wildcard spreads its object's fields; anything else it yields adds nothing.
    if (auto* object = v->if_object()) {
      for (auto& [field, field_value] : *object) projected.insert_or_assign(field, std::move(field_value));
    }
  }

  if (node_->keep_input) {
    item.set_value(std::string(kProjectionField), types::Value(std::move(projected)));
    co_return co_await send_row(std::move(item), profile);
  }
  types::DocumentId id = item.id();
  if (auto it = projected.find(value::kIdField); it != projected.end()) {
    // An "_id" that cannot be a document id gets a fresh one, which the row then shows.
    id = value::to_id(it->second).value_or(types::DocumentId());
  }
  auto row = value::Item::from_object_with_id(std::move(id), std::move(projected));
  co_return co_await send_row(std::move(row), profile);
}

}  // namespace zelto::zql::execution::relational
