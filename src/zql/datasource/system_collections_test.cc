/*
 * Tests the system collections along the road a statement takes: a store access gives the "system"
 * datasource, which gives a descriptor and then an access that is scanned, looked up, counted or
 * asked to remove. The fixture runs each task to its end on a virtual-time runtime. Copies of an
 * EngineState share the same caches, so a test changes the engine directly and then watches it
 * through several stores that differ in database id or audience. Helpers report broken
 * expectations but go on with harmless values, so one failure does not crash the run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "time/virtual_time.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/datasource/collections.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/dual.h"
#include "zql/datasource/requests.h"
#include "zql/datasource/system_datasource.h"
#include "zql/datasource/vitals.h"
#include "zql/request/request.h"
#include "zql/access/scan_descriptor.h"
#include "zql_shared/scalar_expr/scalar_expr.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::datasource {
namespace {

using runtime::Task;
using types::Value;

// Comparing JSON text checks a whole row at once, so a missing or surplus field fails as well.
std::string text_of(const Value& v) { return types::to_json_string(v); }

// A conversion that fails is recorded and gives a default value, so the optional is not
// dereferenced when empty.
Value row_value(const value::ScanItem& item) {
  auto object = item.to_value_object();
  EXPECT_TRUE(object.has_value());
  return object ? Value::object(std::move(*object)) : Value();
}

std::vector<Value> rows_of(const std::vector<value::ScanItem>& items) {
  std::vector<Value> out;
  for (const auto& item : items) out.push_back(row_value(item));
  return out;
}

// A scan whose condition is the constant true, so no row is ruled out by the descriptor.
access::ScanDescriptor full_scan() {
  return access::ScanDescriptor{std::nullopt, std::nullopt,
                              access::ScanOperation::collection(zql_shared::ScalarExpr::literal(Value(true)),
                                                              zql_shared::OnUnknownType::Register),
                              access::DiffScanCondition::Never};
}

// Every row a scan streams, then whether the stream ended cleanly (no error item).
Task<std::vector<Value>> drain(std::shared_ptr<access::CollectionAccess> access) {
  // Lives in the coroutine's frame, since collection_scan() takes the descriptor by reference.
  access::ScanDescriptor scan = full_scan();
  auto receiver = co_await access->collection_scan(scan);
  // EXPECT with an explicit exit, because the ASSERT macros use a plain return, which a coroutine
  // does not allow.
  EXPECT_TRUE(receiver.has_value());
  std::vector<Value> rows;
  if (!receiver) co_return rows;
  for (;;) {
    auto received = co_await (*receiver)->receive();
    // An empty result is the end of the stream; an error would arrive as a received item without a
    // value.
    if (!received) break;
    EXPECT_TRUE(received->has_value()) << "no system collection sends errors";
    if (received->has_value()) rows.push_back(row_value(**received));
  }
  // Confirms that the loop ended because the producer's side closed the stream.
  EXPECT_TRUE((*receiver)->is_closed());
  co_return rows;
}

Task<std::vector<Value>> lookup(std::shared_ptr<access::CollectionAccess> access, std::vector<Value> ids) {
  auto found = co_await access->get_by_id(std::move(ids));
  EXPECT_TRUE(found.has_value());
  // A failed lookup becomes an empty list, after the failure has been recorded.
  co_return found ? rows_of(*found) : std::vector<Value>{};
}

Task<std::uint64_t> count(std::shared_ptr<access::CollectionAccess> access) {
  auto n = co_await access->collection_count(std::nullopt);
  EXPECT_TRUE(n.has_value());
  // The largest 64-bit number stands in for a failed count, so it cannot pass for an expected one
  // such as 0.
  co_return n.value_or(~std::uint64_t{0});
}

Task<Value> explain_of(std::shared_ptr<access::CollectionAccess> access) {
  access::ScanDescriptor scan = full_scan();
  co_return co_await access->explain(scan);
}

// Keeps the order of the rows, so comparisons with a literal list also check the order; use
// sorted() where order is not fixed.
std::vector<std::string> ids_of(const std::vector<Value>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.object_ref().at("_id").string_ref());
  return out;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A default datasource with fixed collection names, or one whose listing fails.
class ListedDatasource final : public access::Datasource {
 public:
  // No list at all means that listing fails, whereas an empty list is a datasource that works and
  // has no collections.
  explicit ListedDatasource(std::optional<std::vector<std::string>> names) : names_(std::move(names)) {}
  std::expected<std::shared_ptr<const access::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection&) const override {
    // The tests only need this datasource's names, so opening one of its collections is refused.
    return std::unexpected(zql_shared::EvalError::missing_datasource("default"));
  }
  std::expected<std::shared_ptr<access::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const access::CollectionDescriptor>&) const override {
    return std::unexpected(zql_shared::EvalError::missing_datasource("default"));
  }
  Task<std::expected<std::vector<std::string>, errors::Error>> list_collections() const override {
    if (!names_) co_return std::unexpected(errors::Error::unimplemented("listing"));
    co_return *names_;
  }
  Task<std::expected<bool, errors::Error>> is_collection(std::string name) const override {
    // Fails together with list_collections(), so scans and lookups by id both meet the unreadable
    // datasource.
    if (!names_) co_return std::unexpected(errors::Error::unimplemented("listing"));
    co_return std::find(names_->begin(), names_->end(), name) != names_->end();
  }

 private:
  std::optional<std::vector<std::string>> names_;
};

// The engine's state the system collections read.
EngineState fresh_engine(std::string server_id = "") {
  // Each call makes a separate engine. With the default empty server id, the tests expect bare
  // ids; a non-empty one shows up in the ids of statements and vitals.
  EngineState state;
  state.server_id = std::make_shared<const std::string>(std::move(server_id));
  state.vitals = std::make_shared<query_vitals::Vitals>();
  state.active_requests = std::make_shared<active_requests::Cache>();
  state.request_history = std::make_shared<request_history::Cache>(nullptr, 100, 1'000'000);
  state.shared_statements = std::make_shared<statements::Cache>(100, 1);
  return state;
}

// A store access with that default datasource and the system datasource over `engine`.
class TestStore final : public access::StoreAccess, public std::enable_shared_from_this<TestStore> {
 public:
  TestStore(EngineState engine, std::optional<std::vector<std::string>> names, DatabaseId database_id = nullptr,
            Audience audience = Audience::Local)
      : engine_(std::move(engine)),
        default_(std::make_shared<ListedDatasource>(std::move(names))),
        database_id_(std::move(database_id)),
        audience_(audience) {}
  std::shared_ptr<const access::Datasource> datasource(std::string_view name) const override {
    if (name == "default") return default_;
    // Built anew on each call, with a weak pointer back to this store so that the datasource alone
    // does not keep it alive. weak_from_this() is empty unless a shared_ptr owns the object, so
    // the tests create stores with make_shared.
    if (name == "system") return std::make_shared<SystemDatasource>(engine_, weak_from_this(), database_id_, audience_);
    // The answer for any other name, which the "nowhere:cars" lookup relies on.
    return nullptr;
  }
  flags::FeatureFlags feature_flags() const override { return flags::FeatureFlags(0); }

 private:
  EngineState engine_;
  std::shared_ptr<const access::Datasource> default_;
  DatabaseId database_id_;
  Audience audience_;
};

// Builds the resolved form of a collection name, with the alias equal to the name as in a query
// that gives none.
resolver::collection::Collection system_collection(std::string name) {
  resolver::collection::Collection c;
  c.datasource = "system";
  c.name = name;
  c.alias = name;
  return c;
}

class SystemCollectionsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    // Returns only when the task has finished, so arguments that are views of a caller's strings
    // stay valid throughout.
    return vt_.run(std::move(task));
  }

  // The access of a system collection as the planner and the operators obtain it.
  std::shared_ptr<access::CollectionAccess> access(const access::StoreAccess& store, const std::string& name) {
    // Both steps, descriptor and access, are checked here, so a test that merely needs a
    // collection can use the result directly.
    auto source = store.datasource("system");
    EXPECT_TRUE(source);
    auto descriptor = source->collection_descriptor(system_collection(name));
    // The streamed part is evaluated only when the check fails, so error() is not read from a
    // descriptor that succeeded.
    EXPECT_TRUE(descriptor.has_value()) << name << ": " << descriptor.error().message();
    if (!descriptor) return nullptr;
    EXPECT_FALSE((*descriptor)->push_filters()) << name;
    auto made = source->collection_access(*descriptor);
    EXPECT_TRUE(made.has_value()) << name;
    return made ? *made : nullptr;
  }

  std::shared_ptr<request::Request> register_request(const EngineState& engine, std::string db,
                                                    Value::Object arguments = {}) {
    // All requests made here share one statement text with the parameter :a; tests tell them apart
    // by database and by argument values.
    return run(engine.active_requests->register_request(engine.server_id, std::string_view(db),
                                                        std::string_view("SELECT * FROM cars WHERE a = :a"),
                                                        arguments, std::string_view("SDK"), std::nullopt,
                                                        std::nullopt, std::uint64_t{0}));
  }

  // One per test, since the fixture object is created anew for each.
  time::VirtualTime vt_;
};

TEST(SystemRegistry, DatasourcesAndRequiresTimer) {
  EXPECT_EQ(datasources(), (std::vector<std::string>{"default", "system"}));
  struct Case {
    const char* name;
    bool timer;
  };
  // Besides the real names, the table holds near misses: another case, a "system:" prefix, a
  // trailing space and the empty name. None equals a listed name byte for byte, so all of them
  // need the timer.
  const Case cases[] = {
      {"vitals", true},          {"dual", true},           {"active_requests", true},
      {"shared_statements", true}, {"metrics", true},      {"", true},
      {"Peers", true},           {"no_such_thing", true},  {"peers", false},
      {"indexes", false},        {"collections", false},   {"system_info", true},
      {"network_quic", false},   {"network_routes", false}, {"data_sync_info", false},
      {"request_history", false}, {"all_collections", false}, {"transports_info", false},
      {"transport_connections", false}, {"system:peers", true}, {"peers ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(requires_timer(c.name), c.timer) << '"' << c.name << '"';
}

TEST_F(SystemCollectionsTest, DualHasOneFixedRow) {
  auto store = std::make_shared<TestStore>(fresh_engine(), std::vector<std::string>{});
  auto dual = access(*store, "dual");
  // at(0) throws when the scan is empty, so a missing row fails the test here.
  EXPECT_EQ(text_of(Value::array({run(drain(dual)).at(0)})), R"([{"_id":"1","dummy":"X"}])");
  EXPECT_EQ(run(drain(dual)).size(), 1u);
  EXPECT_EQ(run(count(dual)), 1u);
  // Of five ids only the two strings "1" match, and the repeated id gives its row twice. The
  // numbers 1 and 2 and the string "2" find nothing.
  EXPECT_EQ(run(lookup(dual, {Value::string("1"), Value::string("1"), Value::u64(2), Value::string("2"),
                              Value::i64(1)}))
                .size(),
            2u);
  EXPECT_TRUE(run(lookup(dual, {})).empty());
  EXPECT_EQ(text_of(run(explain_of(dual))), "null");
}

TEST_F(SystemCollectionsTest, VitalsShowOnlyWhatIsNotZero) {
  auto engine = fresh_engine();
  auto store = std::make_shared<TestStore>(engine, std::vector<std::string>{});
  auto vitals = access(*store, "vitals");
  // "requests" is shown even at zero, while the other counters are left out until they are used.
  EXPECT_EQ(text_of(run(drain(vitals)).at(0)), R"({"_id":"1","requests":0})");

  // fresh_engine() created the object as non-const, so writing through the cast is well defined.
  auto& counters = const_cast<query_vitals::Vitals&>(*engine.vitals);
  counters.requests = 3;
  counters.selects = 2;
  counters.failed = 1;
  // The samples 10 and 30 give a minimum of 10, a maximum of 30, and 20 for both mean and median
  // in the text expected below.
  counters.new_parse_time(10);
  counters.new_parse_time(30);
  EXPECT_EQ(text_of(run(drain(vitals)).at(0)),
            R"({"_id":"1","failed":1,"parse_time":{"max":30,"mean":20,"median":20,"min":10},"requests":3,"selects":2})");
  EXPECT_EQ(run(count(vitals)), 1u);

  // A server's engine names its row after the server; the lookup is still by "1".
  auto named = fresh_engine("srv-1");
  // The store is a temporary that ends with this statement, so the lookup that follows also shows
  // that the access works without it.
  auto other = access(*std::make_shared<TestStore>(named, std::vector<std::string>{}), "vitals");
  // Two ids, one row: "1" finds it although its own "_id" is "srv-1", and "srv-1" finds nothing.
  EXPECT_EQ(ids_of(run(lookup(other, {Value::string("1"), Value::string("srv-1")}))),
            std::vector<std::string>{"srv-1"});
}

TEST_F(SystemCollectionsTest, DescriptorsAnswerThePlanner) {
  auto store = std::make_shared<TestStore>(fresh_engine(), std::vector<std::string>{});
  auto source = store->datasource("system");
  // Each name is paired with the coalesce_remote() answer expected of its descriptor. A new system
  // collection belongs in this table too.
  const std::pair<const char*, bool> coalesce[] = {
      {"dual", false},           {"vitals", true},           {"collections", false},      {"all_collections", false},
      {"active_requests", true}, {"request_history", true}, {"shared_statements", true},
  };
  for (const auto& [name, remote] : coalesce) {
    auto descriptor = source->collection_descriptor(system_collection(name));
    ASSERT_TRUE(descriptor.has_value()) << name;
    EXPECT_FALSE((*descriptor)->push_filters()) << name;
    EXPECT_EQ((*descriptor)->coalesce_remote(), remote) << name;
    auto made = source->collection_access(*descriptor);
    ASSERT_TRUE(made.has_value()) << name;
    // No system collection offers indexes, and a null indexer is how that is said.
    EXPECT_EQ((*made)->indexer(), nullptr) << name;
    EXPECT_EQ(text_of(run(explain_of(*made))), "null") << name;
  }
  auto unknown = source->collection_descriptor(system_collection("no_such"));
  ASSERT_FALSE(unknown.has_value());
  // The error has to name the collection, so that the user sees which one was not found.
  EXPECT_NE(unknown.error().message().find("no_such"), std::string::npos);

  // Read-only collections keep the interface's refusal of writes.
  auto dual = access(*store, "dual");
  // "dual" does not override remove(), so the base interface's error must come through unchanged.
  auto refused = run(dual->remove({types::DocumentId::from_trusted_str("1")}, zql_shared::ast::RemoveMode::Delete));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find(
                "not implemented: This function should be overridden for implementations that support it"),
            std::string::npos);
}

TEST_F(SystemCollectionsTest, CollectionsListTheDatasourcesOfTheStoreAccess) {
  // Two names in a known order, which the scan below has to keep.
  auto store = std::make_shared<TestStore>(fresh_engine(), std::vector<std::string>{"cars", "people"});
  auto collections = access(*store, "collections");
  auto all = access(*store, "all_collections");

  const auto listed = run(drain(collections));
  EXPECT_EQ(text_of(Value::array(std::vector<Value>(listed))),
            R"([{"_id":"default:cars","datasource":"default","name":"cars"},)"
            R"({"_id":"default:people","datasource":"default","name":"people"}])");
  EXPECT_EQ(run(count(collections)), 2u);

  // The default datasource's collections come first, then the system ones in the fixed order
  // below.
  const auto everything = run(drain(all));
  EXPECT_EQ(ids_of(everything),
            (std::vector<std::string>{"default:cars", "default:people", "system:dual", "system:vitals",
                                      "system:active_requests", "system:request_history", "system:collections",
                                      "system:all_collections", "system:shared_statements"}));
  // Count and scan must agree: 2 default collections and 7 system ones make 9.
  EXPECT_EQ(run(count(all)), everything.size());
  for (const auto& row : everything) {
    // Exactly one collection carries an alias, so the loop checks that the field is present there
    // and absent elsewhere.
    const bool actives = row.object_ref().at("_id").string_ref() == "system:active_requests";
    EXPECT_EQ(row.object_ref().contains("alias"), actives) << text_of(row);
    if (actives) { EXPECT_EQ(row.object_ref().at("alias").string_ref(), "actives"); }
  }

  struct Case {
    Value id;
    std::vector<std::string> collections;  // what "collections" finds
    std::vector<std::string> all;          // what "all_collections" finds
  };
  // The rows cover an existing collection, one that only "all_collections" knows, an unknown name,
  // no colon, two colons, an unknown datasource and an id that is not a string. The misses are
  // empty results, not errors.
  const Case cases[] = {
      {Value::string("default:cars"), {"default:cars"}, {"default:cars"}},
      {Value::string("system:vitals"), {}, {"system:vitals"}},
      {Value::string("default:trucks"), {}, {}},
      {Value::string("cars"), {}, {}},
      {Value::string("default:cars:x"), {}, {}},
      {Value::string("nowhere:cars"), {}, {}},
      {Value::u64(1), {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(run(lookup(collections, {c.id}))), c.collections) << text_of(c.id);
    EXPECT_EQ(ids_of(run(lookup(all, {c.id}))), c.all) << text_of(c.id);
  }
}

TEST_F(SystemCollectionsTest, AnUnreadableDatasourceContributesNothing) {
  // Passing nullopt, unlike an empty list, makes the listing itself fail.
  auto store = std::make_shared<TestStore>(fresh_engine(), std::nullopt);
  auto all = access(*store, "all_collections");
  const auto rows = run(drain(all));
  // Only the 7 system collections are left; the failed listing neither ends the scan nor shows up
  // in it as an error.
  EXPECT_EQ(rows.size(), 7u);
  for (const auto& id : ids_of(rows)) EXPECT_TRUE(id.starts_with("system:")) << id;
  EXPECT_EQ(run(count(all)), 7u);
  // A lookup asks about a single name, and that failure too has to become an empty result.
  EXPECT_TRUE(run(lookup(all, {Value::string("default:cars")})).empty());
  EXPECT_TRUE(run(drain(access(*store, "collections"))).empty());
}

TEST_F(SystemCollectionsTest, AConsumerThatStopsEndsTheProducer) {
  std::vector<std::string> many;
  // 1000 rows are far more than the 256 slots of the exchange, so the producer has to wait for
  // room and is still unfinished when the consumer stops.
  for (int i = 0; i < 1000; ++i) many.push_back("c" + std::to_string(i));
  auto store = std::make_shared<TestStore>(fresh_engine(), many);
  auto collections = access(*store, "collections");
  // Taken after the access exists, because the access may hold a reference of its own that must
  // not be counted as a leak.
  const long before = store.use_count();
  // The access is a parameter, not a capture, so the coroutine's frame holds its own copy.
  auto first = run([](std::shared_ptr<access::CollectionAccess> access) -> Task<std::optional<Value>> {
    access::ScanDescriptor scan = full_scan();
    auto receiver = co_await access->collection_scan(scan);
    auto received = co_await (*receiver)->receive();
    (*receiver)->stop();
    // The receiver has been stopped before this check, so the producer is released whether or not
    // a row arrived.
    if (!received || !received->has_value()) co_return std::nullopt;
    co_return row_value(**received);
  }(collections));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->object_ref().at("_id").string_ref(), "default:c0");
  // Gives the detached task its chance to see the refused send, finish and be destroyed; before
  // that, its references would still be counted.
  vt_.run_until_idle();
  // The producer's task let go of the store access it held.
  EXPECT_EQ(store.use_count(), before);
}

TEST_F(SystemCollectionsTest, ActiveRequestsOfOneDatabaseAndCancellation) {
  auto engine = fresh_engine();
  // Two stores over one engine: the first is bound to the database "app", the second has no
  // database id and so sees all entries.
  auto mine = std::make_shared<TestStore>(engine, std::vector<std::string>{}, std::make_shared<const std::string>("app"));
  auto everyone = std::make_shared<TestStore>(engine, std::vector<std::string>{});
  Value::Object arguments;
  // An easily found argument value, searched for in the rendered row further down.
  arguments.insert_or_assign(std::string("a"), Value::string("hunter2-secret"));
  auto running = register_request(engine, "app", arguments);
  auto other = register_request(engine, "other-app");
  // Shared by both stop callbacks, so a total of 0 shows that neither request was stopped.
  std::atomic<int> stops{0};
  running->set_state(request::RequestState::Executing);
  running->set_stop([&stops] { ++stops; });
  other->set_state(request::RequestState::Executing);
  other->set_stop([&stops] { ++stops; });

  auto actives = access(*mine, "active_requests");
  const auto rows = run(drain(actives));
  EXPECT_EQ(ids_of(rows), std::vector<std::string>{running->id_text()});
  // Two checks: the value is absent, and the redaction mark is present, which rules out that the
  // arguments were simply left out.
  EXPECT_EQ(text_of(rows.at(0)).find("hunter2-secret"), std::string::npos) << text_of(rows.at(0));
  EXPECT_NE(text_of(rows.at(0)).find(request::Request::kRedacted), std::string::npos) << text_of(rows.at(0));
  EXPECT_EQ(run(drain(access(*everyone, "active_requests"))).size(), 2u);
  EXPECT_EQ(run(count(actives)), 1u);
  EXPECT_EQ(run(count(access(*everyone, "active_requests"))), 2u);

  // By id: the hyphenated id in either case, or its simple form; another database's request
  // is not there for this object.
  std::string upper = running->id_text();
  // Changes only the letters; digits and hyphens stay as they are.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string simple = running->id_text();
  std::erase(simple, '-');
  // The three spellings name the same request and give its row three times. The other database's
  // request, the text that is no UUID and the number add nothing.
  EXPECT_EQ(run(lookup(actives, {Value::string(running->id_text()), Value::string(upper), Value::string(simple),
                                 Value::string(other->id_text()), Value::string("nonsense"), Value::u64(7)}))
                .size(),
            3u);

  const auto doc_id = [](const std::string& text) { return types::DocumentId::from_trusted_str(text); };
  // Removes through the collection bound to "app" and returns the reported ids as text.
  const auto removed = [&](std::vector<types::DocumentId> ids) {
    auto outcome = run(actives->remove(std::move(ids), zql_shared::ast::RemoveMode::Delete));
    EXPECT_TRUE(outcome.has_value());
    std::vector<std::string> out;
    for (const auto& id : outcome->ids) out.push_back(id.to_value().string_ref());
    return out;
  };
  // Four ids that must do nothing: a UUID no request has, a text that is no UUID, a number, and a
  // running request of the other database.
  EXPECT_TRUE(removed({doc_id("0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11"), doc_id("not-a-uuid"),
                       types::DocumentId::try_from_value(Value::u64(5)).value(), doc_id(other->id_text())})
                  .empty());
  // An empty report alone would not show that the other request was left running; the counter
  // does.
  EXPECT_EQ(stops.load(), 0);
  // The same running request twice in one removal: stopped once, reported once.
  EXPECT_EQ(removed({doc_id(running->id_text()), doc_id(running->id_text())}),
            std::vector<std::string>{running->id_text()});
  EXPECT_EQ(stops.load(), 1);
  // The state moves on to Stopping, which is why the second removal of the same id has nothing
  // left to stop.
  EXPECT_EQ(running->get_state(), request::RequestState::Stopping);
  // Stopping leaves the request listed until it completes.
  EXPECT_EQ(run(count(actives)), 1u);
}

// Turns a removal's outcome into text ids, in the order reported; a failed outcome is recorded and
// gives an empty list.
std::vector<std::string> removed_ids(const std::expected<access::RemoveOutcome, errors::Error>& outcome) {
  EXPECT_TRUE(outcome.has_value());
  std::vector<std::string> out;
  if (!outcome) return out;
  for (const auto& id : outcome->ids) out.push_back(id.to_value().string_ref());
  return out;
}

TEST_F(SystemCollectionsTest, RequestHistoryOfOneDatabaseAndRemoval) {
  auto engine = fresh_engine();
  auto mine = std::make_shared<TestStore>(engine, std::vector<std::string>{}, std::make_shared<const std::string>("app"));
  auto everyone = std::make_shared<TestStore>(engine, std::vector<std::string>{});
  // Failed requests are kept by the history.
  std::vector<std::shared_ptr<request::Request>> kept;
  // kept[0] and kept[1] belong to "app", kept[2] to the other database; the checks below depend on
  // these positions.
  for (const char* db : {"app", "app", "other-app"}) {
    Value::Object arguments;
    arguments.insert_or_assign(std::string("a"), Value::string("hunter2-secret"));
    // Created directly, not registered with the active requests, since only the history is tested
    // here.
    auto request = request::Request::create(engine.server_id, db, "SELECT * FROM cars WHERE a = :a", arguments, "SDK",
                                           std::nullopt, std::nullopt, 0);
    request->fail(errors::Error::unimplemented("X"));
    // An insertion into the history takes the request together with its statement, so one is
    // registered for each.
    auto statement = engine.shared_statements->register_statement(engine.server_id, db, "SELECT * FROM cars WHERE a = :a",
                                                                  0, "SDK", false);
    run(engine.request_history->insert(*request, *statement));
    kept.push_back(request);
  }
  auto history = access(*mine, "request_history");
  const auto rows = run(drain(history));
  // The history hands its entries out in hash order.
  EXPECT_EQ(sorted(ids_of(rows)), sorted({kept[0]->id_text(), kept[1]->id_text()}));
  // The arguments must stay hidden in the history as well as in the list of running requests.
  for (const auto& row : rows) EXPECT_EQ(text_of(row).find("hunter2-secret"), std::string::npos) << text_of(row);
  EXPECT_EQ(run(count(history)), 2u);
  EXPECT_EQ(run(count(access(*everyone, "request_history"))), 3u);
  // kept[0] is asked for twice and returned twice; kept[2] is another database's, and "x" is no
  // UUID.
  EXPECT_EQ(run(lookup(history, {Value::string(kept[0]->id_text()), Value::string(kept[2]->id_text()),
                                 Value::string(kept[0]->id_text()), Value::string("x")}))
                .size(),
            2u);

  const auto doc_id = [](const std::string& text) { return types::DocumentId::from_trusted_str(text); };
  // Another database's entry stays; the same id twice is removed and reported once.
  EXPECT_EQ(removed_ids(run(history->remove({doc_id(kept[2]->id_text()), doc_id(kept[0]->id_text()),
                                              doc_id(kept[0]->id_text()), doc_id("not-a-uuid")},
                                             zql_shared::ast::RemoveMode::Delete))),
            std::vector<std::string>{kept[0]->id_text()});
  // Read through the store without a database, so that a wrongly removed entry of the other
  // database would be noticed.
  EXPECT_EQ(sorted(ids_of(run(drain(access(*everyone, "request_history"))))),
            sorted({kept[1]->id_text(), kept[2]->id_text()}));
}

TEST_F(SystemCollectionsTest, SharedStatementsByBareOrServerQualifiedId) {
  // A non-empty server id makes a statement's "_id" take the form "srv:<uuid>", which this test is
  // about.
  auto engine = fresh_engine("srv");
  auto mine = std::make_shared<TestStore>(engine, std::vector<std::string>{}, std::make_shared<const std::string>("app"));
  auto everyone = std::make_shared<TestStore>(engine, std::vector<std::string>{});
  auto statements = access(*mine, "shared_statements");
  EXPECT_TRUE(run(drain(statements)).empty());
  EXPECT_EQ(run(count(statements)), 0u);

  auto a = engine.shared_statements->register_statement(engine.server_id, "app", "SELECT 1", 0, "SDK", false);
  auto b = engine.shared_statements->register_statement(engine.server_id, "other-app", "SELECT 2", 0, "SDK", false);
  // The two spellings of one statement: lookups take only the bare one, removals take both.
  const std::string bare = uuid_text(a->uuid());
  const std::string qualified = "srv:" + bare;
  EXPECT_EQ(ids_of(run(drain(statements))), std::vector<std::string>{qualified});
  EXPECT_EQ(run(drain(access(*everyone, "shared_statements"))).size(), 2u);
  EXPECT_EQ(run(count(statements)), 1u);
  // Three ids, one row: the qualified form is not parsed by a lookup, and the last UUID belongs to
  // the other database. The row found still shows its qualified "_id".
  EXPECT_EQ(ids_of(run(lookup(statements, {Value::string(qualified), Value::string(bare),
                                            Value::string(uuid_text(b->uuid()))}))),
            std::vector<std::string>{qualified});

  const auto doc_id = [](const std::string& text) { return types::DocumentId::from_trusted_str(text); };
  // The first id parses but names the other database's statement; the second has nothing after its
  // colon that parses as a UUID.
  EXPECT_TRUE(removed_ids(run(statements->remove({doc_id("srv:" + uuid_text(b->uuid())), doc_id("srv:nothing")},
                                                 zql_shared::ast::RemoveMode::Delete)))
                  .empty());
  // The id comes back exactly as it was passed in, prefix included.
  EXPECT_EQ(removed_ids(run(statements->remove({doc_id(qualified)}, zql_shared::ast::RemoveMode::Delete))),
            std::vector<std::string>{qualified});
  // Asks the cache itself, past the collection, that the one statement is gone and the other kept.
  EXPECT_EQ(engine.shared_statements->get(a->uuid()), nullptr);
  EXPECT_NE(engine.shared_statements->get(b->uuid()), nullptr);
}

TEST(SystemUuid, ParsesTheTextForms) {
  const Uuid want{0x0b, 0x0f, 0x6c, 0x3e, 0x8d, 0x1c, 0x4b, 0x8e, 0x9a, 0x53, 0x7d, 0x1f, 0x0c, 0x2a, 0x4e, 0x11};
  // All accepted spellings have to give the same sixteen bytes: lower and upper case, without
  // hyphens, in braces and with the URN prefix.
  for (const char* text : {"0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11", "0B0F6C3E-8D1C-4B8E-9A53-7D1F0C2A4E11",
                           "0b0f6c3e8d1c4b8e9a537d1f0c2a4e11", "{0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11}",
                           "urn:uuid:0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11"}) {
    EXPECT_EQ(parse_uuid(text), want) << text;
  }
  // Each text breaks one rule: empty, 35 characters, an underscore where a hyphen belongs, a
  // letter beyond 'f', a server prefix, and a leading space that makes 33 characters.
  for (const char* text : {"", "0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e1", "0b0f6c3e_8d1c-4b8e-9a53-7d1f0c2a4e11",
                           "0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e1g", "srv:0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11",
                           " 0b0f6c3e8d1c4b8e9a537d1f0c2a4e11"}) {
    EXPECT_FALSE(parse_uuid(text).has_value()) << text;
  }
  // The way back gives one fixed spelling, whichever form was parsed.
  EXPECT_EQ(uuid_text(want), "0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11");
}

// Statements from other peers must not see what the local host's requests were, nor stop them.
TEST_F(SystemCollectionsTest, RequestCollectionsAreNotServedToRemotePeers) {
  auto engine = fresh_engine();
  // Neither store is bound to a database, and both share the engine and the names, so the audience
  // alone explains the differences seen below.
  auto remote = std::make_shared<TestStore>(engine, std::vector<std::string>{"cars"}, nullptr, Audience::RemotePeer);
  auto local = std::make_shared<TestStore>(engine, std::vector<std::string>{"cars"});
  auto source = remote->datasource("system");
  for (const char* name : {"active_requests", "request_history", "shared_statements"}) {
    auto descriptor = source->collection_descriptor(system_collection(name));
    ASSERT_FALSE(descriptor.has_value()) << name;
    // The whole message is compared, so a refusal for another reason, such as an unknown name,
    // would not pass.
    EXPECT_EQ(descriptor.error().message(), std::string("ZQL Internal execution error: system collection \"") + name +
                                                "\" is not served to remote peers");
    // Asked by name, the datasource answers with a plain false rather than an error.
    EXPECT_FALSE(run(source->is_collection(name)).value()) << name;
    // A descriptor obtained on the local road opens nothing here either.
    auto local_descriptor = local->datasource("system")->collection_descriptor(system_collection(name));
    ASSERT_TRUE(local_descriptor.has_value());
    // The refusal has to be made again when the access is opened, because a descriptor does not
    // record for whom it was made.
    EXPECT_FALSE(source->collection_access(*local_descriptor).has_value()) << name;
  }
  // The three refused collections are missing from the listing too, which leaves one default
  // collection and four system ones.
  EXPECT_EQ(ids_of(run(drain(access(*remote, "all_collections")))),
            (std::vector<std::string>{"default:cars", "system:dual", "system:vitals", "system:collections",
                                      "system:all_collections"}));
  // The refusal is limited to request data; these two still serve their single row to a remote
  // peer.
  EXPECT_EQ(run(drain(access(*remote, "dual"))).size(), 1u);
  EXPECT_EQ(run(drain(access(*remote, "vitals"))).size(), 1u);
}

}  // namespace
}  // namespace zelto::zql::datasource
