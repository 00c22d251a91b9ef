#include "lume_peer_store/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/test_instance.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "time/backend.h"
#include "time/generic.h"
#include "time/virtual_time.h"

namespace zelto::lume_peer_store::sender::sender_test {
namespace {

using runtime::Task;
using store::event::ModificationEvent;

constexpr std::string_view kAwaiting = "database monotonic sender channel full - awaiting capacity";
constexpr std::string_view kReceived = "database monotonic sender channel received capacity - event sent";
constexpr std::string_view kSpawning = "database monotonic sender channel full - spawning send";
constexpr std::string_view kLagging =
    "database event receiver took nothing within the lag time-out - dropped as lagging";

DatabaseEvent modification(std::uint64_t txn, std::string collection) {
  return ModificationEvent{ModificationEvent::Kind::Insert, txn, std::make_shared<const std::string>(std::move(collection)),
                           types::DocumentId::from_trusted_str("d"), nullptr};
}
DatabaseEvent started(std::uint64_t txn) {
  return DatabaseEvent::started(store_write_transaction_context::TxnOriginator::user(), txn);
}
DatabaseEvent committed(std::uint64_t txn) { return DatabaseEvent::committed(txn, time::Instant::now()); }

class SenderTest : public ::testing::Test {
 public:
  SenderTest() {
    registration = *metrics::global_metrics_recorder().register_exporter(exporter);
  }
  ~SenderTest() override {
    metrics::global_metrics_recorder().unregister_exporter(registration);
  }

  // A sender over a channel of `capacity`, keeping the channel's first receiver when asked.
  std::shared_ptr<MonotonicSender> make(std::size_t capacity, bool keep_receiver,
                                       time::Duration lag_timeout = MonotonicSender::kDefaultLagTimeout) {
    auto [tx, rx] = backpress::channel<DatabaseEvent>(capacity);
    if (keep_receiver) receiver.emplace(std::move(rx));
    events.emplace(tx);
    auto [info_tx, info_rx] = runtime::watch::channel(CommitInfo::empty());
    commit_info.emplace(std::move(info_rx));
    return std::make_shared<MonotonicSender>(std::move(tx), std::move(info_tx),
                                             *backend_sqlite3::task_executor_of(inst.registry()), lag_timeout);
  }

  // The outcome label of every event-delay sample, in order.
  std::vector<std::string> delay_samples() const {
    std::vector<std::string> out;
    for (const auto& call : exporter->calls()) {
      if (call.find("zelto.store.database.event_delay_secs") == std::string::npos) continue;
      out.push_back(call.find("outcome=\"immediate\"") != std::string::npos ? "immediate"
                    : call.find("outcome=\"delayed\"") != std::string::npos ? "delayed"
                                                                            : call);
    }
    return out;
  }
  std::vector<logging::CaptureSink::Record> logs(std::string_view message) const {
    auto all = sink->events();
    std::vector<logging::CaptureSink::Record> out;
    std::ranges::copy_if(all, std::back_inserter(out), [&](const auto& e) { return e.message == message; });
    return out;
  }
  // Takes events from the kept receiver into `out` until it holds `n`.
  static Task<void> take(SenderTest* t, std::vector<std::string>* out, std::size_t n) {
    while (out->size() < n) out->push_back((co_await t->receiver->recv())->debug());
  }
  // Lets a taker just spawned reach its wait before the events go in.
  static Task<void> turns() {
    for (int i = 0; i < 50; ++i) co_await runtime::yield();
  }
  // A taker nobody wakes fails the test instead of holding it.
  static Task<bool> joined(runtime::JoinHandle<void>& h) {
    const bool ended = (co_await time::timeout(std::chrono::seconds(30), h.join())).has_value();
    if (!ended) h.abort();
    co_return ended;
  }
  // Waits (briefly sleeping) until `message` has been logged `n` times.
  Task<void> logged(std::string_view message, std::size_t n) const {
    while (logs(message).size() < n) (void)co_await time::delay_for(std::chrono::milliseconds(1)).wait();
  }

  testing::Instance inst;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  std::shared_ptr<metrics::testing::RecordingExporter> exporter = std::make_shared<metrics::testing::RecordingExporter>();
  metrics::ExporterRegistration registration{};
  std::optional<backpress::Receiver<DatabaseEvent>> receiver;
  // The channel's sending end as well, to see its free slots.
  std::optional<backpress::Sender<DatabaseEvent>> events;
  std::optional<runtime::watch::Receiver<CommitInfo>> commit_info;
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
};

TEST_F(SenderTest, CommitsRecordTheirTouchedCollectionsEvenWithoutReceivers) {
  auto sender = make(32, false);
  using Commits = std::map<std::string, std::uint64_t>;
  auto snapshot = [&] {
    CommitInfo info = *commit_info->borrow();
    Commits out;
    for (const auto& [name, id] : *info.collection_commits) out.emplace(*name, id);
    return std::pair{info.last_commit_id, out};
  };
  std::vector<std::pair<std::uint64_t, Commits>> seen;
  inst.run([&]() -> Task<void> {
    auto guard = co_await sender->lock();
    // Nobody listens: every event comes straight back.
    EXPECT_FALSE(co_await guard.send(started(7)));
    for (const char* c : {"a", "b", "a"}) EXPECT_FALSE(co_await guard.send(modification(7, c)));
    auto back = co_await guard.send(committed(7));
    EXPECT_TRUE(!back && back.error().as_committed());
    seen.push_back(snapshot());
    // A commit that touched nothing still advances the last commit id.
    (void)co_await guard.send(committed(8));
    seen.push_back(snapshot());
    // A rollback forgets what it touched.
    (void)co_await guard.send(modification(9, "c"));
    (void)co_await guard.send(DatabaseEvent::rolled_back(9));
    (void)co_await guard.send(committed(10));
    seen.push_back(snapshot());
    (void)co_await guard.send(modification(11, "b"));
    (void)co_await guard.send(committed(11));
    seen.push_back(snapshot());
  }());
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, Commits>>{{7, {{"a", 7}, {"b", 7}}},
                                                                    {8, {{"a", 7}, {"b", 7}}},
                                                                    {10, {{"a", 7}, {"b", 7}}},
                                                                    {11, {{"a", 7}, {"b", 11}}}}));
  // A closed channel at the first try is neither logged nor timed.
  EXPECT_TRUE(delay_samples().empty());
  EXPECT_TRUE(logs(kAwaiting).empty());
}

TEST_F(SenderTest, FullChannelWaitsAndTimesEverySend) {
  auto sender = make(1, true);
  inst.run([&]() -> Task<void> {
    auto guard = co_await sender->lock();
    EXPECT_TRUE(co_await guard.send(started(1)));  // takes the only slot
    // The receiver takes the Started event only once the next send waits for room.
    auto taker = inst.handle().spawn("taker", [](SenderTest* t) -> Task<std::string> {
      co_await t->logged(kAwaiting, 1);
      co_return (co_await t->receiver->recv())->debug();
    }(this));
    EXPECT_TRUE(co_await guard.send(modification(1, "a")));
    EXPECT_EQ((co_await taker.join()).value(), "Started(User, 1)");

    // Full again; this time the receiver goes away while the commit waits.
    auto dropper = inst.handle().spawn("dropper", [](SenderTest* t) -> Task<void> {
      co_await t->logged(kAwaiting, 2);
      t->receiver.reset();
    }(this));
    auto back = co_await guard.send(committed(1));
    EXPECT_FALSE(back);
    if (!back) {
      EXPECT_NE(back.error().as_committed(), nullptr);
    }
    (void)co_await dropper.join();
  }());
  EXPECT_EQ(delay_samples(), (std::vector<std::string>{"immediate", "delayed", "delayed"}));
  auto received = logs(kReceived);
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    EXPECT_EQ(r.level, logging::Level::Debug);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].name, "delay_duration");
  }
  // The commit was recorded before the channel turned out closed.
  EXPECT_EQ(commit_info->borrow()->last_commit_id, 1u);
  EXPECT_EQ(commit_info->borrow()->collection_commits->size(), 1u);
}

// A writer that met a full channel goes on once a quarter of it is free, not at each freed slot:
// woken at each one, it would fill it and wait again, once an event. Every event still arrives,
// in order.
TEST_F(SenderTest, AFullChannelWakesTheWriterOnceAQuarterIsFree) {
  auto sender = make(8, true);
  constexpr std::size_t kEvents = 12;
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < kEvents; ++i) sent.push_back("Modification(Insert, 1, c" + std::to_string(i) + ")");
  std::vector<std::string> received;
  inst.run([&]() -> Task<void> {
    // Each time the writer waits, twice: takes two events, one at a time. Then the rest.
    auto taker = inst.handle().spawn("taker", [](SenderTest* t, std::vector<std::string>* out) -> Task<void> {
      for (std::size_t round = 1; round <= 2; ++round) {
        co_await t->logged(kAwaiting, round);
        out->push_back((co_await t->receiver->recv())->debug());
        // The one slot free stays free: the writer waits for two.
        EXPECT_EQ(t->events->available_permits(), 1u) << "round " << round;
        out->push_back((co_await t->receiver->recv())->debug());
      }
      while (out->size() < kEvents) out->push_back((co_await t->receiver->recv())->debug());
    }(this, &received));
    auto guard = co_await sender->lock();
    for (std::size_t i = 0; i < kEvents; ++i) EXPECT_TRUE(co_await guard.send(modification(1, "c" + std::to_string(i))));
    (void)co_await taker.join();
  }());
  EXPECT_EQ(received, sent);
  // Events 9 and 10 went in after the first wait, 11 and 12 after the second.
  EXPECT_EQ(logs(kAwaiting).size(), 2u);
  EXPECT_EQ(logs(kReceived).size(), 2u);
}

// A receiver waiting for the next event is woken at a transaction's end, or when its guard goes
// without one, and takes the run whole and in order; a run longer than the channel wakes it
// before the room runs out, so nobody is dropped as lagging.
TEST_F(SenderTest, AWaitingReceiverTakesEachTransactionWholeAndInOrder) {
  auto sender = make(4, true);
  std::vector<std::string> received;
  inst.run([&]() -> Task<void> {
    auto taker = inst.handle().spawn("taker", take(this, &received, 5));
    co_await turns();
    {
      auto guard = co_await sender->lock();
      (void)co_await guard.send(started(1));
      for (const char* c : {"a", "b", "c"}) (void)co_await guard.send(modification(1, c));
      (void)co_await guard.send(committed(1));
    }
    EXPECT_TRUE(co_await joined(taker));
    taker = inst.handle().spawn("taker", take(this, &received, 7));
    co_await turns();
    {
      auto guard = co_await sender->lock();
      (void)co_await guard.send(started(2));
      (void)co_await guard.send(modification(2, "d"));
    }  // gone without an end
    EXPECT_TRUE(co_await joined(taker));
    taker = inst.handle().spawn("taker", take(this, &received, 18));
    co_await turns();
    {
      auto guard = co_await sender->lock();
      for (int i = 0; i < 10; ++i) (void)co_await guard.send(modification(3, "e" + std::to_string(i)));
      (void)co_await guard.send(committed(3));
    }
    EXPECT_TRUE(co_await joined(taker));
  }());
  std::vector<std::string> expected = {"Started(User, 1)", "Modification(Insert, 1, a)", "Modification(Insert, 1, b)",
                                       "Modification(Insert, 1, c)", "Committed(1)", "Started(User, 2)",
                                       "Modification(Insert, 2, d)"};
  for (int i = 0; i < 10; ++i) expected.push_back("Modification(Insert, 3, e" + std::to_string(i) + ")");
  expected.push_back("Committed(3)");
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(receiver->lagged());
  EXPECT_TRUE(logs(kLagging).empty());
}

// A run of events is one entry of the channel holding a slot an event, the whole channel at
// most, taken event by event in its place; it records its collections and times every event, and
// on a full channel it waits for its slots as one. Without a receiver it is dropped unlogged.
TEST_F(SenderTest, ARunLeavesAsOneEntryTakenEventByEvent) {
  auto sender = make(8, true);
  auto mods = [](std::uint64_t txn, std::vector<std::string> cs) {
    std::vector<DatabaseEvent> out;
    for (auto& c : cs) out.push_back(modification(txn, std::move(c)));
    return out;
  };
  // Named here, not braced in the coroutine below: g++ 12 refuses an initializer list's array there.
  const std::vector<std::string> abc{"a", "b", "c"}, defg{"d", "e", "f", "g"}, h{"h"}, zz{"z", "z"};
  std::vector<std::string> tenth;
  for (int i = 0; i < 10; ++i) tenth.push_back("i" + std::to_string(i));
  auto take = [](SenderTest* t, std::vector<std::string>* out, std::size_t awaited, std::size_t n) -> Task<void> {
    co_await t->logged(kAwaiting, awaited);
    while (out->size() < n) out->push_back((co_await t->receiver->recv())->debug());
  };
  std::vector<std::string> received;
  inst.run([&]() -> Task<void> {
    {
      auto guard = co_await sender->lock();
      EXPECT_TRUE(co_await guard.send(started(1)));
      co_await guard.send_run(mods(1, abc));
      EXPECT_EQ(events->available_permits(), 4u);
      EXPECT_TRUE(co_await guard.send(committed(1)));
    }
    EXPECT_EQ(logs(kAwaiting).size(), 0u);
    // Three slots are free, too few for the next run: it waits until the first transaction is taken.
    auto taker = inst.handle().spawn("taker", take(this, &received, 1, 5));
    {
      auto guard = co_await sender->lock();
      co_await guard.send_run(mods(2, defg));
      co_await guard.send_run(mods(2, h));
      (void)co_await guard.send(committed(2));
    }
    (void)co_await taker.join();
    while (received.size() < 11) received.push_back((co_await receiver->recv())->debug());
    // A run longer than the channel fills it, and its end waits for all of it to be taken.
    taker = inst.handle().spawn("taker", take(this, &received, 2, 22));
    {
      auto guard = co_await sender->lock();
      co_await guard.send_run(mods(3, tenth));
      EXPECT_EQ(events->available_permits(), 0u);
      (void)co_await guard.send(committed(3));
    }
    (void)co_await taker.join();
    receiver.reset();
    auto guard = co_await sender->lock();
    co_await guard.send_run(mods(4, zz));
    (void)co_await guard.send(committed(4));
  }());
  std::vector<std::string> expected{"Started(User, 1)", "Modification(Insert, 1, a)", "Modification(Insert, 1, b)",
                                    "Modification(Insert, 1, c)", "Committed(1)"};
  for (const char* c : {"d", "e", "f", "g", "h"}) expected.push_back(std::string("Modification(Insert, 2, ") + c + ")");
  expected.push_back("Committed(2)");
  for (const auto& c : tenth) expected.push_back("Modification(Insert, 3, " + c + ")");
  expected.push_back("Committed(3)");
  EXPECT_EQ(received, expected);
  std::vector<std::string> delays(5, "immediate");
  delays.insert(delays.end(), 4, "delayed");
  delays.insert(delays.end(), 12, "immediate");
  delays.push_back("delayed");
  EXPECT_EQ(delay_samples(), delays);
  EXPECT_EQ(logs(kAwaiting).size(), 2u);
  EXPECT_EQ(logs(kReceived).size(), 2u);
  const auto info = *commit_info->borrow();
  EXPECT_EQ(info.last_commit_id, 4u);
  std::vector<std::string> touched;
  for (const auto& [name, id] : *info.collection_commits) touched.push_back(*name + "@" + std::to_string(id));
  std::vector<std::string> want{"a@1", "b@1", "c@1", "d@2", "e@2", "f@2", "g@2", "h@2"};
  for (const auto& c : tenth) want.push_back(c + "@3");
  want.push_back("z@4");
  EXPECT_EQ(touched, want);
}

// A transaction that sends run after run (a replicated batch, chunk by chunk): a waking run
// reaches a receiver already waiting while the transaction is still open, so the next run finds
// the room the receiver freed. A quiet run holding the whole channel would lie untaken until the
// next run met the channel full and waited for all of it.
TEST_F(SenderTest, AWakingRunReachesAWaitingReceiverBeforeTheTransactionEnds) {
  auto sender = make(8, true);
  auto mods = [](std::uint64_t txn, const std::string& prefix, int n) {
    std::vector<DatabaseEvent> out;
    for (int i = 0; i < n; ++i) out.push_back(modification(txn, prefix + std::to_string(i)));
    return out;
  };
  const std::vector<std::string> prefixes{"a", "b", "c"};
  std::vector<std::string> received;
  inst.run([&]() -> Task<void> {
    auto guard = co_await sender->lock();
    (void)co_await guard.send(started(1));
    std::size_t want = 1;  // the start event, taken with the first run
    for (const auto& prefix : prefixes) {
      want += 10;
      auto taker = inst.handle().spawn("taker", take(this, &received, want));
      co_await turns();
      // Ten events in a channel of eight: the run holds all of it.
      co_await guard.send_run(mods(1, prefix, 10), /*wake=*/true);
      EXPECT_TRUE(co_await joined(taker)) << prefix;
      EXPECT_EQ(events->available_permits(), 8u) << prefix;
    }
    (void)co_await guard.send(committed(1));
  }());
  ASSERT_EQ(received.size(), 31u);
  EXPECT_EQ(received.front(), "Started(User, 1)");
  EXPECT_EQ(received[1], "Modification(Insert, 1, a0)");
  EXPECT_EQ(received.back(), "Modification(Insert, 1, c9)");
  EXPECT_TRUE(logs(kAwaiting).empty());
  EXPECT_EQ(delay_samples(), std::vector<std::string>(32, "immediate"));
}

TEST_F(SenderTest, RollbackOnDropIsSentByADetachedTaskThatKeepsTheLock) {
  auto sender = make(1, true);
  auto order = inst.run([&]() -> Task<std::vector<std::string>> {
    auto guard = co_await sender->lock();
    (void)co_await guard.send(modification(1, "a"));  // takes the only slot
    // Returns at once although the channel is full.
    MonotonicSenderGuard::send_rollback_or_spawn_on_drop(std::move(guard), 1, std::nullopt);
    EXPECT_EQ(logs(kSpawning).size(), 1u);
    std::vector<std::string> out;
    out.push_back((co_await receiver->recv())->debug());
    out.push_back((co_await receiver->recv())->debug());
    // The task released the lock once its event was queued.
    auto next = co_await sender->lock();
    (void)co_await next.send(committed(2));
    out.push_back((co_await receiver->recv())->debug());
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"Modification(Insert, 1, a)", "RolledBack(1)", "Committed(2)"}));
  // The rolled-back transaction's collection never reaches the commit information.
  EXPECT_EQ(commit_info->borrow()->last_commit_id, 2u);
  EXPECT_TRUE(commit_info->borrow()->collection_commits->empty());
  // The task neither logs nor times its send.
  EXPECT_TRUE(logs(kAwaiting).empty());
  EXPECT_TRUE(logs(kReceived).empty());
  EXPECT_EQ(delay_samples(), (std::vector<std::string>{"immediate", "immediate"}));
  auto spans = sink->span_log();
  EXPECT_NE(std::ranges::find(spans, "new database_send_rollback"), spans.end());
}


// A receiver that never takes would otherwise hold every writer back for good.
TEST_F(SenderTest, AReceiverThatNeverTakesIsDroppedAsLaggingAndSendsGoOn) {
  auto sender = make(1, true, std::chrono::milliseconds(50));
  inst.run([&]() -> Task<void> {
    auto guard = co_await sender->lock();
    EXPECT_TRUE(co_await guard.send(started(1)));  // takes the only slot
    // Waits out the time-out, drops the receiver, and finds nobody left to listen.
    auto back = co_await guard.send(committed(1));
    EXPECT_TRUE(!back && back.error().as_committed());
    EXPECT_FALSE(co_await guard.send(started(2)));  // at once now
  }());
  ASSERT_TRUE(receiver->lagged());
  EXPECT_EQ(inst.run(receiver->recv()).error().kind, backpress::error::RecvError::Kind::Lagged);
  auto lagging = logs(kLagging);
  ASSERT_EQ(lagging.size(), 1u);
  EXPECT_EQ(lagging[0].level, logging::Level::Warn);
  EXPECT_EQ(commit_info->borrow()->last_commit_id, 1u);
  EXPECT_EQ(delay_samples(), (std::vector<std::string>{"immediate", "delayed"}));
}

// The time-out counts from the start of each wait for room, not from the first one nor from when
// it last came round: a slow receiver that frees room within it keeps its place however long the
// bulk lasts, and one that stops taking goes exactly one time-out into the wait it holds back.
TEST_F(SenderTest, TheLagTimeOutCountsFromTheStartOfEachWait) {
  time::VirtualTime vt;
  constexpr time::Duration kLag = std::chrono::seconds(30);
  constexpr time::Duration kTick = std::chrono::milliseconds(1);
  auto [tx, rx] = backpress::channel<DatabaseEvent>(1);
  auto [info_tx, info_rx] = runtime::watch::channel(CommitInfo::empty());
  auto sender = std::make_shared<MonotonicSender>(std::move(tx), std::move(info_tx), utils::TaskExecutor(vt.handle()), kLag);
  constexpr int kTaken = 4;
  auto writer = vt.spawn("writer", [](std::shared_ptr<MonotonicSender> s) -> Task<bool> {
    auto guard = co_await s->lock();
    for (int i = 0; i < kTaken; ++i) EXPECT_TRUE(co_await guard.send(modification(1, "c" + std::to_string(i))));
    // Nobody takes this one's room: its receiver goes, and with it the last one listening.
    co_return !(co_await guard.send(committed(1)));
  }(sender));
  vt.run_until_idle();
  // Each wait but the last ends 20 s in, within the time-out though past the first wait's.
  for (int i = 0; i + 1 < kTaken; ++i) {
    vt.advance(std::chrono::seconds(20));
    ASSERT_FALSE(rx.lagged()) << "wait " << i;
    EXPECT_EQ(rx.try_recv()->debug(), "Modification(Insert, 1, c" + std::to_string(i) + ")");
    vt.run_until_idle();
  }
  vt.advance(kLag - kTick);
  EXPECT_FALSE(rx.lagged());
  EXPECT_TRUE(logs(kLagging).empty());
  vt.advance(kTick);
  EXPECT_TRUE(rx.lagged());
  ASSERT_TRUE(writer.is_finished());
  EXPECT_TRUE(writer.blocking_join().value());
  auto lagging = logs(kLagging);
  ASSERT_EQ(lagging.size(), 1u);
  EXPECT_EQ(lagging[0].level, logging::Level::Warn);
  ASSERT_EQ(lagging[0].fields.size(), 2u);
  EXPECT_EQ(lagging[0].fields[0].name, "receivers_dropped");
  EXPECT_EQ(lagging[0].fields[1].name, "lag_timeout");
  EXPECT_EQ(logs(kAwaiting).size(), static_cast<std::size_t>(kTaken));
  EXPECT_EQ(logs(kReceived).size(), static_cast<std::size_t>(kTaken));
}

TEST_F(SenderTest, ARollbackTaskStuckOnANeverTakingReceiverStillReleasesTheLock) {
  auto sender = make(1, true, std::chrono::milliseconds(50));
  auto second = sender->subscribe();
  inst.run([&]() -> Task<void> {
    auto guard = co_await sender->lock();
    (void)co_await guard.send(modification(1, "a"));  // the only slot, taken by one receiver only
    EXPECT_TRUE(second.try_recv().has_value());
    MonotonicSenderGuard::send_rollback_or_spawn_on_drop(std::move(guard), 1, std::nullopt);
    // The next writer gets the lock once the stuck receiver is dropped and the rollback queued.
    auto next = co_await sender->lock();
    EXPECT_EQ((co_await second.recv())->debug(), "RolledBack(1)");
    EXPECT_TRUE(co_await next.send(committed(2)));
    EXPECT_EQ((co_await second.recv())->debug(), "Committed(2)");
  }());
  EXPECT_TRUE(receiver->lagged());
  EXPECT_FALSE(second.lagged());
  EXPECT_EQ(logs(kLagging).size(), 1u);
}

}  // namespace
}  // namespace zelto::lume_peer_store::sender::sender_test
