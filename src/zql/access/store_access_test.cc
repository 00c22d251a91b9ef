/*
 * Checks the defaults of the store access interface and the behaviour of the in-memory fake that
 * stands in for a store. Most tests set fields on a collection's settings, ask the datasource for
 * a descriptor, and pass it to to_collection_access to get the access whose answers they compare.
 * That access shares the settings object of a collection already set up, so later changes to the
 * settings show in its next call. Counters reached through calls() are shared in the same way and
 * outlive a single scan. Asynchronous calls go through the fixture's runtime, which blocks the
 * test until the task is done.
 */
#include "zql/access/store_access.h"

#include <gtest/gtest.h>

#include "runtime/test_util.h"
#include "zql/access/argument_nodes.h"
#include "runtime/time.h"
#include "zql/access/collection_access.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::access::store_access_test {
namespace {

using testing::FakeStoreAccess;
using zql_shared::IndexDescriptor;
using zql_shared::IndexKey;
using zql_shared::IndexPath;

class StoreAccessTest : public ::testing::Test {
 protected:
  // Takes the task by value and moves it into the runtime, so a task can be run once; whatever it
  // refers to has to stay alive until this call returns.
  template <class T>
  T run(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  static resolver::collection::Collection collection(std::string datasource, std::string name) {
    resolver::collection::Collection c;
    c.datasource = std::move(datasource);
    // Copied here because the next line moves from the same string; in the opposite order the
    // collection name would be read after the move.
    c.name = name;
    c.alias = std::move(name);
    return c;
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
};

// Keeps every default of the interface.
class PlainStoreAccess final : public StoreAccess {
 public:
  std::shared_ptr<const Datasource> datasource(std::string_view) const override { return nullptr; }
  flags::FeatureFlags feature_flags() const override { return flags::FeatureFlags(flags::FeatureFlags::kLenientTypes); }
};

// Maps made one after another from the nodes the ones before gave back hold their own names and
// values only: short and long names, fewer and more entries than the kept nodes.
TEST(ArgumentNodes, AMapMadeFromKeptNodesHoldsOnlyItsOwnArguments) {
  const std::string long_name(40, 'p');
  // The sizes are two arguments, one, ten, one and none. The second call pairs a 40 character name
  // with a 100 character value, so the short "id" that comes later would show any leftover text.
  const std::vector<std::vector<std::pair<std::string, types::Value>>> calls = {
      {{"id", types::Value::i64(1)}, {"n", types::Value::i64(2)}},
      {{long_name, types::Value::string(std::string(100, 'v'))}},
      {{"a", types::Value::i64(3)}, {"b", types::Value::null()}, {"c", types::Value(true)},
       {"d", types::Value::i64(4)}, {"e", types::Value::i64(5)},
       {"f", types::Value::i64(6)}, {"g", types::Value::i64(7)},
       {"h", types::Value::i64(8)}, {"i", types::Value::i64(9)},
       {"j", types::Value::i64(10)}},
      {{"id", types::Value::string("x")}},
      {},
  };
  // The second round starts after maps of all these sizes have been handed back, so its first call
  // also follows earlier maps.
  for (int round = 0; round < 2; ++round) {
    for (const auto& call : calls) {
      // Built by the ordinary range constructor, without append_argument, so it is an independent
      // reference for the map under test.
      StoreAccess::Arguments expected(call.begin(), call.end());
      StoreAccess::Arguments made;
      for (const auto& [name, value] : expected) append_argument(made, name, value);
      EXPECT_EQ(made, expected);
      // The comparison has to come before this call, which is expected to leave the map empty.
      keep_argument_nodes(made);
      EXPECT_TRUE(made.empty());
    }
  }
}

TEST_F(StoreAccessTest, DefaultsReportNoRemoteNodesAndTheFlagsTheAccessWasMadeWith) {
  PlainStoreAccess access;
  EXPECT_TRUE(run(access.remote_nodes()).empty());
  // PlainStoreAccess overrides feature_flags but not current_feature_flags, so the inherited
  // method has to arrive at the same value.
  EXPECT_EQ(access.current_feature_flags(), flags::FeatureFlags(flags::FeatureFlags::kLenientTypes));
  EXPECT_FALSE(access.is_live_query_observer());
  // Nothing to open or to end; statements the store does not run directly are refused.
  EXPECT_TRUE(run(access.open(TransactionNeed::Mutation)).has_value());
  EXPECT_EQ(run(access.close(true)).value(), TransactionOutcome::ended());
  EXPECT_TRUE(access.request_app_id()->empty());
  auto shown = run(access.show(resolver::Show{resolver::Show::All{}}));
  ASSERT_FALSE(shown.has_value());
  // The refusal must hold the engine's own error type, which get_if finds by type.
  EXPECT_NE(shown.error().get_if<errors::Error>(), nullptr);
}

TEST_F(StoreAccessTest, DatasourceNamesListDefaultThenSystem) {
  FakeStoreAccess store;
  EXPECT_EQ(store.datasources(), (std::vector<std::string>{"default"}));
  // The lookup compares names exactly, so a different case finds nothing.
  EXPECT_EQ(store.datasource("Default"), nullptr);
  store.add_datasource("system");
  store.add_datasource("other");
  // "other" exists as a datasource but is not listed: the fake does not override datasources(),
  // and the inherited method reports these two names.
  EXPECT_EQ(store.datasources(), (std::vector<std::string>{"default", "system"}));
}

TEST_F(StoreAccessTest, EachStatementKindNeedsItsTransaction) {
  struct Case {
    std::string statement;
    TransactionNeed need;
  };
  // The target matters as well as the verb: EVICT on cars is a Removal, while EVICT on
  // system:active_requests counts as Read.
  const Case cases[] = {
      {"SELECT * FROM cars", TransactionNeed::Read},
      {"EXPLAIN SELECT * FROM cars", TransactionNeed::Read},
      {"SHOW ALL", TransactionNeed::Read},
      {"INSERT INTO cars DOCUMENTS ({'_id': 1})", TransactionNeed::Mutation},
      {"UPDATE cars SET x = 1", TransactionNeed::Mutation},
      {"DELETE FROM cars WHERE x = 1", TransactionNeed::Removal},
      {"EVICT FROM cars WHERE x = 1", TransactionNeed::Removal},
      {"EVICT FROM system:active_requests WHERE a = 1", TransactionNeed::Read},
      {"ALTER SYSTEM SET zql_strict_mode = true", TransactionNeed::SystemParameters},
      {"CREATE INDEX by_x ON cars (x)", TransactionNeed::IndexDefinition},
      {"DROP INDEX by_x ON cars", TransactionNeed::IndexDefinition},
  };
  for (const auto& c : cases) {
    auto statement = resolver::Statement::parse(c.statement, {}, flags::FeatureFlags::kLenientTypes);
    // A failed parse ends the test here, because the lines below dereference the statement.
    ASSERT_TRUE(statement.has_value()) << c.statement << ": " << statement.error().message();
    EXPECT_EQ(transaction_need(*statement), c.need) << c.statement;
    // The need and the statement each say whether a write transaction is required, and the two
    // answers must agree.
    EXPECT_EQ(needs_write_transaction(c.need), statement->requires_write_transaction()) << c.statement;
  }
}

// The request's error renders exactly the held error's text; the store access takes its own
// error type back out.
TEST_F(StoreAccessTest, AllErrorsCarryTheHeldErrorsText) {
  // A store's error type that shares no base with the engine's errors; it offers just a message().
  struct OwnError {
    std::string text;
    std::string message() const { return text; }
  };
  AllErrors engine_side(errors::Error(errors::Error::Store{"disk"}));
  EXPECT_EQ(engine_side.message(), "Store error: disk");
  ASSERT_NE(engine_side.engine_error(), nullptr);
  EXPECT_EQ(engine_side.store_error(), nullptr);

  AllErrors store_side(StoreError(OwnError{"<store> No transaction"}));
  EXPECT_EQ(store_side.message(), "<store> No transaction");
  ASSERT_NE(store_side.store_error(), nullptr);
  ASSERT_NE(store_side.store_error()->get_if<OwnError>(), nullptr);
  EXPECT_EQ(store_side.store_error()->get_if<OwnError>()->text, "<store> No transaction");
  // Asking for a type other than the held one gives null, not a conversion.
  EXPECT_EQ(store_side.store_error()->get_if<errors::Error>(), nullptr);
}

TEST_F(StoreAccessTest, ToCollectionAccessNamesAMissingDatasourceAndPassesOnTheDatasourceError) {
  FakeStoreAccess store;
  // The collection is not set up yet, so this descriptor carries default settings of its own.
  auto described = store.datasource("default")->collection_descriptor(collection("default", "cars"));
  ASSERT_TRUE(described.has_value());

  auto missing = to_collection_access(store, "elsewhere", *described);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Datasource \"elsewhere\" not available");

  // Setting the error after the descriptor was made still works, because the fake looks the
  // settings up again by collection name when the access is requested.
  store.collection("cars").access_error = zql_shared::EvalError::internal_execution_error("closed");
  auto refused = to_collection_access(store, "default", *described);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), zql_shared::EvalError::internal_execution_error("closed"));
}

TEST_F(StoreAccessTest, FakeCollectionsAnswerWhatTheTestSet) {
  FakeStoreAccess store;
  auto& cars = store.collection("cars");
  cars.push_filters = false;
  cars.count = 12;
  cars.path = types::Value("cars table");
  // The empty collection name is filled in by add_index, which overwrites it with "cars".
  store.add_index("default", "cars", IndexDescriptor{"by_x", "", {IndexKey{IndexPath::top_level("x")}}});
  store.add_index("default", "cars",
                  IndexDescriptor{"by_yz", "", {IndexKey{IndexPath::top_level("y")}, IndexKey{IndexPath::path({"z", "w"})}}});

  auto descriptor = *store.datasource("default")->collection_descriptor(collection("default", "cars"));
  EXPECT_FALSE(descriptor->push_filters());
  EXPECT_FALSE(descriptor->coalesce_remote());
  auto access = to_collection_access(store, "default", descriptor);
  ASSERT_TRUE(access.has_value());
  access::ScanDescriptor scan{std::nullopt, std::nullopt,
                            access::ScanOperation::collection(zql_shared::ScalarExpr::literal(types::Value(true)),
                                                            zql_shared::OnUnknownType::Register),
                            access::DiffScanCondition::Never};
  EXPECT_EQ(run((*access)->explain(scan)), types::Value("cars table"));
  EXPECT_EQ(run((*access)->collection_count(std::nullopt)), 12u);
  EXPECT_EQ(store.calls().explains, 1u);

  auto names = [&](std::vector<IndexPath> paths) {
    auto listed = run((*access)->indexer()->list_indexes(std::move(paths)));
    std::vector<std::string> out;
    for (const auto& i : listed.value()) out.push_back(i.index_name);
    return out;
  };
  // An empty path list means no filter, so both indexes come back in the order they were added.
  EXPECT_EQ(names({}), (std::vector<std::string>{"by_x", "by_yz"}));
  // One matching key is enough: by_yz also has the key y, which was not asked for.
  EXPECT_EQ(names({IndexPath::path({"z", "w"})}), (std::vector<std::string>{"by_yz"}));
  // Paths are compared whole, so the top-level z does not match the key z.w.
  EXPECT_EQ(names({IndexPath::top_level("z")}), (std::vector<std::string>{}));

  // A collection nobody set up answers with the defaults; one that cannot be indexed has no
  // indexer.
  store.collection("logs").indexable = false;
  auto logs = *store.datasource("default")->collection_descriptor(collection("default", "logs"));
  EXPECT_EQ((*to_collection_access(store, "default", logs))->indexer(), nullptr);
  // Asking for a descriptor does not add the collection to the datasource; it is answered from a
  // fresh default object.
  auto other = *store.datasource("default")->collection_descriptor(collection("default", "other"));
  EXPECT_TRUE(other->push_filters());
  EXPECT_NE((*to_collection_access(store, "default", other))->indexer(), nullptr);
}

// Read-only collections keep the write defaults: a statement that reaches one fails with the
// engine's error instead of ending the process.
TEST_F(StoreAccessTest, ReadOnlyCollectionsRefuseWritesAndIndexDefinitions) {
  FakeStoreAccess store;
  auto descriptor = *store.datasource("default")->collection_descriptor(collection("default", "cars"));
  auto access = *to_collection_access(store, "default", descriptor);
  const std::string text = "Store error: not implemented: This function should be overridden for implementations "
                           "that support it";

  // The fake's writable setting is false here, so it forwards insert, update and remove to the
  // base class, whose error text is expected below.
  auto inserted = run(access->insert({}, resolver::modification::ConflictStrategy::Fail, true));
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message(), text);
  auto updated = run(access->update({}, true));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), text);
  auto removed = run(access->remove({}, zql_shared::ast::RemoveMode::Evict));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), text);

  // A separate indexer is needed because the fake's own one overrides the three methods checked
  // below.
  class PlainIndexer final : public Indexer {
   public:
    runtime::Task<std::expected<std::vector<IndexDescriptor>, zql_shared::EvalError>> list_indexes(
        std::vector<IndexPath>) override {
      co_return std::vector<IndexDescriptor>{};
    }
  } indexer;
  EXPECT_EQ(run(indexer.create_index("i", {})).error().message(), text);
  EXPECT_EQ(run(indexer.drop_index("i")).error().message(), text);
  EXPECT_EQ(run(indexer.index_by_name("i")).error().message(), text);
}

// The fake's scan streams through a real exchange from a task of its own and ends with the
// injected failure; a stopped scan's producer ends too.
TEST_F(StoreAccessTest, FakeScansStreamDocumentsAndFailuresAndStop) {
  FakeStoreAccess store;
  auto& cars = store.collection("cars");
  for (int i = 0; i < 5; ++i) {
    cars.documents.push_back(types::Value(types::Value::Object{{"_id", types::Value(std::int64_t{i})}}));
  }
  // Fewer slots than documents, so the producer has to wait for the reader to make room.
  cars.scan_capacity = 2;
  // Documents 0, 1 and 2 are sent, then the count equals 3 and the error follows; documents 3 and
  // 4 never leave the producer.
  cars.scan_error_after = std::pair<std::size_t, errors::Error>{3, errors::Error(errors::Error::Store{"disk"})};
  auto descriptor = *store.datasource("default")->collection_descriptor(collection("default", "cars"));
  auto access = *to_collection_access(store, "default", descriptor);
  access::ScanDescriptor scan{std::nullopt, std::nullopt,
                            access::ScanOperation::collection(zql_shared::ScalarExpr::literal(types::Value(true)),
                                                            zql_shared::OnUnknownType::Register),
                            access::DiffScanCondition::Never};

  // The coroutine uses the lambda's captures while it runs, so the lambda is a named local that
  // outlives the call to run.
  auto drain = [&]() -> runtime::Task<std::pair<int, std::string>> {
    auto receiver = co_await access->collection_scan(scan);
    int rows = 0;
    std::string error;
    while (true) {
      auto got = co_await (*receiver)->receive();
      // An empty result means the stream is closed. An error arrives as a value before that, so
      // the loop goes on after recording it.
      if (!got) break;
      if (got->has_value()) {
        ++rows;
      } else {
        error = got->error().message();
      }
    }
    co_return std::pair<int, std::string>{rows, error};
  };
  EXPECT_EQ(run(drain()), (std::pair<int, std::string>{3, "Store error: disk"}));

  // The access made above shares these settings, so its next scan runs without the failure.
  cars.scan_error_after.reset();
  // With five documents, two slots and one receive, the producer cannot finish by itself; the stop
  // is what releases it.
  auto stop_early = [&]() -> runtime::Task<int> {
    auto receiver = co_await access->collection_scan(scan);
    auto first = co_await (*receiver)->receive();
    (*receiver)->stop();
    co_return first && first->has_value() ? 1 : 0;
  };
  EXPECT_EQ(run(stop_early()), 1);
  // The producer lowers the counter from its own task, some time after the stop, so the test
  // polls: at most 200 waits of 5 ms, about one second.
  for (int i = 0; i < 200 && store.calls().live_scans.load() != 0; ++i) run(runtime::sleep_for(std::chrono::milliseconds(5)));
  EXPECT_EQ(store.calls().live_scans.load(), 0);

  // Id 4 is found and answered twice, once per request, and id 9 has no document and is skipped,
  // which makes two rows.
  EXPECT_EQ(run(access->get_by_id({types::Value(std::int64_t{4}), types::Value(std::int64_t{9}),
                                   types::Value(std::int64_t{4})}))
                ->size(),
            2u);
}

}  // namespace
}  // namespace zelto::zql::access::store_access_test
