// Statements run through the engine over an in-memory store: the request's life around them,
// plan reuse, the direct road, streaming and the road of statements that arrive resolved.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/semaphore.h"
#include "zql/engine/engine.h"
#include "zql/engine/testing/engine_fixture.h"
#include "zql/exchange/async_exchange.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::engine {
namespace {

using access::testing::FakeStoreAccess;
using testing::RecordingAccess;
using types::Value;
using O = Value::Object;

zql_shared::IndexKey key(const std::string& name) {
  return zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level(name),
                              .direction = types::QuerySortDirection::Ascending,
                              .include_missing = true};
}

class EngineEvalTest : public testing::EngineFixture {
 protected:
  EngineEvalTest() {
    auto& cars = fake_->collection("cars");
    cars.writable = true;
    // The engine's filter nodes, not the store, select the rows.
    cars.push_filters = false;
    cars.documents = {Value(O{{"_id", Value("c1")}, {"color", Value("red")}, {"n", Value::u64(1)}}),
                      Value(O{{"_id", Value("c2")}, {"color", Value("blue")}, {"n", Value::u64(2)}})};
    fake_->add_index("default", "cars", zql_shared::IndexDescriptor{.index_name = "by_color", .collection = "",
                                                                    .keys = {key("color")}});
    cars.index_entries["by_color"] = {access::IndexEntry{Value("c1"), {Value("red")}}};
  }

  std::shared_ptr<RecordingAccess> access() { return std::make_shared<RecordingAccess>(fake_); }

  // The cache entry of a text run by the SDK road.
  std::shared_ptr<caches::statement::SharedStatement> entry_of(const Engine& engine, const std::string& text) {
    std::shared_ptr<caches::statement::SharedStatement> found;
    engine.statement_cache()->for_each([&](const auto& s) {
      if (s->text() == text) found = s;
    });
    return found;
  }

  Engine::Outcome exec(const Engine& engine, std::shared_ptr<access::StoreAccess> store, std::string text,
                       std::optional<Engine::Arguments> arguments = std::nullopt) {
    return run(execute(engine, std::move(store), std::move(text), std::move(arguments)));
  }

  static std::vector<Value> rows(const request::ExecuteResponse& response) {
    std::vector<Value> out;
    for (const auto& item : response.items) out.emplace_back(item.to_value_object());
    return out;
  }

  std::shared_ptr<access::testing::FakeStoreAccess> fake_ = std::make_shared<access::testing::FakeStoreAccess>();
};

TEST_F(EngineEvalTest, SelectReturnsRowsAndCompletesTheRequest) {
  auto engine = make_engine();
  auto store = access();
  auto outcome = exec(engine, store, "SELECT * FROM cars ORDER BY n");
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->items.size(), 2u);
  EXPECT_EQ(outcome->items[0].field_as_value("cars"), std::optional<Value>(fake_->collection("cars").documents[0]));
  EXPECT_EQ(store->opened, std::vector<access::TransactionNeed>{access::TransactionNeed::Read});
  EXPECT_EQ(store->closed, std::vector<bool>{true});
  EXPECT_EQ(outcome->transaction_outcome, access::TransactionOutcome::committed(1));
  EXPECT_EQ(engine.vitals()->requests.load(), 1u);
  EXPECT_EQ(engine.vitals()->selects.load(), 1u);
  EXPECT_EQ(engine.vitals()->failed.load(), 0u);
  EXPECT_EQ(engine.active_requests()->len(), 0u);
  auto entry = entry_of(engine, "SELECT * FROM cars ORDER BY n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->in_use_count.load(), 0u);
  EXPECT_EQ(entry->result_count().count, 1u);
  EXPECT_EQ(entry->result_count().max, 2u);
}

// When a cached plan is reused and when it is made again.
TEST_F(EngineEvalTest, CachedPlansAreReusedUntilTheStoreOrTheCacheMovesOn) {
  auto engine = make_engine();
  auto store = access();
  store->counter = 5;
  const std::string scan = "SELECT * FROM cars";
  const std::string indexed = "SELECT * FROM cars WHERE color = 'red'";
  ASSERT_TRUE(exec(engine, store, scan));
  ASSERT_TRUE(exec(engine, store, indexed));
  auto scan_entry = entry_of(engine, scan);
  auto indexed_entry = entry_of(engine, indexed);
  auto scan_plan = scan_entry->get_plan();
  auto indexed_plan = indexed_entry->get_plan();
  ASSERT_TRUE(scan_plan);
  ASSERT_TRUE(indexed_plan);

  // Nothing moved: both plans are used again as they are.
  ASSERT_TRUE(exec(engine, store, scan));
  ASSERT_TRUE(exec(engine, store, indexed));
  EXPECT_EQ(scan_entry->get_plan(), scan_plan);
  EXPECT_EQ(indexed_entry->get_plan(), indexed_plan);
  EXPECT_EQ(scan_entry->reprepared.load(), 0u);

  // The store changed: a plan without index scans is made again, one whose indexes all exist
  // is kept.
  store->counter = 6;
  ASSERT_TRUE(exec(engine, store, scan));
  ASSERT_TRUE(exec(engine, store, indexed));
  EXPECT_NE(scan_entry->get_plan(), scan_plan);
  EXPECT_EQ(scan_entry->reprepared.load(), 1u);
  EXPECT_EQ(indexed_entry->get_plan(), indexed_plan);
  EXPECT_EQ(indexed_entry->reprepared.load(), 0u);

  // The index the plan reads is dropped.
  fake_->collection("cars").index_entries.erase("by_color");
  fake_->collection("cars").indexes.clear();
  store->counter = 7;
  auto again = exec(engine, store, indexed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(indexed_entry->reprepared.load(), 1u);
  EXPECT_NE(indexed_entry->get_plan(), indexed_plan);

  // A new cache generation re-plans everything.
  auto before = scan_entry->get_plan();
  engine.statement_cache()->bump_cache_counter();
  ASSERT_TRUE(exec(engine, store, scan));
  EXPECT_NE(scan_entry->get_plan(), before);
  EXPECT_EQ(scan_entry->reprepared.load(), 2u);
}

TEST_F(EngineEvalTest, ReprepareDirectivePlansOnEveryRun) {
  auto engine = make_engine();
  auto store = access();
  store->counter = 5;
  const std::string text = "/*+ {\"#reprepare\": true} */ SELECT * FROM cars";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exec(engine, store, text));
  // The first run found nothing cached; each later one dropped the plan of the run before.
  EXPECT_EQ(entry_of(engine, text)->reprepared.load(), 2u);
}

// A SELECT keeps its arguments as parameters: one plan serves every later value. A value the
// resolution needs (a LIMIT) keeps the plan out of the cache.
TEST_F(EngineEvalTest, SelectWithArgumentsKeepsAPlanThatReadsThem) {
  auto engine = make_engine();
  auto store = access();
  store->counter = 5;
  const std::string text = "SELECT * FROM cars WHERE n = :n";
  std::shared_ptr<const plan::PlanOperator> first;
  for (std::uint64_t n : {1u, 2u, 1u}) {
    auto outcome = exec(engine, store, text, Engine::Arguments{{"n", Value::u64(n)}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_EQ(outcome->items.size(), 1u);
    EXPECT_EQ(outcome->items[0].field_as_value("cars")->if_object()->at("n"), Value::u64(n));
    auto kept = entry_of(engine, text)->get_plan();
    ASSERT_TRUE(kept);
    if (!first) first = kept;
    EXPECT_EQ(kept, first);
  }
  EXPECT_EQ(entry_of(engine, text)->reprepared.load(), 0u);

  const std::string limited = "SELECT * FROM cars WHERE n >= :n LIMIT :k";
  for (std::uint64_t k : {1u, 2u}) {
    auto outcome = exec(engine, store, limited, Engine::Arguments{{"n", Value::u64(1)}, {"k", Value::u64(k)}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->items.size(), k);
  }
  EXPECT_FALSE(entry_of(engine, limited)->get_plan());
}

// Bit 62 of the feature word keeps new plans out of the cache.
TEST_F(EngineEvalTest, FeatureBitKeepsPlansOutOfTheCache) {
  auto engine = make_engine();
  fake_->set_current_feature_flags(flags::FeatureFlags(fake_->feature_flags().bits() | (std::uint64_t{1} << 62)));
  auto store = access();
  ASSERT_TRUE(exec(engine, store, "SELECT * FROM cars"));
  EXPECT_FALSE(entry_of(engine, "SELECT * FROM cars")->get_plan());
}

TEST_F(EngineEvalTest, ExplainRendersThePlanUnderAnExplainNode) {
  auto engine = make_engine();
  auto store = access();
  auto outcome = exec(engine, store, "EXPLAIN SELECT * FROM cars");
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_FALSE(outcome->items.empty());
  EXPECT_EQ(store->opened, std::vector<access::TransactionNeed>{access::TransactionNeed::Read});
  EXPECT_EQ(engine.vitals()->other.load(), 1u);
  // EXPLAIN of a mutation reads only.
  auto explained = access();
  auto mutation = exec(engine, explained, "EXPLAIN UPDATE cars SET n = 3 WHERE color = 'blue'");
  ASSERT_TRUE(mutation) << mutation.error().message();
  EXPECT_EQ(explained->opened, std::vector<access::TransactionNeed>{access::TransactionNeed::Read});
  EXPECT_TRUE(fake_->calls().writes.updates.empty());
}

// "#profile" (here from the default directives) adds the request's own record as a last row,
// also when the statement returns nothing.
TEST_F(EngineEvalTest, ProfileAddsTheRequestRecordAsLastRow) {
  auto engine = make_engine();
  ASSERT_TRUE(params().set<O>("zql_default_directives", O{{"#profile", Value(true)}}));
  ASSERT_TRUE(eventually([&] { return engine.default_directives()->get().has_value(); }));
  for (const std::string text : {"SELECT * FROM cars", "SELECT * FROM cars WHERE n = 99"}) {
    SCOPED_TRACE(text);
    auto outcome = exec(engine, access(), text);
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_FALSE(outcome->items.empty());
    auto profile = outcome->items.back().field_as_value("~request_profile");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->if_object()->at("text"), Value(text));
  }
  // No profile row when the statement does not even parse.
  auto failed = exec(engine, access(), "SELEC nothing");
  EXPECT_FALSE(failed);
}

// A statement that does not parse is still a request: counted, listed while it runs, offered to
// the history, and a failure of its statement.
TEST_F(EngineEvalTest, ParseFailureIsARecordedRequest) {
  auto engine = make_engine();
  auto store = access();
  auto outcome = exec(engine, store, "SELEC nothing");
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().engine_error(), nullptr);
  EXPECT_TRUE(store->opened.empty());
  EXPECT_EQ(engine.vitals()->requests.load(), 1u);
  EXPECT_EQ(engine.vitals()->failed.load(), 1u);
  EXPECT_EQ(engine.active_requests()->len(), 0u);
  auto entry = entry_of(engine, "SELEC nothing");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failed.load(), 1u);
  EXPECT_EQ(entry->in_use_count.load(), 0u);
  EXPECT_EQ(run(engine.request_history()->count(std::nullopt)), 1u);
  auto kept = run(engine.request_history()->entries());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second->if_object()->at("state"), Value("failed"));
}

TEST_F(EngineEvalTest, CommitFailureFailsTheRequest) {
  auto engine = make_engine();
  auto store = access();
  store->close_error = "disk full";
  auto outcome = exec(engine, store, "INSERT INTO cars DOCUMENTS ({'_id': 'c9', 'n': 9})");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "disk full");
  EXPECT_EQ(store->opened, std::vector<access::TransactionNeed>{access::TransactionNeed::Mutation});
  EXPECT_EQ(store->closed, std::vector<bool>{true});
  EXPECT_EQ(engine.vitals()->failed.load(), 1u);
  auto kept = run(engine.request_history()->entries());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].second->if_object()->at("state"), Value("failed"));
  EXPECT_FALSE(kept[0].second->if_object()->contains("transactionId"));
}

// Store-access failures before evaluation: nothing is evaluated, and a failed evaluation is
// rolled back.
TEST_F(EngineEvalTest, CheckOpenAndEvaluationFailures) {
  auto engine = make_engine();
  {
    auto store = access();
    store->check_error = "refused";
    auto outcome = exec(engine, store, "SELECT * FROM cars");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "refused");
    EXPECT_TRUE(store->opened.empty());
  }
  {
    auto store = access();
    store->open_error = "busy";
    auto outcome = exec(engine, store, "SELECT * FROM cars");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "busy");
    EXPECT_TRUE(store->closed.empty());
  }
  {
    auto store = access();
    auto outcome = exec(engine, store, "SELECT * FROM nowhere:cars");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(store->closed, std::vector<bool>{false});
  }
  EXPECT_EQ(engine.vitals()->failed.load(), 3u);
}

TEST_F(EngineEvalTest, AlterSystemAndShowRunDirectly) {
  auto engine = make_engine();
  auto store = access();
  auto altered = exec(engine, store, "ALTER SYSTEM SET zql_strict_mode = false");
  ASSERT_TRUE(altered) << altered.error().message();
  EXPECT_EQ(store->opened, std::vector<access::TransactionNeed>{access::TransactionNeed::SystemParameters});
  auto shown = exec(engine, store, "SHOW zql_strict_mode");
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->items.size(), 1u);
  EXPECT_EQ(shown->items[0].field_as_value("shown"), std::optional<Value>(Value(true)));
  EXPECT_EQ(engine.vitals()->other.load(), 2u);
}

// The legacy DML road: the store access runs the whole statement; an update counts as an update
// only.
TEST_F(EngineEvalTest, LegacyDmlRunsThroughTheStoreAccess) {
  auto engine = make_engine();
  fake_->set_feature_flags(flags::FeatureFlags(fake_->feature_flags().bits() | flags::FeatureFlags::kLegacyDml));
  struct Case {
    std::string text;
    std::uint64_t inserts, updates, deletes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"INSERT INTO cars DOCUMENTS ({'_id': 'c3'})", 1, 0, 0, std::nullopt},
      {"UPDATE cars SET n = 4 WHERE color = 'red'", 1, 1, 0, std::nullopt},
      {"DELETE FROM cars WHERE n = 4", 1, 1, 1, std::nullopt},
      {"UPDATE cars SET n = 4 RETURNING *", 1, 1, 1, "RETURNING clause with legacy DML is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto outcome = exec(engine, access(), c.text);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), *c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(outcome->mutated_document_ids.size(), 1u);
    }
    EXPECT_EQ(engine.vitals()->inserts.load(), c.inserts);
    EXPECT_EQ(engine.vitals()->updates.load(), c.updates);
    EXPECT_EQ(engine.vitals()->deletes.load(), c.deletes);
  }
}

// A request whose fetch waits on the store: stopped through the active requests it completes as
// stopped without an error; stopped by its timeout it fails with the timeout.
TEST_F(EngineEvalTest, StoppedAndTimedOutRequests) {
  auto gate = std::make_shared<runtime::Semaphore>(0);
  fake_->collection("cars").get_by_id_gate = gate;
  const std::string text = "SELECT * FROM cars WHERE color = 'red'";
  {
    auto engine = make_engine();
    // The stop handle is set just after the request enters "executing", once its operators exist.
    auto [outcome, request] = interrupted(engine, access(), text, *gate, [&](request::Request& r) {
      return run(engine.active_requests()->cancel_request(r.id(), std::nullopt));
    });
    ASSERT_TRUE(request);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << (*outcome).error().message();
    EXPECT_EQ(request->get_state(), request::RequestState::Stopped);
    EXPECT_FALSE(request->error());
  }
  {
    gate = std::make_shared<runtime::Semaphore>(0);
    fake_->collection("cars").get_by_id_gate = gate;
    ASSERT_TRUE(params().set<std::uint64_t>("zql_request_timeout_seconds", 1));
    auto engine = make_engine();
    auto [outcome, request] =
        interrupted(engine, access(), text, *gate, [](request::Request& r) { return r.error().has_value(); });
    ASSERT_TRUE(request);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ((*outcome).error().message(), "Request exceeded maximum permitted execution time.");
    EXPECT_EQ(request->get_state(), request::RequestState::Failed);
  }
}

// Statements that arrive resolved never wait for the limiter, where a limited local request
// gives up waiting.
TEST_F(EngineEvalTest, ResolvedRoadNeverWaitsForTheLimiter) {
  ASSERT_TRUE(params().set<std::uint64_t>("zql_concurrent_request_limit", 1));
  ASSERT_TRUE(params().set<std::uint64_t>("zql_concurrent_request_wait_timeout_ms", 20));
  auto engine = make_engine();
  // Someone holds the only permit.
  auto holder = request::Request::create(engine.server_id(), "app", "x", {}, "SDK", std::nullopt, std::nullopt, 0);
  auto permit = run(engine.request_limiter()->check_entry(holder));
  ASSERT_TRUE(permit);
  ASSERT_TRUE(permit->has_value());

  auto limited = run(engine.execute(access(), "SELECT * FROM cars", std::nullopt, kRequestTypeSdk, std::nullopt, true));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "Request timed out waiting to be serviced.");

  auto statement = std::make_shared<const resolver::Statement>(
      resolver::Statement::parse("SELECT * FROM cars", {}, fake_->feature_flags().bits()).value());
  auto remote = run(engine.evaluate_resolved(access(), statement, "SELECT * FROM cars", std::nullopt,
                                             kRequestTypeRemote));
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->items.size(), 2u);
}

// Streaming: the rows arrive in the exchange, then the outcome on the result channel; when the
// store access cannot be opened the exchange still ends.
TEST_F(EngineEvalTest, StreamingDeliversRowsThenTheOutcome) {
  auto engine = make_engine();
  auto statement = std::make_shared<const resolver::Statement>(
      resolver::Statement::parse("SELECT * FROM cars ORDER BY n", {}, fake_->feature_flags().bits()).value());
  struct Got {
    std::size_t rows = 0;
    bool ended = false;
    std::optional<Engine::Outcome> outcome;
  };
  auto stream = [&](std::shared_ptr<RecordingAccess> store) {
    return run([](Engine engine, std::shared_ptr<RecordingAccess> store,
                  std::shared_ptr<const resolver::Statement> statement) -> runtime::Task<Got> {
      auto [tx, rx] = runtime::oneshot::channel<Engine::Outcome>();
      std::optional<Engine::ResultSender> sender(std::move(tx));
      auto state = engine.evaluate_and_stream(store, statement, {}, kRequestTypeObserver, std::move(sender));
      exchange::AsyncReceiver<value::Item, errors::Error> receiver(state);
      Got got;
      for (;;) {
        auto received = co_await receiver.receive();
        if (!received) break;
        if (received->has_value()) ++got.rows;
      }
      got.ended = true;
      auto outcome = co_await rx.recv();
      if (outcome) got.outcome = std::move(*outcome);
      co_return got;
    }(engine, std::move(store), statement));
  };
  auto good = stream(access());
  EXPECT_EQ(good.rows, 2u);
  ASSERT_TRUE(good.outcome);
  ASSERT_TRUE(*good.outcome);
  EXPECT_TRUE((*good.outcome)->items.empty()) << "the rows went into the exchange";

  // Nobody waits for the outcome: the rows still arrive and the request completes.
  const auto requests_before = engine.vitals()->requests.load();
  const std::size_t unattended = run([](Engine engine, std::shared_ptr<RecordingAccess> store,
                                        std::shared_ptr<const resolver::Statement> statement) -> runtime::Task<std::size_t> {
    auto state = engine.evaluate_and_stream(store, statement, {}, kRequestTypeObserver, std::nullopt);
    exchange::AsyncReceiver<value::Item, errors::Error> receiver(state);
    std::size_t rows = 0;
    for (;;) {
      auto received = co_await receiver.receive();
      if (!received) break;
      if (received->has_value()) ++rows;
    }
    co_return rows;
  }(engine, access(), statement));
  EXPECT_EQ(unattended, 2u);
  EXPECT_EQ(engine.vitals()->requests.load(), requests_before + 1);
  EXPECT_TRUE(eventually([&] { return engine.active_requests()->len() == 0; }));

  auto failing = access();
  failing->open_error = "no transaction today";
  auto bad = stream(failing);
  EXPECT_EQ(bad.rows, 0u);
  EXPECT_TRUE(bad.ended);
  ASSERT_TRUE(bad.outcome);
  ASSERT_FALSE(*bad.outcome);
  EXPECT_EQ(bad.outcome->error().message(), "no transaction today");
  EXPECT_EQ(engine.vitals()->failed.load(), 1u);
  EXPECT_EQ(engine.active_requests()->len(), 0u);
}

}  // namespace
}  // namespace zelto::zql::engine
