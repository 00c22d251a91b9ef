#include "utils/kron.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "logging/test_sink.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/test_util.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::utils {
namespace {

using runtime::testing::make_runtime;
using runtime::testing::yield;

// Waits for a value; -1 when the sender went without one.
Task<int> kron_wait_for_value(runtime::oneshot::Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : -1;
}

// Counts its live instances, so a test sees when a task's future is dropped.
struct Tracker {
  explicit Tracker(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  Tracker(Tracker&& o) noexcept : count(o.count) { ++*count; }
  ~Tracker() { --*count; }
  std::shared_ptr<std::atomic<int>> count;
};

Task<int> hold_until(Tracker t, runtime::oneshot::Receiver<int> rx) {
  co_return co_await kron_wait_for_value(std::move(rx));
}

std::string id_text(std::uint64_t id) { return std::to_string(id); }

TEST(KronRuntime, ScopedSpawnRunsTheFutureAndTheHandleYieldsItsOutput) {
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "ready"}, []() -> Task<int> { co_return 7; }());
  EXPECT_TRUE(h.scoped());
  EXPECT_TRUE(h.is_running());
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);

  // void outputs and an empty task name.
  std::atomic<bool> ran{false};
  auto v = kron.spawn_scoped(TaskSpan{logging::Span(), ""}, [](std::atomic<bool>& f) -> Task<void> {
    f = true;
    co_return;
  }(ran));
  EXPECT_TRUE(rt.block_on(v.join()));
  EXPECT_TRUE(ran);
}

TEST(KronTaskHandle, DroppingAScopedHandleCancelsTheTaskAndDetachedOnesKeepRunning) {
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  auto live = std::make_shared<std::atomic<int>>(0);

  // Scoped: dropping the handle drops the future at its suspension point.
  auto [tx1, rx1] = runtime::oneshot::channel<int>();
  {
    auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "scoped"}, hold_until(Tracker(live), std::move(rx1)));
    while (*live == 0) std::this_thread::yield();
  }
  // The future and everything it owned are gone.
  while (*live != 0 || !tx1.is_closed()) std::this_thread::yield();

  // Detached: the task goes on and ends with its own future.
  auto [tx2, rx2] = runtime::oneshot::channel<int>();
  auto [done_tx, done_rx] = runtime::oneshot::channel<int>();
  {
    auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "detached"},
                               [](runtime::oneshot::Receiver<int> rx, runtime::oneshot::Sender<int> done) -> Task<void> {
                                 auto v = co_await kron_wait_for_value(std::move(rx));
                                 (void)std::move(done).send(v * 2);
                               }(std::move(rx2), std::move(done_tx)));
    h.set_scoped(false);
  }
  ASSERT_TRUE(std::move(tx2).send(21));
  EXPECT_EQ(done_rx.blocking_recv().value(), 42);

  // Dropping a scoped handle of a finished task changes nothing.
  auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "finished"}, []() -> Task<int> { co_return 1; }());
  while (!h.is_finished()) std::this_thread::yield();
  auto moved = std::move(h);
  EXPECT_EQ(moved.blocking_join().value(), 1);
}

TEST(KronTaskHandle, AbortYieldsACancelledJoinErrorWithItsText) {
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  auto [tx, rx] = runtime::oneshot::channel<int>();
  auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "waiter"}, kron_wait_for_value(std::move(rx)));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_join());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task " + id_text(h.id()) + " was cancelled");
  EXPECT_EQ(r.error().result_label(), "cancelled");
  EXPECT_EQ(r.error().debug(), "Join(JoinError { id: " + id_text(h.id()) + ", kind: cancelled })");
}

TEST(KronTaskHandle, APanickingTaskReportsPanickedNotCancelled) {
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "thrower"}, []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_cancelled());
  EXPECT_EQ(r.error().result_label(), "panicked");
  EXPECT_EQ(r.error().message(), "task " + id_text(h.id()) + " panicked with message \"boom\"");
}

TEST(KronRuntime, SpawnsOnARuntimeThatShutDownAreCancelledOrRefused) {
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  rt.shutdown();

  bool polled = false;
  auto h = kron.spawn_scoped(TaskSpan{logging::Span(), "late"}, [](bool& p) -> Task<int> {
    p = true;
    co_return 1;
  }(polled));
  auto r = h.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task " + id_text(h.id()) + " was cancelled");
  EXPECT_FALSE(polled);

  bool ran = false;
  auto b = kron.spawn_blocking("late_blocking", [&ran] {
    ran = true;
    return 1;
  });
  EXPECT_TRUE(b.scoped());
  EXPECT_FALSE(b.is_running());
  b.abort();  // does nothing to a failed spawn
  auto e = b.blocking_join();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_spawn_failed());
  EXPECT_EQ(e.error().message(), "Failed to spawn task: blocking pool shutting down");
  EXPECT_EQ(e.error().result_label(), "spawn failed");
  EXPECT_FALSE(ran);
}

TEST(KronTaskHandle, AFailedSpawnIsReportedOnceAndThenNeverCompletes) {
  auto dead = make_runtime();
  KronRuntime kron(dead.handle());
  dead.shutdown();
  auto b = kron.spawn_blocking("refused", [] { return 1; });

  auto rt = make_runtime();
  auto outcome = rt.block_on([](KronTaskHandle<int>& h) -> Task<std::pair<bool, bool>> {
    auto first = co_await h.join();
    // A second join stays pending: race it against a short real delay.
    auto second = co_await runtime::select(h.join(), [&]() -> Task<void> {
      for (int i = 0; i < 50; ++i) co_await yield();
    }());
    co_return std::pair{!first && first.error().is_spawn_failed(), second.index == 1 && !second.first};
  }(b));
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
}

TEST(KronRuntime, BlockingWorkRunsOnThePoolAndAStartedJobIsNotStoppedByAbort) {
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  auto caller = std::this_thread::get_id();
  auto h = kron.spawn_blocking(std::string("owned_name"), [caller] { return std::this_thread::get_id() != caller; });
  EXPECT_TRUE(h.blocking_join().value());

  // A job that has begun runs to its end although its scoped handle is dropped.
  std::atomic<bool> started{false}, release{false}, finished{false};
  {
    auto j = kron.spawn_blocking("long_job", [&] {
      started = true;
      while (!release) std::this_thread::yield();
      finished = true;
    });
    while (!started) std::this_thread::yield();
  }
  release = true;
  rt.shutdown();  // waits for the running blocking job
  EXPECT_TRUE(finished);
}

TEST(KronRuntime, TheTaskSpanIsEnteredOnEveryResumptionAndNowhereElse) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());

  auto outer = logging::Span(logging::Level::Info, "spawn_site");
  auto entered = outer.enter();
  auto ts = TaskSpan::named("span_task");
  EXPECT_EQ(ts.name, "span_task");
  ASSERT_TRUE(ts.span);
  EXPECT_EQ(ts.span.record()->parent(), nullptr);  // a root span
  EXPECT_EQ(ts.span.record()->follows_from(), std::vector<std::uint64_t>{outer.id()});
  EXPECT_EQ(ts.span.record()->level(), logging::Level::Debug);

  auto [tx, rx] = runtime::oneshot::channel<int>();
  std::set<std::thread::id> threads;
  auto h = kron.spawn_scoped(std::move(ts), [](runtime::oneshot::Receiver<int> rx) -> Task<int> {
    ZLOG_DEBUG("test", "before");
    for (int i = 0; i < 5; ++i) co_await yield();
    auto v = co_await kron_wait_for_value(std::move(rx));
    ZLOG_DEBUG("test", "after", logging::field("v", v));
    co_return v;
  }(std::move(rx)));
  ZLOG_DEBUG("test", "spawner");
  ASSERT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(h.blocking_join().value(), 3);
  // The span is exited after the task's last step has produced its value;
  // joining the runtime's threads makes every exit visible.
  rt.shutdown();

  std::vector<std::vector<std::string>> spans;
  for (auto& e : sink->events()) {
    if (e.target == "test") spans.push_back(e.spans);
  }
  // Order between the spawner's line and the task's first one is not fixed.
  ASSERT_EQ(spans.size(), 3u);
  int in_task = 0;
  for (auto& s : spans) {
    if (s == std::vector<std::string>{"span_task"}) {
      ++in_task;
    } else {
      EXPECT_EQ(s, std::vector<std::string>{"spawn_site"});
    }
  }
  EXPECT_EQ(in_task, 2);
  // Each resumption enters and exits the span: many more than one pair.
  auto log = sink->span_log();
  EXPECT_GT(std::count(log.begin(), log.end(), "enter span_task"), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "enter span_task"), std::count(log.begin(), log.end(), "exit span_task"));
}

// A task's erased executor in a span, and in a span within that, answers the blocking property as
// the executor it wraps would after the same requirements: a post from it never runs inline,
// and one that prefers "possibly" again may.
TEST(KronRuntime, ASpanExecutorAnswersBlockingAsTheExecutorItWraps) {
  // Spans are made (and tasks run on their executors) only where a sink takes their level.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  namespace exe = boost::asio::execution;
  using Answers = std::vector<exe::blocking_t>;
  auto answers = []() -> Task<Answers> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Only an executor in a span is the one under test.
    if (ex.target<detail::SpanExecutor>() == nullptr) co_return Answers{};
    const auto never = boost::asio::require(ex, exe::blocking.never);
    co_return Answers{boost::asio::query(ex, exe::blocking), boost::asio::query(never, exe::blocking),
                      boost::asio::query(boost::asio::prefer(never, exe::relationship.fork), exe::blocking),
                      boost::asio::query(boost::asio::prefer(never, exe::blocking.possibly), exe::blocking)};
  };
  const Answers expected{exe::blocking.possibly, exe::blocking.never, exe::blocking.never, exe::blocking.possibly};
  auto outer = kron.spawn_scoped(TaskSpan::named("outer"), answers());
  EXPECT_EQ(rt.block_on(outer.join()).value(), expected);
  auto nested = kron.spawn_scoped(TaskSpan::named("outer"), [](auto inner) -> Task<Answers> {
    co_return co_await detail::in_span<Answers>(logging::Span(logging::Level::Error, "inner"), inner());
  }(answers));
  EXPECT_EQ(rt.block_on(nested.join()).value(), expected);
}

// A function given to a task's executor in a span runs as the executor it wraps would run it after
// the same requirements (at once where it may block and the task's own thread asks, later
// otherwise), and in the span: here the caller is inside another span of its own, and a function
// from another thread runs later on the task. Also through a span inside the task's.
TEST(KronRuntime, ASpanExecutorRunsAFunctionAsTheExecutorItWrapsWouldAndInItsSpan) {
  namespace exe = boost::asio::execution;
  using Ex = boost::asio::any_io_executor;
  struct Case {
    std::string name;
    Ex (*make)(const Ex&);
    bool at_once;
  };
  static const std::vector<Case> cases{
      {"possibly", [](const Ex& ex) { return ex; }, true},
      {"never", [](const Ex& ex) { return Ex(boost::asio::require(ex, exe::blocking.never)); }, false},
      {"never then possibly",
       [](const Ex& ex) { return Ex(boost::asio::prefer(boost::asio::require(ex, exe::blocking.never), exe::blocking.possibly)); },
       true},
      {"fork", [](const Ex& ex) { return Ex(boost::asio::prefer(ex, exe::relationship.fork)); }, true},
      {"never and tracked",
       [](const Ex& ex) {
         return Ex(boost::asio::prefer(boost::asio::require(ex, exe::blocking.never), exe::outstanding_work.tracked));
       },
       false},
  };
  // Each case's line, and whether it was written before execute returned.
  auto run_cases = []() -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    if (ex.target<detail::SpanExecutor>() == nullptr) co_return std::vector<std::string>{"no span executor"};
    // Shared: a function that runs later outlives this step's stack.
    auto done = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> at_once;
    for (const auto& c : cases) {
      auto other = logging::Span(logging::Level::Debug, "other");
      auto entered = other.enter();
      auto ran = std::make_shared<std::atomic<bool>>(false);
      c.make(ex).execute([ran, done, name = c.name] {
        *ran = true;
        ZLOG_DEBUG("test", "ran", logging::field("case", name));
        ++*done;
      });
      if (*ran) at_once.push_back(c.name);
    }
    std::thread([ex, done] {
      ex.execute([done] {
        ZLOG_DEBUG("test", "ran", logging::field("case", "another thread"));
        ++*done;
      });
    }).join();
    // The functions queued reach the task in no fixed order among its own steps: wait for all.
    const int all = static_cast<int>(cases.size()) + 1;
    for (int i = 0; i < 10000 && done->load() < all; ++i) co_await yield();
    co_return at_once;
  };
  std::vector<std::string> expected_at_once;
  for (const auto& c : cases) {
    if (c.at_once) expected_at_once.push_back(c.name);
  }
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "in a span inside the task's" : "in the task's span");
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks({sink});
    auto rt = make_runtime();
    KronRuntime kron(rt.handle());
    auto h = kron.spawn_scoped(TaskSpan::named("exec_task"), [](bool nested, auto run_cases) -> Task<std::vector<std::string>> {
      if (!nested) co_return co_await run_cases();
      co_return co_await detail::in_span(logging::Span(logging::Level::Debug, "inner"), run_cases());
    }(nested, run_cases));
    EXPECT_EQ(h.blocking_join().value(), expected_at_once);
    const std::vector<std::string> spans = nested ? std::vector<std::string>{"exec_task", "inner"}
                                                  : std::vector<std::string>{"exec_task"};
    std::multiset<std::string> ran;
    for (auto& e : sink->events()) {
      if (e.target != "test") continue;
      const auto& name = std::get<std::string>(e.fields.front().value);
      EXPECT_EQ(e.spans, spans) << name;
      ran.insert(name);
    }
    std::multiset<std::string> expected_ran{"another thread"};
    for (const auto& c : cases) expected_ran.insert(c.name);
    EXPECT_EQ(ran, expected_ran);
  }
}

// A span inside a task's: its lines carry both, on every resumption (each through the inner
// executor and then the task's), and the task's lines after it carry the task's span again.
TEST(KronRuntime, ASpanInsideATaskIsEnteredWithTheTasksOnEveryResumption) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  auto rt = make_runtime();
  KronRuntime kron(rt.handle());
  auto h = kron.spawn_scoped(TaskSpan::named("outer_task"), []() -> Task<int> {
    ZLOG_DEBUG("test", "before");
    const int v = co_await detail::in_span(logging::Span(logging::Level::Debug, "inner_span"), []() -> Task<int> {
      for (int i = 0; i < 3; ++i) {
        co_await yield();
        ZLOG_DEBUG("test", "inside");
      }
      co_return 4;
    }());
    co_await yield();
    ZLOG_DEBUG("test", "after");
    co_return v;
  }());
  EXPECT_EQ(h.blocking_join().value(), 4);
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;
  for (auto& e : sink->events()) {
    if (e.target == "test") lines.emplace_back(e.message, e.spans);
  }
  const std::vector<std::string> outer{"outer_task"}, both{"outer_task", "inner_span"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"before", outer}, {"inside", both}, {"inside", both}, {"inside", both}, {"after", outer}};
  EXPECT_EQ(lines, expected);
}

// A caller that awaits one span's work after another goes on in its own span each time, whether
// the work waited or not, and whether the caller runs in a span of its own or in none: its lines
// carry its spans alone, and a span it makes next is not the child of the span it awaited last.
TEST(KronRuntime, ACallerGoesOnOutsideTheSpanItAwaited) {
  for (const bool outer_span : {true, false}) {
    SCOPED_TRACE(outer_span ? "caller in a span" : "caller in none");
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks({sink});
    auto rt = make_runtime();
    KronRuntime kron(rt.handle());
    auto task_span = outer_span ? TaskSpan::named("outer_task") : TaskSpan{logging::Span(), "plain"};
    auto h = kron.spawn_scoped(std::move(task_span), []() -> Task<std::vector<std::string>> {
      std::vector<std::string> parents;
      for (int i = 0; i < 4; ++i) {
        const bool waits = i % 2 == 0;
        co_await detail::in_span(logging::Span(logging::Level::Debug, "step"), [](bool waits) -> Task<void> {
          if (waits) co_await yield();
          ZLOG_DEBUG("test", "inside");
        }(waits));
        ZLOG_DEBUG("test", "between");
        const logging::Span next(logging::Level::Debug, "next");
        parents.push_back(next.record()->parent() ? std::string(next.record()->parent()->name()) : "none");
      }
      co_return parents;
    }());
    const std::string caller = outer_span ? "outer_task" : "none";
    EXPECT_EQ(h.blocking_join().value(), std::vector<std::string>(4, caller));
    std::vector<std::string> outer, both{"step"};
    if (outer_span) outer = {"outer_task"}, both = {"outer_task", "step"};
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    for (auto& e : sink->events()) {
      if (e.target == "test") lines.emplace_back(e.message, e.spans);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    for (int i = 0; i < 4; ++i) {
      expected.emplace_back("inside", both);
      expected.emplace_back("between", outer);
    }
    EXPECT_EQ(lines, expected);
  }
}

TEST(KronRuntime, LogLinesOfBlockingWorkAreNotInTheSpawningTasksSpan) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  auto rt = make_runtime();
  auto kron = std::make_shared<KronRuntime>(rt.handle());
  auto h = kron->spawn_scoped(TaskSpan::named("parent_task"), [](std::shared_ptr<KronRuntime> k) -> Task<int> {
    ZLOG_DEBUG("test", "in task");
    auto b = k->spawn_blocking("child_blocking", [] {
      ZLOG_DEBUG("test", "in blocking");
      return 5;
    });
    auto r = co_await b.join();
    co_return *r;
  }(kron));
  EXPECT_EQ(h.blocking_join().value(), 5);
  std::map<std::string, std::vector<std::string>> by_message;
  for (auto& e : sink->events()) by_message[e.message] = e.spans;
  EXPECT_EQ(by_message["in task"], std::vector<std::string>{"parent_task"});
  EXPECT_EQ(by_message["in blocking"], std::vector<std::string>{});
}

TEST(TaskSet, CollectsOutputsInFinishingOrderAndStaysUsableWhenEmpty) {
  auto rt = make_runtime();
  auto kron = std::make_shared<const KronRuntime>(rt.handle());
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({sink});
  TaskSet<int> set(logging::Span(logging::Level::Debug, "debug_socket_connection"), "debug_socket_connection", kron);
  EXPECT_EQ(set.name(), "debug_socket_connection");

  auto outcome = rt.block_on([](TaskSet<int>& set) -> Task<std::vector<int>> {
    std::vector<int> out;
    EXPECT_FALSE(co_await set.join_next());  // empty: at once, nothing
    auto [tx, rx] = runtime::oneshot::channel<int>();
    set.spawn(kron_wait_for_value(std::move(rx)));
    set.spawn([]() -> Task<int> {
      ZLOG_DEBUG("test", "set task");
      co_return 1;
    }());
    auto first = co_await set.join_next();
    out.push_back(first->value());
    (void)std::move(tx).send(2);
    auto second = co_await set.join_next();
    out.push_back(second->value());
    EXPECT_FALSE(co_await set.join_next());
    // Usable again after running empty; an aborted task yields a cancelled error.
    auto [tx3, rx3] = runtime::oneshot::channel<int>();
    auto abort = set.spawn(kron_wait_for_value(std::move(rx3)));
    abort.abort();
    abort.abort();
    auto third = co_await set.join_next();
    EXPECT_TRUE(third && !*third && third->error().is_cancelled());
    abort.abort();  // after collection: harmless
    co_return out;
  }(set));
  EXPECT_EQ(outcome, (std::vector<int>{1, 2}));
  KronAbortHandle().abort();  // holds no task: nothing happens

  bool seen = false;
  for (auto& e : sink->events()) {
    if (e.message == "set task") {
      seen = true;
      EXPECT_EQ(e.spans, std::vector<std::string>{"debug_socket_connection"});
    }
  }
  EXPECT_TRUE(seen);
}

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
  auto rt = make_runtime();
  auto kron = std::make_shared<const KronRuntime>(rt.handle());
  auto live = std::make_shared<std::atomic<int>>(0);
  std::vector<runtime::oneshot::Sender<int>> senders;
  {
    TaskSet<int> set(logging::Span(), "set", kron);
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = runtime::oneshot::channel<int>();
      senders.push_back(std::move(tx));
      set.spawn(hold_until(Tracker(live), std::move(rx)));
    }
    while (*live != 3) std::this_thread::yield();
  }
  while (*live != 0) std::this_thread::yield();
  // A cancelled task's frame lets go of its receiver a moment after its other locals.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& s : senders) {
    while (!s.is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(s.is_closed());
  }
}

}  // namespace
}  // namespace zelto::utils
