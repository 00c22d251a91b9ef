#include "zql/execution/relational/streaming/projection.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/projection.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

namespace {

// The projected members as they are set and unset, column by column, made into an object once at
// the end: a wide projection inserted member by member would move the later members each time.
// A name ends as its last step left it.
class ProjectedMembers {
 public:
  ProjectedMembers() : steps_(scratch()) { steps_.clear(); }
  ~ProjectedMembers() { steps_.clear(); }
  ProjectedMembers(const ProjectedMembers&) = delete;
  ProjectedMembers& operator=(const ProjectedMembers&) = delete;

  void set(std::string name, types::Value value) { steps_.emplace_back(std::move(name), std::move(value)); }
  void unset(std::string name) {
    steps_.emplace_back(std::move(name), std::nullopt);
    any_unset_ = true;
  }
  types::Value::Object take() && {
    types::ValueMembers members;
    members.reserve(steps_.size());
    if (!any_unset_) {
      for (auto& [name, value] : steps_) members.emplace_back(std::move(name), std::move(*value));
      return types::object_from_members(std::move(members));
    }
    std::stable_sort(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      const bool last_of_name = i + 1 == steps_.size() || steps_[i + 1].first != steps_[i].first;
      if (last_of_name && steps_[i].second) {
        members.emplace_back(std::move(steps_[i].first), std::move(*steps_[i].second));
      }
    }
    return types::object_from_members(std::move(members));
  }

 private:
  using Step = std::pair<std::string, std::optional<types::Value>>;
  // One list per thread, kept from row to row: a projection is made without waiting in
  // between, so no two are filled on one thread at once.
  static std::vector<Step>& scratch() {
    thread_local std::vector<Step> steps;
    return steps;
  }
  std::vector<Step>& steps_;
  bool any_unset_ = false;
};

}  // namespace

ProjectionOperator::ProjectionOperator(std::shared_ptr<const plan::projection::ProjectionOperator> node,
                                       SenderPtr output, ReceiverPtr input)
    : StreamingOperator(node->id, std::move(output), std::move(input)),
      node_(std::move(node)),
      direct_(std::ranges::all_of(node_->projections,
                                  [](const auto& binding) { return evaluates_directly(binding.expr); })) {}

namespace {

// The projected object, from the result of each element in order.
types::Value::Object project_members(const plan::projection::ProjectionOperator& node,
                                     std::vector<async_expression::EvalResult>& results, ExecutionContext& context,
                                     request::OpProfileData& profile) {
  ProjectedMembers members;
  for (std::size_t i = 0; i < node.projections.size() && i < results.size(); ++i) {
    const auto& binding = node.projections[i];
    auto& result = results[i];
    if (!result) {
      profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
      if (context.note_swallowed_error()) {
        ZLOG_WARN(kRelationalTarget, "projection element failed to evaluate; the field is left out",
                  logging::field("operator", std::string("projection")), logging::schema_name("alias", binding.alias),
                  logging::field("error", zql::errors::log_text(result.error())));
      }
      continue;
    }
    // Owned results are moved; a value borrowed from the row or the plan is copied once.
    auto evaluated = std::move(*result).into_eval_value();
    types::Value* v = evaluated.get();
    if (v == nullptr) {
      members.unset(binding.alias);
      continue;
    }
    if (!binding.alias.empty()) {
      members.set(binding.alias, std::move(*v));
      continue;
    }
    // A wildcard spreads its object's fields; anything else it yields adds nothing.
    if (auto* object = v->if_object()) {
      for (auto& [field, field_value] : *object) members.set(field, std::move(field_value));
    }
  }
  return std::move(members).take();
}

// The projected object as a row of its own: its id a projected "_id", else the received row's.
value::Item projected_row(const value::Item& item, types::Value::Object projected) {
  types::DocumentId id = item.id();
  if (auto it = projected.find(value::kIdField); it != projected.end()) {
    // An "_id" that cannot be a document id gets a fresh one, which the row then shows.
    // (Not value_or: the fresh id, a random draw, would be made for every row.)
    if (auto named = value::to_id(it->second)) {
      id = std::move(*named);
    } else {
      id = types::DocumentId();
    }
  }
  return value::Item::from_object_with_id(std::move(id), std::move(projected));
}

}  // namespace

value::Item project_row(const plan::projection::ProjectionOperator& node, value::Item item,
                        std::vector<async_expression::EvalResult> results, ExecutionContext& context,
                        request::OpProfileData& profile) {
  types::Value::Object projected = project_members(node, results, context, profile);
  if (node.keep_input) {
    item.set_value(std::string(kProjectionField), types::Value(std::move(projected)));
    return item;
  }
  return projected_row(item, std::move(projected));
}

value::Item project_lent_row(const plan::projection::ProjectionOperator& node, const value::Item& item,
                             std::vector<async_expression::EvalResult>& results, ExecutionContext& context,
                             request::OpProfileData& profile) {
  types::Value::Object projected = project_members(node, results, context, profile);
  results.clear();
  if (node.keep_input) {
    value::Item kept = item;
    kept.set_value(std::string(kProjectionField), types::Value(std::move(projected)));
    return kept;
  }
  return projected_row(item, std::move(projected));
}

runtime::Task<SendOutcome> ProjectionOperator::do_row(value::Item item,
                                                     const std::shared_ptr<ExecutionContext>& context,
                                                     request::OpProfileData& profile) {
  std::vector<async_expression::EvalResult> results;
  results.reserve(node_->projections.size());
  if (direct_) {
    for (const auto& binding : node_->projections) results.push_back(evaluate_directly(binding.expr, item, *context));
    auto row = project_row(*node_, std::move(item), std::move(results), *context, profile);
    co_return co_await send_row(std::move(row), profile);
  }
  for (const auto& binding : node_->projections) {
    auto eval_context = context->eval_context();
    if (!eval_context) zelto::panic("execution context set before ZQL execution");
    // Store-backed functions in the element reach the store through the request's context.
    std::shared_ptr<ExecutionContext> store_context = context;
    auto document = async_expression::document_of(item);
    results.push_back(co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
        std::move(store_context), binding.expr, document, std::move(eval_context)));
  }
  auto row = project_row(*node_, std::move(item), std::move(results), *context, profile);
  co_return co_await send_row(std::move(row), profile);
}

}  // namespace zelto::zql::execution::relational
