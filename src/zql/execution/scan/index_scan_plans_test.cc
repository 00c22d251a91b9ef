// Index, union and intersect scans built by the default factory and run as a request runs them:
// each operator in a task of its own, joined by real exchanges, over the fake store's indexes.
#include "zql/execution/scan/scan_operators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/scan/index_scan.h"
#include "zql/execution/scan/intersect_scan.h"
#include "zql/execution/scan/union_scan.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/sequence.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/access/planned_span.h"

namespace zelto::zql::execution::scan {
namespace {

using plan::PlanOperator;
using types::Value;
using V = std::vector<std::string>;

PlanOperator index_scan(std::uint64_t id, const std::string& index) {
  zql_shared::IndexDescriptor descriptor;
  descriptor.index_name = index;
  descriptor.keys.push_back(zql_shared::IndexKey{});
  std::vector<std::vector<access::PlannedSpan>> spans = {{access::PlannedSpan::unbounded()}};
  access::ScanDescriptor scan{std::nullopt, std::nullopt,
                            access::ScanOperation{access::IndexScanOperation(descriptor, std::move(spans), false, false,
                                                                         access::DeduplicateScan::Hash)},
                            access::DiffScanCondition::Never};
  auto collection = std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
  return PlanOperator::new_index_scan(id, collection, "default", "c", "c", std::move(scan), "");
}

std::vector<access::IndexEntry> entries(const std::string& prefix, int from, int to) {
  std::vector<access::IndexEntry> out;
  for (int i = from; i < to; ++i) out.push_back(access::IndexEntry{Value(prefix + std::to_string(i)), {}});
  return out;
}

class ScanPlanTest : public execution::testing::OperatorFixture {
 protected:
  // Runs the plan once per input row; the sorted ids of each pass.
  std::vector<V> run_plan(const PlanOperator& plan, int passes) {
    auto instantiated = instantiate(plan, *store_, context_);
    EXPECT_TRUE(instantiated) << instantiated.error().message();
    if (!instantiated) return {};
    auto rows = rt_.block_on([](Instantiated& p, std::shared_ptr<ExecutionContext> ctx,
                                int n) -> runtime::Task<std::vector<value::Item>> {
      p.controller->start(ctx);
      for (int i = 0; i < n; ++i) {
        auto item = execution::testing::row_from_json(R"({"k":)" + std::to_string(i) + "}");
        co_await p.input->send(std::move(item));
      }
      p.input->close();
      std::vector<value::Item> out;
      while (true) {
        auto received = co_await p.output->receive();
        if (!received || !received->has_value()) break;
        out.push_back(std::move(**received));
      }
      auto done = co_await p.controller->complete();
      EXPECT_TRUE(done.has_value());
      co_return out;
    }(*instantiated, context_, passes));
    instantiated->controller.reset();
    instantiated->input.reset();
    instantiated->output.reset();
    std::vector<V> out(1);
    for (const auto& r : rows) {
      if (r.is_eos()) {
        std::sort(out.back().begin(), out.back().end());
        out.emplace_back();
        continue;
      }
      out.back().push_back(types::to_json_string(r.field_as_value("c")->object_ref().at("_id")));
    }
    out.pop_back();
    return out;
  }

  // Nothing the request made outlives it: tasks, exchanges, store streams.
  void expect_nothing_left(std::int64_t exchanges_before) {
    for (int i = 0; i < 400; ++i) {
      if (rt_.handle().core().live_tasks() == 0 && exchange::live_exchanges() == exchanges_before &&
          store_->calls().live_scans.load() == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(rt_.handle().core().live_tasks(), 0u);
    EXPECT_EQ(exchange::live_exchanges(), exchanges_before);
    EXPECT_EQ(store_->calls().live_scans.load(), 0);
  }

  std::shared_ptr<access::testing::FakeStoreAccess> store_ = std::make_shared<access::testing::FakeStoreAccess>();
};

TEST_F(ScanPlanTest, IntersectOfIndexScansOverSeveralPasses) {
  auto& c = store_->collection("c");
  c.index_entries["i1"] = entries("d", 0, 600);
  c.index_entries["i2"] = entries("d", 590, 1200);
  c.index_entries["none"] = {};
  const auto before = exchange::live_exchanges();
  {
    auto plan = PlanOperator::new_intersect_scan(1, "c", {index_scan(2, "i1"), index_scan(3, "i2")}, true);
    auto passes = run_plan(plan, 3);
    const V want = {R"("d590")", R"("d591")", R"("d592")", R"("d593")", R"("d594")",
                    R"("d595")", R"("d596")", R"("d597")", R"("d598")", R"("d599")"};
    EXPECT_EQ(passes, (std::vector<V>{want, want, want}));
  }
  // An early out leaves the long child in the middle of its pass; the next pass must still
  // start cleanly instead of waiting on it.
  {
    auto plan = PlanOperator::new_intersect_scan(1, "c", {index_scan(2, "none"), index_scan(3, "i2")}, true);
    EXPECT_EQ(run_plan(plan, 3), (std::vector<V>{{}, {}, {}}));
  }
  expect_nothing_left(before);
}

TEST_F(ScanPlanTest, UnionOfIndexScansDropsIdsMetTwiceInAPass) {
  auto& c = store_->collection("c");
  c.index_entries["i1"] = entries("d", 0, 300);
  c.index_entries["i2"] = entries("d", 299, 301);
  const auto before = exchange::live_exchanges();
  {
    auto plan = PlanOperator::new_union_scan(1, {index_scan(2, "i1"), index_scan(3, "i2")}, false);
    auto passes = run_plan(plan, 2);
    ASSERT_EQ(passes.size(), 2u);
    for (const auto& pass : passes) {
      EXPECT_EQ(pass.size(), 301u);
      EXPECT_EQ(std::adjacent_find(pass.begin(), pass.end()), pass.end());
    }
  }
  expect_nothing_left(before);
}

// A fetch right after the index scan whose ids it loads is done by the scan: each pass gives the
// documents in index order, an entry whose document is gone drops out, and where the index has
// no cursor the documents of each batch of entries come from one store call.
TEST_F(ScanPlanTest, FetchAfterItsIndexScanIsReadByTheScan) {
  auto& c = store_->collection("c");
  c.index_entries["i1"] = entries("d", 100, 250);
  for (int i = 100; i < 250; ++i) {
    if (i % 10 == 3) continue;
    c.documents.push_back(Value(Value::Object{{"_id", Value("d" + std::to_string(i))}, {"v", Value(i)}}));
  }
  auto collection = std::make_shared<const access::testing::FakeCollectionDescriptor>(
      "default", "c", std::make_shared<const access::testing::FakeCollection>());
  auto plan = PlanOperator::new_sequence(1, {index_scan(2, "i1"), PlanOperator::new_fetch(3, collection, "default",
                                                                                            "c", "c")});
  const auto before = exchange::live_exchanges();
  auto passes = run_plan(plan, 2);
  ASSERT_EQ(passes.size(), 2u);
  V want;
  for (int i = 100; i < 250; ++i) {
    if (i % 10 != 3) want.push_back("\"d" + std::to_string(i) + "\"");
  }
  EXPECT_EQ(passes[0], want);
  EXPECT_EQ(passes[1], want);
  // Each entry's document is asked for once a pass, a batch of entries at a time.
  std::size_t asked = 0;
  for (const auto& call : store_->calls().writes.get_by_id_calls) {
    EXPECT_LE(call.size(), access::kScanBatch);
    asked += call.size();
  }
  EXPECT_EQ(asked, 300u);
  EXPECT_LT(store_->calls().writes.get_by_id_calls.size(), asked);
  expect_nothing_left(before);
}

TEST_F(ScanPlanTest, FactoryBuildsTheScansOfThisFolderOnly) {
  OperatorParts parts;
  parts.node = plan::PlanOperator::new_union_scan(1, {}, false).node();
  parts.output = std::make_unique<execution::testing::FakeSender>();
  parts.input = std::make_unique<execution::testing::FakeReceiver>();
  EXPECT_TRUE(dynamic_cast<UnionScanOperator*>(build_scan_operator(parts).get()));
  OperatorParts other;
  other.node = plan::PlanOperator::new_distinct(1).node();
  EXPECT_EQ(build_scan_operator(other), nullptr);
}

}  // namespace
}  // namespace zelto::zql::execution::scan
