// Whatever way a request ends (its rows all read, an error from upstream, the consumer stopping
// after a few rows, a limit ending the stream early), it leaves no task, exchange or store scan
// behind. A leak here is a request that keeps a runtime worker, memory or a read transaction of
// the store alive after the application has its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/test_util.h"
#include "types/value/value.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/errors.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/execution_visitor.h"
#include "zql/plan/plan_operator.h"
#include "zql/resolver/records/select.h"
#include "zql/value/item.h"
#include "zql_shared/scalar_expr/scalar_expr.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution {
namespace {

using plan::PlanOperator;
using types::Value;
using zql_shared::ScalarExpr;

// How the consumer of the root ends the request.
enum class Ending { ReadAll, StopAfterRows, ErrorFromUpstream };

struct Case {
  std::string name;
  std::size_t values;                  // rows the value scan makes
  std::optional<std::uint64_t> limit;  // LIMIT of the pipeline
  Ending ending;
  std::size_t stop_after;  // StopAfterRows: rows read before stopping
  std::size_t expected_rows;
};

// value scan -> filter -> limit -> projection, every stage its own operator.
PlanOperator pipeline(std::size_t values, std::optional<std::uint64_t> limit) {
  std::vector<Value> rows;
  for (std::size_t i = 0; i < values; ++i) rows.emplace_back(static_cast<std::int64_t>(i));
  std::vector<PlanOperator> stages;
  stages.push_back(PlanOperator::new_value_scan(1, std::string("v"), std::move(rows), false));
  stages.push_back(PlanOperator::new_filter(2, ScalarExpr::literal(Value(true))));
  if (limit) stages.push_back(PlanOperator::new_limit(3, *limit));
  stages.push_back(PlanOperator::new_projection(4, {}, true));
  return PlanOperator::new_sequence(5, std::move(stages));
}

struct Outcome {
  std::size_t rows = 0;
  std::optional<std::string> error;
};

runtime::Task<Outcome> drive(Instantiated& plan, std::shared_ptr<ExecutionContext> context, Case c) {
  plan.controller->start(context);
  if (c.ending == Ending::ErrorFromUpstream) {
    Error failure = Error::Store{"disk on fire"};
    auto sent = co_await plan.input->error(std::move(failure));
    (void)sent;
  } else {
    auto start = value::Item::new_empty();
    co_await plan.input->send(std::move(start));
  }
  plan.input->close();
  Outcome out;
  while (true) {
    if (c.ending == Ending::StopAfterRows && out.rows == c.stop_after) {
      plan.output->stop();
      plan.controller->stop();
      break;
    }
    auto received = co_await plan.output->receive();
    if (!received) break;
    if (!received->has_value()) {
      out.error = received->error().message();
      break;
    }
    if ((*received)->is_eos()) continue;
    ++out.rows;
  }
  auto done = co_await plan.controller->complete();
  (void)done;
  co_return out;
}

// Tasks leave the runtime's registry just after waking whoever waits for them.
void settle(runtime::Runtime& rt, std::size_t baseline) {
  for (int i = 0; i < 2000 && rt.handle().core().live_tasks() != baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(RequestCleanup, NothingOutlivesARequestHoweverItEnds) {
  const std::vector<Case> cases = {
      {"all rows, more than an exchange holds", 1000, std::nullopt, Ending::ReadAll, 0, 1000},
      {"limit ends the stream early", 1000, 5, Ending::ReadAll, 0, 5},
      {"consumer stops mid-stream", 1000, std::nullopt, Ending::StopAfterRows, 3, 3},
      {"consumer stops before the first row", 1000, std::nullopt, Ending::StopAfterRows, 0, 0},
      {"error from upstream", 10, std::nullopt, Ending::ErrorFromUpstream, 0, 0},
      {"no rows at all", 0, std::nullopt, Ending::ReadAll, 0, 0},
  };
  auto rt = runtime::testing::make_runtime(2);
  auto store = std::make_shared<access::testing::FakeStoreAccess>();
  const std::size_t baseline_tasks = rt.handle().core().live_tasks();
  const std::int64_t baseline_exchanges = exchange::live_exchanges();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto context = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{}, store, {});
      auto plan = pipeline(c.values, c.limit);
      auto instantiated = instantiate(plan, *store, context);
      ASSERT_TRUE(instantiated) << instantiated.error().message();
      auto outcome = rt.block_on(drive(*instantiated, context, c));
      EXPECT_EQ(outcome.rows, c.expected_rows);
      EXPECT_EQ(outcome.error.has_value(), c.ending == Ending::ErrorFromUpstream);
    }
    settle(rt, baseline_tasks);
    EXPECT_EQ(rt.handle().core().live_tasks(), baseline_tasks);
    EXPECT_EQ(exchange::live_exchanges(), baseline_exchanges);
    EXPECT_EQ(store->calls().live_scans, 0);
  }
}

}  // namespace
}  // namespace zelto::zql::execution
