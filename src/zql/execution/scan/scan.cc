#include "zql/execution/scan/scan.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <utility>

#include "zql/access/collection_access.h"
#include "zql/execution/execution_context.h"
#include "zql/request/request.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/plan/scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::scan";

using zql_shared::ScalarExpr;

// Gives every parameter of `e` its argument's value; whether there was any. The store evaluates a
// pushed condition on its own, without the request's arguments.
bool bind_parameters(ScalarExpr& e, const types::Value::Object& arguments) {
  if (const auto* p = e.get_if<ScalarExpr::Parameter>()) {
    auto it = arguments.find(p->name);
    if (it != arguments.end()) e = ScalarExpr::literal(it->second);
    return true;
  }
  bool bound = false;
  const auto bind = [&](const ScalarExpr& x) { bound = bind_parameters(const_cast<ScalarExpr&>(x), arguments) || bound; };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ScalarExpr::ArraySearch>) {
          bind(*n.condition);
        } else if constexpr (std::is_same_v<T, ScalarExpr::ArrayObjectTransform>) {
          bind(*n.v_expr);
          if (n.n_expr) bind(**n.n_expr);
          if (n.condition) bind(**n.condition);
        } else if constexpr (std::is_same_v<T, ScalarExpr::Case>) {
          for (const auto& wt : n.when_then) {
            bind(*wt.when);
            bind(*wt.then);
          }
          if (n.case_else) bind(**n.case_else);
        } else if constexpr (std::is_same_v<T, ScalarExpr::Aggregate>) {
          bind(n.aggregate->arg);
        }
      },
      e.node());
  // The copy is the caller's own: its sub-expressions may change in place.
  for (const ScalarExpr* child : e.get_children()) bind(*child);
  if (bound) {
    if (const auto* in = e.get_if<ScalarExpr::InExpr>()) {
      // The IN-list key is derived from the array expression: rebuilt through the constructor.
      ScalarExpr expr = in->expr();
      ScalarExpr array = in->array_expr();
      e = ScalarExpr(ScalarExpr::InExpr(std::move(expr), std::move(array)));
    }
  }
  return bound;
}
constexpr std::string_view kScanName = "scan";
}  // namespace

using exchange::SendOutcome;

ScanOperator::ScanOperator(std::shared_ptr<const plan::scan::ScanOperator> node,
                           std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input)
    // The end of stream arriving as input is not special here: it runs a pass too.
    : PassLoop(node->id, kScanName, kTarget, std::move(output), std::move(input), {.forward_input_eos = false}),
      node_(std::move(node)),
      collection_(std::move(collection)) {
  batch_.reserve(kScanBatch);
}

runtime::Task<PassEnd> ScanOperator::pass(value::Item current, const std::shared_ptr<ExecutionContext>& context,
                                          request::OpProfileData& profile) {
  profile.set_receiving();
  std::optional<access::ScanDescriptor> bound;
  if (const auto* pushed = node_->scan.operation.if_collection(); pushed != nullptr && context != nullptr) {
    ScalarExpr condition = pushed->condition;
    if (bind_parameters(condition, context->arguments())) {
      bound = node_->scan;
      std::get<access::ScanOperation::Collection>(bound->operation.node).condition = std::move(condition);
    }
  }
  auto opened = co_await collection_->collection_scan(bound ? *bound : node_->scan);
  profile.set_executing();
  if (!opened) {
    co_await fail(std::move(opened.error()));
    co_return PassEnd::Failed;
  }
  StoreStream<access::ScanReceiver> store(std::move(*opened));
  for (;;) {
    profile.set_receiving();
    batch_.clear();
    auto answer = co_await store->receive_many(batch_, kScanBatch);
    for (auto& item : batch_) {
      co_await check_budget(profile, store->yields());
      value::Item row = current;
      // An item whose id cannot be a row id still goes out; the row keeps the id it had.
      (void)row.set_scan_item(node_->alias, std::move(item));
      profile.set_sending();
      auto outcome = co_await output().send(std::move(row));
      if (outcome == SendOutcome::Delivered) {
        profile.documents_out.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      batch_.clear();
      // Stopped: the end of stream is still attempted and fails, which ends the operator.
      co_return outcome == SendOutcome::Reset ? PassEnd::Abandoned : PassEnd::Complete;
    }
    batch_.clear();
    if (!answer) {
      co_await fail(std::move(answer.error()));
      co_return PassEnd::Failed;
    }
    if (!*answer) co_return PassEnd::Complete;  // the store stream ended
  }
}

}  // namespace zelto::zql::execution::scan
