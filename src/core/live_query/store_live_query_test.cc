// The store's live queries plugged into the live-query store the way the core builds it: the
// observer is started, its events reach the host's handler after commits, and observers of
// collections a commit did not touch do not run again.
#include "core/live_query/store_live_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "core/live_query/live_query_store.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/live_query/results.h"
#include "lume_peer_store/write/write_policy.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "test_support/threads.h"
#include "zql/engine/engine.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::core::live_query {
namespace {

using namespace std::chrono_literals;
using lume_peer_store::lume_peer_store::LumePeerStore;
namespace lpq = ::zelto::lume_peer_store::live_query;
using test_support::eventually;

// Predicate handed to the live-query store by the fixture; it answers false whatever the name.
bool no_timer(std::string_view) { return false; }

// Wires an in-memory store, an engine and a live-query store together for each test. Members are
// destroyed in reverse order of declaration, so the instance and the registry outlast everything
// built from them.
class StoreLiveQueryTest : public ::testing::Test {
 protected:
  // The notifier is registered before the store opens, so the registry already holds it when the
  // store receives that registry.
  StoreLiveQueryTest() : registry_(instance_.registry()) {
    (void)registry_.register_service(zql_shared::CollectionChangeNotifier());
    auto opened = instance_.run(
        LumePeerStore::open_with_backend(backend_in_memory::Backend::create(), 7, registry_, shutdown::WeakKeepAlive{}));
    EXPECT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    auto params = registry_.get<configuration::ParameterStore>();
    // The parameters come in as an argument, not a capture: arguments are copied into the
    // coroutine's frame, while captures would live only as long as the temporary lambda.
    engine_ = instance_.run([](std::shared_ptr<configuration::ParameterStore> p) -> runtime::Task<zql::engine::Engine> {
      co_return zql::engine::Engine::with_config(*p, nullptr, "");
    }(params));
    EXPECT_TRUE(registry_.register_service(*engine_).has_value());
    // Observers work through this copy while requests() reads engine_, so the counting test relies
    // on copies of an engine sharing their vitals.
    auto eng = std::make_shared<zql::engine::Engine>(*engine_);
    lqs_.emplace(*store_, observer_access_factory(*store_, eng, registry_), registry_,
                 store_live_query_maker(eng, registry_), no_timer);
  }
  // The observers go first, since they use both engine and store; then the engine is shut down,
  // and the store is released last.
  ~StoreLiveQueryTest() override {
    lqs_.reset();
    (void)instance_.run(engine_->shutdown());
    store_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }

  // Writes one document in a transaction of its own, so each call is one commit and tests can
  // expect one round of events per call.
  void put(std::string_view coll, std::string_view id, std::uint64_t x) {
    run([](LumePeerStore store, std::string coll, std::string id, std::uint64_t x) -> runtime::Task<void> {
      auto txn = co_await store.write_transaction(store_write_transaction_context::WriteTransactionContext(
          store_write_transaction_context::TxnOriginator::user()));
      // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a coroutine may
      // not contain.
      EXPECT_TRUE(txn.has_value());
      auto c = lume_peer_store::traits::collection(store, coll);
      EXPECT_TRUE(c.has_value());
      types::Value::Object object;
      object.insert_or_assign("x", types::Value::u64(x));
      auto written = co_await c->insert_value_with_strategy(*txn, *types::DocumentId::try_from_untrusted_str(id),
                                                           types::Value::object(std::move(object)),
                                                           lume_peer_store::collection::WriteStrategy::UpdateAll);
      EXPECT_TRUE(written.has_value());
      EXPECT_TRUE((co_await std::move(*txn).commit()).has_value());
    }(*store_, std::string(coll), std::string(id), x));
  }

  // Registers and starts an observer of the select whose consumer never signals; the sizes of
  // the results it delivered go to `sizes`.
  LiveQueryId observe(const std::string& text, std::shared_ptr<std::vector<std::size_t>> sizes) {
    auto parsed = zql::resolver::Statement::parse(text, {}, 0);
    EXPECT_TRUE(parsed.has_value());
    // The maker needs the parsed select and returns no live query without it, so the text alone
    // would not do.
    QueryDescription query =
        ZqlSelectQuery{text, std::make_shared<const zql::resolver::select::Select>(*parsed->as_select())};
    const auto id = LiveQueryId::new_random();
    auto mu = mu_;
    // The handler holds shared ownership of the list and the mutex, so it stays valid however long
    // the live query keeps it.
    EventHandler handler = [sizes, mu](LiveQueryEvent event) {
      const auto* delivered = std::any_cast<lpq::DeliveredEvent>(&event);
      // In this lambda a failed ASSERT leaves only the handler, not the test body.
      ASSERT_NE(delivered, nullptr);
      // Each event kind keeps its rows in a different place; a kind not handled here would be
      // recorded as 0.
      std::size_t n = 0;
      if (const auto* i = std::get_if<lpq::InitialEvent>(&delivered->event)) n = i->documents->size();
      if (const auto* u = std::get_if<lpq::UpdateEvent>(&delivered->event)) n = u->documents->size();
      if (const auto* q = std::get_if<lpq::QueryResultEvent>(&delivered->event)) n = q->items->size();
      std::lock_guard lock(*mu);
      sizes->push_back(n);
    };
    EXPECT_TRUE(run(lqs_->register_live_query_impl(id, std::move(query), /*consumer_signals=*/false, {}, false,
                                                   std::move(handler)))
                    .has_value());
    // The tests count on the first result having been delivered by the time this returns: they
    // read it without waiting.
    auto started = run(lqs_->start_live_query(id));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    return id;
  }

  // Returns a copy made under the lock, so callers can compare it while a handler appends.
  std::vector<std::size_t> seen(const std::shared_ptr<std::vector<std::size_t>>& sizes) {
    std::lock_guard lock(*mu_);
    return *sizes;
  }
  std::uint64_t requests() const { return engine_->vitals()->requests.load(); }

  backend_sqlite3::testing::Instance instance_;
  service_registry::ServiceRegistry registry_;
  std::optional<LumePeerStore> store_;
  std::optional<zql::engine::Engine> engine_;
  std::optional<LiveQueryStore> lqs_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

TEST_F(StoreLiveQueryTest, EventsReachTheHostAfterCommits) {
  put("cars", "a", 1);
  auto sizes = std::make_shared<std::vector<std::size_t>>();
  observe("SELECT * FROM cars", sizes);
  EXPECT_EQ(seen(sizes), std::vector<std::size_t>{1});
  put("cars", "b", 2);
  ASSERT_TRUE(eventually([&] { return seen(sizes).size() == 2; }));
  EXPECT_EQ(seen(sizes).back(), 2u);
  // Sent only after the previous event was seen. Two commits close together may fold into one
  // event, and the list would then never reach three entries.
  put("cars", "c", 3);
  ASSERT_TRUE(eventually([&] { return seen(sizes).size() == 3; }));
  EXPECT_EQ(seen(sizes).back(), 3u);
}

TEST_F(StoreLiveQueryTest, ObserversOfOtherCollectionsDoNotRunAgain) {
  constexpr int kObservers = 100;
  std::vector<std::shared_ptr<std::vector<std::size_t>>> all;
  for (int i = 0; i < kObservers; ++i) {
    all.push_back(std::make_shared<std::vector<std::size_t>>());
    observe("SELECT * FROM unrelated_" + std::to_string(i), all.back());
  }
  auto watched = std::make_shared<std::vector<std::size_t>>();
  observe("SELECT * FROM main", watched);
  // Taken after every observer has started, so their first runs are already in the count.
  const auto before = requests();
  put("main", "a", 1);
  ASSERT_TRUE(eventually([&] { return seen(watched).size() == 2; })) << "the observer of main ran";
  // A run that should not happen cannot be waited for, so this leaves stray evaluations time to
  // show up before the count is read.
  std::this_thread::sleep_for(50ms);
  // With 101 observers registered, the commit to main may add just one request; re-running them
  // all would add 101.
  EXPECT_EQ(requests(), before + 1) << "only the observer of main evaluated";
  // One entry each: the initial result and nothing after it.
  for (const auto& sizes : all) EXPECT_EQ(seen(sizes).size(), 1u);
}

// An older-language query registered through the older interface: compiled from its text when
// no compiled form comes with it, its changes delivered as document diffs.
TEST_F(StoreLiveQueryTest, OlderLanguageQueriesAreServed) {
  // Of these two only b passes "x > 2" (1 fails, 5 passes), so the initial event holds one
  // document.
  put("cars", "a", 1);
  put("cars", "b", 5);
  auto updates = std::make_shared<std::vector<std::pair<std::size_t, std::size_t>>>();  // (documents, insertions)
  auto mu = mu_;
  EventHandler handler = [updates, mu](LiveQueryEvent event) {
    const auto* delivered = std::any_cast<lpq::DeliveredEvent>(&event);
    ASSERT_NE(delivered, nullptr);
    std::lock_guard lock(*mu);
    // An initial event has no diff, so its insertions are recorded as 0.
    if (const auto* i = std::get_if<lpq::InitialEvent>(&delivered->event)) updates->emplace_back(i->documents->size(), 0);
    if (const auto* u = std::get_if<lpq::UpdateEvent>(&delivered->event)) {
      updates->emplace_back(u->documents->size(), u->insertions.size());
    }
  };
  // The null third field means no compiled form, which sends the maker down the path that compiles
  // the text.
  auto legacy = run(lqs_->register_live_query_legacy(OlderLanguageQuery{"cars", "x > 2", nullptr},
                                                     /*consumer_signals=*/false, {}, std::move(handler)));
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  ASSERT_TRUE(run(lqs_->start_live_query_legacy(*legacy)).has_value());
  auto seen_updates = [&] {
    std::lock_guard lock(*mu_);
    return *updates;
  };
  // ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(seen_updates().size(), 1u);
  EXPECT_EQ(seen_updates()[0].first, 1u);
  put("cars", "c", 9);
  ASSERT_TRUE(eventually([&] { return seen_updates().size() == 2; }));
  // Document c with x = 9 joins b: two documents in the result, one of them inserted.
  EXPECT_EQ(seen_updates()[1], (std::pair<std::size_t, std::size_t>(2, 1)));

  // A text that does not compile makes no live query.
  auto refused = run(lqs_->register_live_query_legacy(OlderLanguageQuery{"cars", "x > (", nullptr}, false, {},
                                                      [](LiveQueryEvent) {}));
  // The unclosed parenthesis makes the maker return null, and registration has to report that as
  // an error.
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace zelto::core::live_query
