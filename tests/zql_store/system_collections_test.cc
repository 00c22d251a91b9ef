// The engine's system collections read and changed through statements that the engine runs over
// the core's store access, which finds the engine in its service registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transports/virtual_collection/transports_info.h"
#include "zql/datasource/system_datasource.h"
#include "zql/engine/engine.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store::testing {
namespace {

using types::Value;
using zql::engine::Engine;

// Runs statements through an engine of its own instead of the base fixture's session. SetUp builds
// the engine and registers it in the shared services, so each store access from core() can resolve
// the system datasource; rows() and removed() then hand execute() a fresh access per statement.
// The engine is new for each test, and its counters, history and statement cache last across that
// test's statements, which is why several tests expect exact counts and depend on statement order.
class SystemCollectionsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The engine is built inside a task, so its construction runs under the instance's runtime.
    // The lambda captures nothing and takes the parameters by reference, which stays valid because
    // run() returns only once the task has finished.
    engine_.emplace(run([](const configuration::ParameterStore& p) -> runtime::Task<Engine> {
      co_return Engine::with_config(p, nullptr, "");
    }(instance_.params())));
    ASSERT_TRUE(services_.register_service(*engine_).has_value());
  }
  // The engine shuts down first, while the store and backend that its work may still use are open;
  // the base TearDown then releases them.
  void TearDown() override {
    (void)run(engine_->shutdown());
    StoreFixture::TearDown();
  }

  Engine::Outcome execute(std::shared_ptr<zql::access::StoreAccess> access, std::string text, Arguments arguments = {},
                          std::string_view type = zql::engine::kRequestTypeSdk) {
    // An empty argument map is passed as no arguments at all, so statements without parameters
    // reach the engine with nullopt and not with an empty map.
    std::optional<Engine::Arguments> args;
    if (!arguments.empty()) args = Engine::Arguments(arguments.begin(), arguments.end());
    return run(engine_->execute(std::move(access), std::move(text), std::move(args), type, std::nullopt, false));
  }

  // The rows of a statement that must succeed, each as its object.
  std::vector<Value> rows(std::string text, Arguments arguments = {}) {
    // The text is copied into the call, not moved, because the failure message below still prints
    // it.
    auto outcome = execute(core(), text, std::move(arguments));
    EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error().message());
    std::vector<Value> out;
    // A failed statement records a non-fatal failure and gives an empty vector, so a caller must
    // check the size before it indexes, or use at(0), which throws on an empty result.
    if (!outcome) return out;
    for (auto& item : outcome->items) out.push_back(Value::object(std::move(item).into_value_object()));
    return out;
  }

  // The ids a removal reports.
  std::vector<std::string> removed(std::string text, Arguments arguments = {}) {
    auto outcome = execute(core(), text, std::move(arguments));
    EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error().message());
    std::vector<std::string> out;
    if (!outcome) return out;
    // Ids are rendered as JSON text, so a string id keeps its quotes: the id abc comes back as
    // "abc" with the quotes included, and expected values have to add them.
    for (const auto& id : outcome->mutated_document_ids) out.push_back(types::to_json_string(id->to_value()));
    return out;
  }

  // The row of a collection under its alias, as SELECT * keeps it.
  static const Value& part(const Value& row, const std::string& alias) {
    // The result refers into the row, so the row must outlive it. With alias dual,
    // {"dual":{"_id":"1"}} gives the inner object, while a row without that key, such as {"n":1},
    // is returned whole.
    const auto& object = row.object_ref();
    auto found = object.find(alias);
    return found == object.end() ? row : found->second;
  }

  // Takes the ids in row order, and needs every row to have a string "_id". Callers sort the
  // result or search in it where the statement fixes no order.
  static std::vector<std::string> ids(const std::vector<Value>& rows, const std::string& alias) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(part(row, alias).object_ref().at("_id").string_ref());
    return out;
  }

  std::optional<Engine> engine_;
};

TEST_F(SystemCollectionsTest, DualHasOneRow) {
  const auto all = rows("SELECT * FROM system:dual");
  ASSERT_EQ(all.size(), 1u);
  // The whole JSON text is compared, so an additional or missing field fails as well as a wrong
  // value.
  EXPECT_EQ(types::to_json_string(part(all[0], "dual")), R"({"_id":"1","dummy":"X"})");
  EXPECT_EQ(types::to_json_string(rows("SELECT COUNT(*) AS n FROM system:dual").at(0)), R"({"n":1})");
  EXPECT_EQ(types::to_json_string(rows("SELECT 1 + 2 AS three FROM system:dual").at(0)), R"({"three":3})");
}

TEST_F(SystemCollectionsTest, TransportsInfoShowsTheDiscoveryHintOnceSet) {
  namespace vc = transports::virtual_collection;
  // Rows keep their alias wrapper here, unlike with part(), so the expected texts for SELECT *
  // include the "transports_info" key.
  const auto texts = [&](const std::string& statement) {
    std::vector<std::string> out;
    for (const auto& row : rows(statement)) out.push_back(types::to_json_string(row));
    return out;
  };
  // Before any transport set a hint, and with no service at all, the collection is empty.
  EXPECT_TRUE(texts("SELECT * FROM system:transports_info").empty());
  EXPECT_EQ(texts("SELECT COUNT(*) AS n FROM system:transports_info"), std::vector<std::string>{R"({"n":0})"});
  // The service is created with the notifier that the base fixture registered, the same one whose
  // revisions are read at the end of the test.
  auto info = services_.get_or_register_with<vc::TransportsInfoService>(
      [n = services_.try_get<zql_shared::CollectionChangeNotifier>()] { return vc::TransportsInfoService(n); });
  // Registering the service is not enough to produce a row; the row appears only after a hint has
  // been set.
  EXPECT_TRUE(texts("SELECT * FROM system:transports_info").empty());
  info->set_discovery_hint("Q2CGAQIDBA");
  const std::string doc = R"({"_id":"discovery_hint","value":"Q2CGAQIDBA"})";
  EXPECT_EQ(texts("SELECT * FROM system:transports_info"), std::vector<std::string>{R"({"transports_info":)" + doc + "}"});
  EXPECT_EQ(texts("SELECT `value` FROM system:transports_info WHERE _id = 'discovery_hint'"),
            std::vector<std::string>{R"({"value":"Q2CGAQIDBA"})"});
  EXPECT_TRUE(texts("SELECT * FROM system:transports_info WHERE _id = 'other'").empty());
  EXPECT_EQ(texts("SELECT COUNT(*) AS n FROM system:transports_info"), std::vector<std::string>{R"({"n":1})"});
  // The setter announces the collection, so observers of it run again.
  const auto revision = services_.get<zql_shared::CollectionChangeNotifier>()->subscribe().borrow()->revision_of(
      zql_shared::system_collections::kTransportsInfo);
  // The same hint is set again on purpose: the revision must rise by exactly one even though the
  // value does not change. A collection with no revision yet counts as 0.
  info->set_discovery_hint("Q2CGAQIDBA");
  EXPECT_EQ(services_.get<zql_shared::CollectionChangeNotifier>()->subscribe().borrow()->revision_of(
                zql_shared::system_collections::kTransportsInfo),
            revision.value_or(0) + 1);
}

TEST_F(SystemCollectionsTest, VitalsCountTheStatementsTheEngineRan) {
  // Must be the first statement of the test, since the exact key list below holds only for an
  // engine that has counted nothing else.
  const auto before = rows("SELECT * FROM system:vitals");
  ASSERT_EQ(before.size(), 1u);
  // Only the vitals statement itself was counted (parsed, planned, a select) when its row was
  // built; what is still 0 is absent.
  std::vector<std::string> keys;
  for (const auto& [key, value] : part(before[0], "vitals").object_ref()) keys.push_back(key);
  // execution_time is missing because the statement is still executing while its own row is built;
  // it shows up in the second reading, after earlier statements have finished.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "parse_time", "plan_time", "requests", "selects"}))
      << types::to_json_string(before[0]);

  Value docs = Value::array({json(R"({"_id":"a","n":1})"), json(R"({"_id":"b","n":2})")});
  ASSERT_TRUE(execute(core(), "INSERT INTO cars DOCUMENTS (:docs)", {{"docs", docs}}).has_value());
  ASSERT_TRUE(execute(core(), "UPDATE cars SET n = 3 WHERE _id = 'a'").has_value());
  ASSERT_TRUE(execute(core(), "SELECT * FROM cars").has_value());
  // The condition after WHERE is missing, so the statement fails, yet it still counts as a
  // request.
  EXPECT_FALSE(execute(core(), "SELECT * FROM cars WHERE").has_value());

  const auto after = rows("SELECT * FROM system:vitals");
  ASSERT_EQ(after.size(), 1u);
  const auto& vitals = part(after[0], "vitals").object_ref();
  const std::string shown = types::to_json_string(after[0]);
  // An absent counter gives nullopt, so a comparison with a number fails with a readable message
  // instead of at() throwing.
  const auto counter = [&](const char* key) { return vitals.contains(key) ? vitals.at(key).as_u64() : std::nullopt; };
  EXPECT_EQ(vitals.at("_id").string_ref(), "1");
  // Six requests: the first vitals reading, the insert, the update, the select on cars, the
  // malformed select and the current reading. They divide into 2 other, 1 failed and 3 selects, so
  // the malformed one is not counted as a select.
  EXPECT_EQ(counter("requests"), 6u) << shown;
  // Planned writes count as "other"; "inserts", "updates" and "deletes" count the writes the
  // store access runs whole.
  EXPECT_EQ(counter("other"), 2u) << shown;
  EXPECT_EQ(counter("failed"), 1u) << shown;
  EXPECT_EQ(counter("selects"), 3u) << shown;
  for (const char* absent : {"inserts", "updates", "deletes"}) EXPECT_FALSE(vitals.contains(absent)) << shown;
  for (const char* timing : {"parse_time", "plan_time", "execution_time"}) {
    ASSERT_TRUE(vitals.contains(timing)) << timing << ": " << shown;
    const auto& stats = vitals.at(timing).object_ref();
    EXPECT_LE(stats.at("min").as_u64(), stats.at("max").as_u64()) << timing;
  }
}

TEST_F(SystemCollectionsTest, CollectionsListTheCollectionsOfTheStore) {
  // Collections that statements wrote are the store's collections.
  ASSERT_TRUE(execute(core(), "INSERT INTO cars DOCUMENTS ({'_id': 'a'})").has_value());
  // Listed ids join the datasource and collection names with a colon, so cars in the default
  // datasource is "default:cars".
  EXPECT_EQ(ids(rows("SELECT * FROM system:collections"), "collections"), std::vector<std::string>{"default:cars"});
  ASSERT_TRUE(execute(core(), "INSERT INTO people DOCUMENTS ({'_id': 'p'})").has_value());
  // The same statement again, its plan now taken from the statement cache: the listing is the
  // store's as this statement sees it.
  auto listed = ids(rows("SELECT * FROM system:collections"), "collections");
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"default:cars", "default:people"}));
  EXPECT_EQ(types::to_json_string(rows("SELECT COUNT(*) AS n FROM system:collections").at(0)), R"({"n":2})");

  const auto all = rows("SELECT * FROM system:all_collections");
  auto names = ids(all, "all_collections");
  // Only membership is checked, so adding another system collection does not break the test.
  EXPECT_NE(std::ranges::find(names, "default:cars"), names.end());
  EXPECT_NE(std::ranges::find(names, "system:shared_statements"), names.end());
  for (const auto& row : all) {
    const auto& object = part(row, "all_collections").object_ref();
    // Compares two booleans, so it checks both directions: the row for system:active_requests must
    // have an alias, and no other row may have one.
    EXPECT_EQ(object.contains("alias"), object.at("_id").string_ref() == "system:active_requests");
  }
  EXPECT_EQ(ids(rows("SELECT * FROM system:all_collections WHERE _id = 'system:vitals'"), "all_collections"),
            std::vector<std::string>{"system:vitals"});
  // system:collections covers the store's collections only; the system ones are found through
  // system:all_collections.
  EXPECT_TRUE(rows("SELECT * FROM system:collections WHERE _id = 'system:vitals'").empty());
}

TEST_F(SystemCollectionsTest, DeletingAnActiveRequestStopsIt) {
  // A request that is running: registered, executing, with the handle that stops its operators.
  zql::request::Request::Arguments arguments;
  arguments.insert_or_assign(std::string("secret"), Value::string("hunter2-secret"));
  // The request is registered directly with the engine and never executed, so it stays listed
  // until the test removes it and cannot finish in between.
  auto running = run(engine_->active_requests()->register_request(
      engine_->server_id(), std::string_view("app"), std::string_view("SELECT * FROM cars WHERE a = :secret"),
      arguments, std::string_view("SDK"), std::nullopt,
      std::nullopt, std::uint64_t{0}));
  std::atomic<int> stops{0};
  running->set_state(zql::request::RequestState::Executing);
  // The handle only counts its calls. The count must stay 0 after a removal with an unknown id,
  // become 1 after the real one, and remain 1 after the repeat.
  running->set_stop([&stops] { ++stops; });

  const auto listed = rows("SELECT * FROM system:active_requests");
  // The running request and the statement that lists it.
  ASSERT_EQ(listed.size(), 2u);
  const auto texts = ids(listed, "active_requests");
  EXPECT_NE(std::ranges::find(texts, running->id_text()), texts.end());
  for (const auto& row : listed) {
    const auto text = types::to_json_string(row);
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  }
  // The same request is also found under the name system:actives.
  EXPECT_EQ(rows("SELECT * FROM system:actives WHERE _id = :id", {{"id", Value::string(running->id_text())}}).size(),
            1u);

  EXPECT_TRUE(removed("DELETE FROM system:active_requests WHERE _id = :id",
                      {{"id", Value::string("0b0f6c3e-8d1c-4b8e-9a53-7d1f0c2a4e11")}})
                  .empty());
  EXPECT_EQ(stops.load(), 0);
  EXPECT_EQ(removed("DELETE FROM system:active_requests WHERE _id = :id", {{"id", Value::string(running->id_text())}}),
            std::vector<std::string>{"\"" + running->id_text() + "\""});
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(running->get_state(), zql::request::RequestState::Stopping);
  // Stopped once: a second removal finds nothing more to stop.
  EXPECT_TRUE(
      removed("DELETE FROM system:active_requests WHERE _id = :id", {{"id", Value::string(running->id_text())}}).empty());
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(SystemCollectionsTest, DeletingFromTheRequestHistoryRemovesTheEntry) {
  // A failed request is kept by the history, its argument values redacted.
  EXPECT_FALSE(execute(core(), "SELECT * FROM cars WHERE a = :secret AND", {{"secret", Value::string("hunter2-secret")}})
                   .has_value());
  const auto history = rows("SELECT * FROM system:request_history");
  ASSERT_EQ(history.size(), 1u);
  const auto text = types::to_json_string(history[0]);
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  EXPECT_NE(text.find(zql::request::Request::kRedacted), std::string::npos) << text;
  const std::string id = part(history[0], "request_history").object_ref().at("_id").string_ref();
  // Still one entry: the successful SELECT on the history just above did not add itself.
  EXPECT_EQ(types::to_json_string(rows("SELECT COUNT(*) AS n FROM system:request_history").at(0)), R"({"n":1})");

  EXPECT_EQ(removed("DELETE FROM system:request_history WHERE _id = :id", {{"id", Value::string(id)}}),
            std::vector<std::string>{"\"" + id + "\""});
  // The removal itself is kept (removals from system collections are notable), the failure is gone.
  const auto left = ids(rows("SELECT * FROM system:request_history"), "request_history");
  // Only the absence of the removed id is checked, not an empty history, because the DELETE leaves
  // an entry of its own.
  EXPECT_EQ(std::ranges::find(left, id), left.end());
}

TEST_F(SystemCollectionsTest, SharedStatementsListTheStatementsRun) {
  ASSERT_TRUE(execute(core(), "SELECT * FROM cars WHERE n = 1").has_value());
  const auto listed = rows("SELECT * FROM system:shared_statements");
  std::vector<std::string> texts;
  for (const auto& row : listed) texts.push_back(part(row, "shared_statements").object_ref().at("text").string_ref());
  EXPECT_NE(std::ranges::find(texts, "SELECT * FROM cars WHERE n = 1"), texts.end());
  const auto n = rows("SELECT * FROM system:shared_statements").size();
  // At least the select on cars and the earlier listing, which is itself a statement that was run.
  EXPECT_GE(n, 2u);
}

// A store access of statements from another peer: the local store's default datasource, and the
// system datasource made for another peer.
class RemotePeerAccess final : public zql::access::StoreAccess,
                               public std::enable_shared_from_this<RemotePeerAccess> {
 public:
  RemotePeerAccess(std::shared_ptr<CoreAccess> core, Engine engine) : core_(std::move(core)), engine_(std::move(engine)) {}
  // Only "system" is replaced; other names go to the wrapped access. The datasource gets a weak
  // pointer to this object, so it does not keep the access alive, and the object must be owned by
  // a shared_ptr, as make_shared does in the test, for that pointer to be usable.
  std::shared_ptr<const zql::access::Datasource> datasource(std::string_view name) const override {
    if (name == "system") {
      return std::make_shared<zql::datasource::SystemDatasource>(engine_, weak_from_this(), nullptr,
                                                                 zql::datasource::Audience::RemotePeer);
    }
    return core_->datasource(name);
  }
  zql::flags::FeatureFlags feature_flags() const override { return core_->feature_flags(); }
  // Opening and closing are forwarded, so the wrapped access owns the transaction for the
  // statement.
  runtime::Task<std::expected<void, zql::access::StoreError>> open(zql::access::TransactionNeed need) override {
    return core_->open(need);
  }
  runtime::Task<std::expected<zql::access::TransactionOutcome, zql::access::StoreError>> close(bool commit) override {
    return core_->close(commit);
  }

 private:
  std::shared_ptr<CoreAccess> core_;
  Engine engine_;
};

TEST_F(SystemCollectionsTest, OtherPeersAreRefusedTheRequestCollections) {
  ASSERT_TRUE(execute(core(), "INSERT INTO cars DOCUMENTS ({'_id': 'a'})").has_value());
  for (const char* statement : {"SELECT * FROM system:active_requests", "SELECT * FROM system:request_history",
                                "SELECT * FROM system:shared_statements",
                                "DELETE FROM system:active_requests WHERE _id = 'x'"}) {
    // Each statement gets its own access, since an access carries the transaction of the statement
    // it runs.
    auto remote = std::make_shared<RemotePeerAccess>(core(), *engine_);
    auto outcome = execute(remote, statement, {}, zql::engine::kRequestTypeRemote);
    ASSERT_FALSE(outcome.has_value()) << statement;
    EXPECT_NE(outcome.error().message().find("is not served to remote peers"), std::string::npos)
        << statement << ": " << outcome.error().message();
  }
  auto remote = std::make_shared<RemotePeerAccess>(core(), *engine_);
  // The listing itself is served to other peers, but leaves out names they may not read; the text
  // checks below look for parts of such names in each whole row.
  auto everything = execute(remote, "SELECT * FROM system:all_collections", {}, zql::engine::kRequestTypeRemote);
  ASSERT_TRUE(everything.has_value()) << everything.error().message();
  for (auto& item : everything->items) {
    const auto text = types::to_json_string(Value::object(std::move(item).into_value_object()));
    EXPECT_EQ(text.find("requests"), std::string::npos) << text;
    EXPECT_EQ(text.find("statements"), std::string::npos) << text;
  }
  // The refusal is limited to those system collections: the document inserted at the start can
  // still be read by a remote peer.
  auto cars = execute(std::make_shared<RemotePeerAccess>(core(), *engine_), "SELECT * FROM cars", {},
                      zql::engine::kRequestTypeRemote);
  ASSERT_TRUE(cars.has_value()) << cars.error().message();
  EXPECT_EQ(cars->items.size(), 1u);
}

}  // namespace
}  // namespace zelto::zql_store::testing
