#include "peer/attachments/links/links_maintainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "configuration/types.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/links/links_test_support.h"
#include "time/backend.h"

namespace zelto::peer::attachments::links {
namespace links_maintainer_test {

using namespace std::chrono_literals;
using namespace testing;
using store::event::DatabaseEvent;
using store_write_transaction_context::TxnOriginator;

// Runs that record what they were asked, take `run_time` of virtual time, and fail while
// `failures` is above zero. A scan reaches `scan_commit`.
struct FakeRuns final : LinkRuns {
  std::vector<std::string> calls;
  int failures = 0;
  bool gone = false;
  std::uint64_t scan_commit = 0;
  time::Duration run_time = 0ms;

  runtime::Task<RunResult> finish(RunResult ok) {
    if (run_time > 0ms) {
      auto d = time::delay_for(run_time);
      (void)co_await d.wait();
    }
    if (failures > 0) {
      --failures;
      co_return std::unexpected(std::string("disk on fire"));
    }
    co_return ok;
  }
  std::optional<runtime::Task<RunResult>> changes_scan() override {
    if (gone) return std::nullopt;
    calls.push_back("scan");
    return finish(scan_commit);
  }
  std::optional<runtime::Task<RunResult>> link_job(std::shared_ptr<const LinkJob> job) override {
    if (gone) return std::nullopt;
    calls.push_back("job " + std::to_string(job->commit_id) + "/" + std::to_string(job->num_links));
    return finish(job->commit_id);
  }
  bool can_run() const override { return !gone; }
  std::optional<runtime::Task<RunResult>> save_linked(std::uint64_t commit_id) override {
    if (gone) return std::nullopt;
    calls.push_back("save " + std::to_string(commit_id));
    return finish(commit_id);
  }
};

class LinksMaintainerTest : public ::testing::Test {
 protected:
  LinksMaintainerTest() {
    auto [tx, rx] = backpress::channel<DatabaseEvent>(8);
    events_tx.emplace(std::move(tx));
    events_rx.emplace(std::move(rx));
    auto [ltx, lrx] = runtime::watch::channel<LinkedCommitId>(std::nullopt);
    linked_tx.emplace(std::move(ltx));
    linked.emplace(std::move(lrx));
  }
  ~LinksMaintainerTest() override {
    events_tx.reset();
    inst.vt.run_until_idle();
  }

  template <class T>
  void set(std::string_view name, T value) {
    ASSERT_TRUE(inst.params->set<T>(name, value).has_value()) << name;
  }
  void start(bool has_store) {
    handle.emplace(inst.vt.spawn("maintainer", run_links_maintainer(std::move(*events_rx), has_store, runs,
                                                                     inst.registry, std::move(*linked_tx))));
    inst.vt.run_until_idle();
  }
  // One committed transaction linking document `doc_id` of "c" to the attachments given.
  void commit(std::uint64_t txn, const char* doc_id, std::vector<std::uint8_t> atts) {
    std::vector<types::Value> fields;
    for (auto a : atts) fields.push_back(handle_value(att(a), 10));
    send(DatabaseEvent::started(TxnOriginator::user(), txn));
    send(written(txn, "c", document(doc_id, std::move(fields))));
    send(DatabaseEvent::committed(txn, time::Instant::now()));
  }
  // One committed transaction writing `count` documents of "c" without attachments.
  void commit_plain(std::uint64_t txn, int count) {
    send(DatabaseEvent::started(TxnOriginator::user(), txn));
    for (int i = 0; i < count; ++i) send(written(txn, "c", document("p" + std::to_string(i), {})));
    send(DatabaseEvent::committed(txn, time::Instant::now()));
  }
  void send(DatabaseEvent e) {
    auto r = events_tx->try_send(std::move(e));
    ASSERT_TRUE(r.has_value()) << "event channel full";
    inst.vt.run_until_idle();
  }
  std::size_t free_permits() const { return events_tx->available_permits(); }
  LinkedCommitId value() const { return *linked->borrow(); }
  bool stopped() const { return handle->is_finished(); }
  std::vector<std::string> messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : sink->events())
      if (e.level == level) out.push_back(e.message);
    return out;
  }

  lume_peer_store::testing::VirtualInstance inst;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
  std::shared_ptr<FakeRuns> runs = std::make_shared<FakeRuns>();
  std::optional<backpress::Sender<DatabaseEvent>> events_tx;
  std::optional<backpress::Receiver<DatabaseEvent>> events_rx;
  std::optional<LinkedCommitSender> linked_tx;
  std::optional<LinkedCommitReceiver> linked;
  std::optional<runtime::JoinHandle<void>> handle;
};

TEST_F(LinksMaintainerTest, WithAStoreTheFirstRunIsAChangesScan) {
  runs->scan_commit = 41;
  start(true);
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan"}));
  EXPECT_EQ(value(), LinkedCommitId{41});
  // Later commits are recorded by link jobs; one covered by the scan is dropped unrun.
  commit(40, "d0", {1});
  commit(42, "d1", {1, 2});
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan", "job 42/2"}));
  EXPECT_EQ(value(), LinkedCommitId{42});
}

TEST_F(LinksMaintainerTest, WithoutAStoreItWaitsForEventsAndMergesCommitsWhileARunIsBusy) {
  runs->run_time = 100ms;
  start(false);
  EXPECT_TRUE(runs->calls.empty());
  EXPECT_EQ(value(), std::nullopt);
  commit(1, "d1", {1});
  // The first job runs; the next two commits merge into one pending job meanwhile.
  commit(2, "d2", {1});
  commit(3, "d2", {2});
  inst.vt.advance(100ms);
  inst.vt.advance(100ms);
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"job 1/1", "job 3/2"}));
  EXPECT_EQ(value(), LinkedCommitId{3});
}

TEST_F(LinksMaintainerTest, FailedJobIsRetriedAfterTheDelayAndTheTenthConsecutiveFailureStops) {
  start(false);
  runs->failures = 2;
  commit(5, "d1", {1});
  EXPECT_EQ(runs->calls.size(), 1u);
  inst.vt.advance(999ms);
  EXPECT_EQ(runs->calls.size(), 1u);
  inst.vt.advance(1ms);
  EXPECT_EQ(runs->calls.size(), 2u);
  inst.vt.advance(1000ms);
  // The same job each time; the third attempt succeeds and resets the count.
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"job 5/1", "job 5/1", "job 5/1"}));
  EXPECT_EQ(value(), LinkedCommitId{5});

  runs->failures = 100;
  commit(6, "d1", {2});
  for (int i = 0; i < 12; ++i) inst.vt.advance(1000ms);
  EXPECT_EQ(runs->calls.size(), 3u + 10u);
  EXPECT_TRUE(stopped());
  EXPECT_EQ(messages(logging::Level::Warn).size(), 2u + 9u);
  EXPECT_EQ(messages(logging::Level::Error), (std::vector<std::string>{"Failed to update attachment links, bailing out"}));
  // The watch closed with the maintainer.
  auto wait = inst.vt.spawn("wait", [](LinkedCommitReceiver rx) -> runtime::Task<bool> {
    auto r = co_await rx.wait_for([](const LinkedCommitId& v) { return v.value_or(0) >= 100; });
    co_return r.has_value();
  }(*linked));
  inst.vt.run_until_idle();
  ASSERT_TRUE(wait.is_finished());
}

TEST_F(LinksMaintainerTest, FailedScanIsRetriedAsANewScan) {
  runs->failures = 1;
  runs->scan_commit = 7;
  start(true);
  inst.vt.advance(1000ms);
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan", "scan"}));
  EXPECT_EQ(value(), LinkedCommitId{7});
}

// Jobs that link nothing start no run and store nothing: the watch reaches their commit at once.
// Once nothing is left to run and their commits wrote enough documents for a restart's scan to
// matter, one save stores the id they reached. A few documents wait for later, and a job with
// links stores its own id.
TEST_F(LinksMaintainerTest, CommitsThatLinkNothingAreSavedOnceNothingIsLeftToRun) {
  constexpr int kHalf = static_cast<int>(kSaveLinkedAfterDocuments / 2);
  runs->scan_commit = 3;
  start(true);
  runs->run_time = 100ms;
  commit(4, "d1", {1});
  commit_plain(5, kHalf);  // merged with the next one while job 4 runs
  commit_plain(6, kHalf);
  EXPECT_EQ(value(), LinkedCommitId{3});
  for (int i = 0; i < 2; ++i) inst.vt.advance(100ms);
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan", "job 4/1", "save 6"}));
  EXPECT_EQ(value(), LinkedCommitId{6});
  commit(7, "d3", {});
  EXPECT_EQ(value(), LinkedCommitId{7});
  inst.vt.advance(100ms);
  EXPECT_EQ(runs->calls.back(), "save 6");
  commit(8, "d4", {1});
  inst.vt.advance(100ms);
  EXPECT_EQ(runs->calls.back(), "job 8/1");
  EXPECT_EQ(value(), LinkedCommitId{8});
}

// Without a store no start scans from the id: nothing is saved.
TEST_F(LinksMaintainerTest, WithoutAStoreNothingIsSaved) {
  start(false);
  commit_plain(4, static_cast<int>(kSaveLinkedAfterDocuments));
  EXPECT_TRUE(runs->calls.empty());
  EXPECT_EQ(value(), LinkedCommitId{4});
}

// A job that links nothing still finds the component gone and stops, as a run would.
TEST_F(LinksMaintainerTest, ACommitLinkingNothingStopsAMaintainerWhoseComponentIsGone) {
  start(false);
  runs->gone = true;
  commit_plain(4, 1);
  EXPECT_TRUE(stopped());
  EXPECT_EQ(value(), std::nullopt);
}

TEST_F(LinksMaintainerTest, FullBufferWithTheFallbackDiscardsPendingLinksForAScan) {
  set<std::uint64_t>("attachments_links_maintainer_max_buffered_links", 2);
  runs->scan_commit = 0;
  start(true);
  runs->run_time = 100ms;
  runs->scan_commit = 30;
  commit(10, "d1", {1, 2});  // the job of 2 links runs and fills the buffer
  commit(11, "d2", {3});     // taken anyway: its links are dropped, a scan follows
  inst.vt.advance(100ms);
  inst.vt.advance(100ms);
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan", "job 10/2", "scan"}));
  EXPECT_EQ(value(), LinkedCommitId{30});
}

TEST_F(LinksMaintainerTest, FullBufferWithoutTheFallbackPausesIntakeUntilARunSucceeds) {
  set<std::uint64_t>("attachments_links_maintainer_max_buffered_links", 2);
  set<bool>("attachments_links_maintainer_enable_changes_fallback", false);
  runs->scan_commit = 0;
  start(true);
  runs->failures = 1;
  const auto all = free_permits();
  commit(10, "d1", {1, 2});
  // The failed job keeps counting while it waits for its retry: nothing more is taken.
  send(DatabaseEvent::started(TxnOriginator::user(), 11));
  EXPECT_EQ(free_permits(), all - 1);
  inst.vt.advance(1000ms);
  EXPECT_EQ(free_permits(), all);
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan", "job 10/2", "job 10/2"}));
}

// Dropped by the store for holding its writers back, the maintainer follows the events again
// from then on and lets a changes scan find the links it missed.
TEST_F(LinksMaintainerTest, AReceiverDroppedForLaggingRescansTheChanges) {
  set<std::uint64_t>("attachments_links_maintainer_max_buffered_links", 2);
  set<bool>("attachments_links_maintainer_enable_changes_fallback", false);
  runs->scan_commit = 0;
  start(true);
  runs->failures = 1;
  commit(10, "d1", {1, 2});
  send(DatabaseEvent::started(TxnOriginator::user(), 11));  // not taken: intake is paused
  EXPECT_EQ(events_tx->drop_lagging(), 1u);
  runs->scan_commit = 11;
  inst.vt.advance(1000ms);
  EXPECT_FALSE(stopped());
  EXPECT_EQ(runs->calls, (std::vector<std::string>{"scan", "job 10/2", "job 10/2", "scan"}));
  EXPECT_EQ(value(), LinkedCommitId{11});
  // Events sent from now on reach it again.
  commit(12, "d2", {3});
  EXPECT_EQ(runs->calls.back(), "job 12/1");
}

TEST_F(LinksMaintainerTest, StopsWhenTheEventChannelClosesOrTheComponentIsGone) {
  start(false);
  events_tx.reset();
  inst.vt.run_until_idle();
  EXPECT_TRUE(stopped());
  auto debug = messages(logging::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Event receiver disconnected, links maintainer shutting down"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Links maintainer stopped"), debug.end());
}

TEST_F(LinksMaintainerTest, StopsWhenTheComponentIsGoneAsARunIsToStart) {
  runs->gone = true;
  start(true);
  EXPECT_TRUE(stopped());
  auto debug = messages(logging::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Attachments is gone, shutting down"), debug.end());
}

// A real store written in bursts while every run takes time: the commits of a burst merge into
// few runs, the watch never goes back, and it catches up with the last commit.
TEST(LinksMaintainerLag, CatchesUpWithWriteBurstsInFewRuns) {
  lume_peer_store::testing::VirtualInstance inst;
  auto opened = inst.vt.run(Store::open_with_backend(backend_in_memory::Backend::create(), 7, inst.registry, {}));
  ASSERT_TRUE(opened.has_value());
  Store store = std::move(*opened);
  auto runs = std::make_shared<FakeRuns>();
  runs->run_time = 50ms;
  auto [ltx, lrx] = runtime::watch::channel<LinkedCommitId>(std::nullopt);
  auto handle = inst.vt.spawn("maintainer", run_links_maintainer(store.subscribe_database_events(), false, runs,
                                                                 inst.registry, std::move(ltx)));
  inst.vt.run_until_idle();
  std::uint64_t last = 0;
  std::uint64_t seen = 0;
  constexpr int kBursts = 5, kPerBurst = 40;
  for (int burst = 0; burst < kBursts; ++burst) {
    for (int i = 0; i < kPerBurst; ++i) {
      last = inst.vt.run([](Store s, int n) -> runtime::Task<std::uint64_t> {
        store_write_transaction_context::WriteTransactionContext ctx(TxnOriginator::user(), "burst");
        auto txn = co_await s.write_transaction(std::move(ctx));
        auto coll = lume_peer_store::traits::collection(s, "c");
        auto d = document("d" + std::to_string(n), {handle_value(att(static_cast<std::uint8_t>(n % 200)), 10)});
        auto r = co_await coll->insert(*txn, std::move(d));
        EXPECT_TRUE(r.has_value());
        const auto id = txn->id();
        auto c = co_await std::move(*txn).commit();
        EXPECT_TRUE(c.has_value());
        co_return id;
      }(store, burst * kPerBurst + i));
      const auto now = lrx.borrow()->value_or(0);
      EXPECT_GE(now, seen);
      seen = now;
    }
    for (int i = 0; i < 4; ++i) inst.vt.advance(50ms);
    EXPECT_EQ(lrx.borrow()->value_or(0), last) << "burst " << burst;
  }
  // Every burst of 40 commits cost at most a few runs, not one per commit.
  EXPECT_LE(runs->calls.size(), static_cast<std::size_t>(kBursts * 3));
  EXPECT_GE(runs->calls.size(), static_cast<std::size_t>(kBursts));
}

}  // namespace links_maintainer_test
}  // namespace zelto::peer::attachments::links
