// A test fixture for one operator between a fake input and a fake output, in a request of its
// own, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "types/value/value.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/plan/plan_operator.h"
#include "zql/value/item.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::testing {

// A row holding the members of a JSON object.
inline value::Item row_from_json(const std::string& json) {
  return *value::Item::from_object(types::Value::from_json_str(json)->object_ref());
}

// What a whole plan sent on when driven.
struct Driven {
  // Rows and end-of-stream items, in the order they came.
  std::vector<value::Item> rows;
  // The texts of the error items, and of the instantiation's error when the plan could not be made.
  std::vector<std::string> errors;
  // Every operator task of the plan ran to its end (none was cancelled or failed).
  bool completed = false;
};

namespace detail {

inline runtime::Task<void> feed_plan(SenderPtr input, std::vector<value::Item> rows) {
  for (auto& r : rows) {
    auto outcome = co_await input->send(std::move(r));
    if (outcome == exchange::SendOutcome::Stopped) break;
  }
  input->close();
}

inline runtime::Task<Driven> drive_plan(Instantiated plan, std::shared_ptr<ExecutionContext> context,
                                        std::vector<value::Item> input, std::size_t stop_after_rows) {
  Driven out;
  plan.controller->start(context);
  // Fed from a task of its own, so that a plan that sends before it has read all its input
  // cannot block the feeding.
  auto feeder =
      runtime::Handle::current().spawn("drive_plan_input", feed_plan(std::move(plan.input), std::move(input)));
  while (out.rows.size() < stop_after_rows) {
    auto received = co_await plan.output->receive();
    if (!received) break;
    if (!received->has_value()) {
      out.errors.push_back(received->error().message());
      continue;
    }
    out.rows.push_back(std::move(**received));
  }
  if (out.rows.size() >= stop_after_rows) plan.output->stop();
  auto done = co_await plan.controller->complete();
  out.completed = done.has_value();
  auto fed = co_await feeder.join();
  (void)fed;
  co_return out;
}

}  // namespace detail

// Runs a whole plan as the visitor instantiates it with the operators of this build: `input` is
// sent into the plan's input, which is then closed, and what the plan's output gives is
// collected until it ends, or until `stop_after_rows` items have come, when the consumer stops.
inline Driven drive(runtime::Runtime& rt, const plan::PlanOperator& plan, std::shared_ptr<ExecutionContext> context,
                    std::vector<value::Item> input, std::size_t stop_after_rows = SIZE_MAX) {
  auto instantiated = instantiate(plan, *context->store_access(), context);
  if (!instantiated) {
    Driven failed;
    failed.errors.push_back(instantiated.error().message());
    return failed;
  }
  return rt.block_on(
      detail::drive_plan(std::move(*instantiated), std::move(context), std::move(input), stop_after_rows));
}

class OperatorFixture : public ::testing::Test {
 protected:
  OperatorFixture() { fresh_request(); }

  // A new request: profiles and once-per-request logging start again.
  void fresh_request(types::Value::Object arguments = {}) {
    ExecutionContext::Options options;
    options.arguments = std::move(arguments);
    context_ = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{},
                                        std::make_shared<access::testing::FakeStoreAccess>(), std::move(options));
  }

  // The operator made from `node`, wired to fresh fake ends (input_ and output_).
  template <class Op, class Node>
  std::unique_ptr<Op> wire(Node node) {
    auto in = std::make_unique<FakeReceiver>();
    auto out = std::make_unique<FakeSender>();
    input_ = in.get();
    output_ = out.get();
    return std::make_unique<Op>(std::move(node), std::move(out), std::move(in));
  }

  // Runs an operator's own task to its end.
  void run(ExecutionOperator& op) { rt_.block_on(op.execute(context_)); }

  // Runs a whole plan in this fixture's request (see the free drive above).
  Driven drive(const plan::PlanOperator& plan, std::vector<value::Item> input, std::size_t stop_after_rows = SIZE_MAX) {
    return testing::drive(rt_, plan, context_, std::move(input), stop_after_rows);
  }

  request::OpProfileData& profile(std::uint64_t id) { return *context_->request()->get_op_profile(id); }

  // The messages of the errors the operator sent on.
  std::vector<std::string> error_texts() const {
    std::vector<std::string> out;
    for (const auto& e : output_->errors) out.push_back(e.message());
    return out;
  }

  std::size_t logged(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(2);
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{{sink_}};
  std::shared_ptr<ExecutionContext> context_;
  FakeReceiver* input_ = nullptr;
  FakeSender* output_ = nullptr;
};

}  // namespace zelto::zql::execution::testing
