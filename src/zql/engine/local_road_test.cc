// The local road through the engine: the plans it takes (collection, id and index reads) give the
// rows of the operators' road, the plans it cannot take fall back to that road, a failure of the
// store ends the statement, a stop or the request timeout interrupts it, and callers on threads of
// their own each get their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/semaphore.h"
#include "types/value/value_json.h"
#include "zql/engine/engine.h"
#include "zql/engine/testing/engine_fixture.h"
#include "zql/execution/execution_visitor.h"

namespace zelto::zql::engine {
namespace {

using testing::RecordingAccess;
using types::Value;
using O = Value::Object;

// Lets a join read a collection without an index on its inner side.
constexpr std::string_view kNoIndex = "/*+ {\"#index\": null} */ ";

class LocalRoadTest : public testing::EngineFixture {
 protected:
  LocalRoadTest() {
    auto& cars = fake_->collection("cars");
    cars.push_filters = false;
    cars.reads_locally = true;
    // One "n" is a text, so that arithmetic on it fails and the failure is swallowed per row.
    cars.documents = {Value(O{{"_id", Value("c1")}, {"color", Value("red")}, {"n", Value::u64(3)}}),
                      Value(O{{"_id", Value("c2")}, {"color", Value("blue")}, {"n", Value::u64(1)}}),
                      Value(O{{"_id", Value("c3")}, {"color", Value("red")}, {"n", Value("x")}}),
                      Value(O{{"_id", Value("c4")}, {"n", Value::u64(2)}}),
                      Value(O{{"_id", Value("c5")}, {"color", Value("green")}, {"n", Value::u64(5)}})};
    // A collection that does not read locally, as a remote or virtual one.
    auto& vans = fake_->collection("vans");
    vans.push_filters = false;
    vans.documents = {Value(O{{"_id", Value("v1")}, {"seats", Value::u64(9)}})};
    // An indexed collection. The fake answers every read of an index with all its entries,
    // whatever the range, so the filters after the scan do the choosing on both roads; t9's
    // document is gone, and t1 is met twice.
    auto& trucks = fake_->collection("trucks");
    trucks.push_filters = false;
    trucks.reads_locally = true;
    trucks.documents = {Value(O{{"_id", Value("t1")}, {"color", Value("red")}, {"n", Value::u64(3)}}),
                        Value(O{{"_id", Value("t2")}, {"color", Value("blue")}, {"n", Value::u64(1)}}),
                        Value(O{{"_id", Value("t3")}, {"color", Value("red")}, {"n", Value(2.5)}}),
                        Value(O{{"_id", Value("t4")}, {"n", Value::u64(2)}})};
    auto key = [](const std::string& name) {
      return zql_shared::IndexKey{.key = zql_shared::IndexPath::top_level(name),
                                  .direction = types::QuerySortDirection::Ascending,
                                  .include_missing = true};
    };
    fake_->add_index("default", "trucks",
                     zql_shared::IndexDescriptor{.index_name = "by_color", .collection = "", .keys = {key("color")}});
    fake_->add_index("default", "trucks",
                     zql_shared::IndexDescriptor{.index_name = "by_n", .collection = "", .keys = {key("n")}});
    trucks.index_entries["by_color"] = {access::IndexEntry{Value("t2"), {Value("blue")}},
                                        access::IndexEntry{Value("t1"), {Value("red")}},
                                        access::IndexEntry{Value("t3"), {Value("red")}},
                                        access::IndexEntry{Value("t9"), {Value("red")}},
                                        access::IndexEntry{Value("t1"), {Value("red")}}};
    // A key read back as an integer may have been stored as a float: those rows carry the
    // stored document.
    trucks.index_entries["by_n"] = {access::IndexEntry{Value("t2"), {Value::u64(1)}},
                                    access::IndexEntry{Value("t4"), {Value::u64(2)}},
                                    access::IndexEntry{Value("t3"), {Value(2.5)}},
                                    access::IndexEntry{Value("t1"), {Value::u64(3)}},
                                    access::IndexEntry{Value("t9"), {Value::u64(4)}}};
  }

  std::shared_ptr<RecordingAccess> access() { return std::make_shared<RecordingAccess>(fake_); }

  // The rows, each as its value object, or the failure's text.
  std::expected<std::vector<Value>, std::string> rows(const Engine& engine, const std::string& text) {
    auto outcome = run(execute(engine, access(), text));
    if (!outcome) return std::unexpected(outcome.error().message());
    std::vector<Value> out;
    for (const auto& item : outcome->items) out.emplace_back(item.to_value_object());
    return out;
  }

  void operators_road(bool on) {
    // Joins on, as the core always has them.
    fake_->set_current_feature_flags(
        flags::FeatureFlags((on ? execution::kNoSerialStagesBit : 0) | flags::FeatureFlags::kJoins));
  }

  std::uint64_t local_scans() const { return fake_->calls().local_scans.load(); }

  // Callers on threads of their own, each asking `right(k)` for `rounds` rounds (k counting on
  // from the thread's number): every answer is right.
  static void expect_right_on_threads(int threads, int rounds, const std::function<bool(std::size_t)>& right) {
    std::vector<int> wrong(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i) {
          if (!right(static_cast<std::size_t>(t + i))) ++wrong[static_cast<std::size_t>(t)];
        }
      });
    }
    for (auto& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }

  // Each statement gives the operators' road's rows on the local road, in one collection scan.
  template <class Engine>
  void expect_rows_of_the_operators_road(Engine& engine, const std::vector<std::string>& cases) {
    for (const auto& text : cases) {
      SCOPED_TRACE(text);
      operators_road(true);
      auto reference = rows(engine, text);
      ASSERT_TRUE(reference) << reference.error();
      operators_road(false);
      const std::uint64_t before = local_scans();
      auto local = rows(engine, text);
      ASSERT_TRUE(local) << local.error();
      EXPECT_EQ(*local, *reference);
      EXPECT_EQ(local_scans() - before, 1u);
    }
  }

  std::shared_ptr<access::testing::FakeStoreAccess> fake_ = std::make_shared<access::testing::FakeStoreAccess>();
};

TEST_F(LocalRoadTest, LocalPlansGiveTheRowsOfTheOperatorsRoad) {
  struct Case {
    std::string text;
    // The collection scans the local road makes (an inner scan, one for each outer row); none
    // for a plan left on the operators' road.
    std::uint64_t local_scans;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM cars", 1},
      {"SELECT * FROM cars WHERE color = 'red'", 1},
      // A failing element leaves its field out; a failing condition drops the row.
      {"SELECT _id, n + 1 AS next, color FROM cars WHERE n * 2 > 3", 1},
      {"SELECT color, n FROM cars ORDER BY n DESC, color", 1},
      {"SELECT _id FROM cars ORDER BY n LIMIT 2 OFFSET 1", 1},
      {"SELECT * FROM cars LIMIT 2", 1},
      {"SELECT * FROM cars LIMIT 0", 1},
      {"SELECT * FROM cars OFFSET 3", 1},
      {"SELECT * FROM cars OFFSET 9", 1},
      {"SELECT * FROM cars WHERE _id = 'c2'", 0},
      {"SELECT * FROM cars USE IDS 'c4', 'c1', 'zz', 'c1'", 0},
      {"SELECT color, count(*) AS k, sum(n) AS s FROM cars GROUP BY color", 1},
      // No row at all still makes the one group of the aggregates.
      {"SELECT count(*) AS k, max(n) AS m FROM cars WHERE n > 100", 1},
      // A row without a projected object is compared whole.
      {"SELECT DISTINCT color FROM cars", 1},
      {"SELECT DISTINCT color FROM cars ORDER BY color DESC LIMIT 2", 1},
      {"SELECT DISTINCT n * 0 AS z FROM cars", 1},
      {"SELECT DISTINCT c.color AS color FROM cars AS c JOIN trucks AS t ON t.color = c.color", 1},
      // No local form: they fall back to the operators.
      {"SELECT * FROM vans", 0},
      // A local source joined to one that is not.
      {"SELECT c._id AS car, v.seats AS seats FROM cars AS c JOIN vans AS v ON v._id = 'v1'", 0},
      // Joins whose inner side reads an index for each outer row.
      {"SELECT c._id AS car, t._id AS truck, t.n AS n FROM cars AS c JOIN trucks AS t ON t.color = c.color", 1},
      {"SELECT c._id AS car, t._id AS truck FROM cars AS c LEFT JOIN trucks AS t ON t.color = c.color", 1},
      {"SELECT c._id AS car, t.n AS n FROM cars AS c JOIN trucks AS t ON t.color = c.color "
       "ORDER BY t.n, c._id LIMIT 2",
       1},
      {"SELECT c._id AS car FROM cars AS c JOIN trucks AS t ON t.color = c.color LIMIT 1", 1},
      // An intersection of two index reads on the inner side: the operators join them.
      {"SELECT c._id AS car, t._id AS truck FROM cars AS c JOIN trucks AS t ON t.color = c.color WHERE t.n > 2", 0},
      // The cars scanned for each of the four trucks; a condition that fails on c3's text does
      // not match, and a LEFT join hands on a truck that met no car by itself.
      {std::string(kNoIndex) + "SELECT t._id AS truck, c._id AS car FROM trucks AS t JOIN cars AS c ON c.n = t.n", 5},
      {std::string(kNoIndex) +
           "SELECT t._id AS truck, c._id AS car FROM trucks AS t LEFT JOIN cars AS c ON c.n + 1 = t.n + 1",
       5},
      {std::string(kNoIndex) + "SELECT t._id AS truck, c._id AS car FROM trucks AS t JOIN cars AS c ON c.n = t.n LIMIT 1",
       2},
      {std::string(kNoIndex) +
           "SELECT t._id AS truck, c._id AS car FROM trucks AS t LEFT JOIN cars AS c ON c.color = t.color "
           "ORDER BY c._id DESC, t._id",
       5},
      // The inner side read by ids named by the outer row, or by none of them.
      {"SELECT c._id AS car, d.n AS n FROM cars AS c JOIN cars AS d ON d._id = c._id", 1},
      {"SELECT c._id AS car, d.n AS n FROM cars AS c LEFT JOIN cars AS d ON d._id = c.color", 1},
      {"SELECT c._id AS car FROM cars AS c JOIN cars AS d ON d._id = c._id WHERE d.n > 1 LIMIT 2", 1},
      // A join after a join: its outer rows are the rows the first one made (below, the trucks
      // scanned for each of the five cars, then the cars for each of the seven rows that made).
      {"SELECT c._id AS car, t._id AS truck, d.n AS n FROM cars AS c JOIN trucks AS t ON t.color = c.color "
       "JOIN cars AS d ON d._id = c._id",
       1},
      {std::string(kNoIndex) +
           "SELECT c._id AS car, t._id AS truck, d._id AS other FROM cars AS c LEFT JOIN trucks AS t "
           "ON t.color = c.color LEFT JOIN cars AS d ON d.color = t.color ORDER BY car, truck, other",
       13},
      {"SELECT c._id AS car, t._id AS truck, d._id AS other FROM cars AS c JOIN trucks AS t ON t.color = c.color "
       "JOIN cars AS d ON d._id = c._id LIMIT 2",
       1},
  };
  auto engine = make_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    operators_road(true);
    const std::uint64_t before = local_scans();
    auto reference = rows(engine, c.text);
    EXPECT_EQ(local_scans(), before) << "the operators' road took the local road";
    ASSERT_TRUE(reference) << reference.error();
    operators_road(false);
    auto local = rows(engine, c.text);
    ASSERT_TRUE(local) << local.error();
    // Groups come in no fixed order.
    if (c.text.find("GROUP BY") != std::string::npos) {
      auto by_text = [](const Value& a, const Value& b) { return types::to_json_string(a) < types::to_json_string(b); };
      std::ranges::sort(*reference, by_text);
      std::ranges::sort(*local, by_text);
    }
    EXPECT_EQ(*local, *reference);
    EXPECT_EQ(local_scans() - before, c.local_scans);
  }
}

// A statement keeps its plan from one run to the next, and with it the plan's local form. Whatever
// changed in between (the arguments, the documents, the schema, an index, whether the collection
// still reads locally or can be had at all), each run answers as a plan built afresh does, and as
// the operators' road does.
TEST_F(LocalRoadTest, AKeptLocalPlanAnswersAsOneBuiltAfresh) {
  const std::vector<std::string> texts = {
      "SELECT * FROM cars WHERE _id = :id",
      "SELECT _id, n + 1 AS next FROM cars WHERE _id = :id",
      "SELECT * FROM cars USE IDS :id LIMIT 1",
      "SELECT DISTINCT color FROM cars WHERE _id = :id",
  };
  auto& cars = fake_->collection("cars");
  // The change counter the kept engine's store answers: a change of schema moves it. The fresh
  // engine's store answers none, so its plans are made again for every run.
  std::int64_t counter = 1;
  struct Step {
    std::string what;
    std::function<void()> change;
    Value id;
  };
  const std::vector<Step> steps = {
      {"first run", [] {}, Value("c1")},
      {"other arguments", [] {}, Value("c2")},
      {"an id no document has", [] {}, Value("zz")},
      // The filter then checks what the id read alone does not settle.
      {"an id of another kind", [] {}, Value::u64(7)},
      {"a document changed", [&] { cars.documents[0] = Value(O{{"_id", Value("c1")}, {"n", Value::u64(8)}}); },
       Value("c1")},
      {"the schema changed", [&] { ++counter; }, Value("c1")},
      {"an index made",
       [&] {
         fake_->add_index("default", "cars",
                          zql_shared::IndexDescriptor{.index_name = "by_color",
                                                      .collection = "",
                                                      .keys = {zql_shared::IndexKey{
                                                          .key = zql_shared::IndexPath::top_level("color"),
                                                          .direction = types::QuerySortDirection::Ascending,
                                                          .include_missing = true}}});
         ++counter;
       },
       Value("c2")},
      {"the collection no longer reads locally", [&] { cars.reads_locally = false; }, Value("c2")},
      {"the collection reads locally again", [&] { cars.reads_locally = true; }, Value("c5")},
      {"the collection cannot be had",
       [&] { cars.access_error = zql_shared::EvalError::internal_execution_error("cars are gone"); }, Value("c5")},
      {"the collection can be had again", [&] { cars.access_error.reset(); }, Value("c5")},
  };
  auto kept = make_engine();
  auto fresh = make_engine();
  auto answer = [&](const Engine& engine, const std::string& text, const Value& id,
                    std::int64_t change_counter) -> std::expected<std::vector<Value>, std::string> {
    auto store = access();
    store->counter = change_counter;
    auto outcome = run(execute(engine, store, text, Engine::Arguments{{"id", id}}));
    if (!outcome) return std::unexpected(outcome.error().message());
    std::vector<Value> out;
    for (const auto& item : outcome->items) out.emplace_back(item.to_value_object());
    return out;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      operators_road(true);
      auto operators = answer(fresh, text, step.id, -1);
      operators_road(false);
      auto afresh = answer(fresh, text, step.id, -1);
      EXPECT_EQ(afresh, operators);
      // Twice: the second run takes the local form the first one left.
      for (int run = 0; run < 2; ++run) EXPECT_EQ(answer(kept, text, step.id, counter), afresh) << "run " << run;
    }
  }
}

// Callers on threads of their own run one statement with ids of their own: its kept local form
// serves one run at a time, and every caller gets the rows of its own id.
TEST_F(LocalRoadTest, AKeptLocalPlanServesOneRunAtATime) {
  auto engine = make_engine();
  const std::string text = "SELECT _id, n FROM cars WHERE _id = :id";
  const std::vector<std::string> ids = {"c1", "c2", "c4", "c5", "zz"};
  auto answer = [&](const std::string& id) -> std::optional<std::vector<Value>> {
    auto store = access();
    store->counter = 1;
    auto outcome = run(execute(engine, store, text, Engine::Arguments{{"id", Value(id)}}));
    if (!outcome) return std::nullopt;
    std::vector<Value> out;
    for (const auto& item : outcome->items) out.emplace_back(item.to_value_object());
    return out;
  };
  std::vector<std::optional<std::vector<Value>>> expected;
  for (const auto& id : ids) expected.push_back(answer(id));
  ASSERT_TRUE(expected.front() && expected.front()->size() == 1);
  expect_right_on_threads(4, 25, [&](std::size_t k) { return answer(ids[k % ids.size()]) == expected[k % ids.size()]; });
}

// A stop ends a run of a kept local plan as it ends any run; the statement's next run still reads
// its row.
TEST_F(LocalRoadTest, AStoppedRunLeavesTheKeptLocalPlanWhole) {
  const std::string text = "SELECT * FROM cars WHERE _id = 'c1'";
  auto kept_access = [&] {
    auto store = access();
    store->counter = 1;
    return store;
  };
  auto engine = make_engine();
  auto first = run(execute(engine, kept_access(), text));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->items.size(), 1u);
  auto& cars = fake_->collection("cars");
  // The store waits before it answers the id, and the stop comes meanwhile.
  auto gate = std::make_shared<runtime::Semaphore>(0);
  cars.get_by_id_gate = gate;
  auto [outcome, request] = interrupted(engine, kept_access(), text, *gate, [&](request::Request& r) {
    return run(engine.active_requests()->cancel_request(r.id(), std::nullopt));
  });
  cars.get_by_id_gate.reset();
  ASSERT_TRUE(request);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << (*outcome).error().message();
  EXPECT_TRUE((*outcome)->items.empty());
  EXPECT_EQ(request->get_state(), request::RequestState::Stopped);
  auto after = run(execute(engine, kept_access(), text));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->items.size(), 1u);
}

// More ids than the store is asked for in one read: the local road reads them a batch at a time
// and stops reading once LIMIT has its rows, in the first batch, in a later one or in the last.
TEST_F(LocalRoadTest, IdsBeyondOneBatchGiveTheRowsOfTheOperatorsRoad) {
  std::string ids;
  const char* names[] = {"c1", "zz", "c4", "c5", "c2", "c3", "c1"};
  for (std::size_t i = 0; i < 600; ++i) ids += std::string(i ? ", '" : "'") + names[i % std::size(names)] + "'";
  auto engine = make_engine();
  for (const std::string suffix : {"", " LIMIT 2", " LIMIT 300", " LIMIT 513", " LIMIT 0"}) {
    const std::string text = "SELECT * FROM cars USE IDS " + ids + suffix;
    SCOPED_TRACE(suffix);
    operators_road(true);
    auto reference = rows(engine, text);
    ASSERT_TRUE(reference) << reference.error();
    operators_road(false);
    auto local = rows(engine, text);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(*local, *reference);
  }
}

// Documents the stages test where the store holds them, owning only the rows they keep, give the
// rows of the operators' road, which owns every row: ties in the sort keys, LIMIT and OFFSET, keys
// and conditions that fail to evaluate, and a document whose stored bytes fail their checks,
// which both roads leave out even where it would have been kept (b2 ties for the top n).
TEST_F(LocalRoadTest, RowsTestedInPlaceGiveTheRowsOfTheOperatorsRoad) {
  auto& buses = fake_->collection("buses");
  buses.push_filters = false;
  buses.reads_locally = true;
  buses.rows_in_place = true;
  buses.damaged = {"b2"};
  const std::uint64_t ns[] = {2, 3, 2, 3, 1, 3, 2};
  for (std::size_t i = 0; i < std::size(ns); ++i) {
    buses.documents.push_back(Value(O{{"_id", Value("b" + std::to_string(i + 1))}, {"n", Value::u64(ns[i])}}));
  }
  buses.documents.push_back(Value(O{{"_id", Value("b8")}, {"n", Value("x")}}));
  const std::vector<std::string> cases = {
      "SELECT * FROM buses WHERE n > 1",
      "SELECT _id FROM buses WHERE n * 2 > 3",
      "SELECT _id, n FROM buses ORDER BY n DESC LIMIT 3",
      "SELECT _id, n FROM buses ORDER BY n DESC, _id DESC LIMIT 2 OFFSET 1",
      "SELECT _id FROM buses ORDER BY n LIMIT 4",
      "SELECT _id FROM buses ORDER BY n * 2 DESC LIMIT 2",
      "SELECT _id FROM buses ORDER BY n * 2 LIMIT 2",
      "SELECT _id FROM buses WHERE n >= 2 ORDER BY n DESC LIMIT 1",
      "SELECT _id FROM buses ORDER BY n DESC",
      "SELECT _id FROM buses WHERE n > 1 LIMIT 2",
      "SELECT * FROM buses",
  };
  auto engine = make_engine();
  expect_rows_of_the_operators_road(engine, cases);
  // Where b2 would lead, the next of the tie does.
  auto top = rows(engine, "SELECT _id FROM buses WHERE n < 10 ORDER BY n DESC LIMIT 1");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, (std::vector<Value>{Value(O{{"_id", Value("b4")}})}));
}

// A row tested in place answers a test as its row would, whatever the test reads: a field that
// is missing, null, of another type or an array, the row id or the document named by its alias;
// and sort keys of mixed types that tie. (The fake's documents read in place hold objects as
// registers, so a test of a nested field would read another document than the operators' road.)
TEST_F(LocalRoadTest, RowsTestedInPlaceAnswerWhateverTheTestReads) {
  auto& taxis = fake_->collection("taxis");
  taxis.push_filters = false;
  taxis.reads_locally = true;
  taxis.rows_in_place = true;
  const std::vector<Value> ns = {Value::u64(2), Value::null(), Value("2"), Value(std::vector<Value>{Value::u64(2)}),
                                 Value::i64(-1), Value::u64(2), Value(2.5)};
  for (std::size_t i = 0; i < ns.size(); ++i) {
    taxis.documents.push_back(Value(O{{"_id", Value("v" + std::to_string(i + 1))},
                                     {"n", ns[i]},
                                     {"o", Value(O{{"x", Value::u64(i % 3)}})}}));
  }
  taxis.documents.push_back(Value(O{{"_id", Value("v8")}}));
  // Read last, it ties on "n" with the row a full heap gives up first and wins on its id.
  taxis.documents.push_back(Value(O{{"_id", Value("v0")}, {"n", Value::u64(2)}, {"o", Value(O{{"x", Value::u64(1)}})}}));
  const std::vector<std::string> cases = {
      "SELECT _id FROM taxis WHERE n = 2",
      "SELECT _id FROM taxis WHERE taxis.n = 2",
      "SELECT _id FROM taxis WHERE n IS MISSING",
      "SELECT _id FROM taxis WHERE n IS NULL",
      "SELECT _id FROM taxis WHERE n[0] = 2 OR n > 2",
      "SELECT _id FROM taxis WHERE _id > 'v5'",
      "SELECT _id FROM taxis WHERE _id = 'v3' OR n < 0",
      "SELECT * FROM taxis WHERE n >= 2",
      "SELECT _id, n FROM taxis ORDER BY n DESC LIMIT 3",
      "SELECT _id FROM taxis ORDER BY n LIMIT 3",
      "SELECT * FROM taxis ORDER BY n LIMIT 3",
      "SELECT _id FROM taxis ORDER BY o.x DESC LIMIT 2",
      "SELECT _id FROM taxis ORDER BY o.x LIMIT 4 OFFSET 1",
  };
  auto engine = make_engine();
  expect_rows_of_the_operators_road(engine, cases);
}

// A join's inner side that fails for one outer row ends the statement on both roads, with the
// same text.
TEST_F(LocalRoadTest, JoinFailuresEndTheStatementOnBothRoads) {
  const std::vector<std::string> cases = {
      "SELECT c._id AS car, d.n AS n FROM cars AS c JOIN cars AS d ON d._id = upper(c.n)",
      "SELECT c._id AS car, t._id AS truck, d.n AS n FROM cars AS c JOIN trucks AS t ON t.color = c.color "
      "JOIN cars AS d ON d._id = upper(c.n)",
  };
  auto engine = make_engine();
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    operators_road(true);
    auto reference = rows(engine, text);
    ASSERT_FALSE(reference);
    operators_road(false);
    auto local = rows(engine, text);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), reference.error());
  }
}

// Index plans, through the index's cursor and through its stream, covering or fetching, with
// bounds known at planning or evaluated when the scan runs, and a bound that fails.
TEST_F(LocalRoadTest, IndexPlansGiveTheRowsOfTheOperatorsRoad) {
  const std::vector<std::string> cases = {
      "SELECT * FROM trucks WHERE color = 'red'",
      "SELECT * FROM trucks WHERE color = lower('RED')",
      "SELECT _id, color FROM trucks WHERE color = 'red'",
      "SELECT _id, n FROM trucks WHERE n >= 2",
      "SELECT * FROM trucks WHERE n > 1 AND n < 3",
      "SELECT * FROM trucks WHERE color IN ['red', 'blue']",
      "SELECT _id FROM trucks WHERE n > 0 ORDER BY n DESC LIMIT 2",
      "SELECT * FROM trucks WHERE color = 'red' LIMIT 1",
      "SELECT color, count(*) AS k FROM trucks WHERE color >= 'a' GROUP BY color",
      // t1, met twice, goes out once.
      "/*+ {\"#dedup_scans\": \"id\"} */ SELECT * FROM trucks WHERE color = 'red'",
      "/*+ {\"#dedup_scans\": \"hash\"} */ SELECT _id, color FROM trucks WHERE color = 'red'",
      "SELECT * FROM trucks WHERE n = 1 / 0",
      "SELECT * FROM trucks WHERE color = upper(7)",
      // Unions of index reads: each branch meets every entry here, and a document goes out once.
      "SELECT * FROM trucks WHERE color = 'red' OR n = 1",
      "SELECT _id, n FROM trucks WHERE color = 'blue' OR n > 2",
      "SELECT DISTINCT color FROM trucks WHERE color = 'red' OR n < 2",
      "SELECT _id FROM trucks WHERE color = 'red' OR n = 1 ORDER BY _id DESC LIMIT 2",
      "SELECT * FROM trucks WHERE color = 'red' OR n = 1 / 0",
  };
  auto engine = make_engine();
  auto& trucks = fake_->collection("trucks");
  for (const bool cursors : {true, false}) {
    trucks.index_cursors = cursors;
    for (const auto& text : cases) {
      SCOPED_TRACE(std::string(cursors ? "cursor: " : "stream: ") + text);
      operators_road(true);
      auto reference = rows(engine, text);
      operators_road(false);
      fake_->calls().writes.index_cursor_threads.clear();
      auto local = rows(engine, text);
      ASSERT_EQ(local.has_value(), reference.has_value()) << (local ? reference.error() : local.error());
      if (!reference) {
        EXPECT_EQ(local.error(), reference.error());
        continue;
      }
      // Groups, and the branches of a union on the operators' road, come in no fixed order.
      if (text.find("GROUP BY") != std::string::npos ||
          (text.find(" OR ") != std::string::npos && text.find("ORDER BY") == std::string::npos)) {
        auto by_text = [](const Value& a, const Value& b) { return types::to_json_string(a) < types::to_json_string(b); };
        std::ranges::sort(*reference, by_text);
        std::ranges::sort(*local, by_text);
      }
      EXPECT_EQ(*local, *reference);
      EXPECT_EQ(local_scans(), 0u);
      if (text.find(" OR ") != std::string::npos) {
        auto plan = rows(engine, "EXPLAIN " + text);
        ASSERT_TRUE(plan && !plan->empty());
        EXPECT_NE(types::to_json_string(plan->front()).find("unionScan"), std::string::npos) << "no union planned";
      }
      // Stepped by the caller itself: the plan ran as plain calls.
      const auto& threads = fake_->calls().writes.index_cursor_threads;
      if (cursors) {
        EXPECT_FALSE(threads.empty());
        EXPECT_TRUE(std::ranges::all_of(threads, [](auto id) { return id == std::this_thread::get_id(); }));
      }
    }
  }
  trucks.index_cursors = false;
}

// A chain ended by a write writes on the local road what the operators write: the same documents
// (with the same mutators, removal mode or payloads), the same changed ids and warnings, and the
// same failure before anything is written.
TEST_F(LocalRoadTest, WritesWriteWhatTheOperatorsWrite) {
  struct Case {
    std::string text;
    bool local_scan;
    // The failure's text, when the statement fails.
    std::optional<std::string> failure;
    bool store_fails = false;
  };
  const std::vector<Case> cases = {
      {"UPDATE cars SET n = 7, color = 'black' WHERE color = 'red'", true, std::nullopt},
      {"UPDATE cars SET color = 'white' WHERE _id = 'c2'", false, std::nullopt},
      {"UPDATE cars SET n = 1 WHERE _id = 'zz'", false, std::nullopt},
      {"UPDATE cars SET n = 1 WHERE n > 100", true, std::nullopt},
      // c3's "n" is a text: the mutation cannot be built for it, and nothing is written.
      {"UPDATE cars SET n = n + 1", true, "Update failed"},
      {"UPDATE cars SET n = 2 WHERE color = 'blue'", true, "Update failed", true},
      // The rows the store answers go on through the stages after the write.
      {"UPDATE cars SET n = 9 WHERE _id = 'c5' RETURNING _id, n", false, std::nullopt},
      {"UPDATE cars SET n = 7 WHERE color = 'red' RETURNING _id, n, color", true, std::nullopt},
      {"UPDATE cars SET n = 1 WHERE n > 100 RETURNING _id", true, std::nullopt},
      {"UPDATE cars SET n = n + 1 RETURNING _id", true, "Update failed"},
      // Through an index.
      {"UPDATE trucks SET n = 0 WHERE color = 'red'", false, std::nullopt},
      // Removals: the ids reach the store once each, in id order, with the statement's mode.
      {"DELETE FROM cars WHERE color = 'red' OR n = 2", true, std::nullopt},
      {"EVICT FROM cars ORDER BY n DESC LIMIT 2", true, std::nullopt},
      {"TOMBSTONE FROM cars WHERE n > 100", true, std::nullopt},
      {"DELETE FROM cars USE IDS 'c4', 'zz', 'c1', 'c4'", false, std::nullopt},
      {"EVICT FROM cars USE IDS 'c4', 'c1' WHERE n > 2", false, std::nullopt},
      {"DELETE FROM cars WHERE color = 'blue'", true, "Remove failed", true},
      {"DELETE FROM cars WHERE _id = 'c5' RETURNING _id", false, std::nullopt},
      {"DELETE FROM cars WHERE color = 'red' OR n = 2 RETURNING _id, color", true, std::nullopt},
      {"EVICT FROM cars ORDER BY n DESC LIMIT 2 RETURNING n", true, std::nullopt},
      {"DELETE FROM cars WHERE color = 'blue' RETURNING _id", true, "Remove failed", true},
      {"DELETE FROM trucks WHERE color = 'red' RETURNING _id, n", false, std::nullopt},
      // Through an index (t1 met twice, t9 gone) and a union of two.
      {"DELETE FROM trucks WHERE color = 'red'", false, std::nullopt},
      {"EVICT FROM trucks WHERE color = 'red' OR n = 1", false, std::nullopt},
      // Inserts: a repeated id is written once under the update strategies and fails under FAIL.
      {"INSERT INTO cars DOCUMENTS ({'_id': 'n1', 'n': 1}), ({'_id': 'n2', 'color': 'red'})", false, std::nullopt},
      {"INSERT INTO cars SELECT 'n1' AS _id, n FROM cars WHERE n > 2 ON ID CONFLICT DO UPDATE", true, std::nullopt},
      {"INSERT INTO cars SELECT 'n1' AS _id, n FROM cars WHERE n > 2 ON ID CONFLICT DO NOTHING", true, std::nullopt},
      {"INSERT INTO cars SELECT 'n1' AS _id, n FROM cars WHERE n > 2", true, "Insert failed"},
      {"INSERT INTO cars SELECT null AS _id FROM cars WHERE n > 2", true, "Insert failed"},
      {"INSERT INTO cars DOCUMENTS ({'_id': 'n1'})", false, "Insert failed", true},
      // Through an index that meets t1 twice.
      {"INSERT INTO cars SELECT t._id AS _id, t.n AS n FROM trucks AS t WHERE t.color = 'red' ON ID CONFLICT DO UPDATE",
       false, std::nullopt},
      {"INSERT INTO cars SELECT * FROM cars WHERE n > 100", true, std::nullopt},
      {"INSERT INTO cars DOCUMENTS ({'_id': 'n3'}) RETURNING _id", false, std::nullopt},
      {"INSERT INTO cars SELECT 'n1' AS _id, n FROM cars WHERE n > 2 ON ID CONFLICT DO UPDATE RETURNING _id, n", true,
       std::nullopt},
      {"INSERT INTO cars SELECT * FROM cars WHERE n > 100 RETURNING _id", true, std::nullopt},
      {"INSERT INTO cars DOCUMENTS ({'_id': 'n1'}) RETURNING _id", false, "Insert failed", true},
  };
  auto engine = make_engine();
  auto& cars = fake_->collection("cars");
  cars.writable = true;
  cars.remove_warnings = {access::Warning{"removed", Value("w")}};
  cars.insert_warnings = {access::Warning{"written", Value("v")}};
  cars.insert_warnings_not_listed = 3;
  fake_->collection("trucks").writable = true;
  struct Written {
    std::expected<std::vector<std::string>, std::string> changed;
    std::vector<std::vector<std::pair<std::string, zql_shared::MapMutators>>> updates;
    std::vector<std::pair<std::vector<types::DocumentId>, zql_shared::ast::RemoveMode>> removes;
    std::vector<std::map<types::DocumentId, zql_shared::MapMutators>> inserts;
    std::vector<resolver::modification::ConflictStrategy> strategies;
    std::vector<std::string> warnings;
    std::uint64_t warnings_count = 0;
    std::vector<Value> rows;
  };
  auto written = [&](const std::string& text) {
    auto& writes = fake_->calls().writes;
    writes.updates.clear();
    writes.removes.clear();
    writes.inserts.clear();
    writes.insert_strategies.clear();
    Written out;
    auto outcome = run(execute(engine, access(), text));
    if (outcome) {
      std::vector<std::string> ids;
      for (const auto& id : outcome->mutated_document_ids) ids.push_back(types::to_json_string(id->to_value()));
      out.changed = std::move(ids);
      for (const auto& item : outcome->items) out.rows.emplace_back(item.to_value_object());
      for (const auto& warning : outcome->warnings) out.warnings.push_back(warning.text);
      out.warnings_count = outcome->total_warnings_count;
    } else {
      out.changed = std::unexpected(outcome.error().message());
    }
    for (const auto& call : writes.updates) {
      auto& documents = out.updates.emplace_back();
      for (const auto& [row, mutators] : call) documents.emplace_back(types::to_json_string(row.id().to_value()), mutators);
    }
    out.removes = writes.removes;
    out.inserts = writes.inserts;
    out.strategies = writes.insert_strategies;
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.store_fails) cars.write_error = errors::Error::Store{"disk on fire"};
    operators_road(true);
    const std::uint64_t before = local_scans();
    const Written reference = written(c.text);
    EXPECT_EQ(local_scans(), before) << "the operators' road took the local road";
    operators_road(false);
    const Written local = written(c.text);
    cars.write_error.reset();
    EXPECT_EQ(local_scans() - before, c.local_scan ? 1u : 0u);
    if (c.failure) {
      ASSERT_FALSE(reference.changed);
      EXPECT_NE(reference.changed.error().find(*c.failure), std::string::npos) << reference.changed.error();
    } else {
      ASSERT_TRUE(reference.changed) << reference.changed.error();
    }
    EXPECT_EQ(local.changed, reference.changed);
    EXPECT_EQ(local.updates, reference.updates);
    EXPECT_EQ(local.removes, reference.removes);
    EXPECT_EQ(local.inserts, reference.inserts);
    EXPECT_EQ(local.strategies, reference.strategies);
    EXPECT_EQ(local.warnings, reference.warnings);
    EXPECT_EQ(local.warnings_count, reference.warnings_count);
    EXPECT_EQ(local.rows, reference.rows);
  }
}

TEST_F(LocalRoadTest, StoreFailuresEndTheStatementOnBothRoads) {
  auto engine = make_engine();
  const errors::Error broken = errors::Error::Store{"disk on fire"};
  auto& cars = fake_->collection("cars");
  // A failure to open the scan, and one part-way, which is not taken for the end of the collection.
  for (const bool part_way : {false, true}) {
    SCOPED_TRACE(part_way ? "part-way" : "opening");
    cars.scan_error.reset();
    cars.scan_error_after.reset();
    if (part_way) {
      cars.scan_error_after = std::make_pair(std::size_t{2}, broken);
    } else {
      cars.scan_error = broken;
    }
    for (const std::string text : {"SELECT * FROM cars WHERE n > 0", "SELECT * FROM cars ORDER BY n"}) {
      SCOPED_TRACE(text);
      operators_road(true);
      auto reference = rows(engine, text);
      operators_road(false);
      const std::uint64_t before = local_scans();
      auto local = rows(engine, text);
      EXPECT_EQ(local_scans() - before, 1u);
      ASSERT_FALSE(reference);
      ASSERT_FALSE(local);
      EXPECT_NE(local.error().find("disk on fire"), std::string::npos) << local.error();
      EXPECT_EQ(local.error(), reference.error());
    }
  }
  cars.scan_error.reset();
  cars.scan_error_after.reset();
}

TEST_F(LocalRoadTest, IndexFailuresEndTheStatementOnBothRoads) {
  auto engine = make_engine();
  const errors::Error broken = errors::Error::Store{"disk on fire"};
  auto& trucks = fake_->collection("trucks");
  for (const bool cursors : {true, false}) {
    trucks.index_cursors = cursors;
    for (const bool part_way : {false, true}) {
      SCOPED_TRACE(std::string(cursors ? "cursor, " : "stream, ") + (part_way ? "part-way" : "opening"));
      trucks.index_scan_error.reset();
      trucks.index_scan_error_after.reset();
      if (part_way) {
        trucks.index_scan_error_after = std::make_pair(std::size_t{2}, broken);
      } else {
        trucks.index_scan_error = broken;
      }
      for (const std::string text : {"SELECT * FROM trucks WHERE color = 'red'", "SELECT _id FROM trucks WHERE n > 0"}) {
        SCOPED_TRACE(text);
        operators_road(true);
        auto reference = rows(engine, text);
        operators_road(false);
        auto local = rows(engine, text);
        ASSERT_FALSE(reference);
        ASSERT_FALSE(local);
        EXPECT_NE(local.error().find("disk on fire"), std::string::npos) << local.error();
        EXPECT_EQ(local.error(), reference.error());
      }
    }
  }
  // A document read that fails, for the rows of a covering scan that carry the stored document.
  trucks.index_scan_error.reset();
  trucks.index_scan_error_after.reset();
  trucks.get_by_id_error = broken;
  for (const bool cursors : {true, false}) {
    trucks.index_cursors = cursors;
    operators_road(true);
    auto reference = rows(engine, "SELECT _id, n FROM trucks WHERE n >= 2");
    operators_road(false);
    auto local = rows(engine, "SELECT _id, n FROM trucks WHERE n >= 2");
    ASSERT_FALSE(reference);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), reference.error());
  }
  trucks.get_by_id_error.reset();
  trucks.index_cursors = false;
}

TEST_F(LocalRoadTest, StopAndTimeoutInterruptALocalScan) {
  // Whether the filter tests each document where the store holds it, or its owned row.
  for (const bool in_place : {false, true}) {
  SCOPED_TRACE(in_place ? "tested in place" : "owned");
  fake_->collection("cars").rows_in_place = in_place;
  const std::string text = "SELECT * FROM cars WHERE color = 'red'";
  {
    const std::uint64_t before = local_scans();
    // One document is handed over, then the store waits.
    auto gate = std::make_shared<runtime::Semaphore>(1);
    fake_->collection("cars").scan_into_gate = gate;
    auto engine = make_engine();
    auto [outcome, request] = interrupted(engine, access(), text, *gate, [&](request::Request& r) {
      return run(engine.active_requests()->cancel_request(r.id(), std::nullopt));
    });
    ASSERT_TRUE(request);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << (*outcome).error().message();
    // The row read before the stop is kept; nothing after it is read.
    EXPECT_LE((*outcome)->items.size(), 1u);
    EXPECT_EQ(request->get_state(), request::RequestState::Stopped);
    EXPECT_EQ(local_scans() - before, 1u);
  }
  {
    auto gate = std::make_shared<runtime::Semaphore>(0);
    fake_->collection("cars").scan_into_gate = gate;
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
  fake_->collection("cars").scan_into_gate.reset();
  }
}

// A join whose inner side waits at the store for its first outer row is ended by the request's
// time limit like any local plan.
TEST_F(LocalRoadTest, TimeoutInterruptsALocalJoin) {
  auto gate = std::make_shared<runtime::Semaphore>(0);
  fake_->collection("cars").scan_into_gate = gate;
  ASSERT_TRUE(params().set<std::uint64_t>("zql_request_timeout_seconds", 1));
  auto engine = make_engine();
  auto [outcome, request] =
      interrupted(engine, access(),
                  std::string(kNoIndex) + "SELECT t._id AS truck, c._id AS car FROM trucks AS t JOIN cars AS c ON c.n = t.n",
                  *gate, [](request::Request& r) { return r.error().has_value(); });
  ASSERT_TRUE(request);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ((*outcome).error().message(), "Request exceeded maximum permitted execution time.");
  EXPECT_EQ(request->get_state(), request::RequestState::Failed);
  // The trucks, then the cars for the first truck only: the stop ends the join there.
  EXPECT_EQ(local_scans(), 2u);
  fake_->collection("cars").scan_into_gate.reset();
}

TEST_F(LocalRoadTest, StopInterruptsALocalIndexRead) {
  auto& trucks = fake_->collection("trucks");
  trucks.index_cursors = true;
  // One entry is handed over, then the store waits.
  auto gate = std::make_shared<runtime::Semaphore>(1);
  trucks.index_cursor_gate = gate;
  auto engine = make_engine();
  auto [outcome, request] = interrupted(engine, access(), "SELECT * FROM trucks WHERE n > 0", *gate,
                                        [&](request::Request& r) {
                                          return run(engine.active_requests()->cancel_request(r.id(), std::nullopt));
                                        });
  trucks.index_cursor_gate.reset();
  trucks.index_cursors = false;
  ASSERT_TRUE(request);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << (*outcome).error().message();
  // The row read before the stop is kept; the entry the cursor was waiting on is not handed on.
  EXPECT_LE((*outcome)->items.size(), 1u);
  EXPECT_EQ(request->get_state(), request::RequestState::Stopped);
}

// Closing the instance shuts the engine down, which neither stops nor waits for a statement that
// is running: the shutdown returns while a local scan waits on its store, and the statement then
// ends with every row.
TEST_F(LocalRoadTest, ShutdownLeavesARunningStatementToFinish) {
  // One document is handed over, then the store waits.
  auto gate = std::make_shared<runtime::Semaphore>(1);
  fake_->collection("cars").scan_into_gate = gate;
  auto engine = make_engine();
  bool running_after_shutdown = false;
  auto [outcome, request] =
      interrupted(engine, access(), "SELECT _id FROM cars WHERE color = 'red'", *gate, [&](request::Request& r) {
        std::thread closing([&] { (void)run(engine.shutdown()); });
        closing.join();
        running_after_shutdown = r.get_state() == request::RequestState::Executing;
        return true;
      });
  fake_->collection("cars").scan_into_gate.reset();
  ASSERT_TRUE(request);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << (*outcome).error().message();
  EXPECT_TRUE(running_after_shutdown);
  EXPECT_EQ((*outcome)->items.size(), 2u);
  EXPECT_EQ(request->get_state(), request::RequestState::Completed);
  EXPECT_EQ(local_scans(), 1u);
}

// Each caller blocks on its own thread while its statements run on the local road; every one
// gets the rows of its own statements.
TEST_F(LocalRoadTest, CallersOnTheirOwnThreads) {
  auto engine = make_engine();
  const std::vector<std::string> texts = {"SELECT _id FROM cars WHERE color = 'red' ORDER BY _id",
                                          "SELECT _id FROM cars ORDER BY n DESC LIMIT 2",
                                          "SELECT * FROM cars USE IDS 'c5'",
                                          "SELECT _id FROM trucks WHERE color = 'red'"};
  std::vector<std::vector<Value>> expected;
  for (const auto& text : texts) {
    auto got = rows(engine, text);
    ASSERT_TRUE(got) << got.error();
    expected.push_back(*got);
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  expect_right_on_threads(kThreads, kRounds, [&](std::size_t k) {
    auto got = rows(engine, texts[k % texts.size()]);
    return got && *got == expected[k % texts.size()];
  });
  EXPECT_GE(local_scans(), static_cast<std::uint64_t>(kThreads * kRounds / 3));
}

}  // namespace
}  // namespace zelto::zql::engine
