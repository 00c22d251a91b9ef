/*
 * Checks the factory on its own and then an insert statement from plan to result. The first test
 * hands over bare plan nodes with fake exchange ends and looks at the dynamic type that comes
 * back. The fixture runs a value scan feeding an insert on a real runtime against a fake store,
 * reading the output as a consumer would. Its cases compare the rendered items, the number of
 * documents written and the tasks and exchanges still alive afterwards.
 */
#include "zql/execution/modification/modification_operators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/detail/runtime_core.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/modification/create_index.h"
#include "zql/execution/modification/drop_index.h"
#include "zql/execution/modification/insert.h"
#include "zql/execution/modification/modification_test_support.h"
#include "zql/execution/modification/remove.h"
#include "zql/execution/modification/update.h"
#include "zql/plan/modification/create_index.h"
#include "zql/plan/modification/drop_index.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/sort.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution::modification {
namespace {

using plan::PlanOperator;
using resolver::modification::ConflictStrategy;
using testing::json;
using testing::render;
using types::Value;

TEST(ModificationFactory, BuildsEachModificationKindAndNothingElse) {
  // Each call makes fresh fake ends, because a successful build moves them out of its parts.
  auto parts_of = [](plan::PlanOperator::Node node) {
    OperatorParts parts;
    parts.node = std::move(node);
    parts.output = std::make_unique<testing::FakeSender>();
    parts.input = std::make_unique<testing::FakeReceiver>();
    return parts;
  };
  auto insert = parts_of(std::make_shared<const plan::insert::InsertOperator>());
  auto update = parts_of(std::make_shared<const plan::update::UpdateOperator>());
  auto remove = parts_of(std::make_shared<const plan::remove::RemoveOperator>());
  auto create = parts_of(std::make_shared<const plan::create_index::CreateIndexOperator>());
  auto drop = parts_of(std::make_shared<const plan::drop_index::DropIndexOperator>());
  // The built operator is a temporary that lives until the end of the statement, long enough for
  // the cast to inspect it.
  EXPECT_TRUE(dynamic_cast<InsertOperator*>(build_modification_operator(insert).get()));
  EXPECT_TRUE(dynamic_cast<UpdateOperator*>(build_modification_operator(update).get()));
  EXPECT_TRUE(dynamic_cast<RemoveOperator*>(build_modification_operator(remove).get()));
  EXPECT_TRUE(dynamic_cast<CreateIndexOperator*>(build_modification_operator(create).get()));
  EXPECT_TRUE(dynamic_cast<DropIndexOperator*>(build_modification_operator(drop).get()));
  auto sort = parts_of(std::make_shared<const plan::sort::SortOperator>());
  EXPECT_EQ(build_modification_operator(sort), nullptr);
  // A node the factory does not recognise must leave the parts intact, so the output is still
  // there after the null result.
  EXPECT_TRUE(sort.output);
}

// A whole INSERT ... RETURNING as the engine runs it: the statement's documents from a value scan,
// the insert in a task of its own behind a real exchange.
class InsertStatementTest : public ::testing::Test {
 protected:
  InsertStatementTest() {
    store_->collection("c").writable = true;
    context_ = ExecutionContext::create(request::testing::blank_request(), RequestIdentity{}, store_, {});
  }

  PlanOperator plan(std::vector<Value> documents) {
    // The descriptor carries the same collection name, "c", that the constructor marks writable in
    // the store.
    auto descriptor = std::make_shared<const access::testing::FakeCollectionDescriptor>(
        "default", "c", std::make_shared<const access::testing::FakeCollection>());
    return PlanOperator::new_sequence(
        1, {PlanOperator::new_value_scan(2, std::nullopt, std::move(documents), true),
            PlanOperator::new_insert(3, descriptor, "default", "c", ConflictStrategy::Fail, {}, true,
                                     flags::FeatureFlags())});
  }

  // Starts the plan, feeds the start row, reads the result (stopping it after `stop_after` rows)
  // and waits for every operator to complete.
  std::vector<std::string> run(const PlanOperator& p, std::size_t stop_after) {
    auto instantiated = instantiate(p, *store_, context_);
    EXPECT_TRUE(instantiated) << instantiated.error().message();
    // EXPECT_TRUE does not end the function, so this return keeps the code below from using a
    // failed instantiation.
    if (!instantiated) return {};
    // The lambda captures nothing and gets its state as parameters, which the coroutine frame
    // keeps; captures would live in the closure object instead. Passing the ends by reference
    // works because block_on returns before the local they refer to is destroyed.
    auto got = rt_.block_on([](Instantiated& ends, std::shared_ptr<ExecutionContext> ctx,
                               std::size_t limit) -> runtime::Task<std::vector<std::string>> {
      ends.controller->start(ctx);
      auto start = value::Item::new_empty();
      co_await ends.input->send(std::move(start));
      // One start row is all the plan gets, so the input is closed straight after it.
      ends.input->close();
      std::vector<std::string> out;
      while (true) {
        // Tested before each receive, so a limit of 1 reads one item and then stops the output.
        // SIZE_MAX is never reached, and the loop then ends when receive yields nothing.
        if (out.size() == limit) {
          ends.output->stop();
          break;
        }
        auto received = co_await ends.output->receive();
        if (!received) break;
        if (!received->has_value()) {
          out.push_back("error: " + received->error().message());
          // An error is recorded like a row and reading goes on, so anything sent after it would
          // show up in the comparison.
          continue;
        }
        out.push_back(render(**received));
      }
      // Awaited after a stop as well as after a full read, so an operator that never finishes
      // would hang here.
      auto done = co_await ends.controller->complete();
      EXPECT_TRUE(done.has_value());
      co_return out;
    }(*instantiated, context_, stop_after));
    return got;
  }

  // Tasks end just after their completion is seen; give them a moment.
  bool settles(std::size_t tasks) {
    // Polls up to 200 times with 5 ms sleeps, so it gives up after roughly one second. The count
    // must match exactly; fewer tasks than the baseline also fail.
    for (int i = 0; i < 200; ++i) {
      if (rt_.handle().core().live_tasks() == tasks) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Declared first and so destroyed last, after the fixture has let go of its context and store.
  runtime::Runtime rt_ = runtime::testing::make_runtime(2);
  std::shared_ptr<access::testing::FakeStoreAccess> store_ = std::make_shared<access::testing::FakeStoreAccess>();
  std::shared_ptr<ExecutionContext> context_;
};

// The first two cases insert b before a yet expect a back first, so the returned rows do not
// follow statement order. Stopping after one row still expects two documents written, since the
// whole run is stored before its rows are sent. The duplicate id expects a lone error, with no EOS
// after it and nothing written.
TEST_F(InsertStatementTest, RunsToItsEndOrItsStopAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::vector<Value> documents;
    std::size_t stop_after;
    std::vector<std::string> out;
    std::size_t written;
  };
  const Case cases[] = {
      {"to the end",
       {json(R"({"_id":"b","n":2})"), json(R"({"_id":"a","n":1})")},
       SIZE_MAX,
       {R"({"_id":"a"})", R"({"_id":"b"})", "EOS"},
       2},
      {"stopped after the first returned row",
       {json(R"({"_id":"b","n":2})"), json(R"({"_id":"a","n":1})")},
       1,
       {R"({"_id":"a"})"},
       2},
      {"a failing statement",
       {json(R"({"_id":"a","n":1})"), json(R"({"_id":"a","n":2})")},
       SIZE_MAX,
       {R"(error: ZQL Internal execution error: Insert failed: Expected unique document identifiers. Document id "a" is a duplicate)"},
       0},
  };
  // Baselines are taken once, before any case runs, so something left over from one case also
  // shows in the later ones.
  const auto tasks_before = rt_.handle().core().live_tasks();
  const auto exchanges_before = exchange::live_exchanges();
  for (const auto& c : cases) {
    // The store is shared by the cases and its call log keeps growing, so only entries from this
    // index on belong to the current case.
    const auto inserts_before = store_->calls().writes.inserts.size();
    EXPECT_EQ(run(plan(c.documents), c.stop_after), c.out) << c.name;
    std::size_t written = 0;
    for (auto i = inserts_before; i < store_->calls().writes.inserts.size(); ++i) {
      // Each entry is one insert call holding a batch, so the batch sizes are added up instead of
      // counting calls.
      written += store_->calls().writes.inserts[i].size();
    }
    EXPECT_EQ(written, c.written) << c.name;
    EXPECT_TRUE(settles(tasks_before)) << c.name << ": " << rt_.handle().core().live_tasks() << " tasks left";
    // Read after the tasks have settled, because a task still winding down may hold an exchange
    // end.
    EXPECT_EQ(exchange::live_exchanges(), exchanges_before) << c.name;
  }
}

}  // namespace
}  // namespace zelto::zql::execution::modification
