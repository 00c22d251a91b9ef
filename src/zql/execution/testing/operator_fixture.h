// A test fixture for one operator between a fake input and a fake output, in a request of its
// own, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "types/value/value.h"
#include "zql/engine/request.h"
#include "zql/engine/testing/fake_store_access.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::testing {

// A row holding the members of a JSON object.
inline value::Item row_from_json(const std::string& json) {
  return *value::Item::from_object(types::Value::from_json_str(json)->object_ref());
}

class OperatorFixture : public ::testing::Test {
 protected:
  OperatorFixture() { fresh_request(); }

  // A new request: profiles and once-per-request logging start again.
  void fresh_request() {
    context_ = ExecutionContext::create(std::make_shared<engine::Request>(), RequestIdentity{},
                                        std::make_shared<engine::testing::FakeStoreAccess>(), {});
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

  engine::OpProfileData& profile(std::uint64_t id) { return *context_->request()->get_op_profile(id); }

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
