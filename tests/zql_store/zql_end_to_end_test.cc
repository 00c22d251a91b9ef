// Statements run end to end over real stored documents, their results checked against SQLite
// running the equivalent query over the same documents held as JSON text. A statement that needs
// an operator this build does not have yet is skipped.
#include "zql_store/zql_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/store_functions/internal_functions.h"
#include "types/value/value_json.h"
#include "zql/exchange/shared_state.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using testing::json;
using testing::normalised;
using testing::sorted_texts;
using types::Value;

const std::vector<std::string> kPeopleZqlEndToEnd = {
    R"({"_id":"p1","name":"Ada","age":36,"city":"lon"})",   R"({"_id":"p2","name":"Bo","age":25,"city":"par"})",
    R"({"_id":"p3","name":"Cy","age":41,"city":"lon"})",    R"({"_id":"p4","name":"Di","age":30,"city":"ber"})",
    R"({"_id":"p5","name":"Ed","age":52,"city":"par"})",    R"({"_id":"p6","name":"Fa","age":41,"city":"ber"})",
    R"({"_id":"p7","name":"Gu","age":19,"city":"lon"})",    R"({"_id":"p8","name":"Hu","age":67,"city":"osl"})",
};
const std::vector<std::string> kCities = {
    R"({"_id":"lon","country":"uk"})",
    R"({"_id":"par","country":"fr"})",
    R"({"_id":"ber","country":"de"})",
};

struct Query {
  std::string name;
  std::string zql;
  // One row of one JSON array: the rows SQLite expects.
  std::string sqlite;
  // The statement's clauses fix the order of its rows.
  bool ordered = false;
  // An index on people.age exists.
  bool age_index = false;
};

void PrintTo(const Query& q, std::ostream* os) { *os << q.name; }

class EndToEndTest : public testing::StoreFixture, public ::testing::WithParamInterface<Query> {};

bool nothing_left_behind() {
  for (int i = 0; i < 500 && zql::exchange::live_exchanges() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return zql::exchange::live_exchanges() == 0;
}

TEST_P(EndToEndTest, AgreesWithSqlite) {
  const Query& q = GetParam();
  put("people", kPeopleZqlEndToEnd);
  put("cities", kCities);
  if (q.age_index) create_index("people", "by_age", "age");
  auto outcome = zql(q.zql);
  ASSERT_TRUE(outcome.has_value()) << q.zql << ": " << outcome.error();
  if (!outcome->missing_operators.empty()) {
    GTEST_SKIP() << "no operator yet for " << outcome->missing_operators.front();
  }
  auto expected = testing::sqlite_json({{"people", kPeopleZqlEndToEnd}, {"cities", kCities}}, q.sqlite).array_ref();
  ASSERT_FALSE(expected.empty()) << "the oracle's query selects nothing: " << q.sqlite;
  if (q.ordered) {
    std::vector<Value> got;
    for (const auto& row : outcome->rows) got.push_back(normalised(row));
    EXPECT_EQ(Value::array(got), normalised(Value::array(expected))) << q.zql;
  } else {
    EXPECT_EQ(sorted_texts(outcome->rows), sorted_texts(expected)) << q.zql;
  }
  EXPECT_TRUE(nothing_left_behind());
}

const Query kQueries[] = {
    {"FilteredScan", "SELECT * FROM people WHERE age > 30 AND city <> 'osl'",
     "SELECT json_group_array(json_object('people', json(doc))) FROM people WHERE json_extract(doc, '$.age') > 30 "
     "AND json_extract(doc, '$.city') <> 'osl'"},
    {"OrderByWithLimit", "SELECT name, age FROM people ORDER BY age DESC, name LIMIT 3",
     "SELECT json_group_array(json_object('name', n, 'age', a)) FROM (SELECT json_extract(doc, '$.name') AS n, "
     "json_extract(doc, '$.age') AS a FROM people ORDER BY a DESC, n LIMIT 3)",
     true},
    {"GroupByWithThreeAggregates",
     "SELECT city, COUNT(*) AS n, SUM(age) AS total, MAX(age) AS oldest FROM people GROUP BY city",
     "SELECT json_group_array(json_object('city', c, 'n', n, 'total', t, 'oldest', o)) FROM (SELECT "
     "json_extract(doc, '$.city') AS c, COUNT(*) AS n, SUM(json_extract(doc, '$.age')) AS t, "
     "MAX(json_extract(doc, '$.age')) AS o FROM people GROUP BY c)"},
    {"InnerJoin",
     "SELECT p.name AS name, c.country AS country FROM people AS p JOIN cities AS c ON p.city = c._id",
     "SELECT json_group_array(json_object('name', json_extract(p.doc, '$.name'), 'country', "
     "json_extract(c.doc, '$.country'))) FROM people AS p JOIN cities AS c "
     "ON json_extract(p.doc, '$.city') = json_extract(c.doc, '$._id')"},
    {"IndexRange", "SELECT name FROM people WHERE age >= 36 AND age < 60 ORDER BY age, name",
     "SELECT json_group_array(json_object('name', n)) FROM (SELECT json_extract(doc, '$.name') AS n FROM people "
     "WHERE json_extract(doc, '$.age') >= 36 AND json_extract(doc, '$.age') < 60 "
     "ORDER BY json_extract(doc, '$.age'), n)",
     true, true},
};

INSTANTIATE_TEST_SUITE_P(Statements, EndToEndTest, ::testing::ValuesIn(kQueries),
                         [](const ::testing::TestParamInfo<Query>& info) { return info.param.name; });

using DriverTest = testing::StoreFixture;

// The documents an INSERT wrote read back from the store are the ones its argument gave.
TEST_F(DriverTest, InsertedDocumentsAreStored) {
  const auto docs = json(R"([{"_id":"n1","name":"Io","age":20,"tags":["a","b"]},
                             {"_id":"n2","name":"Jo","nested":{"k":true}}])");
  auto outcome = zql("INSERT INTO people DOCUMENTS (:docs)", {{"docs", docs}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  if (!outcome->missing_operators.empty()) {
    GTEST_SKIP() << "no operator yet for " << outcome->missing_operators.front();
  }
  for (const auto& doc : docs.array_ref()) {
    EXPECT_EQ(normalised(stored("people", doc.object_ref().at("_id"))), normalised(doc));
  }
  EXPECT_TRUE(nothing_left_behind());
}

// The store-backed internal functions reach the statement's transaction through the core's
// store access: the trace request is staged in the statement's own write transaction.
TEST_F(DriverTest, TheTraceFunctionRunsInTheStatementsWriteTransaction) {
  core::store_functions::register_lume_peer_internal_functions();
  instance_.set<bool>("zql_enable_preview_mode", true);
  put("people", kPeopleZqlEndToEnd);
  auto traced = zql("EXECUTE FUNCTION system_trace_sync_propagation('people', {'max_traces': 2})");
  ASSERT_TRUE(traced.has_value()) << traced.error();
  ASSERT_TRUE(traced->transaction.has_value());
  EXPECT_EQ(traced->transaction->kind(), zql::access::TransactionOutcome::Kind::Committed);
  EXPECT_TRUE(nothing_left_behind());
}

// A statement keeps its plan and with it the collection's declared types of its own text: two
// statements that read one document under different types, run in turns, each answer on every
// run as on their first, and differently from each other.
TEST_F(DriverTest, KeptPlansReadWithTheTypesOfTheirOwnStatement) {
  auto inserted = zql("INSERT INTO COLLECTION cars (m MAP (n REGISTER), c COUNTER) DOCUMENTS (:docs)",
                      {{"docs", json(R"([{"_id":"a","m":{"n":1},"c":5}])")}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  const std::string texts[] = {
      "SELECT * FROM COLLECTION cars (m MAP (n REGISTER), c COUNTER) WHERE _id = :id",
      "SELECT * FROM COLLECTION cars (m REGISTER, c REGISTER) WHERE _id = :id",
  };
  std::vector<std::string> first;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t t = 0; t < std::size(texts); ++t) {
      auto read = zql(texts[t], {{"id", json(R"("a")")}});
      ASSERT_TRUE(read.has_value()) << read.error();
      ASSERT_EQ(read->rows.size(), 1U) << texts[t];
      const std::string row = types::to_json_string(read->rows.front());
      if (round == 0) {
        first.push_back(row);
      } else {
        EXPECT_EQ(row, first[t]) << texts[t] << ", round " << round;
      }
    }
  }
  EXPECT_NE(first[0], first[1]) << first[0];
}

TEST_F(DriverTest, FailuresBeforeRunningAreReported) {
  struct Case {
    std::string zql;
    // Part of the message; empty where any message does.
    std::string error_part;
  };
  const Case cases[] = {
      {"SELECT FROM", ""},
      {"SELECT * FROM other:people", "other"},
  };
  for (const auto& c : cases) {
    auto outcome = zql(c.zql);
    ASSERT_FALSE(outcome.has_value()) << c.zql;
    EXPECT_FALSE(outcome.error().empty()) << c.zql;
    EXPECT_NE(outcome.error().find(c.error_part), std::string::npos) << c.zql << ": " << outcome.error();
  }
}

}  // namespace
}  // namespace zelto::zql_store
