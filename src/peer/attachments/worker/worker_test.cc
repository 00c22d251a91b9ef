#include "peer/attachments/worker/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/host_test_support.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/model/model_test_support.h"
#include "time/virtual_time.h"

namespace zelto::peer::attachments::worker {
namespace {

using namespace std::chrono_literals;

using testing::filled_id;

// Records what the worker asked of the component and when (since the test began).
struct FakeTarget final : WorkerTarget {
  struct Call {
    std::string what;
    types::AttachmentId id;
    std::uint32_t attempt = 0;
    time::Duration at{};
  };
  // Keeps a reference, not a copy, so the instant passed in must outlive the target; the fixture
  // declares `begin` ahead of `target` for that reason.
  explicit FakeTarget(const time::Instant& begin) : begin(begin) {}

  runtime::Task<std::expected<bool, std::string>> return_to_queue_if_incomplete(const types::AttachmentId& id) override {
    // Recorded before the failure switch is looked at, so failed attempts count as calls too.
    calls.push_back({"return", id, 0, time::Instant::now() - begin});
    if (fail_returns) co_return std::unexpected(std::string("Database error: disk on fire"));
    co_return true;
  }
  runtime::Task<std::expected<void, std::string>> fill_from_shared(const types::AttachmentId& id,
                                                                  std::uint32_t attempt) override {
    calls.push_back({"fill", id, attempt, time::Instant::now() - begin});
    if (fail_fills) co_return std::unexpected(std::string("BlobStore error: gone"));
    co_return std::expected<void, std::string>{};
  }
  void gc_handles(time::Instant now) override { sweeps.push_back(now - begin); }

  std::vector<Call> of(const std::string& what) const {
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }

  const time::Instant& begin;
  bool fail_returns = false;
  bool fail_fills = false;
  std::vector<Call> calls;
  std::vector<time::Duration> sweeps;
};

class WorkerTest : public ::testing::Test, protected configuration::test_host::VirtualHost {
 protected:
  // 1,000,000,000 ms is about 11.6 days, far beyond the two hours that the longest test here
  // advances. The sweep at the start still happens.
  WorkerTest() {
    // Sweeps stay out of the way unless a test asks for them.
    set<std::uint64_t>("attachments_entry_cache_timeout_ms", 1'000'000'000);
  }
  // With the only sender gone the loop ends, and running until idle lets it do so while the
  // members its upgrade function reads through `this` still exist.
  ~WorkerTest() override {
    sender.reset();
    vt.run_until_idle();
  }

  template <class T>
  void set(std::string_view name, T value) {
    ASSERT_TRUE(params->set<T>(name, value).has_value()) << name;
  }

  void start() {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<WorkerMsg>();
    sender.emplace(std::move(tx));
    // Reads `alive` and `target` afresh on each call, so a test can make the component vanish
    // while the loop is running.
    Upgrade upgrade = [this]() -> std::shared_ptr<WorkerTarget> {
      if (!alive) return nullptr;
      return target;
    };
    task = vt.spawn("attachments_worker", run_worker(std::move(upgrade), registry, std::move(rx)));
    // Lets the loop get through its start, first sweep included, before the test goes on.
    vt.run_until_idle();
  }
  // Runs the loop until it is idle again, so work due at once is already recorded when this
  // returns; delayed work still needs the clock advanced.
  void send(WorkerMsg msg) {
    ASSERT_TRUE(sender->try_send(std::move(msg)).has_value());
    vt.run_until_idle();
  }

  std::vector<std::string> messages(logging::Level level) const { return sink->messages(level, kWorkerLogTarget); }

  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
  time::Instant begin = vt.now();
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>(begin);
  bool alive = true;
  std::optional<runtime::mpsc::Sender<WorkerMsg>> sender;
  std::optional<runtime::JoinHandle<void>> task;
};

// The attempts fall at 0 s, 1 s and so on up to 9 s. Advancing 60 s goes well past the 10 s mark
// where an eleventh would have come, and each failure logs one error.
TEST_F(WorkerTest, AFailingReturnIsTriedTenTimesOneSecondApartThenDropped) {
  target->fail_returns = true;
  start();
  send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(1)}});
  vt.advance(60s);
  auto returns = target->of("return");
  ASSERT_EQ(returns.size(), 10u);
  for (std::size_t i = 0; i < returns.size(); ++i) {
    EXPECT_EQ(returns[i].at, std::chrono::seconds(i)) << i;
    EXPECT_EQ(returns[i].id, filled_id(1));
  }
  const auto errors = messages(logging::Level::Error);
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_EQ(errors[0], "Failed to return attachment " + filled_id(1).to_string() +
                           " to queue, error Database error: disk on fire");
  const auto debug = messages(logging::Level::Debug);
  EXPECT_EQ(debug.front(), "Worker returning " + filled_id(1).to_string() + " to queue, attempt 1");
  EXPECT_EQ(debug.back(), "Worker returning " + filled_id(1).to_string() + " to queue, attempt 10");
}

// The 30 s advance leaves room for a retry, so a single call shows that success ends the matter.
TEST_F(WorkerTest, ASuccessfulReturnIsDoneOnceAtOnce) {
  start();
  send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(2)}});
  vt.advance(30s);
  auto returns = target->of("return");
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_EQ(returns[0].at, 0s);
  EXPECT_TRUE(messages(logging::Level::Error).empty());
}

// The window starts at the fixed back-off and is one second wide for the jitter. For attempt 3 the
// fixed part is 1000 ms x 2^2 = 4 s, so the lookup falls between 4 s and 5 s and carries attempt
// 4.
TEST_F(WorkerTest, FillFromSharedRetriesFallDueAfterTheirBackOffWithJitter) {
  // Message attempt number -> window of the lookup it schedules (base 1000 ms), and the attempt
  // number that lookup carries.
  struct Case {
    std::uint32_t attempt;
    time::Duration from;
    time::Duration to;
  };
  const Case cases[] = {{0, 0s, 1s}, {1, 1s, 2s}, {2, 2s, 3s}, {3, 4s, 5s}, {4, 8s, 9s}};
  start();
  for (const auto& c : cases) {
    // Each case starts with an empty record. The 20 s advance below outlasts the latest window,
    // which closes at 9 s, so no lookup spills over into the next case.
    target->calls.clear();
    const auto sent_at = vt.now() - begin;
    send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(3), c.attempt}});
    vt.advance(20s);
    auto fills = target->of("fill");
    ASSERT_EQ(fills.size(), 1u) << c.attempt;
    EXPECT_GE(fills[0].at - sent_at, c.from) << c.attempt;
    EXPECT_LE(fills[0].at - sent_at, c.to) << c.attempt;
    EXPECT_EQ(fills[0].attempt, c.attempt + 1);
  }
}

// The limit is exclusive: with 3 configured, messages numbered 3 and 7 are dropped, while number 2
// still gets its lookup after 2 s plus jitter.
TEST_F(WorkerTest, FillFromSharedAtOrAboveTheLimitSchedulesNothing) {
  set<std::uint64_t>("attachments_max_fill_from_shared_attempts", 3);
  start();
  send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(4), 3}});
  send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(4), 7}});
  vt.advance(3600s);
  EXPECT_TRUE(target->of("fill").empty());
  send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(4), 2}});
  vt.advance(3600s);
  EXPECT_EQ(target->of("fill").size(), 1u);
}

// Attempt 0 has no fixed wait, only jitter of up to a second, so 2 s is enough for the lookup to
// fail. The return sent afterwards shows that the loop survived the error.
TEST_F(WorkerTest, AFailedLookupIsLoggedAndTheWorkerGoesOn) {
  target->fail_fills = true;
  start();
  send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(5), 0}});
  vt.advance(2s);
  EXPECT_EQ(messages(logging::Level::Error),
            std::vector<std::string>{"Failure attempting to complete attachment from shared: BlobStore error: gone"});
  send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(5)}});
  EXPECT_EQ(target->of("return").size(), 1u);
}

// Checks the fixed part alone, without jitter, so exact values can be compared. Attempt 5 gives
// 1000 ms x 2^4 = 16000 ms.
TEST_F(WorkerTest, BackOffSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(fill_from_shared_backoff(1000ms, 0), 0ms);
  EXPECT_EQ(fill_from_shared_backoff(1000ms, 1), 1000ms);
  EXPECT_EQ(fill_from_shared_backoff(1000ms, 5), 16000ms);
  // 2^(n-1) stops at the largest 32-bit value.
  EXPECT_EQ(fill_from_shared_backoff(1ms, 33), std::chrono::milliseconds(4'294'967'295));
  // Attempt 33 would need 2^32 = 4,294,967,296, one more than 32 bits hold, so the power stops
  // there and a far larger attempt number gives the same wait.
  EXPECT_EQ(fill_from_shared_backoff(1ms, 4'000'000'000u), std::chrono::milliseconds(4'294'967'295));
  // The product stops at the longest wait, whatever the base.
  const auto longest = fill_from_shared_backoff(std::chrono::hours(24 * 365 * 200), 2);
  // Doubling 200 years already hits the cap, so a larger power changes nothing. The cap itself
  // lies below 200 years, as the next check shows.
  EXPECT_EQ(fill_from_shared_backoff(std::chrono::hours(24 * 365 * 200), 4'000'000'000u), longest);
  EXPECT_LT(longest, std::chrono::hours(24 * 365 * 200));
}

// The base is 9,223,372,036,854,775,807 ms and attempt 999,999 is just under the limit, so the
// lookup is really scheduled, with both the power and the product saturated. The return sent after
// it must still be served at once.
TEST_F(WorkerTest, AHugeBackOffLeavesTheWorkerServing) {
  set<std::uint64_t>("attachments_max_fill_from_shared_attempts", 1'000'000);
  set("attachments_fill_from_shared_initial_backoff_ms", configuration::Milliseconds{~std::uint64_t{0} / 2});
  start();
  send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(6), 999'999}});
  send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(6)}});
  EXPECT_EQ(target->of("return").size(), 1u);
  EXPECT_TRUE(target->of("fill").empty());
}

// With a 6000 ms period the sweeps fall at 0 s, 6 s and 12 s; the next, at 18 s, lies beyond the
// 13 s advanced.
TEST_F(WorkerTest, SweepsTheEntryCacheAtStartAndEveryPeriod) {
  set<std::uint64_t>("attachments_entry_cache_timeout_ms", 6000);
  start();
  vt.advance(13s);
  EXPECT_EQ(target->sweeps, (std::vector<time::Duration>{0s, 6s, 12s}));
}

// The one recorded sweep is from the start, while the component was still there. Later sweeps, the
// return and the lookup all find a null target and are skipped, yet the loop keeps running because
// its sender still exists.
TEST_F(WorkerTest, WorkForAComponentThatIsGoneIsDropped) {
  set<std::uint64_t>("attachments_entry_cache_timeout_ms", 1000);
  start();
  alive = false;
  send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(7)}});
  send(WorkerMsg{WorkerMsg::FillFromShared{filled_id(7), 0}});
  vt.advance(5s);
  EXPECT_TRUE(target->calls.empty());
  EXPECT_EQ(target->sweeps, std::vector<time::Duration>{0s});
  EXPECT_FALSE(task->is_finished());
}

// The first return fails at 0 s and leaves a retry due at 1 s. Dropping the sender ends the loop
// before that, so 30 s later there is still one call.
TEST_F(WorkerTest, EndsWhenEverySenderIsGone) {
  start();
  // A pending retry does not keep the worker alive.
  target->fail_returns = true;
  send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(8)}});
  EXPECT_FALSE(task->is_finished());
  sender.reset();
  vt.run_until_idle();
  EXPECT_TRUE(task->is_finished());
  EXPECT_EQ(messages(logging::Level::Debug).back(), "Attachments worker done");
  vt.advance(30s);
  EXPECT_EQ(target->of("return").size(), 1u);
}

}  // namespace
}  // namespace zelto::peer::attachments::worker

namespace zelto::peer::attachments::worker {
namespace {

// The worker stays parked while `start_tx` exists. Moving it into a variable of an inner block
// destroys it there, which ends the wait without a component. The log then holds a single debug
// line, since run_worker was never entered.
TEST_F(WorkerTest, AConstructionThatNeverHandsOverTheComponentEndsTheWorker) {
  auto [start_tx, start_rx] = runtime::oneshot::channel<std::weak_ptr<Attachments>>();
  auto [tx, rx] = runtime::mpsc::unbounded_channel<WorkerMsg>();
  auto worker = vt.spawn("attachments_worker", worker_loop(std::move(start_rx), registry, std::move(rx)));
  vt.run_until_idle();
  EXPECT_FALSE(worker.is_finished());
  { auto dropped = std::move(start_tx); }
  vt.run_until_idle();
  EXPECT_TRUE(worker.is_finished());
  EXPECT_EQ(messages(logging::Level::Debug), std::vector<std::string>{"Atatchments worker failed to start"});
  // The channel is closed: a send fails.
  EXPECT_FALSE(tx.try_send(WorkerMsg{WorkerMsg::ReturnToQueue{filled_id(9)}}).has_value());
}

}  // namespace
}  // namespace zelto::peer::attachments::worker
