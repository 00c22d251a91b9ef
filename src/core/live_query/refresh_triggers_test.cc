#include "core/live_query/refresh_triggers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/test_instance.h"
#include "time/virtual_time.h"

namespace zelto::core::live_query {
namespace {

using namespace std::chrono_literals;
using store::event::CommitInfo;

// The two roads to an observer's stream: its own view of the commits and the notifier, and the
// index shared by every observer of a live-query store. Every case runs over both, so the index
// wakes a stream exactly when the stream's own view would have.
enum class Road { Own, Indexed };

// A stream polled by one task on virtual time; the test moves the commits, the notifier and the
// clock, and reads the instants at which items came.
class TriggerHarness : public ::testing::TestWithParam<Road> {
 protected:
  TriggerHarness() : start_(env_.vt.now()) {
    commits_.emplace(runtime::watch::channel<CommitInfo>(CommitInfo::empty()).first);
    capture_.emplace(logging::installed_sinks_and(sink_));
  }
  ~TriggerHarness() override {
    // The poller ends before the stream it polls goes.
    if (poller_) {
      poller_->abort();
      settle();
    }
    poller_.reset();
    stream_.reset();
    index_.reset();
    settle();
    capture_.reset();
  }

  void start(BoxedTriggerStream stream) {
    stream_ = std::move(stream);
    poller_.emplace(env_.vt.spawn("poll_triggers", poll()));
    env_.vt.run_until_idle();
  }
  BoxedTriggerStream make(CollectionSet collections, bool requires_timer) {
    if (GetParam() == Road::Own) {
      return make_refresh_trigger_stream(commits_->subscribe(), notifier_.subscribe(), std::move(collections),
                                         requires_timer, *env_.params);
    }
    index_->start(commits_->subscribe(), notifier_.subscribe());
    return make_indexed_refresh_trigger_stream(*index_, commits_->subscribe(), notifier_.subscribe(),
                                               std::move(collections), requires_timer, *env_.params);
  }

  void commit(std::uint64_t id, std::vector<std::string> changed) {
    commits_->send_modify([&](CommitInfo& info) {
      store::event::NameSet names;
      for (auto& n : changed) names.insert(std::make_shared<const std::string>(std::move(n)));
      info.record_commit(id, std::move(names));
    });
  }
  void commit_without_map(std::uint64_t id) {
    commits_->send_modify([&](CommitInfo& info) {
      info.last_commit_id = id;
      info.collection_commits = nullptr;
    });
  }
  void settle() { env_.vt.run_until_idle(); }
  void advance(time::Duration d) { env_.vt.advance(d); }

  // Milliseconds after the start at which each item came.
  std::vector<long> item_times() const {
    std::vector<long> out;
    for (const auto& t : items_) {
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count()));
    }
    return out;
  }
  std::uint64_t decisions(const char* outcome) const {
    return metrics_.counter(zelto::metrics::Key(zelto::metrics::ArcStr(zelto::metrics::kStatic,
                                                                       "zelto.store.observer.requery_decision")),
                            {{"outcome", outcome}});
  }
  std::uint64_t gap_records() const {
    return metrics_.histogram_count(zelto::metrics::Key(zelto::metrics::ArcStr(
                                        zelto::metrics::kStatic, "zelto.store.observer.missed_commits_gap_size")),
                                    {});
  }
  std::vector<logging::CaptureSink::Record> logged(std::string_view fragment) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == kRefreshTarget && e.message.find(fragment) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  lume_peer_store::testing::VirtualInstance env_;
  backend_sqlite3::testing::MetricsCapture metrics_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Ends after the poller, so what it logs while it stops is captured.
  std::optional<logging::ScopedSinks> capture_;
  time::Instant start_;
  std::optional<runtime::watch::Sender<CommitInfo>> commits_;
  zql_shared::CollectionChangeNotifier notifier_;
  std::optional<TriggerIndex> index_{std::in_place};
  BoxedTriggerStream stream_;
  std::vector<time::Instant> items_;
  bool ended_ = false;
  std::optional<runtime::JoinHandle<void>> poller_;

 private:
  runtime::Task<void> poll() {
    for (;;) {
      const bool more = co_await stream_->next();
      if (!more) break;
      items_.push_back(time::Instant::now());
    }
    ended_ = true;
  }
};

TEST_P(TriggerHarness, OnlyCommitsThatTouchAnObservedCollectionTrigger) {
  start(make({"cars"}, false));
  commit(1, {"boats"});
  settle();
  EXPECT_TRUE(items_.empty());
  EXPECT_EQ(decisions("skipped"), 1u);

  commit(2, {"boats", "cars"});
  settle();
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  EXPECT_EQ(decisions("matched"), 1u);

  // A commit whose changed collections cannot be told always triggers.
  advance(100ms);
  commit_without_map(3);
  settle();
  EXPECT_EQ(item_times(), (std::vector<long>{0, 100}));
  EXPECT_EQ(decisions("forced"), 1u);
  EXPECT_EQ(decisions("skipped"), 1u);
  EXPECT_FALSE(ended_);
}

TEST_P(TriggerHarness, ABurstFoldsIntoOneItemPerDelay) {
  start(make({"cars"}, false));
  commit(1, {"cars"});
  settle();
  advance(10ms);
  commit(2, {"cars"});
  settle();
  advance(5ms);
  commit(3, {"boats"});
  commit(4, {"cars"});
  settle();
  // The second item waits for the delay counted from the first, not from the second commit.
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  advance(17ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  advance(1ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0, 33}));
  EXPECT_EQ(decisions("matched"), 2u);
  // Nothing further was pending.
  advance(200ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0, 33}));
}

TEST_P(TriggerHarness, TheDelayComesFromTheParameterReadWhenTheStreamIsBuilt) {
  env_.params->set<configuration::Milliseconds>("live_query_coalesce_delay_ms", configuration::Milliseconds{50});
  start(make({"cars"}, false));
  env_.params->set<configuration::Milliseconds>("live_query_coalesce_delay_ms", configuration::Milliseconds{8});
  commit(1, {"cars"});
  settle();
  commit(2, {"cars"});
  settle();
  advance(49ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  advance(1ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0, 50}));
}

TEST_P(TriggerHarness, WithNoDelayEveryMatchedCommitYieldsAtOnce) {
  env_.params->set<configuration::Milliseconds>("live_query_coalesce_delay_ms", configuration::Milliseconds{0});
  start(make({"cars"}, false));
  for (std::uint64_t id = 1; id <= 3; ++id) {
    commit(id, {"cars"});
    settle();
  }
  EXPECT_EQ(item_times(), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(decisions("matched"), 3u);
}

TEST_P(TriggerHarness, CommitsMergedInTheWatchAreJudgedByWatermarks) {
  commit(10, {"cars"});
  start(make({"cars"}, false));
  // Five commits arrive before the stream wakes: last seen 10, current 15; only 12 touched cars.
  commit(11, {"boats"});
  commit(12, {"cars"});
  commit(13, {"boats"});
  commit(14, {"boats"});
  commit(15, {"boats"});
  settle();
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  const auto lines = logged("commit(s) coalesced in the watch channel");
  if (GetParam() == Road::Own) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Debug);
    EXPECT_EQ(lines[0].message,
              "store observer: 4 commit(s) coalesced in the watch channel; per-collection watermarks preserve "
              "correctness");
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0], logging::field("coalesced_commits", std::uint64_t{4}));
    EXPECT_EQ(gap_records(), 1u);
  } else {
    // The index reads each commit as it is sent, so none was merged: each that touched nothing
    // observed is a skip of the one observer.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(gap_records(), 0u);
  }

  // Merged commits that touched nothing observed give no item.
  advance(100ms);
  commit(16, {"boats"});
  commit(17, {"boats"});
  settle();
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  EXPECT_EQ(decisions("skipped"), GetParam() == Road::Own ? 1u : 6u);
}

TEST_P(TriggerHarness, NotifierChangesOfObservedCollectionsTrigger) {
  start(make({"cars", "system:all_collections"}, false));
  notifier_.notify("system:indexes");
  settle();
  EXPECT_TRUE(items_.empty());
  notifier_.notify("cars");
  settle();
  EXPECT_EQ(item_times(), (std::vector<long>{0}));
  // "all_collections" follows the changes of "collections".
  advance(40ms);
  notifier_.notify("system:collections");
  settle();
  EXPECT_EQ(item_times(), (std::vector<long>{0, 40}));
  EXPECT_EQ(decisions("skipped"), 1u);
  EXPECT_EQ(decisions("matched"), 2u);
}

TEST_P(TriggerHarness, TimerAloneTicksOneIntervalApart) {
  start(make({}, true));
  advance(499ms);
  EXPECT_TRUE(items_.empty());
  advance(1ms);
  advance(1000ms);
  EXPECT_EQ(item_times(), (std::vector<long>{500, 1000, 1500}));
  // Commits mean nothing to it.
  commit(1, {"cars"});
  settle();
  EXPECT_EQ(items_.size(), 3u);
}

TEST_P(TriggerHarness, NoCollectionsAndNoTimerEndsAtOnce) {
  start(make({}, false));
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(items_.empty());
}

TEST_P(TriggerHarness, CommitStreamEndsWithItsSources) {
  start(make({"cars"}, false));
  commits_.reset();
  settle();
  EXPECT_TRUE(ended_);
}

TEST_P(TriggerHarness, MergedStreamGivesBothAndKeepsTickingAfterCommitsEnd) {
  start(make({"cars"}, true));
  commit(1, {"cars"});
  settle();
  advance(500ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0, 500}));
  commits_.reset();
  settle();
  EXPECT_FALSE(ended_);
  advance(500ms);
  EXPECT_EQ(item_times(), (std::vector<long>{0, 500, 1000}));
}

// Several observers on one index: each commit wakes only the streams of what it changed, a stream
// sees only what changed after it joined, a dropped stream leaves the index, and stopping the
// index ends every stream, also one made later.
TEST(TriggerIndexTest, OneIndexWakesOnlyTheStreamsOfWhatChanged) {
  lume_peer_store::testing::VirtualInstance env;
  auto [commits, first] = runtime::watch::channel<CommitInfo>(CommitInfo::empty());
  zql_shared::CollectionChangeNotifier notifier;
  auto commit = [&commits](std::uint64_t id, std::vector<std::string> changed) {
    commits.send_modify([&](CommitInfo& info) {
      store::event::NameSet names;
      for (auto& n : changed) names.insert(std::make_shared<const std::string>(std::move(n)));
      info.record_commit(id, std::move(names));
    });
  };
  TriggerIndex index;
  index.start(commits.subscribe(), notifier.subscribe());
  const auto delay = time::Duration(std::chrono::milliseconds(33));

  struct Polled {
    BoxedTriggerStream stream;
    std::size_t items = 0;
    bool ended = false;
    std::optional<runtime::JoinHandle<void>> poller;
  };
  auto poll = [](Polled* p) -> runtime::Task<void> {
    while (co_await p->stream->next()) ++p->items;
    p->ended = true;
  };
  std::vector<std::unique_ptr<Polled>> polled;
  auto add = [&](CollectionSet collections) {
    auto p = std::make_unique<Polled>();
    p->stream = index.stream(commits.subscribe(), notifier.subscribe(), std::move(collections), delay);
    p->poller.emplace(env.vt.spawn("poll", poll(p.get())));
    polled.push_back(std::move(p));
    env.vt.run_until_idle();
  };
  auto items = [&] {
    std::vector<std::size_t> out;
    for (const auto& p : polled) out.push_back(p->items);
    return out;
  };
  add({"cars"});
  add({"boats"});
  add({"boats", "cars"});
  EXPECT_EQ(index.size(), 3u);

  commit(1, {"boats"});
  env.vt.run_until_idle();
  EXPECT_EQ(items(), (std::vector<std::size_t>{0, 1, 1}));

  // Joined after commit 2 was made but before the index read it: commit 2 is not its concern.
  env.vt.advance(std::chrono::milliseconds(100));
  commit(2, {"cars"});
  add({"cars"});
  EXPECT_EQ(items(), (std::vector<std::size_t>{1, 1, 2, 0}));
  env.vt.advance(std::chrono::milliseconds(100));
  commit(3, {"cars"});
  env.vt.run_until_idle();
  EXPECT_EQ(items(), (std::vector<std::size_t>{2, 1, 3, 1}));

  polled[1]->poller->abort();
  env.vt.run_until_idle();
  polled[1]->poller.reset();
  polled[1]->stream.reset();
  EXPECT_EQ(index.size(), 3u);

  index.stop();
  env.vt.run_until_idle();
  EXPECT_TRUE(polled[0]->ended);
  EXPECT_TRUE(polled[2]->ended);
  EXPECT_TRUE(polled[3]->ended);
  add({"cars"});
  EXPECT_TRUE(polled[4]->ended);
  for (auto& p : polled) p->poller.reset();
  polled.clear();
  env.vt.run_until_idle();
  EXPECT_EQ(index.size(), 0u);
}

std::uint64_t skipped_decisions(const backend_sqlite3::testing::MetricsCapture& metrics) {
  return metrics.counter(
      zelto::metrics::Key(zelto::metrics::ArcStr(zelto::metrics::kStatic, "zelto.store.observer.requery_decision")),
      {{"outcome", "skipped"}});
}

void commit_on(const runtime::watch::Sender<CommitInfo>& commits, std::uint64_t id, const std::string& changed) {
  commits.send_modify([&](CommitInfo& info) {
    store::event::NameSet names;
    names.insert(std::make_shared<const std::string>(changed));
    info.record_commit(id, std::move(names));
  });
}

// The index reads on the senders' threads: commits and collection changes sent from two threads at
// once each reach their observer, the last of each included, and the index goes on afterwards.
TEST(TriggerIndexTest, SendersOnTwoThreadsAtOnceEachReachTheirObserver) {
  lume_peer_store::testing::VirtualInstance env;
  auto [commits, first] = runtime::watch::channel<CommitInfo>(CommitInfo::empty());
  zql_shared::CollectionChangeNotifier notifier;
  TriggerIndex index;
  index.start(commits.subscribe(), notifier.subscribe());
  const auto delay = time::Duration(std::chrono::milliseconds(33));
  // Not polled while the threads send, so no stream is woken from their threads.
  auto cars = index.stream(commits.subscribe(), notifier.subscribe(), {"cars"}, delay);
  auto boats = index.stream(commits.subscribe(), notifier.subscribe(), {"boats"}, delay);

  constexpr std::uint64_t kSends = 2000;
  std::atomic<bool> go{false};
  auto wait_go = [&go] {
    for (int i = 0; i < 1'000'000 && !go.load(); ++i) std::this_thread::yield();
  };
  // Only the last send of each thread concerns an observer.
  std::thread committer([&] {
    wait_go();
    for (std::uint64_t id = 1; id <= kSends; ++id) commit_on(commits, id, id == kSends ? "cars" : "trucks");
  });
  std::thread changer([&] {
    wait_go();
    for (std::uint64_t i = 1; i <= kSends; ++i) notifier.notify(i == kSends ? "boats" : "planes");
  });
  go = true;
  committer.join();
  changer.join();

  struct Count {
    std::size_t items = 0;
  };
  auto poll = [](RefreshTriggerStream* stream, Count* count) -> runtime::Task<void> {
    while (co_await stream->next()) ++count->items;
  };
  Count car_items;
  Count boat_items;
  auto car_poller = env.vt.spawn("poll", poll(cars.get(), &car_items));
  auto boat_poller = env.vt.spawn("poll", poll(boats.get(), &boat_items));
  env.vt.run_until_idle();
  EXPECT_EQ(car_items.items, 1u);
  EXPECT_EQ(boat_items.items, 1u);

  env.vt.advance(std::chrono::milliseconds(100));
  commit_on(commits, kSends + 1, "cars");
  notifier.notify("trucks");
  env.vt.run_until_idle();
  EXPECT_EQ(car_items.items, 2u);
  EXPECT_EQ(boat_items.items, 1u);

  car_poller.abort();
  boat_poller.abort();
  env.vt.run_until_idle();
}

// Once stop returns, a sender still sending on another thread leaves no mark: the index's count of
// skipped observers stands still, also after the index is gone.
TEST(TriggerIndexTest, AfterStopReturnsASenderOnAnotherThreadReadsNothing) {
  backend_sqlite3::testing::MetricsCapture metrics;
  lume_peer_store::testing::VirtualInstance env;
  auto [commits, first] = runtime::watch::channel<CommitInfo>(CommitInfo::empty());
  zql_shared::CollectionChangeNotifier notifier;
  std::optional<TriggerIndex> index(std::in_place);
  index->start(commits.subscribe(), notifier.subscribe());
  auto boats = index->stream(commits.subscribe(), notifier.subscribe(), {"boats"}, time::Duration::zero());

  // Each commit the index reads skips the one observer.
  constexpr std::uint64_t kLimit = 2'000'000;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> until{kLimit};
  std::thread committer([&] {
    for (std::uint64_t id = 1; id <= kLimit && id <= until.load(); ++id) {
      commit_on(commits, id, "cars");
      sent = id;
    }
  });
  auto wait_sent = [&sent](std::uint64_t n) {
    for (int i = 0; i < 10'000'000 && sent.load() < n; ++i) std::this_thread::yield();
  };
  wait_sent(200);
  index->stop();
  const auto after_stop = skipped_decisions(metrics);
  EXPECT_GT(after_stop, 0u);
  const auto at_stop = sent.load();
  wait_sent(at_stop + 200);
  index.reset();
  const auto at_reset = sent.load();
  wait_sent(at_reset + 200);
  until = 0;
  committer.join();
  EXPECT_GT(sent.load(), at_reset);
  EXPECT_EQ(skipped_decisions(metrics), after_stop);
  boats.reset();
  env.vt.run_until_idle();
}

INSTANTIATE_TEST_SUITE_P(Roads, TriggerHarness, ::testing::Values(Road::Own, Road::Indexed),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::Own ? std::string("Own") : std::string("Indexed");
                         });

}  // namespace
}  // namespace zelto::core::live_query
