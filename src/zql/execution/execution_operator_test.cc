/*
 * Exercises the controllers with fakes that write what happens to them into a shared journal, and
 * checks the journal's contents and order. Controllers are started through a coroutine on the
 * fixture's runtime, since starting one may spawn tasks. Semaphores hold chosen operators open,
 * which lets a test look at the state in between. Waits for completions and journal entries are
 * limited to five seconds, so one that never ends shows up as a failed expectation.
 */
#include "zql/execution/execution_operator.h"

#include <gtest/gtest.h>

#include <chrono>

#include "logging/log.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "runtime/select.h"
#include "runtime/test_util.h"
#include "runtime/time.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/execution/testing/fake_operators.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution {
namespace {

using testing::fake_consumer;
using testing::Journal;

// A controller that only journals what is asked of it and completes with a given result.
class RecordingController final : public ExecutionOperatorController {
 public:
  RecordingController(std::shared_ptr<Journal> journal, std::string name, Completion result = {})
      : journal_(std::move(journal)), name_(std::move(name)), result_(std::move(result)) {}
  void stop() override { journal_->add("stop " + name_); }
  void start(std::shared_ptr<ExecutionContext>) override {
    journal_->add("start " + name_);
    started_ = true;
  }
  std::optional<CompletionFuture> complete_fut() override {
    // Follows the interface's contract: there is no completion before start, and none once it was
    // taken.
    if (!started_) return std::nullopt;
    started_ = false;
    return finish(journal_, name_, result_);
  }

 private:
  // Static and with parameters by value, so the coroutine frame holds everything it needs and does
  // not refer to the controller.
  static CompletionFuture finish(std::shared_ptr<Journal> journal, std::string name, Completion result) {
    journal->add("complete " + name);
    co_return result;
  }
  std::shared_ptr<Journal> journal_;
  std::string name_;
  Completion result_;
  bool started_ = false;
};

// The id tells the failures of different children apart when a list reports just one of them.
Completion failure(std::uint64_t id) {
  runtime::JoinError e;
  e.id = id;
  e.kind = runtime::JoinError::Kind::panicked;
  return std::unexpected(utils::KronTaskError::join(e));
}

class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ExecutionContext> context() {
    return ExecutionContext::create(request::testing::blank_request(), RequestIdentity{},
                                    std::make_shared<access::testing::FakeStoreAccess>(), {});
  }

  // The completion, or nothing when it did not come within five seconds.
  std::optional<Completion> complete_within(ExecutionOperatorController& controller) {
    // The lambda gets its state as a parameter, not as a capture: parameters are kept in the
    // coroutine frame, captures only in the closure object.
    return rt_.block_on([](CompletionFuture done) -> runtime::Task<std::optional<Completion>> {
      auto timeout = runtime::sleep_for(std::chrono::seconds(5));
      auto selected = co_await runtime::select(std::move(done), std::move(timeout));
      // Index 0 is the completion, anything else the timer. Callers therefore check two layers:
      // the optional says whether it came in time, the Completion inside whether the task ended
      // normally.
      if (selected.index != 0) co_return std::nullopt;
      co_return std::move(*selected.first);
    }(controller.complete()));
  }

  void start(ExecutionOperatorController& controller) {
    // The call is made from inside the runtime because the controllers spawn on the current
    // executor.
    rt_.block_on([](ExecutionOperatorController& c, std::shared_ptr<ExecutionContext> ctx) -> runtime::Task<void> {
      c.start(std::move(ctx));
      co_return;
    }(controller, context()));
  }

  // Waits until the journal holds `entry`, for at most five seconds.
  bool wait_for(const std::string& entry) {
    // 500 rounds of 10 ms make up the five seconds.
    for (int i = 0; i < 500; ++i) {
      auto entries = journal_->entries();
      if (std::find(entries.begin(), entries.end(), entry) != entries.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Looks once without waiting, which suits checks that something has not happened.
  bool has(const std::string& entry) const {
    auto entries = journal_->entries();
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(2);
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(ControllerTest, UnstartedConsumerHasNoCompletionButStillStops) {
  auto controller = fake_consumer(journal_, "a");
  EXPECT_FALSE(controller->complete_fut().has_value());
  // With no completion to take, complete() resolves with success instead of waiting for a start.
  auto done = complete_within(*controller);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  controller->stop();
  // The controller keeps no record of being stopped, so the second call goes to both exchange ends
  // again.
  controller->stop();
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"stop a.out", "stop a.in", "stop a.out", "stop a.in"}));
  EXPECT_FALSE(controller->execution_operator());
}

TEST_F(ControllerTest, ConsumerRunsItsOperatorOnceAndCompletionIsTakenOnce) {
  auto controller = fake_consumer(journal_, "a");
  start(*controller);
  // The operator moved into the first task, so this start spawns nothing and "run a" appears once
  // below.
  start(*controller);
  auto done = complete_within(*controller);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"run a", "done a"}));
  EXPECT_FALSE(controller->complete_fut().has_value());
}

TEST_F(ControllerTest, ConsumerReportsAFailedTask) {
  auto controller = fake_consumer(journal_, "a", nullptr, /*fail=*/true);
  start(*controller);
  auto done = complete_within(*controller);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  // A task that failed by itself has to be distinguishable from one that was cancelled.
  EXPECT_FALSE(done->error().is_cancelled());
}

// Operator tasks are the executor's unscoped tasks: each runs inside a debug span of its name
// under the span of whoever started it, and is counted and timed under that name.
TEST_F(ControllerTest, OperatorTasksRunInTheirSpanAndAreCountedUnderTheirName) {
  // Logs a single line, from whose recorded spans the test reads where the task ran.
  class Probe final : public ExecutionOperator {
   public:
    runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
      ZLOG_DEBUG("zql::execution::test", "probe ran");
      co_return;
    }
  };
  // Sink and exporter are in place before the first spawn, so no task is missing from the counts
  // below.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  auto exporter = std::make_shared<metrics::testing::RecordingExporter>();
  auto registration = *metrics::global_metrics_recorder().register_exporter(exporter);

  ConsumerOperatorController consumer(std::make_unique<testing::FakeExchangeController>(journal_, "p.out"),
                                      std::make_unique<testing::FakeExchangeController>(journal_, "p.in"),
                                      std::make_unique<Probe>());
  std::vector<ControllerPtr> children;
  children.push_back(fake_consumer(journal_, "advise"));
  // With a single entry there are no producers: the start task starts "advise" as the last entry
  // and has no batch to run.
  auto list = std::make_unique<StaggeredOperatorListController>(std::move(children), 1);
  rt_.block_on([](ExecutionOperatorController& consumer, ExecutionOperatorController& list,
                  std::shared_ptr<ExecutionContext> context) -> runtime::Task<void> {
    logging::Span statement(logging::Level::Info, "statement");
    // The span is entered around both starts, so it is the current one when the tasks are spawned.
    auto entered = statement.enter();
    consumer.start(context);
    list.start(context);
    co_return;
  }(consumer, *list, context()));
  auto done = complete_within(consumer);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  ASSERT_TRUE(complete_within(*list).has_value());
  rt_.block_on([](ExecutionOperatorController& list) -> runtime::Task<void> {
    // Called inside the runtime on purpose: there stop spawns its task, which is counted below.
    // From the test's own thread it would take the blocking path and spawn none.
    list.stop();
    co_return;
  }(*list));
  // The stop task is detached, so the journal is the sign that it did its work. An input is
  // stopped after its output, which makes this the last entry it writes.
  ASSERT_TRUE(wait_for("stop advise.in"));
  metrics::global_metrics_recorder().unregister_exporter(registration);

  std::vector<std::vector<std::string>> probe_spans;
  for (const auto& e : sink->events()) {
    if (e.message == "probe ran") probe_spans.push_back(e.spans);
  }
  EXPECT_EQ(probe_spans, (std::vector<std::vector<std::string>>{{"statement", "query_engine_operator"}}));
  const auto calls = exporter->calls();
  const auto count = [&](const std::string& call) { return std::ranges::count(calls, call); };
  const std::string created = "counter_increment zelto.utils.executor.unscoped_tasks_created";
  // The consumer's task, the staggered start task and the entry it starts.
  EXPECT_EQ(count(created + "{task_name=\"query_engine_operator\"} 1"), 3);
  EXPECT_EQ(count(created + "{task_name=\"query_engine_operator_stop\"} 1"), 1);
  const std::string timed =
      "histogram_record zelto.utils.executor.unscoped_tasks_duration_secs{task_name=\"query_engine_operator\", "
      "status=\"completed\"}";
  // Compared by prefix because the measured duration, which differs from run to run, follows the
  // labels.
  EXPECT_EQ(std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with(timed); }), 3);
}

TEST_F(ControllerTest, InlineControllerGivesItsOperatorAwayAndStartsNothing) {
  InlineOperatorController controller(std::make_unique<testing::FakeExchangeController>(journal_, "f.out"),
                                      std::make_unique<testing::FakeExchangeController>(journal_, "f.in"),
                                      std::make_unique<testing::FakeOperator>(journal_, "f"));
  start(controller);
  EXPECT_TRUE(controller.execution_operator());
  // The first call moved the operator out, so the second finds a null pointer.
  EXPECT_FALSE(controller.execution_operator());
  auto done = complete_within(controller);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  controller.stop();
  // Stopping still reaches both ends although the operator is gone, and no "run f" appears because
  // start did nothing.
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"stop f.out", "stop f.in"}));
}

TEST_F(ControllerTest, ListStartsFromTheLastStopsFromTheFirstAndReportsTheLastFailure) {
  std::vector<ControllerPtr> children;
  // Two different ids show which failure survives: 1 is kept, the success of 2 does not clear it,
  // and 3 replaces it.
  children.push_back(std::make_unique<RecordingController>(journal_, "1", failure(1)));
  children.push_back(std::make_unique<RecordingController>(journal_, "2"));
  children.push_back(std::make_unique<RecordingController>(journal_, "3", failure(3)));
  OperatorListController list(std::move(children));
  start(list);
  // Stopped before the completion is taken, since taking it empties the list and a later stop
  // would journal nothing.
  list.stop();
  auto done = complete_within(list);
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  ASSERT_NE(done->error().join_error(), nullptr);
  EXPECT_EQ(done->error().join_error()->id, 3u);
  EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"start 3", "start 2", "start 1", "stop 1", "stop 2", "stop 3",
                                                           "complete 1", "complete 2", "complete 3"}));
  // The list went with its completion.
  EXPECT_TRUE(list.children().empty());
  // This awaits a list without children, which is a success.
  auto again = complete_within(list);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

// With a batch size of 1 the producers run strictly one after another.
std::unique_ptr<StaggeredOperatorListController> staggered(std::vector<ControllerPtr> children) {
  return std::make_unique<StaggeredOperatorListController>(std::move(children), 1);
}

TEST_F(ControllerTest, StaggeredStartsAnEntryOnlyAfterTheOneBeforeCompleted) {
  // With no permits, entry 1 starts but cannot finish until the test adds one.
  auto gate = std::make_shared<runtime::Semaphore>(0);
  std::vector<ControllerPtr> children;
  children.push_back(fake_consumer(journal_, "1", gate));
  children.push_back(fake_consumer(journal_, "2"));
  children.push_back(fake_consumer(journal_, "advise"));
  auto list = staggered(std::move(children));
  EXPECT_TRUE(complete_within(*list)->has_value());  // never started: success at once
  start(*list);
  ASSERT_TRUE(wait_for("run 1"));
  // The last entry runs to its end while entry 1 is still held, so it did not wait for its turn
  // behind the others.
  ASSERT_TRUE(wait_for("done advise"));
  // Gives a wrongly early start of entry 2 time to reach the journal before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(has("run 2"));
  gate->add_permits(1);
  auto done = complete_within(*list);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  auto entries = journal_->entries();
  auto at = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  EXPECT_LT(at("done 1"), at("run 2"));
}

TEST_F(ControllerTest, StaggeredStopPreventsLaterEntriesAndStopsTheStartedOnes) {
  auto gate = std::make_shared<runtime::Semaphore>(0);
  std::vector<ControllerPtr> children;
  children.push_back(fake_consumer(journal_, "1", gate));
  children.push_back(fake_consumer(journal_, "2"));
  children.push_back(fake_consumer(journal_, "advise"));
  auto list = staggered(std::move(children));
  start(*list);
  // From here the start task is waiting for entry 1, so the stop below arrives between two
  // batches.
  ASSERT_TRUE(wait_for("run 1"));
  rt_.block_on([](StaggeredOperatorListController& l) -> runtime::Task<void> {
    l.stop();
    co_return;
  }(*list));
  ASSERT_TRUE(wait_for("stop advise.in"));
  EXPECT_TRUE(has("stop 1.out"));
  // Entry 2 was never started, yet its ends are stopped too: stop goes through the whole list.
  EXPECT_TRUE(has("stop 2.out"));
  // Entry 1 still waits at the gate. Once it ends, the start task wakes up, sees the flag and
  // leaves its loop without starting entry 2.
  gate->add_permits(1);
  auto done = complete_within(*list);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_FALSE(has("run 2"));
}

TEST_F(ControllerTest, StaggeredReportsTheLastFailure) {
  std::vector<ControllerPtr> children;
  children.push_back(fake_consumer(journal_, "1", nullptr, true));
  children.push_back(fake_consumer(journal_, "2"));
  children.push_back(fake_consumer(journal_, "advise", nullptr, true));
  auto list = staggered(std::move(children));
  start(*list);
  auto done = complete_within(*list);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->has_value());
  // A failed entry counts as completed, so the one after it still gets its turn.
  EXPECT_TRUE(has("done 2"));
}

// An entry that can only finish once the last entry (its consumer) runs: with the consumer
// started after the entries it reads from, the list would never complete.
TEST_F(ControllerTest, StaggeredEntryWaitingOnItsConsumerCompletes) {
  // The producer waits for this permit and only the last entry gives it, standing in for a full
  // exchange that nobody drains.
  auto drained = std::make_shared<runtime::Semaphore>(0);
  class Drainer final : public ExecutionOperator {
   public:
    explicit Drainer(std::shared_ptr<runtime::Semaphore> s) : s_(std::move(s)) {}
    runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
      s_->add_permits(1);
      co_return;
    }
    std::shared_ptr<runtime::Semaphore> s_;
  };
  std::vector<ControllerPtr> children;
  children.push_back(fake_consumer(journal_, "producer", drained));
  children.push_back(std::make_unique<ConsumerOperatorController>(
      std::make_unique<testing::FakeExchangeController>(journal_, "a.out"),
      std::make_unique<testing::FakeExchangeController>(journal_, "a.in"), std::make_unique<Drainer>(drained)));
  auto list = staggered(std::move(children));
  start(*list);
  auto done = complete_within(*list);
  ASSERT_TRUE(done.has_value()) << "deadlocked";
  EXPECT_TRUE(done->has_value());
}

}  // namespace
}  // namespace zelto::zql::execution
