/*
 * Runs the collector on a virtual clock with fake applications and a fake clean-up, and checks
 * what was cleaned, when, with which limits, and what was logged. The fixture's fakes append each
 * finished clean-up to a shared record that the tests read afterwards. A test sets the parameters
 * and applications, starts a collector, queues requests, moves the clock and then compares the
 * record, the answers and the captured log. The startup delay has to be set before the start,
 * because the first background sweep is timed from there; the clock never moves by itself, so
 * every time compared is exact.
 */
#include "peer/tasks/gc/garbage_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "configuration/host_test_support.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "shutdown/until_shutdown.h"
#include "time/backend.h"
#include "time/virtual_time.h"

namespace zelto::peer::tasks::gc {
namespace {

using namespace std::chrono_literals;

// One call of the session clean-up as the fake saw it.
struct Cleaned {
  std::string app;
  std::string items;  // the evicted items' debug form, with the ids of a list
  std::chrono::seconds ttl{};
  std::uint32_t server_limit = 0;
  std::uint32_t mesh_limit = 0;
  std::chrono::milliseconds at{};  // since the test began
};

// The debug form of a list shows only its size, so the ids are appended to let a test check
// content and order too: two merged evictions give List(2 items) c/"a" c/"b", while None and All
// stay bare.
std::string items_text(const EvictedItems& items) {
  std::string out = items.debug();
  for (const auto& [collection, id] : items.items()) out += " " + collection + "/" + id.to_string();
  return out;
}

// A post-eviction request for one document of collection "c".
GCMode evicted(const std::string& id) {
  return GCMode::all_apps().with_eviction_cleanup({{"c", types::DocumentId::from_trusted_str(id)}});
}

// A collector over fake applications whose clean-up is recorded (and fails, or hangs, on
// demand), on the virtual clock, with its log captured.
class GarbageCollectorTest : public ::testing::Test, protected configuration::test_host::VirtualHost {
 protected:
  // One million seconds is about eleven and a half days, more than any test advances the clock
  // while a collector with this setting is running.
  GarbageCollectorTest() {
    // Background sweeps stay out of the way unless a test asks for them.
    set<std::uint64_t>("replication_gc_startup_delay_secs", 1'000'000);
    set_apps({"app-a"});
  }
  // The collector is dropped and the runtime drained here, while the members that the fakes reach
  // through `this` still exist; an ended task can unwind without touching a destroyed fixture.
  ~GarbageCollectorTest() override {
    cell.reset();
    vt.run_until_idle();
  }

  // T has to be the parameter's stored type, so callers spell out uint64_t or uint32_t instead of
  // letting a plain literal deduce int.
  template <class T>
  void set(std::string_view name, T value) {
    // ASSERT_TRUE returns only from this helper: a refused value marks the test as failed, but the
    // caller carries on.
    ASSERT_TRUE(params->set<T>(name, value).has_value()) << name;
  }
  void set_debounce_ms(std::uint64_t ms) { set("replication_gc_debounce_ms", configuration::Milliseconds{ms}); }

  void set_apps(const std::vector<std::string>& names) {
    apps.clear();
    // The doc-sync pointer stays null because the fake clean-up reads nothing but the app id.
    for (const auto& n : names) apps.push_back(GcApp{std::make_shared<const std::string>(n), nullptr});
  }

  void start(GCMode background = GCMode::all_apps()) {
    // The arguments of emplace are evaluated before the old value is destroyed, so starting over a
    // live collector would briefly have two; reset the cell first, as the debounce test does.
    // Running until idle then lets the loop reach its wait for a first request.
    cell.emplace(GarbageCollector::create(fake_apps(), std::move(background), registry, fake_cleanup()));
    vt.run_until_idle();
  }
  ListApps fake_apps() {
    // Returns a copy of the member at each call, so a later set_apps affects the next sweep but
    // not one already under way.
    return [this]() -> runtime::Task<std::vector<GcApp>> { co_return apps; };
  }
  SessionCleanup fake_cleanup() {
    // The arguments are taken by value so that they live in the coroutine's frame across the wait
    // below. The captured `this` is not in that frame: it is read through the closure, which must
    // outlive the running clean-up.
    return [this](GcApp app, EvictedItems evicted, std::chrono::seconds ttl, std::uint32_t server,
                                    std::uint32_t mesh) -> runtime::Task<GcResult> {
      const std::string name = *app.app_id;
      // The hang comes before the record is written, so a clean-up cancelled here leaves no entry
      // in `cleaned`.
      if (name == hanging) co_await time::delay_for(std::chrono::hours(24 * 365)).wait();
      // Recorded before the failure check: an application that fails still counts as visited.
      cleaned.push_back(Cleaned{name, items_text(evicted), ttl, server, mesh, since_start()});
      if (failing.contains(name)) co_return std::unexpected(GcError("disk on fire in " + name));
      co_return GcResult{};
    };
  }

  // Used as a temporary in a single expression, so the tests hold no reference to the collector
  // between steps.
  std::shared_ptr<const GarbageCollector> gc() const { return cell->load(); }

  // A manual run: queued through a short borrow, its answer awaited after the borrow ended.
  runtime::JoinHandle<GcResult> manual(GCMode mode = GCMode::all_apps().assuming_everything_evicted()) {
    // This part runs in the caller and not in the spawned task, so the request is already queued
    // when manual() returns. Two calls in a row therefore land in the same round. Leaving the
    // lambda ends the borrow.
    auto queued = [&]() -> std::expected<ReplyReceiver, GcError> {
      auto borrowed = cell->try_borrow_to("prepare replication gc task");
      if (!borrowed) return std::unexpected(GcError(borrowed.error().message()));
      return (*borrowed)->enqueue_awaited(std::move(mode));
    }();
    if (!queued) {
      // A refused request becomes a task that finishes with the error, so tests read both outcomes
      // the same way. The error is a parameter and not a capture because the closure is a
      // temporary that dies before the coroutine runs to its end.
      return vt.spawn("manual", [](GcError e) -> runtime::Task<GcResult> {
        co_return std::unexpected(e);
      }(std::move(queued.error())));
    }
    return vt.spawn("manual", wait_for_reply(std::move(*queued)));
  }

  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(vt.now().duration_since(begin));
  }

  // Later reads see only what is logged from here on.
  void forget_logs() { log_from = sink->events().size(); }
  std::vector<logging::CaptureSink::Record> events() const {
    auto all = sink->events();
    // The clamp keeps the erase inside the vector even if the sink holds fewer records than were
    // counted.
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(log_from, all.size())));
    return all;
  }
  std::vector<std::string> messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // The level must match exactly, and records of other log targets are skipped, so unrelated
      // components cannot disturb the comparisons.
      if (e.level == level && e.target == kLogTarget) out.push_back(e.message);
    }
    return out;
  }
  std::vector<std::string> coalesced_lines() const {
    auto all = messages(logging::Level::Debug);
    std::erase_if(all, [](const std::string& m) { return !m.starts_with("coalesced "); });
    return all;
  }
  std::optional<logging::FieldValue> field_of(const std::string& message, std::string_view name,
                                              std::size_t nth = 0) const {
    for (const auto& e : events()) {
      if (e.message != message) continue;
      // Skips the first `nth` matches. Once the wanted record is reached, the decrement wraps the
      // unsigned counter from 0 to its maximum, so later matches are skipped as well: a wanted
      // record without the field gives nullopt, not the value of a later record.
      if (nth-- != 0) continue;
      for (const auto& f : e.fields) {
        if (f.name == name) return f.value;
      }
    }
    return std::nullopt;
  }

  // Declared before `capture`, whose initializer uses it.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  std::size_t log_from = 0;
  logging::ScopedSinks capture{logging::SinkList{sink}};
  time::Instant begin = vt.now();
  std::vector<GcApp> apps;
  std::vector<Cleaned> cleaned;
  std::set<std::string> failing;
  std::string hanging;
  // Declared last and so destroyed first, before the lists and the log sink that its tasks use.
  std::optional<shutdown::UntilShutdown<GarbageCollector>> cell;
};

TEST_F(GarbageCollectorTest, DebouncesAndCoalescesRequestsThatArriveTogether) {
  // Requests at offsets from the first; which sweeps ran (time, evicted items) and what the
  // coalescing lines said.
  struct Request {
    std::chrono::milliseconds at;
    enum Kind { Background, Evicted, Manual } kind;
    std::string id;  // the evicted document of an Evicted request
  };
  struct Case {
    const char* name;
    std::uint64_t debounce_ms;
    std::vector<Request> requests;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sweeps;
    std::vector<std::string> coalesced;
  };
  // One application is configured, so each entry in `sweeps` is one group run. The window is
  // counted from the first request and is not extended: evictions at 0 and 400 ms run at 1000 ms,
  // not 1400. A request at 1500 ms opens a new window that ends at 2500 ms. The manual request at
  // 300 ms cuts the window short, and its All replaces the two lists.
  const std::vector<Case> cases = {
      {"two evictions in one window run once with both lists in order",
       1000,
       {{0ms, Request::Evicted, "a"}, {400ms, Request::Evicted, "b"}},
       {{1000ms, "List(2 items) c/\"a\" c/\"b\""}},
       {"coalesced 2 tasks into 1 group(s)"}},
      {"a background and an eviction request run as two groups in arrival order",
       1000,
       {{0ms, Request::Background, ""}, {200ms, Request::Evicted, "a"}},
       {{1000ms, "None"}, {1000ms, "List(1 items) c/\"a\""}},
       {"coalesced 2 tasks into 2 group(s)"}},
      {"a manual run ends the window at once and absorbs the evictions before it",
       1000,
       {{0ms, Request::Evicted, "a"}, {100ms, Request::Evicted, "b"}, {300ms, Request::Manual, ""}},
       {{300ms, "All"}},
       {"coalesced 3 tasks into 1 group(s)"}},
      {"a request after the window waits for a round of its own",
       1000,
       {{0ms, Request::Evicted, "a"}, {1500ms, Request::Evicted, "b"}},
       {{1000ms, "List(1 items) c/\"a\""}, {2500ms, "List(1 items) c/\"b\""}},
       {"coalesced 1 tasks into 1 group(s)", "coalesced 1 tasks into 1 group(s)"}},
      {"without a debounce window every request runs at once",
       0,
       {{0ms, Request::Evicted, "a"}, {10ms, Request::Evicted, "b"}},
       {{0ms, "List(1 items) c/\"a\""}, {10ms, "List(1 items) c/\"b\""}},
       {"coalesced 1 tasks into 1 group(s)", "coalesced 1 tasks into 1 group(s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cell.reset();
    vt.run_until_idle();
    cleaned.clear();
    forget_logs();
    // Each case starts with a window of 1000 ms, so the case with 0 passes only if the loop reads
    // the value after it has started.
    set_debounce_ms(1000);
    start();
    // Set while the loop waits for its first request: the window is read when a request comes.
    set_debounce_ms(c.debounce_ms);
    // The clock keeps running from case to case, so all times are taken relative to this point.
    const auto t0 = since_start();
    std::vector<runtime::JoinHandle<GcResult>> manual_runs;
    for (const auto& r : c.requests) {
      // Advances only by what is left to the request's offset: offsets 0, 100 and 300 ms give
      // steps of 0, 100 and 200 ms. The requests must be listed in ascending order.
      vt.advance(r.at - (since_start() - t0));
      switch (r.kind) {
        case Request::Background:
          gc()->enqueue_fire_and_forget(GCMode::all_apps());
          break;
        case Request::Evicted:
          gc()->enqueue_fire_and_forget(evicted(r.id));
          break;
        case Request::Manual:
          manual_runs.push_back(manual());
          break;
      }
      // Lets the loop receive the request at its own offset before the clock moves again. With a
      // window of 0 the sweep runs here, hence the expected times of 0 and 10 ms.
      vt.run_until_idle();
    }
    // Longer than any window still open, so a surplus sweep would show up as well.
    vt.advance(5s);
    std::vector<std::pair<std::chrono::milliseconds, std::string>> sweeps;
    for (const auto& done : cleaned) sweeps.emplace_back(done.at - t0, done.items);
    EXPECT_EQ(sweeps, c.sweeps);
    EXPECT_EQ(coalesced_lines(), c.coalesced);
    for (auto& run : manual_runs) {
      // Checked before joining, so that a run without an answer fails the test instead of being
      // joined unfinished.
      ASSERT_TRUE(run.is_finished());
      EXPECT_TRUE(run.blocking_join()->has_value());
    }
  }
}

TEST_F(GarbageCollectorTest, BackgroundSweepsFollowTheStartupDelayThenTheBaseIntervalWithoutJitterAtZero) {
  set<std::uint64_t>("replication_gc_startup_delay_secs", 20);
  set<std::uint64_t>("replication_gc_base_interval_secs", 2700);
  set<std::uint64_t>("replication_gc_max_jitter_secs", 0);
  start(GCMode{GCScope::all_apps(), EvictedItems::none()});
  EXPECT_EQ(gc()->next_bg_invocation(), begin + 20s);
  // Moves the clock to 8100 s. Sweeps are queued at 20, 2720 and 5420 s; the fourth, due at 8120
  // s, is still 20 s away.
  vt.advance(3 * 2700s);
  // Each request waits one debounce window; the next is counted from when the previous was queued.
  std::vector<std::chrono::milliseconds> at;
  for (const auto& done : cleaned) at.push_back(done.at);
  // The window is not set in this test, so these times also rely on its default of one second: 20
  // + 1, 2720 + 1 and 5420 + 1.
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{21s, 2721s, 5421s}));
  EXPECT_EQ(gc()->next_bg_invocation(), begin + 20s + 3 * 2700s);
  for (const auto& done : cleaned) EXPECT_EQ(done.items, "None");
}

TEST_F(GarbageCollectorTest, JitterAddsWholeSecondsBelowItsBound) {
  set<std::uint64_t>("replication_gc_base_interval_secs", 100);
  set<std::uint64_t>("replication_gc_max_jitter_secs", 0);
  // The interval is computed from the registry alone, so no collector is started, and each call
  // sees the parameters as they are then.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(GarbageCollector::until_next_sweep(registry), 100s);
  set<std::uint64_t>("replication_gc_max_jitter_secs", 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(GarbageCollector::until_next_sweep(registry), 100s) << "[0, 1) holds 0 only";
  set<std::uint64_t>("replication_gc_max_jitter_secs", 3);
  std::set<std::chrono::seconds> seen;
  // If the three values are equally likely, the chance that 300 draws miss one of them is
  // negligible.
  for (int i = 0; i < 300; ++i) seen.insert(GarbageCollector::until_next_sweep(registry));
  EXPECT_EQ(seen, (std::set<std::chrono::seconds>{100s, 101s, 102s}));
  // Parameters from outside may be absurd: the wait saturates instead of overflowing the clock.
  set<std::uint64_t>("replication_gc_base_interval_secs", ~std::uint64_t{0});
  set<std::uint64_t>("replication_gc_max_jitter_secs", ~std::uint64_t{0});
  // Adding two values near the 64-bit maximum would wrap around. Only a lower bound of 99 years is
  // checked, which leaves the exact cap open.
  EXPECT_GE(GarbageCollector::until_next_sweep(registry), std::chrono::hours(24 * 365 * 99));
}

TEST_F(GarbageCollectorTest, ManualRunCleansEveryApplicationWithTheParametersOfTheMoment) {
  set_apps({"app-a", "app-b"});
  set<std::uint64_t>("replication_gc_ttl_secs", 3600);
  // The two limits differ so that passing them in the wrong order would be noticed.
  set<std::uint32_t>("doc_sync_retain_server_sessions_limit", 7);
  set<std::uint32_t>("doc_sync_retain_mesh_sessions_limit", 9);
  start();
  auto run = manual();
  vt.run_until_idle();
  ASSERT_TRUE(run.is_finished()) << "a manual run waits for no window";
  EXPECT_TRUE(run.blocking_join()->has_value());
  ASSERT_EQ(cleaned.size(), 2u);
  for (const auto& done : cleaned) {
    EXPECT_EQ(done.items, "All");
    EXPECT_EQ(done.ttl, 3600s);
    EXPECT_EQ(done.server_limit, 7u);
    EXPECT_EQ(done.mesh_limit, 9u);
  }
  // Compared as a set, because the order in which applications are visited is not part of this
  // check.
  std::set<std::string> names{cleaned[0].app, cleaned[1].app};
  EXPECT_EQ(names, (std::set<std::string>{"app-a", "app-b"}));

  // The trace of one round, in order.
  auto debug = messages(logging::Level::Debug);
  // The whole list is compared, so a new debug line under this log target has to be added here
  // too. The cleanup pair appears once per application, the other lines once for the round.
  EXPECT_EQ(debug, (std::vector<std::string>{"coalesced 1 tasks into 1 group(s)",
                                             "executing coalesced task with mode GCMode { scope: AllApps, "
                                             "evicted_items: All }",
                                             "starting GC sweep", "running session cleanup", "finished session cleanup",
                                             "running session cleanup", "finished session cleanup", "finished GC sweep",
                                             "complete!"}));
  EXPECT_EQ(field_of("starting GC sweep", "app_count"), logging::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(field_of("running session cleanup", "ttl"), logging::FieldValue(logging::Display{"3600s"}));
  // With no index given, the first matching record is read, which belongs to the application
  // cleaned first.
  EXPECT_EQ(field_of("running session cleanup", "app_name"), logging::FieldValue(cleaned[0].app));
}

TEST_F(GarbageCollectorTest, AFailedApplicationEndsTheSweepAndEveryRequesterGetsItsOwnError) {
  set_apps({"app-a", "app-b", "app-c"});
  failing = {"app-b"};
  start();
  // Both are queued before the loop runs, so they form one group.
  auto first = manual();
  auto second = manual();
  vt.run_until_idle();
  ASSERT_TRUE(first.is_finished() && second.is_finished());
  for (auto* run : {&first, &second}) {
    auto answer = run->blocking_join();
    // The outer result tells whether the task could be joined, the inner one is the sweep's own
    // answer.
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    // The clean-up's text arrives behind a prefix, in the "<context>: <cause>" form of
    // GcError::context.
    EXPECT_EQ(answer->error().message(), "coalesced GC task failed: disk on fire in app-b");
  }
  EXPECT_EQ(coalesced_lines(), (std::vector<std::string>{"coalesced 2 tasks into 1 group(s)"}));
  // The copied list keeps its order here: the application after the failing one is skipped.
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(cleaned[1].app, "app-b");
  auto debug = messages(logging::Level::Debug);
  // A failed sweep never logs its finish, yet the round still ends with "complete!". The failure
  // is logged once for the group, although two requesters receive it.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "finished GC sweep"), 0);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "complete!"), 1);
  EXPECT_EQ(messages(logging::Level::Error), (std::vector<std::string>{"Metadata garbage collection failed"}));

  // A failed sweep changes nothing else: the next request runs normally.
  failing.clear();
  cleaned.clear();
  auto again = manual();
  vt.run_until_idle();
  ASSERT_TRUE(again.is_finished());
  EXPECT_TRUE(again.blocking_join()->has_value());
  EXPECT_EQ(cleaned.size(), 3u);
}

TEST_F(GarbageCollectorTest, ScopesChooseTheApplications) {
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("app-" + std::to_string(i));
  set_apps(thirty);
  start();
  struct Case {
    GCScope scope;
    std::size_t count;
  };
  // An empty selection and an unknown name are not errors: they simply match nothing, so the
  // second case cleans two of its three names. For the random scope only the number is fixed, 2 of
  // 30, not which applications are picked.
  for (const auto& c : std::vector<Case>{{GCScope::specific_apps({}), 0},
                                         {GCScope::specific_apps({"app-3", "app-17", "not-an-app"}), 2},
                                         {GCScope::random_selection(), 2},
                                         {GCScope::all_apps(), 30}}) {
    SCOPED_TRACE(c.scope.debug());
    cleaned.clear();
    forget_logs();
    auto run = manual(GCMode{c.scope, EvictedItems::none()});
    vt.run_until_idle();
    ASSERT_TRUE(run.is_finished());
    EXPECT_TRUE(run.blocking_join()->has_value());
    EXPECT_EQ(cleaned.size(), c.count);
    EXPECT_EQ(field_of("starting GC sweep", "app_count"), logging::FieldValue(std::uint64_t{c.count}));
    auto debug = messages(logging::Level::Debug);
    // This holds for the empty selection too: a sweep with nothing to visit still starts, finishes
    // and answers with success.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "finished GC sweep"), 1);
  }
}

TEST_F(GarbageCollectorTest, WarnsWhenPostEvictionCleanupsComeTooOften) {
  start();
  auto evict = [&](const std::string& id) {
    gc()->enqueue_fire_and_forget(evicted(id));
    vt.run_until_idle();
  };
  const std::string warning =
      "post-eviction session cleanup is running too frequently, which may cause excessive local overhead";
  evict("a");
  vt.advance(1s);  // first run at 1 s
  evict("b");
  vt.advance(1s);  // second at 2 s, inside three windows of the first
  // Counted from the start, the runs are at 1 s and 2 s. The warning's window is three debounce
  // windows, 3 x 1000 = 3000 ms, so the second run finds the first one inside it and the count is
  // 2.
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_EQ(messages(logging::Level::Info), (std::vector<std::string>{warning}));
  EXPECT_EQ(field_of(warning, "run_count"), logging::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(field_of(warning, "window_ms"), logging::FieldValue(std::uint64_t{3000}));
  EXPECT_EQ(field_of(warning, "debounce_ms"), logging::FieldValue(std::uint64_t{1000}));
  // A background sweep is not post-eviction work; a run after the window has passed is alone in it.
  gc()->enqueue_fire_and_forget(GCMode::all_apps());
  vt.advance(10s);
  evict("c");
  vt.advance(1s);
  EXPECT_EQ(cleaned.size(), 4u);
  // The log was not cut in between, so this is still the one warning from above.
  EXPECT_EQ(messages(logging::Level::Info).size(), 1u);
}

TEST_F(GarbageCollectorTest, DroppingTheCollectorEndsASweepInProgressAndFailsItsRequester) {
  set_apps({"app-a", "app-b"});
  // The second application hangs, so the sweep is stopped after one clean-up has finished and
  // while another is waiting.
  hanging = "app-b";
  start();
  auto run = manual();
  vt.run_until_idle();
  EXPECT_EQ(cleaned.size(), 1u) << "app-b's clean-up is under way";
  EXPECT_FALSE(run.is_finished());

  // As the database subsystem's shutdown does: the cell is emptied, the collector dropped.
  (void)vt.run(cell->shutdown());
  vt.run_until_idle();
  ASSERT_TRUE(run.is_finished());
  auto answer = run.blocking_join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  // Ending the loop drops the reply sender unused, and wait_for_reply turns that into an error, so
  // the requester does not wait forever.
  EXPECT_EQ(answer->error().message(), "the garbage collector stopped before it answered");
  // One day more than the fake's wait of 365 days: had the clean-up survived the shutdown, it
  // would have recorded itself by now.
  vt.advance(std::chrono::hours(24 * 366));
  EXPECT_EQ(cleaned.size(), 1u) << "the hanging clean-up was cancelled, not finished";
  auto debug = messages(logging::Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "complete!"), 0);

  // After shutdown a manual run fails at the borrow.
  auto late = manual();
  vt.run_until_idle();
  ASSERT_TRUE(late.is_finished());
  auto refused = late.blocking_join();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().message(), "Attempted to prepare replication gc task after the Zelto instance was closed");
}

TEST_F(GarbageCollectorTest, OnceTheLoopHasEndedRequestsAreLoggedAndManualRunsFail) {
  // Declared outside the block so that the collector object outlives the runtime its tasks ran on.
  std::optional<GarbageCollector> orphan;
  {
    // A runtime of its own, whose end takes the collector's tasks with it.
    time::VirtualTime other;
    // The separate registry makes the collector spawn its tasks on `other`, while the parameters
    // still come from the fixture's store.
    service_registry::ServiceRegistry other_registry;
    (void)other_registry.register_service(*params);
    (void)other_registry.register_service(utils::TaskExecutor(other.handle()));
    orphan.emplace(GarbageCollector::create(fake_apps(), GCMode::all_apps(), other_registry, fake_cleanup()));
    other.run_until_idle();
  }
  // This call returns nothing, so the error record is the only sign that the request was dropped.
  orphan->enqueue_fire_and_forget(GCMode::all_apps());
  EXPECT_EQ(messages(logging::Level::Error), (std::vector<std::string>{"failed to enqueue fire-and-forget GC task"}));
  auto queued = orphan->enqueue_awaited(GCMode::all_apps().assuming_everything_evicted());
  ASSERT_FALSE(queued.has_value());
  // Only the prefix is compared; the cause that follows it is left open.
  EXPECT_TRUE(queued.error().message().starts_with("failed to enqueue manual task: ")) << queued.error().message();
  // Also checks that a collector can be destroyed after its runtime has gone.
  orphan.reset();
  EXPECT_TRUE(cleaned.empty());
}

}  // namespace
}  // namespace zelto::peer::tasks::gc
