/*
 * Runs whole plans through the engine's own instantiation and checks that scans, exchanges and
 * tasks are gone afterwards, whether the plan ended, failed or was stopped. run_plan() feeds the
 * input, drains the output and awaits completion; the test then compares the live counts with
 * those taken before the run. A second test calls the factory directly with fake ends and checks
 * which operator comes back.
 */
#include "zql/execution/scan/scan_operators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/detail/runtime_core.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/scan/count_scan.h"
#include "zql/execution/scan/fetch.h"
#include "zql/execution/scan/id_scan.h"
#include "zql/execution/scan/scan.h"
#include "zql/execution/scan/scan_test_util.h"
#include "zql/plan/plan_operator.h"
#include "zql/access/scan_descriptor.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {
namespace {

using plan::PlanOperator;
using testing::docs;
using types::Value;
using SE = zql_shared::ScalarExpr;

plan::DescriptorPtr descriptor() {
  return std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
}

// The condition is the literal true, so no document is filtered out and 500 documents mean 500
// rows.
PlanOperator scan_plan() {
  return PlanOperator::new_scan(
      1, descriptor(), "default", "c", "c",
      access::ScanDescriptor{std::nullopt, std::nullopt,
                           access::ScanOperation::collection(SE::literal(Value(true)), zql_shared::OnUnknownType::Register),
                           access::DiffScanCondition::Never},
      Value());
}
// Lists the ids d1 up to d<ids>. With 600 ids and 500 documents, 500 rows are expected: an id
// without a document yields no row and no error.
PlanOperator id_scan_plan(int ids) {
  std::vector<SE> list;
  for (int i = 1; i <= ids; ++i) list.push_back(SE::literal(Value("d" + std::to_string(i))));
  return PlanOperator::new_id_scan(2, descriptor(), "default", "c", "c", std::move(list));
}
PlanOperator count_plan() {
  const std::vector<std::string> aliases{"n"};
  return PlanOperator::new_count_scan(3, descriptor(), "default", "c", "c", aliases, std::nullopt);
}
PlanOperator fetch_plan() { return PlanOperator::new_fetch(4, descriptor(), "default", "c", "c"); }

// ref(7) gives {"c":{"_id":"d7"}}, a row with nothing but the id that the fetch needs.
value::Item ref(int n) {
  return execution::testing::row_from_json(R"({"c":{"_id":"d)" + std::to_string(n) + R"("}})");
}

// What the consumer saw: rows counts data rows alone, with ends of stream and errors kept apart.
struct Outcome {
  std::size_t rows = 0;
  std::size_t eos = 0;
  std::vector<std::string> errors;
};

class ScanOperatorsTest : public testing::ScanFixture {
 protected:
  // Runs the plan as the engine does: start, feed the input and close it, read the output until
  // it ends or `stop_after` data rows came (then stop it), and await the completion.
  Outcome run_plan(const PlanOperator& plan, std::vector<value::Item> input, std::size_t stop_after) {
    auto instantiated = instantiate(plan, store(), context_);
    EXPECT_TRUE(instantiated) << instantiated.error().message();
    // Dereferencing a failed result is not allowed, and the EXPECT above does not leave the
    // function.
    if (!instantiated) return {};
    // The lambda captures nothing on purpose: parameters live in the coroutine's frame, whereas
    // captures would live in the lambda object, which the frame does not keep alive.
    return rt_.block_on([](Instantiated p, std::shared_ptr<ExecutionContext> ctx, std::vector<value::Item> rows,
                           std::size_t stop_after) -> runtime::Task<Outcome> {
      Outcome out;
      // Started before the feed, so that the operators are already there to take the rows.
      p.controller->start(ctx);
      for (auto& row : rows) co_await p.input->send(std::move(row));
      // Closing is what ends the operator's loop over its input; without it the plan would wait
      // for another row.
      p.input->close();
      for (;;) {
        auto received = co_await p.output->receive();
        if (!received) break;
        if (!received->has_value()) {
          out.errors.push_back(received->error().message());
          // An error does not end the loop. Reading on shows whether more rows or an end of stream
          // follow it.
          continue;
        }
        if ((*received)->is_eos()) {
          ++out.eos;
          continue;
        }
        // The row is counted before the comparison, so a limit of 5 stops with rows at 5. SIZE_MAX
        // is never reached and means no stop.
        if (++out.rows == stop_after) {
          p.output->stop();
          break;
        }
      }
      // Awaited after a stop as well. It must succeed even for the failing scan, whose error
      // travels through the output instead.
      auto done = co_await p.controller->complete();
      EXPECT_TRUE(done.has_value());
      co_return out;
    }(std::move(*instantiated), context_, std::move(input), stop_after));
  }

  std::size_t live_tasks() { return rt_.handle().core().live_tasks(); }
  // Tasks may still be winding down when the plan completes, so this polls up to 2000 times at 1
  // ms. The last count is returned either way, and a leftover task shows up in the caller's
  // comparison.
  std::size_t settled_live_tasks(std::size_t baseline) {
    for (int i = 0; i < 2000 && live_tasks() != baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return live_tasks();
  }
};

TEST_F(ScanOperatorsTest, NothingOutlivesARequestThatEndsFailsOrIsStopped) {
  struct Case {
    std::string name;
    PlanOperator plan;
    // Rows fed to the plan's input: 0 is the engine's start row.
    std::vector<int> input;
    std::size_t stop_after;
    bool store_fails;
    std::size_t want_rows;
    std::size_t want_eos;
    std::size_t want_errors;
  };
  // Starts at 1 because 0 stands for the start row, and stays below the 500 documents so that each
  // reference finds one.
  std::vector<int> refs;
  for (int i = 1; i <= 400; ++i) refs.push_back(i);
  // Only plans read to their end expect an end of stream. The failing scan delivers 10 rows and
  // one error but no end of stream, because fail() closes the output and the finishing rules are
  // left out.
  const Case cases[] = {
      {"scan to the end", scan_plan(), {0}, SIZE_MAX, false, 500, 1, 0},
      {"scan stopped after 5", scan_plan(), {0}, 5, false, 5, 0, 0},
      {"scan failing after 10", scan_plan(), {0}, SIZE_MAX, true, 10, 0, 1},
      {"id scan to the end", id_scan_plan(600), {0}, SIZE_MAX, false, 500, 1, 0},
      {"id scan stopped after 1", id_scan_plan(600), {0}, 1, false, 1, 0, 0},
      {"count to the end", count_plan(), {0}, SIZE_MAX, false, 1, 1, 0},
      {"fetch to the end", fetch_plan(), refs, SIZE_MAX, false, 400, 1, 0},
      {"fetch stopped after 3", fetch_plan(), refs, 3, false, 3, 0, 0},
  };
  for (const auto& c : cases) {
    fresh_request();
    collection().documents = docs(500);
    collection().count = 500;
    if (c.store_fails) collection().scan_error_after = std::pair{std::size_t{10}, Error(errors::Error::Store{"disk"})};
    // Both baselines are taken after the new request is set up and before the plan exists, so the
    // differences come from the plan alone.
    const auto tasks_before = live_tasks();
    const auto exchanges_before = exchange::live_exchanges();
    std::vector<value::Item> input;
    for (int n : c.input) input.push_back(n == 0 ? value::Item::new_empty() : ref(n));

    auto got = run_plan(c.plan, std::move(input), c.stop_after);
    EXPECT_EQ(got.rows, c.want_rows) << c.name;
    EXPECT_EQ(got.eos, c.want_eos) << c.name;
    EXPECT_EQ(got.errors.size(), c.want_errors) << c.name;
    EXPECT_EQ(settled_live_scans(), 0) << c.name;
    EXPECT_EQ(settled_live_tasks(tasks_before), tasks_before) << c.name;
    // Checked without waiting, and therefore after the tasks have settled: one still winding down
    // could hold an end of an exchange.
    EXPECT_EQ(exchange::live_exchanges(), exchanges_before) << c.name;
  }
}

TEST(ScanOperatorsFactory, BuildsTheFourReadingKindsOnly) {
  // No collection is set, as the operators are built here but never executed.
  auto parts_of = [](const PlanOperator& plan) {
    OperatorParts parts;
    parts.node = plan.node();
    parts.output = std::make_unique<execution::testing::FakeSender>();
    parts.input = std::make_unique<execution::testing::FakeReceiver>();
    return parts;
  };
  auto scan = parts_of(scan_plan());
  auto ids = parts_of(id_scan_plan(1));
  auto count = parts_of(count_plan());
  auto fetch = parts_of(fetch_plan());
  // A limit is a valid plan node but not a scan, which makes it the case where the factory has to
  // decline.
  auto limit = parts_of(PlanOperator::new_limit(5, 1));
  EXPECT_TRUE(dynamic_cast<ScanOperator*>(build_scan_operator(scan).get()));
  EXPECT_TRUE(dynamic_cast<IdScanOperator*>(build_scan_operator(ids).get()));
  EXPECT_TRUE(dynamic_cast<CountScanOperator*>(build_scan_operator(count).get()));
  EXPECT_TRUE(dynamic_cast<FetchOperator*>(build_scan_operator(fetch).get()));
  EXPECT_EQ(build_scan_operator(limit), nullptr);
  // A kind it does not build keeps its ends for the next factory.
  EXPECT_TRUE(limit.output);
}

}  // namespace
}  // namespace zelto::zql::execution::scan
