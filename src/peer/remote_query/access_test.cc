#include "peer/remote_query/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/testing/fake_identity_source.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/remote_query/remote_query_test_support.h"
#include "zql/access/scan_descriptor.h"
#include "zql/request/request.h"

namespace zelto::peer::remote_query {
namespace {

using namespace zelto::lume_peer_store::testing;
using Kind = ServiceError::Kind;

using testing::RemoteQueryFixture;
using RemoteAccessTest = RemoteQueryFixture;

TEST_P(RemoteAccessTest, StatementsReadAndWriteTheApplicationsStore) {
  EXPECT_TRUE(rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1}), ({'_id': 'b', 'n': 2})").size() <= 2);
  auto all = rows("SELECT * FROM cars ORDER BY n");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[0].at("_id").if_string(), "a");
  EXPECT_EQ(count("cars"), 2u);
  rows("UPDATE cars SET n = 5 WHERE _id = 'b'");
  EXPECT_EQ(rows("SELECT n FROM cars WHERE _id = 'b'")[0].at("n").as_u64(), 5u);
  // A lookup by id asked twice answers twice; an id without a document answers nothing.
  EXPECT_EQ(rows("SELECT * FROM cars USE IDS 'a', 'a', 'zz'").size(), 2u);
  rows("DELETE FROM cars WHERE _id = 'a'");
  EXPECT_EQ(count("cars"), 1u);
  rows("EVICT FROM cars WHERE _id = 'b'");
  EXPECT_EQ(count("cars"), 0u);
}

// A scan of the document store runs on its own task, in a span of the task's name.
TEST_P(RemoteAccessTest, StoreScansRunInASpanOfTheirTask) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1})");
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  EXPECT_EQ(rows("SELECT * FROM cars").size(), 1u);
  const auto spans = sink->span_log();
  EXPECT_NE(std::find(spans.begin(), spans.end(), "new store_collection_scan"), spans.end());
}

TEST_P(RemoteAccessTest, AFailingInsertLeavesNothingBehind) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1})");
  EXPECT_FALSE(failure("INSERT INTO cars DOCUMENTS ({'_id': 'c', 'n': 3}), ({'_id': 'a', 'n': 9})").empty());
  EXPECT_EQ(count("cars"), 1u);
  // The store's single writer was given back: a later write runs.
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'd', 'n': 4})");
  EXPECT_EQ(count("cars"), 2u);
}

TEST_P(RemoteAccessTest, StatementKindsFollowTheFullSyntaxSetting) {
  const std::string tail =
      " statement is not SELECT or SHOW and therefore not allowed for remote execution; set "
      "zql_enable_remote_full_syntax=true to allow all statement types";
  const std::string index_refusal =
      "Remote query type is disallowed: index creation and dropping is not enabled for remote query";
  EXPECT_EQ(failure("CREATE INDEX i ON cars (n)"), index_refusal);
  set_param<bool>("zql_enable_remote_full_syntax", false);
  EXPECT_EQ(failure("CREATE INDEX i ON cars (n)"), index_refusal);
  struct Case {
    const char* text;
    const char* word;
  };
  for (const Case& c : {Case{"INSERT INTO cars DOCUMENTS ({'_id': 'a'})", "INSERT"},
                        Case{"UPDATE cars SET n = 1", "UPDATE"}, Case{"EVICT FROM cars WHERE true", "EVICT"},
                        Case{"DELETE FROM cars WHERE true", "DELETE"}, Case{"EXPLAIN SELECT * FROM cars", "EXPLAIN"},
                        Case{"ALTER SYSTEM SET zql_strict_mode = true", "ALTER"}}) {
    EXPECT_EQ(failure(c.text), std::string("Remote query type is disallowed: ") + c.word + tail);
  }
  EXPECT_TRUE(rows("SELECT * FROM cars").empty());
  EXPECT_EQ(rows("SHOW zql_enable_remote_full_syntax").size(), 1u);
}

TEST_P(RemoteAccessTest, ShowAndAlterSystemAnswerOneObject) {
  auto shown = rows("SHOW ALL LIKE 'no_such_parameter_%'");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].empty());
  // Another peer's change is written to the overrides file, which this host keeps nowhere.
  EXPECT_EQ(failure("ALTER SYSTEM SET zql_strict_mode = true"),
            "Configuration error for executing remote query: failed to write configuration file: "
            "/nonexistent/zelto/overrides.json: No such file or directory");
  EXPECT_EQ(failure("SHOW no_such_parameter").find("Configuration error for executing remote query: "), 0u);
}

TEST_P(RemoteAccessTest, AStatementOfAnotherFormVersionFailsBeforeAnyRequest) {
  zql::dto::v1::Statement statement;
  statement.e = "SELECT * FROM cars";
  statement.v = 2;
  auto outcome = run(execute_remote_query(statement, access(), engine_));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(service_error_from(outcome->error()).kind(), Kind::UnsupportedQueryFormat);
  EXPECT_EQ(engine_->vitals()->requests.load(), 0u);
}

// Without an operator plan the engine hands the whole removal to the access while the statement's
// write transaction is open: the removal must run in it, not wait for a second one.
TEST_P(RemoteAccessTest, ADirectRemovalRunsInTheStatementsOwnTransaction) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'n': 1}), ({'_id': 'b', 'n': 2}), ({'_id': 'c', 'n': 3})");
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  rows(R"(EVICT FROM cars /*+ {"#disable_dml": true} */ WHERE n >= 2)");
  EXPECT_EQ(count("cars"), 1u);
  bool logged = false;
  for (const auto& e : sink->events()) logged |= e.message == "missing `gc_handle` to perform auto-GC upon eviction";
  EXPECT_TRUE(logged);
  rows(R"(DELETE FROM cars /*+ {"#disable_dml": true} */ WHERE n = 1)");
  EXPECT_EQ(count("cars"), 0u);
  // Nothing selected: nothing removed, and the writer is free again.
  rows(R"(EVICT FROM cars /*+ {"#disable_dml": true} */ WHERE n = 99)");
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'z'})");
  EXPECT_EQ(count("cars"), 1u);
}

// Without an operator plan the engine hands a removal from its own records of statements,
// finished and running requests to the access: only this app's entries go, selected, ordered and
// cut as the statement says, and each is reported by its id.
TEST_P(RemoteAccessTest, DirectRemovalsFromTheEngineRecordsKeepToThisApp) {
  with_system_ = true;
  auto identity = std::make_shared<auth::testing::FakeIdentitySource>();
  identity->app = "app";
  auto registry = instance().registry();
  ASSERT_TRUE(registry.register_service(auth::identity_source::IdentitySource(identity)).has_value());
  auto server = std::make_shared<const std::string>("");
  std::map<std::string, std::string> statement_ids, history_ids, active_ids;
  std::vector<std::string> stopped;
  for (std::string db : {"app", "other"}) {
    for (std::string text : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
      const std::string key = db + "/" + text;
      auto statement = engine_->statement_cache()->register_statement(server, db, text, 0, "test", false);
      statement_ids[key] = zql::datasource::uuid_text(statement->uuid());
      auto finished = zql::request::Request::create(server, db, text, {}, "remote query", std::nullopt, std::nullopt, 0);
      finished->set_state(zql::request::RequestState::Failed);
      run(engine_->request_history()->insert(*finished, *statement));
      history_ids[key] = finished->id_text();
      auto running = run(engine_->active_requests()->register_request(server, db, text, zql::request::Request::Arguments{},
                                                                       "remote query", std::nullopt, std::nullopt, 0));
      running->set_stop([&stopped, key] { stopped.push_back(key); });
      active_ids[key] = running->id_text();
    }
  }
  ASSERT_EQ(run(engine_->request_history()->count("other")), 3u);
  // The ids the direct removal reports, in its order.
  auto removed = [&](const std::string& text) {
    zql::dto::v1::Statement statement;
    statement.e = text;
    auto outcome = run(execute_remote_query(statement, access(), engine_));
    std::vector<std::string> ids;
    EXPECT_TRUE(outcome.has_value() && outcome->has_value()) << text;
    if (!outcome || !*outcome) return ids;
    for (const auto& id : (*outcome)->mutated_document_ids) ids.push_back(*id->to_value().if_string());
    return ids;
  };
  const std::string hint = R"( /*+ {"#disable_dml": true} */ )";
  struct Case {
    std::string collection;
    std::string tail;
    std::map<std::string, std::string>* ids;
    std::vector<std::string> keys;
  };
  for (const Case& c : {
           Case{"shared_statements", "WHERE text LIKE 'SELECT %' ORDER BY text DESC LIMIT 1", &statement_ids,
                {"app/SELECT 3"}},
           Case{"request_history", "WHERE text LIKE 'SELECT %' ORDER BY text OFFSET 1", &history_ids,
                {"app/SELECT 2", "app/SELECT 3"}},
           Case{"active_requests", "WHERE text = 'SELECT 1' OR text = 'SELECT 3'", &active_ids,
                {"app/SELECT 1", "app/SELECT 3"}},
       }) {
    std::vector<std::string> expected;
    for (const auto& key : c.keys) expected.push_back(c.ids->at(key));
    auto got = removed("DELETE FROM system:" + c.collection + hint + c.tail);
    if (c.collection == "active_requests") std::sort(got.begin(), got.end()), std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.collection;
  }
  // What was removed is gone and nothing of the other app was touched.
  EXPECT_EQ(engine_->statement_cache()->get(*zql::datasource::parse_uuid(statement_ids["app/SELECT 3"])), nullptr);
  EXPECT_NE(engine_->statement_cache()->get(*zql::datasource::parse_uuid(statement_ids["app/SELECT 2"])), nullptr);
  EXPECT_EQ(run(engine_->request_history()->get(history_ids["app/SELECT 3"])), nullptr);
  EXPECT_NE(run(engine_->request_history()->get(history_ids["app/SELECT 1"])), nullptr);
  EXPECT_EQ(run(engine_->request_history()->count("other")), 3u);
  EXPECT_EQ(engine_->statement_cache()->count("other"), 3u);
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"app/SELECT 1", "app/SELECT 3"}));
  // A request stopped already is not reported again; an offset past the rows removes nothing.
  EXPECT_TRUE(removed("DELETE FROM system:active_requests" + hint + "WHERE text = 'SELECT 1'").empty());
  EXPECT_TRUE(removed("DELETE FROM system:shared_statements" + hint + "WHERE text LIKE 'SELECT %' OFFSET 5").empty());
}

TEST_P(RemoteAccessTest, ScansWithAnOffsetOrALimitAreRefusedBeforeTheyStart) {
  auto access_ = access();
  auto ds = access_->datasource("default");
  ASSERT_NE(ds, nullptr);
  zql::resolver::collection::Collection collection;
  collection.datasource = "default";
  collection.name = "cars";
  collection.alias = "cars";
  auto descriptor = ds->collection_descriptor(collection);
  ASSERT_TRUE(descriptor.has_value());
  auto coll = ds->collection_access(*descriptor);
  ASSERT_TRUE(coll.has_value());
  for (bool limit : {true, false}) {
    zql::access::ScanDescriptor scan{
        .limit = {},
        .offset = {},
        .operation = zql::access::ScanOperation::collection(zql_shared::ScalarExpr::literal(types::Value(true)),
                                                            zql_shared::OnUnknownType::Register)};
    if (limit) {
      scan.limit = 1;
    } else {
      scan.offset = 1;
    }
    auto started = run((*coll)->collection_scan(scan));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message().ends_with("Offset and limit are not supported for collection scans of store"))
        << started.error().message();
  }
  EXPECT_EQ((*coll)->indexer(), nullptr);
  EXPECT_FALSE((*descriptor)->push_filters());
  EXPECT_FALSE((*descriptor)->coalesce_remote());
  // A descriptor of another datasource is not taken back.
  auto system = access_->datasource("nothing");
  EXPECT_EQ(system, nullptr);
}

TEST_P(RemoteAccessTest, CollectionNamesComeFromTheStoresRegister) {
  rows("INSERT INTO cars DOCUMENTS ({'_id': 'a'})");
  auto ds = access()->datasource("");
  ASSERT_NE(ds, nullptr);
  auto names = run(ds->list_collections());
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), "cars"), names->end());
  EXPECT_EQ(run(ds->is_collection("cars")), true);
  EXPECT_EQ(run(ds->is_collection("Cars")), false);
  EXPECT_EQ(run(ds->is_collection("boats")), false);
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteAccessTest, ::testing::Values(BackendKind::InMemory), BackendKindName());

}  // namespace
}  // namespace zelto::peer::remote_query
