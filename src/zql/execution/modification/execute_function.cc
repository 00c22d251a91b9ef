/*
 * Runs a single function call as a whole statement and turns its value into a row. Control enters
 * at execute, which awaits call to resolve the name, check the argument count and evaluate;
 * result_row then shapes the value. Failures on the way come back as an error value and are sent
 * to the output in place of a row. Whichever was sent, the operator ends by passing a stop along
 * or closing the output.
 */
#include "zql/execution/modification/execute_function.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::modification {

namespace {

using exchange::SendOutcome;
using types::Value;
using zql_shared::ScalarExpr;

Error internal(std::string text) { return Error(zql_shared::EvalError::internal_execution_error(std::move(text))); }

// An object result is the row itself; its "_id" gives the row id when it can be one. Any other
// value is the member "result".
value::Item result_row(Value value) {
  // object points into value, so the steps below that move from it or erase members change value
  // itself.
  if (auto* object = value.if_object()) {
    // Passes a copy, because the fallback below still needs the object whole if this attempt
    // fails.
    auto row = value::Item::from_object(*object);
    // The fallback relies on from_object failing only over an "_id" that is present, hence the
    // lookup without a check. The id is moved out before the erase that would destroy it.
    if (row) return std::move(*row);
    // An "_id" that is no id stays a plain member; the row gets a fresh id.
    Value id = std::move(object->find("_id")->second);
    object->erase("_id");
    auto fresh = value::Item::from_object(std::move(*object));
    if (!fresh) zelto::panic("a row without \"_id\" always gets an id");
    // Put back only after the row has its fresh id, so the member and the row id differ from here
    // on.
    fresh->set_value("_id", std::move(id));
    return std::move(*fresh);
  }
  auto row = value::Item::from_object(Value::Object{{"result", std::move(value)}});
  if (!row) zelto::panic("a row without \"_id\" always gets an id");
  return std::move(*row);
}

}  // namespace

ExecuteFunctionOperator::ExecuteFunctionOperator(
    std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator> node, SenderPtr output, ReceiverPtr input)
    : node_(std::move(node)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<std::expected<Value, Error>> ExecuteFunctionOperator::call(
    const std::shared_ptr<ExecutionContext>& context) {
  const std::string& name = node_->function.value;
  auto found = async_expression::find_function(name, true);
  if (!found) co_return std::unexpected(internal(fmt::format("unknown function '{}'", name)));
  const auto& [function, is_internal] = *found;
  const auto n = static_cast<std::int64_t>(node_->args.size());
  // Both bounds are inclusive: with 1 and 2, three arguments fail here, before any argument is
  // evaluated.
  if (n < function.min_args || n > function.max_args) {
    co_return std::unexpected(internal(fmt::format("function '{}' called with {} argument(s), expected between {} and {}",
                                                   name, n, function.min_args, function.max_args)));
  }
  std::vector<ScalarExpr> args;
  args.reserve(node_->args.size());
  for (const auto& arg : node_->args) args.push_back(arg.expr());
  // The registry the name was found in decides the expression kind; args is moved in just one of
  // the branches.
  ScalarExpr expr = is_internal ? ScalarExpr(ScalarExpr::AsyncFunction{function, std::move(args)})
                                : ScalarExpr(ScalarExpr::Function{function, std::move(args)});

  auto eval_context = context->eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  // A second owner of the context, since the caller's reference must not be moved from.
  std::shared_ptr<ExecutionContext> store_context = context;
  auto result = co_await async_expression::AsyncScalarExpr::execute_function<std::shared_ptr<ExecutionContext>>(
      std::move(store_context), expr, std::move(eval_context));
  if (!result) co_return std::unexpected(Error(std::move(result.error())));
  // A null pointer stands for MISSING, which becomes a null value, so the row still has its
  // "result" member.
  const Value* value = result->get();
  if (value == nullptr) co_return Value();
  co_return *value;
}

runtime::Task<void> ExecuteFunctionOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  auto result = co_await call(context);
  profile->set_sending();
  if (result) {
    auto row = result_row(std::move(*result));
    auto outcome = co_await output_->send(std::move(row));
    // A row the consumer refused is not counted.
    if (outcome == SendOutcome::Delivered) profile->documents_out.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Delivered or not, the error is not logged: the consumer that refused it has stopped.
    auto ignored = co_await output_->error(std::move(result.error()));
    (void)ignored;
  }
  // A stopped input is checked first and stops the output; a stopped output stops the input.
  // Closing is left for the case where neither side has stopped.
  profile->set_idle();
  if (input_->is_stopped()) {
    output_->stop();
  } else if (output_->is_stopped()) {
    input_->stop();
  } else {
    output_->close();
  }
}

}  // namespace zelto::zql::execution::modification
