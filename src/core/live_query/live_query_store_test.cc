/*
 * Drives a LiveQueryStore against fake live queries and checks registration, start, pacing,
 * warnings and shutdown through counters and captured log records. The maker handed to the store
 * builds one fake per registration and appends its probe to a list shared with the fixture, so
 * probes are numbered in registration order. A change announced by the notifier or by a commit
 * travels through the refresh triggers to the fake, which counts the run and calls the event
 * handler. Fake options are copied at registration, so a test sets them before it registers. On
 * the virtual clock the runtime moves when the test calls run, settle or advance; the one-worker
 * case uses a real runtime instead.
 */
#include "core/live_query/live_query_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend_in_memory/backend.h"
#include "configuration/host_test_support.h"
#include "configuration/service_names.h"
#include "core/live_query/blocking.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "time/virtual_time.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::core::live_query {
namespace {

using namespace std::chrono_literals;
using lume_peer_store::lume_peer_store::LumePeerStore;

// What one fake live query did, read by the test thread while the runtime runs it.
struct Probe {
  std::atomic<int> starts{0};
  std::atomic<int> reruns{0};
  // Counts deliveries from the first run and from re-runs alike, so a failed first run raises
  // starts but not this.
  std::atomic<int> events{0};
  // Not atomic: the maker sets it before the probe is published under the list's mutex, and
  // nothing writes it afterwards.
  bool is_legacy = false;
};

// Options the maker gives the next live queries it builds.
struct FakeOptions {
  bool always_available = false;
  // When set, the first run ends with this text as its query error, before anything is delivered.
  // Re-runs do not look at it.
  std::optional<std::string> fail_start;
  // Runs inside the first run, on the runtime thread that runs it (a host callback).
  std::function<void()> on_start;
};

// Stands in for a real query: it reads no data, counts its runs in the shared probe and delivers
// the same event for each successful run. The pacing state is its own, and the store reaches it
// through pacing().
class FakeLiveQuery final : public LiveQuery {
 public:
  FakeLiveQuery(std::shared_ptr<Probe> probe, EventHandler handler, std::string hash_input, FakeOptions options)
      : probe_(std::move(probe)), handler_(std::move(handler)), hash_input_(std::move(hash_input)),
        options_(std::move(options)) {}

  // The order matters to the tests: availability is set and the start counted before the hook or
  // the failure, so a failed start still counts and still leaves the observer exempt from pacing.
  runtime::Task<RunResult> start() override {
    // The store registers every live query Unavailable; this one opts out of pacing on its first run.
    if (options_.always_available) pacing_.availability = Availability::AlwaysAvailable;
    ++probe_->starts;
    if (options_.on_start) options_.on_start();
    if (options_.fail_start) co_return std::unexpected(QueryError(*options_.fail_start));
    deliver();
    co_return RunResult{};
  }
  // Reached once a change may run. Changes merely noted while the consumer is busy leave the
  // counter alone, which is how the tests tell a pending change from a re-run.
  runtime::Task<RunResult> process_latest() override {
    ++probe_->reruns;
    deliver();
    co_return RunResult{};
  }
  std::string hash_input() const override { return hash_input_; }
  ConsumerPacing& pacing() override { return pacing_; }

 private:
  // The delivery is recorded in the pacing state before the handler runs, so anything the handler
  // sets off finds the observer already marked as having delivered.
  void deliver() {
    pacing_.delivered();
    ++probe_->events;
    handler_(LiveQueryEvent(std::string("event")));
  }
  std::shared_ptr<Probe> probe_;
  EventHandler handler_;
  std::string hash_input_;
  FakeOptions options_;
  ConsumerPacing pacing_;
};

// Builds the text by which identical observers are recognised. The prefix keeps the query kinds
// apart: a single document of boats gives "doc:boats", while older("boats") gives "ql:boats:true".
// The document id is left out, so two documents of one collection give the same text.
std::string hash_input_of(const QueryDescription& query) {
  if (const auto* z = std::get_if<ZqlSelectQuery>(&query)) return "zql:" + z->statement;
  if (const auto* d = std::get_if<SingleDocumentQuery>(&query)) return "doc:" + d->collection;
  return "ql:" + std::get<OlderLanguageQuery>(query).collection + ":" + std::get<OlderLanguageQuery>(query).query;
}

// Parses real statement text so that the store sees the same select tree a host's query would
// give. The select is copied into shared ownership, because the parsed statement ends with this
// function.
QueryDescription zql(const std::string& text) {
  auto parsed = zql::resolver::Statement::parse(text, {}, 0);
  EXPECT_TRUE(parsed.has_value()) << text;
  EXPECT_NE(parsed->as_select(), nullptr) << text;
  return ZqlSelectQuery{text, std::make_shared<const zql::resolver::select::Select>(*parsed->as_select())};
}

// The filter is fixed to "true", so two calls with the same collection describe identical
// observers and two different collections never do.
QueryDescription older(std::string collection) { return OlderLanguageQuery{std::move(collection), "true", nullptr}; }

// Receives the name without its datasource: for system:peers_in_memory it is asked about
// "peers_in_memory".
bool timer_for(std::string_view name) { return name == "peers_in_memory"; }

// A service that counts its shutdowns.
struct CountedService {
  [[maybe_unused]] static constexpr std::string_view kServiceName = "zelto_core::live_query::tests::CountedService";
  // Held by pointer so that copies of the service share one count, and the test can read it from
  // its own copy after the registry has shut down.
  std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);
  runtime::Task<shutdown::Residue> shutdown() const {
    ++*shutdowns;
    co_return shutdown::Residue{};
  }
};

// The store and its live queries on a runtime the test thread drives on the virtual clock, or
// (`virtual_clock` false) on a runtime of their own with `workers` threads.
class LiveQueryStoreTest : public ::testing::Test {
 protected:
  // The initialisers rely on the declaration order of the members: vt_ must exist before
  // external(vt_) takes a reference to it, and instance_ before its registry is fetched. The
  // notifier is registered before the store opens on that same registry.
  explicit LiveQueryStoreTest(std::size_t workers = 2, bool virtual_clock = true)
      : vt_(virtual_clock ? std::make_optional<time::VirtualTime>() : std::nullopt),
        instance_(workers, external(vt_)),
        registry_(instance_.registry()) {
    (void)registry_.register_service(zql_shared::CollectionChangeNotifier());
    notifier_ = registry_.get<zql_shared::CollectionChangeNotifier>();
    auto opened = instance_.run(
        LumePeerStore::open_with_backend(backend_in_memory::Backend::create(), 7, registry_, shutdown::WeakKeepAlive{}));
    EXPECT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    // The maker captures these shared pointers by value and not the fixture. It still sees later
    // changes to the options object, because both sides point at the same one.
    auto made = made_;
    auto options = options_;
    lqs_.emplace(*store_, DatasourceFactory{}, registry_,
                 [made, options](LiveQueryParts parts) -> std::unique_ptr<LiveQuery> {
                   auto probe = std::make_shared<Probe>();
                   probe->is_legacy = parts.is_legacy;
                   {
                     // Registrations can run on a runtime worker while the test thread reads the
                     // list, so both sides take this mutex.
                     std::lock_guard lk(made->mu);
                     made->probes.push_back(probe);
                   }
                   // Dereferencing the options here gives the fake its own copy. Changing them
                   // later affects the next registration, not observers that already exist.
                   return std::make_unique<FakeLiveQuery>(probe, std::move(parts.handler), hash_input_of(parts.query),
                                                          *options);
                 },
                 timer_for);
    capture_.emplace(logging::installed_sinks_and(sink_));
  }
  // Log capture ends first, so teardown adds no records. The clock has to be drained here in the
  // body, while the runtime and registry members still exist; vt_, declared first, is destroyed
  // last.
  ~LiveQueryStoreTest() override {
    capture_.reset();
    lqs_.reset();
    store_.reset();
    // The refresh tasks the registry's end aborted finish before the clock's runtime goes.
    if (vt_) vt_->run_until_idle();
  }

  // Every ready task runs, virtual time standing still.
  void settle() { vt_->run_until_idle(); }
  // Virtual time moves on by `d`, every trigger due meanwhile firing at its instant.
  void advance(time::Duration d) { vt_->advance(d); }

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }
  LiveQueryStore& lqs() { return *lqs_; }

  // All observers of a test share the one counter, so handled_ is the total over all of them. The
  // handler owns a share of it and does not depend on the fixture's lifetime.
  EventHandler counting_handler() {
    return [n = handled_](LiveQueryEvent) { ++*n; };
  }
  // Registers through the current API without starting anything, under a fresh random id, so no
  // earlier observer is replaced. By default the consumer is one that signals, meaning re-runs
  // wait until the test signals readiness.
  LiveQueryId registered(QueryDescription query, bool consumer_signals = true, ListingInfo info = {}) {
    const auto id = LiveQueryId::new_random();
    auto r = run(lqs().register_live_query_impl(id, std::move(query), consumer_signals, std::move(info), false,
                                                counting_handler()));
    EXPECT_TRUE(r.has_value());
    return id;
  }
  // The index is the order in which fakes were built, across both registration APIs. An index
  // beyond the last one built throws instead of returning null.
  std::shared_ptr<Probe> probe(std::size_t i) {
    std::lock_guard lk(made_->mu);
    return made_->probes.at(i);
  }

  // Matches the whole message and the refresh target, so similar words from other modules do not
  // count. Records pile up over the test, so a second identical warning is expected as a size of
  // 2, not 1.
  std::vector<logging::CaptureSink::Record> logged(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == kRefreshTarget && e.message == message) out.push_back(e);
    }
    return out;
  }
  // Gives the value as it is formatted for output, so a plain string value comes back with its
  // quotation marks. A field that is absent gives an empty string.
  static std::string field(const logging::CaptureSink::Record& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return logging::format_value(f.value);
    }
    return {};
  }

  struct Made {
    std::mutex mu;
    std::vector<std::shared_ptr<Probe>> probes;
  };
  // A step the test runs (a registration, a start, a commit) ends once the ready tasks have run:
  // none needs virtual time to pass, and nothing here runs on other threads.
  static std::optional<configuration::test_host::Host::External> external(std::optional<time::VirtualTime>& vt) {
    if (!vt) return std::nullopt;
    // The wait condition is ignored: once the virtual runtime is idle, the awaited step has
    // finished. The lambda keeps a reference to the fixture's vt_, so that member must stay in
    // place as long as the host.
    return configuration::test_host::Host::External{
        vt->handle(), [&vt](const std::function<bool()>&) { vt->run_until_idle(); }};
  }

  std::optional<time::VirtualTime> vt_;
  configuration::test_host::Host instance_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier_;
  std::optional<LumePeerStore> store_;
  std::shared_ptr<Made> made_ = std::make_shared<Made>();
  std::shared_ptr<FakeOptions> options_ = std::make_shared<FakeOptions>();
  std::shared_ptr<std::atomic<int>> handled_ = std::make_shared<std::atomic<int>>(0);
  std::optional<LiveQueryStore> lqs_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Installed once the store and its live queries are open, so their opening is not captured.
  std::optional<logging::ScopedSinks> capture_;
};

TEST(ObservedCollections, NamesTheCollectionsAQueryReads) {
  struct Case {
    std::string statement;
    CollectionSet collections;
    bool requires_timer;
  };
  // The collection keeps its datasource prefix in the result. The prefix alone does not ask for
  // the timer: system:indexes has it and needs none, while the predicate says yes for
  // peers_in_memory.
  const std::vector<Case> cases = {
      {"SELECT * FROM cars", {"cars"}, false},
      {"SELECT * FROM system:indexes", {"system:indexes"}, false},
      {"SELECT * FROM system:peers_in_memory", {"system:peers_in_memory"}, true},
  };
  for (const auto& c : cases) {
    const auto observed = observed_collections(zql(c.statement), timer_for);
    EXPECT_EQ(observed.collections, c.collections) << c.statement;
    EXPECT_EQ(observed.requires_timer, c.requires_timer) << c.statement;
  }
  const auto doc = observed_collections(SingleDocumentQuery{"boats", types::DocumentId()}, timer_for);
  EXPECT_EQ(doc.collections, (CollectionSet{"boats"}));
  EXPECT_FALSE(doc.requires_timer);
  EXPECT_EQ(observed_collections(older("planes"), timer_for).collections, (CollectionSet{"planes"}));

  // A source that is no named collection can change without notice: it needs the timer.
  auto computed = std::make_shared<zql::resolver::select::Select>();
  computed->from.push_back(zql::resolver::select::FromTerm{
      zql::resolver::select::Source{zql::resolver::select::Source::Expr{zql_shared::ScalarExpr(), "x"}}, std::nullopt,
      false});
  const auto from_expr = observed_collections(ZqlSelectQuery{"SELECT x FROM ...", computed}, timer_for);
  // With no collection to watch, the periodic tick is the one thing left that can cause a re-run.
  EXPECT_TRUE(from_expr.collections.empty());
  EXPECT_TRUE(from_expr.requires_timer);
}

TEST_F(LiveQueryStoreTest, RegisterStartListAndStop) {
  const auto id = registered(zql("SELECT * FROM cars"), true, {"SELECT * FROM cars", std::vector<std::uint8_t>{1, 2}});
  auto first_legacy = run(lqs().register_live_query_legacy(older("boats"), true, {"boats", std::nullopt},
                                                           counting_handler()));
  auto second_legacy = run(lqs().register_live_query_legacy(older("planes"), true, {"planes", std::nullopt},
                                                            counting_handler()));
  ASSERT_TRUE(first_legacy.has_value() && second_legacy.has_value());
  EXPECT_EQ(*first_legacy, 1u);
  EXPECT_EQ(*second_legacy, 2u);
  EXPECT_FALSE(probe(0)->is_legacy);
  EXPECT_TRUE(probe(1)->is_legacy);

  auto listed = run(lqs().live_queries());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  // The listing has no set order, so the entry is looked up by id and not by position.
  for (const auto& entry : *listed) {
    if (entry.id == id) {
      EXPECT_EQ(entry.statement, "SELECT * FROM cars");
      EXPECT_EQ(entry.arguments, (std::vector<std::uint8_t>{1, 2}));
    }
  }

  // Registered is not started: nothing ran.
  EXPECT_EQ(probe(0)->starts, 0);
  EXPECT_FALSE(run(lqs().is_cancelled(id)));
  EXPECT_TRUE(run(lqs().is_cancelled(LiveQueryId::new_random())));

  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  EXPECT_EQ(probe(0)->starts, 1);
  EXPECT_EQ(probe(0)->events, 1);
  // A second start runs the first run again; older observers start by their number.
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  EXPECT_EQ(probe(0)->starts, 2);
  // Legacy number 1 is the boats observer, which was built second and so is probe 1.
  ASSERT_TRUE(run(lqs().start_live_query_legacy(1)).has_value());
  EXPECT_EQ(probe(1)->starts, 1);

  // Unknown ids and numbers: a warning and success.
  const auto stranger = LiveQueryId::new_random();
  ASSERT_TRUE(run(lqs().start_live_query(stranger)).has_value());
  auto warned = logged("no store observer found with specified ID");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(field(warned[0], "id"), stranger.to_string());
  ASSERT_TRUE(run(lqs().start_live_query_legacy(99)).has_value());
  ASSERT_EQ(logged("failed to find live query by legacy ID, skipping start_live_query step").size(), 1u);

  run(lqs().stop_live_query(id));
  EXPECT_TRUE(run(lqs().is_cancelled(id)));
  // The first call removes the observer together with its number; the second finds no mapping and
  // logs the warning expected below. The repeated stop by id works the same way.
  run(lqs().stop_live_query_legacy(1));
  run(lqs().stop_live_query_legacy(1));
  run(lqs().stop_live_query(id));
  EXPECT_EQ(logged("no live query found with specified Legacy ID").size(), 1u);
  EXPECT_EQ(logged("no live query found with specified ID").size(), 1u);
  listed = run(lqs().live_queries());
  // Three were registered and two stopped, the cars observer by id and boats by number, which
  // leaves planes.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).statement, "planes");

  // A stopped observer is no longer re-run.
  notifier_->notify("cars");
  notifier_->notify("boats");
  settle();
  advance(100ms);
  EXPECT_EQ(probe(0)->reruns, 0);
  EXPECT_EQ(probe(1)->reruns, 0);

  lqs().signal_live_query_available_next(stranger);
  lqs().signal_live_query_available_next_legacy(1);
  // Signalling only spawns a task and returns, so the not-found lines appear once the runtime has
  // been driven.
  settle();
  EXPECT_EQ(logged("live query with specified ID not found when trying to signal consumer is available for the next "
                   "callback")
                .size(),
            1u);
  EXPECT_EQ(logged("live query with specified Legacy ID not found when trying to signal consumer is available for the "
                   "next callback")
                .size(),
            1u);
}

TEST_F(LiveQueryStoreTest, ReRunsWaitForTheConsumer) {
  const auto id = registered(zql("SELECT * FROM cars"));
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  auto p = probe(0);
  EXPECT_EQ(p->events, 1);

  // After an event, changes only mark the observer pending. The two changes are further apart
  // than the coalescing delay, so each reaches the observer.
  notifier_->notify("cars");
  settle();
  advance(60ms);
  notifier_->notify("cars");
  settle();
  advance(100ms);
  EXPECT_EQ(p->reruns, 0);

  // The signal runs it once, on the latest data.
  lqs().signal_live_query_available_next(id);
  settle();
  // Two noted changes collapse into one re-run. That re-run delivers an event, which makes the
  // consumer busy again, so the next change would wait for a new signal.
  ASSERT_EQ(p->reruns, 1);
  advance(60ms);
  EXPECT_EQ(p->reruns, 1);

  // A signal with nothing pending only makes it available; the next relevant trigger runs it at once.
  lqs().signal_live_query_available_next(id);
  settle();
  advance(60ms);
  EXPECT_EQ(p->reruns, 1);
  notifier_->notify("boats");
  settle();
  advance(100ms);
  EXPECT_EQ(p->reruns, 1);
  notifier_->notify("cars");
  settle();
  // No virtual time passes between the change and this check: with the consumer ready and the
  // earlier changes well past the coalescing delay, the re-run is immediate.
  ASSERT_EQ(p->reruns, 2);
  // One event from the first run and one from each of the two re-runs.
  EXPECT_EQ(*handled_, 3);
}

// Registered with consumer_signals false, so the test sends no signal itself and every round must
// still re-run. It goes through the older API with a ZQL statement, which shows that the API
// chosen does not limit the kind of query.
TEST_F(LiveQueryStoreTest, AConsumerThatNeverSignalsIsNotWaitedFor) {
  auto legacy = run(lqs().register_live_query_legacy(zql("SELECT * FROM cars"), false, {}, counting_handler()));
  ASSERT_TRUE(legacy.has_value());
  ASSERT_TRUE(run(lqs().start_live_query_legacy(*legacy)).has_value());
  auto p = probe(0);
  for (int round = 1; round <= 3; ++round) {
    // The signal that follows each event lands before the next change, which comes after the
    // coalescing delay: no round waits for a signal or for the clock.
    settle();
    advance(60ms);
    notifier_->notify("cars");
    settle();
    ASSERT_EQ(p->reruns, round);
  }
  // The first run plus three rounds makes 4 events.
  EXPECT_EQ(*handled_, 4);
}

TEST_F(LiveQueryStoreTest, SecondStartReplacesTheRefreshTask) {
  // Takes pacing out of the picture; otherwise the event of the first run would hold back the
  // re-run this test counts.
  options_->always_available = true;
  const auto id = registered(zql("SELECT * FROM cars"));
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  auto p = probe(0);
  EXPECT_EQ(p->starts, 2);
  notifier_->notify("cars");
  settle();
  ASSERT_GE(p->reruns, 1);
  // Leaves time for a late second re-run to show: had the first refresh task survived the second
  // start, the count would reach 2.
  advance(100ms);
  EXPECT_EQ(p->reruns, 1);  // one task, one re-run

  lqs().signal_live_query_available_next(id);
  settle();
  auto warned = logged("Signalled available next for store observer with an AlwaysAvailable availability");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
}

// Both parameters are taken by value so that they live in the coroutine frame across its
// suspensions. No document is written; the event alone names the collection. It has to be sent
// before the commit, which consumes the transaction.
runtime::Task<void> commit_touching(LumePeerStore store, std::string collection) {
  auto txn = co_await store.write_transaction(store_write_transaction_context::WriteTransactionContext(
      store_write_transaction_context::TxnOriginator::user()));
  EXPECT_TRUE(txn.has_value());
  // The store learns which collections a commit changed from the modification events it sends.
  store::event::ModificationEvent change{store::event::ModificationEvent::Kind::Insert, txn->id(),
                                         std::make_shared<const std::string>(collection),
                                         types::DocumentId::from_trusted_str("a"), nullptr};
  store::event::DatabaseEvent event(std::move(change));
  (void)co_await txn->monotonic_sender().send(std::move(event));
  EXPECT_TRUE(co_await std::move(*txn).commit());
}

TEST_F(LiveQueryStoreTest, StoreCommitsReRunTheObserversOfWhatTheyTouched) {
  options_->always_available = true;
  const auto cars = registered(zql("SELECT * FROM cars"));
  const auto boats = registered(older("boats"));
  ASSERT_TRUE(run(lqs().start_live_query(cars)).has_value());
  ASSERT_TRUE(run(lqs().start_live_query(boats)).has_value());
  run(commit_touching(*store_, "boats"));
  settle();
  ASSERT_EQ(probe(1)->reruns, 1);
  // Moves past the coalescing delay and gives a misdirected wake-up time to appear, so the zero
  // below means the cars observer was not woken by the boats commit.
  advance(100ms);
  EXPECT_EQ(probe(0)->reruns, 0);
  run(commit_touching(*store_, "cars"));
  settle();
  ASSERT_EQ(probe(0)->reruns, 1);
  advance(100ms);
  EXPECT_EQ(probe(1)->reruns, 1);
}

TEST_F(LiveQueryStoreTest, AFailedFirstRunIsReportedAndTheTaskStays) {
  options_->fail_start = "unknown column";
  // The fake applies this before it reports the failure, so the change announced later is not held
  // back by pacing and can prove that the refresh task is still alive.
  options_->always_available = true;
  const auto id = registered(zql("SELECT * FROM cars"));
  auto started = run(lqs().start_live_query(id));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), LiveQueryError::Kind::Query);
  EXPECT_EQ(started.error().message(), "unknown column");
  notifier_->notify("cars");
  settle();
  EXPECT_EQ(probe(0)->reruns, 1);
}

TEST_F(LiveQueryStoreTest, ObserverWithNothingToWatchRunsOnce) {
  options_->always_available = true;
  // A select without any source names no collection and asks for no timer, unlike a select from a
  // computed expression, so its refresh task has nothing to wait for.
  const auto id = registered(ZqlSelectQuery{"SELECT 1", std::make_shared<const zql::resolver::select::Select>()});
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  notifier_->notify("cars");
  settle();
  advance(100ms);
  EXPECT_EQ(probe(0)->starts, 1);
  EXPECT_EQ(probe(0)->reruns, 0);
  EXPECT_FALSE(run(lqs().is_cancelled(id)));  // its task ended, its entry stays
}

TEST_F(LiveQueryStoreTest, WarnsAboutManyAndDuplicatedObservers) {
  const std::string duplicate_text =
      "there are at least 5 identical active store observers for this statement or collection, which may indicate an "
      "issue in your application; if this is an application with a UI then you should ensure that you stop all store "
      "observers and asynchronous tasks when navigating away from a UI component";
  const std::string total_text =
      "there are at least 100 active store observers, which may indicate an issue in your application; if this is an "
      "application with a UI then you should ensure that you stop all store observers and asynchronous tasks when "
      "navigating away from a UI component";
  // The statement is named with its literals withheld: they are the user's values.
  const std::string statement = "SELECT * FROM cars WHERE color = 'red' AND seats > 4";
  // None of these observers is started, so the limits apply to registered ones. Five identical
  // ones stay silent because the fifth has only four others beside it; the sixth finds five and
  // reports 6, itself included.
  for (int i = 1; i <= 5; ++i) registered(zql(statement));
  EXPECT_TRUE(logged(duplicate_text).empty());
  registered(zql(statement));
  auto dup = logged(duplicate_text);
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].level, logging::Level::Warn);
  EXPECT_EQ(field(dup[0], "query_info"), "\"SELECT * FROM cars WHERE color = [REDACTED] AND seats > [REDACTED]\"");
  EXPECT_EQ(field(dup[0], "duplicate_store_observers"), "6");
  // Beside an encrypted instance the names are withheld too.
  {
    // Lives for this one registration. The record is read after the guard has gone and is still
    // withheld, so the redaction is settled when the line is logged.
    logging::SecretSchema secret;
    registered(zql(statement));
  }
  dup = logged(duplicate_text);
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(field(dup[1], "query_info"), "[REDACTED]");

  // Seven observers exist already, hence the start at 8. The loop adds 92, which makes 99 and no
  // warning; c100 brings the total to 100. Each collection name is different, so the duplicate
  // warning stays out of it.
  for (int i = 8; i <= 99; ++i) registered(older("c" + std::to_string(i)));
  EXPECT_TRUE(logged(total_text).empty());
  registered(older("c100"));
  auto total = logged(total_text);
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(field(total[0], "active_store_observers"), "100");
}

TEST_F(LiveQueryStoreTest, EverythingIsRefusedOrQuietAfterShutdown) {
  options_->always_available = true;
  const auto id = registered(zql("SELECT * FROM cars"));
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  CountedService counted;
  (void)registry_.register_service(counted);
  (void)run(lqs().shutdown());
  // The service registry it was given is shut down last.
  EXPECT_EQ(*counted.shutdowns, 1);

  auto late = run(lqs().register_live_query_impl(LiveQueryId::new_random(), zql("SELECT * FROM cars"), true, {},
                                                 false, counting_handler()));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), LiveQueryError::Kind::UntilShutdown);
  EXPECT_EQ(late.error().message(), "Attempted to register a live query after the Zelto instance was closed");
  auto late_legacy = run(lqs().register_live_query_legacy(older("boats"), true, {}, counting_handler()));
  ASSERT_FALSE(late_legacy.has_value());
  EXPECT_EQ(late_legacy.error().kind(), LiveQueryError::Kind::UntilShutdown);

  auto listed = run(lqs().live_queries());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "Attempted to list live queries after the Zelto instance was closed");
  EXPECT_TRUE(run(lqs().is_cancelled(id)));
  auto start = run(lqs().start_live_query(id));
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().message(), "Attempted to start a live query after the Zelto instance was closed");
  // No legacy number was ever handed out here, yet the answer is the shutdown error and not the
  // not-found success: the closed registry is noticed before any lookup.
  auto start_legacy = run(lqs().start_live_query_legacy(1));
  ASSERT_FALSE(start_legacy.has_value());
  EXPECT_EQ(start_legacy.error().message(),
            "Attempted to start_live_query_legacy after the Zelto instance was closed");
  run(lqs().stop_live_query(id));
  run(lqs().stop_live_query_legacy(1));
  auto refused = logged("refusing to stop legacy live query, Zelto is shutting down");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::Warn);
  // No settle is needed before the log is read: the closed registry is reported within the call
  // itself, whereas an unknown id is reported from the spawned task.
  lqs().signal_live_query_available_next(id);
  EXPECT_EQ(logged("failed to load LiveQueries, Zelto is shutting down").size(), 1u);

  // The refresh task ended with the registry.
  notifier_->notify("cars");
  settle();
  advance(100ms);
  // The observer was exempt from pacing, so a zero here cannot be a change still waiting for the
  // consumer.
  EXPECT_EQ(probe(0)->reruns, 0);
  EXPECT_EQ(probe(0)->starts, 1);
}

// A runtime with a single worker: host callbacks running on it call back into the store, both
// synchronously (through run_blocking) and from coroutines.
class OneWorkerTest : public LiveQueryStoreTest {
 protected:
  // There is no virtual clock in this fixture, so settle and advance must not be called from its
  // tests: both dereference vt_.
  OneWorkerTest() : LiveQueryStoreTest(1, false) {}
};

TEST_F(OneWorkerTest, CallsFromTheOnlyWorkerDoNotDeadlock) {
  const auto other = registered(older("boats"));
  const auto handle = instance_.handle();
  std::atomic<bool> hook_done{false};
  LiveQueryStore* store = &lqs();
  std::shared_ptr<std::atomic<int>> handled = handled_;
  std::atomic<std::size_t> listed_inside{0};
  // Runs in the middle of the cars observer's first run, on the single worker. If the store kept
  // its registry locked during that run, each of these calls would wait for a lock that could not
  // be released. Locals are captured by reference, which holds because the start is awaited inside
  // this test.
  options_->on_start = [&, store, handle] {
    auto self_ids = run_blocking(handle, store->live_queries());
    listed_inside = self_ids ? self_ids->size() : 0;
    run_blocking(handle, store->stop_live_query(other));
    auto added = run_blocking(handle, store->register_live_query_impl(LiveQueryId::new_random(), older("trains"),
                                                                      true, {}, false, [handled](LiveQueryEvent) {}));
    EXPECT_TRUE(added.has_value());
    hook_done = true;
  };
  const auto id = registered(zql("SELECT * FROM cars"));
  // The cars fake already has its copy of the hook. Clearing it now keeps it out of the fakes
  // built later, such as the twenty started below.
  options_->on_start = nullptr;

  // The first run (and its callback) runs on the only worker.
  ASSERT_TRUE(run(lqs().start_live_query(id)).has_value());
  EXPECT_TRUE(hook_done);
  // The hook lists before it stops or adds anything, so it sees the boats and cars observers.
  EXPECT_EQ(listed_inside, 2u);
  EXPECT_TRUE(run(lqs().is_cancelled(other)));

  // Many coroutines on the one worker register, start, list and stop side by side.
  auto many = [](LiveQueryStore* s) -> runtime::Task<int> {
    std::vector<runtime::JoinHandle<bool>> tasks;
    auto handle = runtime::Handle::current();
    for (int i = 0; i < 20; ++i) {
      // The lambda captures nothing and receives everything as parameters, because parameters are
      // kept in the coroutine frame. Captures would belong to the lambda object, which ends with
      // this loop iteration while its task is still to run.
      auto one = [](LiveQueryStore* s, int i) -> runtime::Task<bool> {
        const auto id = LiveQueryId::new_random();
        QueryDescription q = OlderLanguageQuery{"k" + std::to_string(i), "true", nullptr};
        ListingInfo info;
        EventHandler handler = [](LiveQueryEvent) {};
        auto r = co_await s->register_live_query_impl(id, q, false, info, false, handler);
        if (!r) co_return false;
        auto started = co_await s->start_live_query(id);
        auto listed = co_await s->live_queries();
        co_await s->stop_live_query(id);
        co_return started.has_value() && listed.has_value();
      };
      tasks.push_back(handle.spawn("register_start_stop", one(s, i)));
    }
    int ok = 0;
    // Joining starts after all twenty are spawned, so they interleave at their suspension points.
    // A task that did not complete counts as a failure, just like one that returned false.
    for (auto& t : tasks) {
      auto r = co_await t.join();
      if (r && *r) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(many(store)), 20);
  // And a synchronous caller on the worker waits for a listing while those ran.
  auto from_worker = [](LiveQueryStore* s, runtime::Handle h) -> runtime::Task<std::size_t> {
    auto listed = run_blocking(h, s->live_queries());
    co_return listed ? listed->size() : 0;
  };
  // Left are cars and the trains observer added by the hook: boats was stopped there, and each of
  // the twenty stopped itself.
  EXPECT_EQ(run(from_worker(store, handle)), 2u);
}

}  // namespace
}  // namespace zelto::core::live_query
