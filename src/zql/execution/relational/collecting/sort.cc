#include "zql/execution/relational/collecting/sort.h"

#include <algorithm>
#include <string>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/relational/streaming/run_loop.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/relational/sort.h"

namespace zelto::zql::execution::relational {

using exchange::SendOutcome;

namespace sort {

Heap new_heap(const plan::sort::SortOperator& node) {
  std::vector<ql::sorting::OrderByTerm> keys;
  keys.reserve(node.order_by.size() + 1);
  for (const auto& [expr, direction] : node.order_by) keys.emplace_back(ql::Expression::compile_zql(expr), direction);
  keys.emplace_back(ql::Expression::compile_zql(zql_shared::ScalarExpr(zql_shared::ScalarExpr::GetDocumentId{})),
                    types::QuerySortDirection::Ascending);
  // ZQL keys compare under the query collation: NULL after every value, MISSING after NULL.
  auto heap = Heap::create(std::move(keys), node.limit.has_value(), node.limit.value_or(0), node.offset, false);
  if (!heap) zelto::panic("projection heap should be created");
  return std::move(*heap);
}

}  // namespace sort

namespace {

const zql_shared::ScalarExpr& key_expression(const ql::sorting::OrderByTerm& term) {
  const zql_shared::ScalarExpr* expr = term.first.main().zql();
  if (expr == nullptr) zelto::panic("sort key is not a ZQL expression");
  return *expr;
}

// Appends the key `result` makes; a failed key sorts as NULL.
void add_key(ql::sorting::Projection& keys, async_expression::EvalResult result, ExecutionContext& context,
             request::OpProfileData& profile) {
  if (!result) {
    profile.evaluation_errors.fetch_add(1, std::memory_order_relaxed);
    if (context.note_swallowed_error()) {
      ZLOG_WARN(kRelationalTarget, "sort key failed to evaluate; the row sorts as if it were NULL",
                logging::field("operator", std::string("sort")),
                logging::field("error", zql::errors::log_text(result.error())));
    }
    keys.emplace_back(types::Value::null());
    return;
  }
  keys.push_back(std::move(*result).into_eval_value());
}

// The key tuple of `item` under the heap's keys, as plain calls: only for keys that all evaluate
// directly.
ql::sorting::Projection direct_keys(const sort::Heap& heap, const value::Item& item, ExecutionContext& context,
                                    request::OpProfileData& profile) {
  ql::sorting::Projection keys;
  keys.reserve(heap.terms().size());
  // A live query's sort orders by the document id up to three times running (its own key, the
  // observer's and the heap's tie-break): a key that is the same id again right after the id was
  // read is a copy of it. A failed read is not copied, so that each failure is counted as before.
  const zql_shared::ScalarExpr::GetDocumentId* last_id = nullptr;
  for (const auto& term : heap.terms()) {
    const zql_shared::ScalarExpr& expr = key_expression(term);
    const auto* id = expr.get_if<zql_shared::ScalarExpr::GetDocumentId>();
    if (id != nullptr && last_id != nullptr && id->alias == last_id->alias) {
      auto value = keys.back();
      keys.push_back(std::move(value));
      continue;
    }
    auto result = evaluate_directly(expr, item, context);
    last_id = result.has_value() ? id : nullptr;
    add_key(keys, std::move(result), context, profile);
  }
  return keys;
}

}  // namespace

SortOperator::SortOperator(std::shared_ptr<const plan::sort::SortOperator> node, SenderPtr output, ReceiverPtr input)
    : node_(std::move(node)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<ql::sorting::Projection> SortOperator::evaluate_keys(const sort::Heap& heap, const value::Item& item,
                                                                  const std::shared_ptr<ExecutionContext>& context,
                                                                  request::OpProfileData& profile) {
  ql::sorting::Projection keys;
  for (const auto& term : heap.terms()) {
    const zql_shared::ScalarExpr& expr = key_expression(term);
    auto eval_context = context->eval_context();
    if (!eval_context) zelto::panic("execution context set before ZQL execution");
    // Store-backed functions in a key reach the store through the request's context.
    std::shared_ptr<ExecutionContext> store_context = context;
    auto document = async_expression::document_of(item);
    auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
        std::move(store_context), expr, document, std::move(eval_context));
    add_key(keys, std::move(result), *context, profile);
  }
  co_return keys;
}

runtime::Task<SendOutcome> SortOperator::emit(std::vector<sort::Heap::Element> sorted, std::uint64_t offset,
                                              value::Item eos, request::OpProfileData& profile) {
  for (std::size_t i = offset < sorted.size() ? static_cast<std::size_t>(offset) : sorted.size(); i < sorted.size();
       ++i) {
    auto heartbeat_yields = output_->heartbeat_yields();
    auto sender_yields = output_->yields();
    auto receiver_yields = input_->yields();
    co_await budget_.check_budget(profile, heartbeat_yields, sender_yields, receiver_yields);
    profile.set_sending();
    auto outcome = co_await output_->send(std::move(sorted[i].second));
    // A reset drops the rest of the run with its end of stream; a stop ends the operator.
    if (outcome != SendOutcome::Delivered) co_return outcome;
    profile.documents_out.fetch_add(1, std::memory_order_relaxed);
  }
  eos_sent_ = true;
  profile.set_sending();
  auto outcome = co_await output_->send(std::move(eos));
  if (outcome == SendOutcome::Stopped) {
    ZLOG_DEBUG(kRelationalTarget, "Failed to forward EOS");
    co_return SendOutcome::Stopped;
  }
  output_->reset();
  co_return SendOutcome::Delivered;
}

runtime::Task<void> SortOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  auto heap = sort::new_heap(*node_);
  // Keys that cannot wait are evaluated as plain calls; any store-backed one keeps every key awaited.
  const bool direct =
      std::ranges::all_of(heap.terms(), [](const auto& term) { return evaluates_directly(key_expression(term)); });
  profile->set_receiving();
  for (;;) {
    auto next = co_await next_row(*output_, *input_, budget_, *profile, kRelationalTarget);
    if (!next) break;
    value::Item item = std::move(*next);
    if (!item.is_eos()) {
      profile->documents_in.fetch_add(1, std::memory_order_relaxed);
      eos_sent_ = false;
      if (output_->maybe_reset()) {
        // The consumer abandoned the run: what was collected for it goes too.
        input_->reset();
        heap = sort::new_heap(*node_);
      } else {
        // An if, not a conditional expression: g++ 12 frees an awaited operand of one twice.
        ql::sorting::Projection keys;
        if (direct) {
          keys = direct_keys(heap, item, *context, *profile);
        } else {
          keys = co_await evaluate_keys(heap, item, context, *profile);
        }
        heap.add_entry(std::move(keys), std::move(item));
      }
      profile->set_receiving();
      continue;
    }
    const std::uint64_t offset = heap.offset();
    auto sorted = std::move(heap).into_sorted();
    heap = sort::new_heap(*node_);
    auto outcome = co_await emit(std::move(sorted), offset, std::move(item), *profile);
    if (outcome == SendOutcome::Stopped) break;
    if (outcome == SendOutcome::Reset) input_->reset();
    profile->set_receiving();
  }
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent_, "sort", kRelationalTarget);
}

}  // namespace zelto::zql::execution::relational
