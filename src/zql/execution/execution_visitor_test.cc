/*
 * Instantiates small hand-built plans over a fake store and checks the controllers that come out
 * and the parts handed to the operator factory. A recording factory stands in for the real one: it
 * notes what a node was given and returns an operator that echoes its input. The fixture holds the
 * store, context, factory and log sink, so a test prepares the store first, then instantiates,
 * then reads the factory's record. Most tests stop there, since visiting starts nothing; two start
 * the root controller on a runtime and push rows through.
 */
#include "zql/execution/execution_visitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/select.h"
#include "runtime/test_util.h"
#include "runtime/time.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/exchange/async_exchange.h"
#include "zql/execution/serial_exchange.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/testing/fake_operators.h"
#include "zql/plan/relational/advise.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/records/select.h"
#include "zql_shared/eval_error.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution {
namespace {

using plan::PlanKind;
using plan::PlanOperator;
using types::Value;
using zql_shared::ScalarExpr;

// What the factory was given for one node.
struct Built {
  PlanKind kind;
  bool collection = false;
  std::size_t child_senders = 0;
  std::size_t child_receivers = 0;
  std::uint64_t mask = 0;
  // True when the output is a `SerialSender`, meaning the next stage runs inside this operator's
  // task.
  bool serial_output = false;
  // Sampled while the operator is being built, so it shows whether the input was already closed
  // before anything started.
  bool input_closed = false;
  bool remote = false;
};

// Copies its input rows to its output, then closes the output.
class EchoOperator final : public ExecutionOperator {
 public:
  // Moves both ends out of `parts`; whatever a factory wants to know about them has to be read
  // before this runs.
  explicit EchoOperator(OperatorParts& parts) : output_(std::move(parts.output)), input_(std::move(parts.input)) {}
  runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
    while (true) {
      auto received = co_await input_->receive();
      // The end of the input and an error row both stop the loop; the error itself is not passed
      // on.
      if (!received || !received->has_value()) break;
      auto outcome = co_await output_->send(std::move(**received));
      if (outcome != exchange::SendOutcome::Delivered) break;
    }
    // Reached on every way out of the loop. A reader that drains the output until it ends would
    // otherwise keep waiting.
    output_->close();
  }

 private:
  SenderPtr output_;
  ReceiverPtr input_;
};

// Records the parts of each node in build order. `build` is const in the interface, hence the
// mutable record and mutex.
class RecordingFactory final : public OperatorFactory {
 public:
  std::unique_ptr<ExecutionOperator> build(OperatorParts& parts) const override {
    // The record is filled before `EchoOperator` is made, because its constructor empties
    // `parts.output` and `parts.input`.
    Built b{parts.kind()};
    b.collection = parts.collection != nullptr;
    b.child_senders = parts.child_senders.size();
    b.child_receivers = parts.child_receivers.size();
    b.mask = parts.all_inputs_mask;
    // A cast on the sender's dynamic type: an ordinary exchange's sender gives null, and so false.
    b.serial_output = dynamic_cast<execution::SerialSender*>(parts.output.get()) != nullptr;
    b.input_closed = parts.input->is_closed();
    b.remote = parts.remote != nullptr;
    std::lock_guard lock(mutex_);
    built_.push_back(b);
    return std::make_unique<EchoOperator>(parts);
  }
  // Returns a copy taken under the lock. Callers that keep an element must copy it too, as the
  // vector is a temporary.
  std::vector<Built> built() const {
    std::lock_guard lock(mutex_);
    return built_;
  }
  // Takes no lock of its own: `built()` locks, and locking the non-recursive mutex twice in one
  // thread would be undefined.
  std::vector<PlanKind> kinds() const {
    std::vector<PlanKind> out;
    for (const auto& b : built()) out.push_back(b.kind);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Built> built_;
};

// The collection is named "c" whatever the datasource, matching the name the scans below use.
plan::DescriptorPtr descriptor(std::string datasource = "default") {
  return std::make_shared<const access::testing::FakeCollectionDescriptor>(
      std::move(datasource), "c", std::make_shared<const access::testing::FakeCollection>());
}

access::ScanDescriptor collection_scan() {
  return access::ScanDescriptor{
      std::nullopt, std::nullopt,
      access::ScanOperation::collection(ScalarExpr::literal(Value(true)), zql_shared::OnUnknownType::Register),
      access::DiffScanCondition::Never};
}

// The datasource goes into both the descriptor and the node. Passing "x", which the fake store
// does not have, yields a scan that fails when it is visited.
PlanOperator scan(std::string datasource = "default") {
  return PlanOperator::new_scan(1, descriptor(datasource), datasource, "c", "c", collection_scan(), Value());
}
PlanOperator filter() { return PlanOperator::new_filter(2, ScalarExpr::literal(Value(true))); }
PlanOperator limit() { return PlanOperator::new_limit(3, 10); }
PlanOperator projection() { return PlanOperator::new_projection(4, {}, false); }
PlanOperator sequence(std::vector<PlanOperator> stages) { return PlanOperator::new_sequence(6, std::move(stages)); }

// Tests the dynamic type, so a null controller or one of another class gives false.
template <class C>
bool is(const ExecutionOperatorController* c) {
  return dynamic_cast<const C*>(c) != nullptr;
}

// Made anew for each test, so log counts and the factory's record start empty there; within one
// test they add up over several runs.
class VisitorTest : public ::testing::Test {
 protected:
  VisitorTest() {
    RequestIdentity identity;
    identity.statement = "SELECT * FROM c";
    context_ = ExecutionContext::create(request::testing::blank_request(), std::move(identity), store_, {});
  }

  // Visits the plan without starting it. The result holds the ends of the root's exchanges as well
  // as the controller.
  std::expected<Instantiated, Error> run(const PlanOperator& plan) {
    return instantiate(plan, *store_, context_, factory_);
  }
  // An unexpected success becomes a text that matches no expected message, rather than a read of
  // an error that is not there.
  std::string failure(const PlanOperator& plan) {
    auto result = run(plan);
    if (result) return "(no failure)";
    return result.error().message();
  }
  // Counts exact matches of the whole message, so expected texts include the " in statement"
  // ending that the log adds to the error.
  std::size_t logged(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }

  // Declared before `sinks_`, which is initialised from it; `store_` likewise comes before the
  // constructor body that passes it to the context.
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  logging::ScopedSinks sinks_{{sink_}};
  std::shared_ptr<access::testing::FakeStoreAccess> store_ = std::make_shared<access::testing::FakeStoreAccess>();
  std::shared_ptr<ExecutionContext> context_;
  RecordingFactory factory_;
};

TEST_F(VisitorTest, KindsWithoutAnOperatorAreRefused) {
  class NoOperators final : public OperatorFactory {
   public:
    // Null is how a factory says that it has no operator for a kind.
    std::unique_ptr<ExecutionOperator> build(OperatorParts&) const override { return nullptr; }
  } factory;
  auto result = instantiate(PlanOperator::new_final_projection(7, std::nullopt), *store_, context_, factory);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "ZQL Internal execution error: no execution operator for plan node FinalProjection");
  // Exactly one entry: the error must not be logged again on its way up to `instantiate`.
  EXPECT_EQ(logged("ZQL Internal execution error: no execution operator for plan node FinalProjection in statement"),
            1u);
}

TEST_F(VisitorTest, RootScanIsFedThroughTheInputAndReadFromTheOutput) {
  auto rt = runtime::testing::make_runtime(2);
  auto result = run(scan());
  ASSERT_TRUE(result);
  ASSERT_TRUE(is<ConsumerOperatorController>(result->controller.get()));
  EXPECT_TRUE(factory_.built().front().collection);
  // The coroutine takes the plan by reference, which holds because `result` outlives the
  // `block_on` call.
  auto got = rt.block_on([](Instantiated& plan, std::shared_ptr<ExecutionContext> ctx)
                             -> runtime::Task<std::vector<value::Item>> {
    plan.controller->start(ctx);
    auto start = value::Item::new_empty();
    co_await plan.input->send(std::move(start));
    // Closing the input ends the echo loop, which closes the output, which ends the loop below.
    // Left open, the operator would wait for a second row and this reader would wait for it.
    plan.input->close();
    std::vector<value::Item> rows;
    while (true) {
      auto received = co_await plan.output->receive();
      if (!received || !received->has_value()) break;
      rows.push_back(std::move(**received));
    }
    // Awaited after the output is drained, when the operator has nothing left to write.
    auto done = co_await plan.controller->complete();
    EXPECT_TRUE(done.has_value());
    co_return rows;
  }(*result, context_));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got.front().is_eos());
}

TEST_F(VisitorTest, EmptySlotsFailAndAreLogged) {
  struct Case {
    bool output, input;
    std::string error;
  };
  // One end is missing per round. The two messages differ, so each can be expected exactly once
  // although the log is shared.
  for (const Case& c : {Case{false, true, "Sender not set"}, Case{true, false, "Receiver not set"}}) {
    auto out = exchange::make_async_exchange<value::Item, Error>(4, 8);
    auto in = exchange::make_async_exchange<value::Item, Error>(4, 8);
    ExecutionVisitor visitor(context_, *store_, c.output ? std::move(out.sender) : nullptr,
                             c.input ? std::move(in.receiver) : nullptr, factory_);
    auto result = visitor.walk_plan(scan());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ZQL Internal execution error: " + c.error);
    EXPECT_EQ(logged("ZQL Internal execution error: " + c.error + " in statement"), 1u);
  }
  // A missing end fails the visit before the factory is asked for an operator.
  EXPECT_TRUE(factory_.built().empty());
}

TEST_F(VisitorTest, CollectionsThatCannotBeResolved) {
  EXPECT_EQ(failure(scan("x")), "Datasource \"x\" not available");
  // From here on the datasource is found but opening the collection fails. The error keeps its own
  // text, without the "ZQL Internal execution error" prefix.
  store_->collection("c").access_error = zql_shared::EvalError::mismatching_datasource("default");
  EXPECT_EQ(failure(scan()), "Internal error: unexpected Datasource \"default\"");
  EXPECT_TRUE(factory_.built().empty());
}

TEST_F(VisitorTest, RemoteNodesNeedADatasourceWithRemoteAccess) {
  auto remote_scan = [](std::string ds) { return PlanOperator::new_remote_query_scan(7, ds, "c", collection_scan()); };
  auto remote_remove = [](std::string ds) {
    return PlanOperator::new_remote_remove(8, ds, "c", "c", "", {}, std::nullopt, zql_shared::ast::RemoveMode{}, false);
  };
  // "default" exists but offers no remote access, while "x" does not exist at all; the two cases
  // give different errors.
  EXPECT_EQ(failure(remote_scan("default")), "ZQL Internal execution error: unsupported: remote query access");
  EXPECT_EQ(failure(remote_scan("x")), "Datasource \"x\" not available");
  EXPECT_EQ(failure(remote_remove("default")), "ZQL Internal execution error: unsupported: remote query access");
  EXPECT_EQ(failure(remote_remove("x")), "Datasource \"x\" not available");
  EXPECT_TRUE(factory_.built().empty());

  store_->add_datasource("peers").remote_node();
  for (const auto& plan : {remote_scan("peers"), remote_remove("peers")}) {
    auto result = run(plan);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(is<ConsumerOperatorController>(result->controller.get()));
    EXPECT_TRUE(factory_.built().back().remote);
  }
  // `factory_` was not reset between the two runs, so the list holds one entry from each, and none
  // from the four refusals.
  EXPECT_EQ(factory_.kinds(), (std::vector<PlanKind>{PlanKind::RemoteQueryScan, PlanKind::RemoteRemove}));
}

TEST_F(VisitorTest, UnionScanWiresTwoExchangesPerChild) {
  // No children still gives a list, holding just the union's own controller. 65 is one more than
  // an intersect scan accepts, showing that the limit does not apply to unions.
  for (std::size_t n : {0u, 2u, 65u}) {
    std::vector<PlanOperator> children(n, scan());
    auto result = run(PlanOperator::new_union_scan(9, children, false));
    ASSERT_TRUE(result) << n;
    const auto* list = dynamic_cast<const OperatorListController*>(result->controller.get());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->children().size(), n + 1);
    // The last entry is the union itself, since a node is built after its children.
    const auto own = factory_.built().back();
    EXPECT_EQ(own.kind, PlanKind::UnionScan);
    EXPECT_EQ(own.child_senders, n);
    EXPECT_EQ(own.child_receivers, n);
  }
}

TEST_F(VisitorTest, IntersectScanMaskAndChildLimit) {
  struct Case {
    std::size_t n;
    std::uint64_t mask;
  };
  // Three children give 0b111. With 64 the mask is full, a case that `(1 << n) - 1` cannot
  // compute, as shifting a 64-bit value by 64 is undefined.
  for (const Case& c : {Case{0, 0}, Case{3, 0b111}, Case{64, ~std::uint64_t{0}}}) {
    auto result = run(PlanOperator::new_intersect_scan(10, "c", std::vector<PlanOperator>(c.n, scan()), false));
    ASSERT_TRUE(result) << c.n;
    EXPECT_EQ(factory_.built().back().mask, c.mask) << c.n;
  }
  // The runs above built 1 + 4 + 65 = 70 operators. The count staying there shows that 65 children
  // are refused before any of them is built.
  const auto before = factory_.built().size();
  EXPECT_EQ(failure(PlanOperator::new_intersect_scan(10, "c", std::vector<PlanOperator>(65, scan()), false)),
            "ZQL Internal execution error: Intersect scan operator has too many children");
  EXPECT_EQ(factory_.built().size(), before);
}

TEST_F(VisitorTest, AFailingChildFailsTheUnion) {
  // The first child resolves; the second one's error comes back unchanged as the error of the
  // whole plan.
  EXPECT_EQ(failure(PlanOperator::new_union_scan(9, {scan(), scan("x")}, false)), "Datasource \"x\" not available");
}

TEST_F(VisitorTest, SequenceOfNoneOrOneStage) {
  EXPECT_EQ(failure(sequence({})), "ZQL Internal execution error: Sequence operator has no children");
  EXPECT_EQ(logged("ZQL Internal execution error: Sequence operator has no children in statement"), 1u);
  // A single stage needs no list: the sequence returns that stage's controller itself.
  auto one = run(sequence({scan()}));
  ASSERT_TRUE(one);
  EXPECT_TRUE(is<ConsumerOperatorController>(one->controller.get()));
}

TEST_F(VisitorTest, SequenceLinksFiltersLimitsAndOffsetsSerially) {
  struct Case {
    std::vector<PlanOperator> stages;
    bool serial_off;
    std::vector<bool> inline_controllers;  // per stage
    std::vector<bool> serial_outputs;      // per built operator, in build order (last stage first)
  };
  // Controllers are listed in stage order, outputs in build order. In the first case the build
  // order is projection, filter, scan: the filter runs inline, so the scan, built last, has the
  // serial output. In the last case filter and limit are both inline, so scan and filter write
  // serially and the limit does not. A leading filter has no stage before it to run in.
  const std::vector<Case> cases = {
      {{scan(), filter(), projection()}, false, {false, true, false}, {false, false, true}},
      {{scan(), filter(), projection()}, true, {false, false, false}, {false, false, false}},
      {{filter(), projection()}, false, {false, false}, {false, false}},
      {{scan(), filter(), limit()}, false, {false, true, true}, {false, true, true}},
  };
  for (const auto& c : cases) {
    // Set in every round, to 0 as well, because the store is shared and the bit from the second
    // case would otherwise carry over.
    store_->set_current_feature_flags(flags::FeatureFlags(c.serial_off ? kNoSerialStagesBit : 0));
    RecordingFactory factory;
    auto result = instantiate(sequence(c.stages), *store_, context_, factory);
    ASSERT_TRUE(result);
    const auto* list = dynamic_cast<const OperatorListController*>(result->controller.get());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->children().size(), c.stages.size());
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(is<InlineOperatorController>(list->children()[i].get()), c.inline_controllers[i]) << i;
      EXPECT_EQ(is<ConsumerOperatorController>(list->children()[i].get()), !c.inline_controllers[i]) << i;
    }
    std::vector<bool> serial;
    for (const auto& b : factory.built()) serial.push_back(b.serial_output);
    EXPECT_EQ(serial, c.serial_outputs);
  }
}

TEST_F(VisitorTest, FilterOutsideASequenceRunsInItsOwnTask) {
  // A filter as the root and a filter as a union's child: neither follows another stage, so
  // neither may be inline.
  for (const auto& plan : {filter(), PlanOperator::new_union_scan(9, {filter()}, false)}) {
    auto result = run(plan);
    ASSERT_TRUE(result);
    EXPECT_FALSE(is<InlineOperatorController>(result->controller.get()));
    // Holds for the union alone, whose list has its child's controller in front and its own last.
    if (const auto* list = dynamic_cast<const OperatorListController*>(result->controller.get())) {
      EXPECT_TRUE(is<ConsumerOperatorController>(list->children().front().get()));
    }
  }
}

TEST_F(VisitorTest, NestedLoopJoinRunsBeforeItsInnerPlan) {
  auto result = run(PlanOperator::new_nl_join(11, false, scan(), std::nullopt));
  ASSERT_TRUE(result);
  const auto* list = dynamic_cast<const OperatorListController*>(result->controller.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->children().size(), 2u);
  // The inner scan is built first and the join last. As the list starts from its last entry, the
  // join is running before the inner plan produces rows.
  EXPECT_EQ(factory_.kinds(), (std::vector<PlanKind>{PlanKind::Scan, PlanKind::NlJoin}));
  EXPECT_EQ(factory_.built().back().child_senders, 1u);
  EXPECT_EQ(factory_.built().back().child_receivers, 1u);
}

TEST_F(VisitorTest, AdviseChildrenStartOnClosedInputsOneAfterAnother) {
  auto advise = [](std::vector<PlanOperator> children) {
    return PlanOperator::new_advise(12, "SELECT * FROM c", "", {}, {}, std::move(children));
  };
  auto alone = run(advise({}));
  ASSERT_TRUE(alone);
  EXPECT_TRUE(is<ConsumerOperatorController>(alone->controller.get()));

  // A factory of its own, since `factory_` already holds the childless ADVISE and would shift the
  // indexes below.
  RecordingFactory factory;
  auto result = instantiate(advise({scan(), scan()}), *store_, context_, factory);
  ASSERT_TRUE(result);
  const auto* staggered = dynamic_cast<const StaggeredOperatorListController*>(result->controller.get());
  ASSERT_NE(staggered, nullptr);
  // One child at a time.
  EXPECT_EQ(staggered->batch_size(), 1u);
  auto built = factory.built();
  ASSERT_EQ(built.size(), 3u);
  EXPECT_TRUE(built[0].input_closed);
  EXPECT_TRUE(built[1].input_closed);
  EXPECT_EQ(built[2].kind, PlanKind::Advise);
  EXPECT_EQ(built[2].child_receivers, 2u);
}

// ADVISE children write into 256-slot exchanges that only the ADVISE operator reads; one that
// writes more than that must still complete.
TEST_F(VisitorTest, AdviseChildWritingMoreRowsThanItsExchangeHoldsCompletes) {
  class Spew final : public ExecutionOperator {
   public:
    explicit Spew(OperatorParts& parts) : output_(std::move(parts.output)) {}
    runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
      // 300 rows against 256 slots: the last 44 find room only once the reader has taken some, so
      // this operator cannot finish unless ADVISE is already reading.
      for (int i = 0; i < 300; ++i) {
        auto outcome = co_await output_->send(value::Item::new_empty());
        if (outcome != exchange::SendOutcome::Delivered) break;
      }
      output_->close();
    }
    SenderPtr output_;
  };
  class Count final : public ExecutionOperator {
   public:
    explicit Count(OperatorParts& parts)
        : output_(std::move(parts.output)), children_(std::move(parts.child_receivers)) {}
    runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
      std::int64_t rows = 0;
      for (auto& child : children_) {
        while (true) {
          auto received = co_await child->receive();
          // Ends when the child closes its output; an error item would be counted as a row.
          if (!received) break;
          ++rows;
        }
      }
      auto row = value::Item::new_empty();
      row.set_value("rows", Value(rows));
      co_await output_->send(std::move(row));
      output_->close();
    }
    SenderPtr output_;
    std::vector<ReceiverPtr> children_;
  };
  class Factory final : public OperatorFactory {
   public:
    std::unique_ptr<ExecutionOperator> build(OperatorParts& parts) const override {
      // ADVISE gets the counter, and the two scans below it get the writers.
      if (parts.kind() == PlanKind::Advise) return std::make_unique<Count>(parts);
      return std::make_unique<Spew>(parts);
    }
  } factory;
  auto rt = runtime::testing::make_runtime(2);
  auto plan = PlanOperator::new_advise(12, "SELECT * FROM c", "", {}, {}, {scan(), scan()});
  auto result = instantiate(plan, *store_, context_, factory);
  ASSERT_TRUE(result);
  auto run = [](Instantiated& p, std::shared_ptr<ExecutionContext> ctx) -> runtime::Task<std::optional<Value>> {
    p.controller->start(ctx);
    auto received = co_await p.output->receive();
    auto done = co_await p.controller->complete();
    EXPECT_TRUE(done.has_value());
    if (!received || !received->has_value()) co_return std::nullopt;
    co_return (*received)->field_as_value("rows");
  };
  // Races the plan against a ten-second timer, so a hang shows up as the value "deadlocked" in the
  // comparison instead of blocking the test run.
  auto rows = rt.block_on([](runtime::Task<std::optional<Value>> work) -> runtime::Task<std::optional<Value>> {
    auto timeout = runtime::sleep_for(std::chrono::seconds(10));
    auto selected = co_await runtime::select(std::move(work), std::move(timeout));
    if (selected.index != 0) co_return Value("deadlocked");
    co_return std::move(*selected.first);
  }(run(*result, context_)));
  // Two children of 300 rows each.
  EXPECT_EQ(rows, std::optional<Value>(Value(std::int64_t{600})));
}

TEST_F(VisitorTest, ExplainDoesNotVisitThePlanItExplains) {
  // The explained scan names a datasource that does not exist, so visiting it would fail the plan;
  // success and a lone Explain entry show that it was left alone.
  auto result = run(PlanOperator::new_explain(13, scan("x")));
  ASSERT_TRUE(result);
  EXPECT_EQ(factory_.kinds(), (std::vector<PlanKind>{PlanKind::Explain}));
}

}  // namespace
}  // namespace zelto::zql::execution
