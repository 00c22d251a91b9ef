// Absent fields (MISSING) and null fields read alike on every road to the stored documents: the
// same statement over documents that mix the two gives the rows of the by-id road whether the
// collection is read whole, through an index, by id, with the filter pushed into the store or
// not, or by a live query's observer access with or without its diff scan. Every row set is
// checked against the `sqlite3` tool, which tells the two apart by json_type (NULL for an absent
// path, 'null' for a null value).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lume_peer_store/live_query/diff_scan_state.h"
#include "lume_peer_store/live_query/observer_access.h"
#include "zql/exchange/shared_state.h"
#include "zql/flags/feature_flags.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

namespace lq = lume_peer_store::live_query;
using testing::normalised;
using testing::sorted_texts;
using types::Value;
using zql::flags::FeatureFlags;

// Each field takes, in turn, a value, null and no value at all, on cycles of different lengths so
// that every combination occurs.
std::vector<std::string> people() {
  // Forty documents, p100 to p139. The cycle lengths are 5 for age, 4 for status, 6 for addr and 7
  // for city, so one pairing of age and status comes round again after 20 documents. The number 40
  // and the base 100 are repeated in statement(), which lists the same ids, so they have to change
  // together.
  std::vector<std::string> out;
  for (int i = 0; i < 40; ++i) {
    std::string d = R"({"_id":"p)" + std::to_string(100 + i) + "\"";
    // Numbers run as 15 + 2 * i: p100 has 15, p104 has 23 and p114 has 43, the first above the 40
    // used in the comparisons. Of the 16 numeric ages, five are at most 40 and eleven are above
    // it. Strings such as "n3" are there to be neither null nor comparable with a number.
    switch (i % 5) {
      case 0:
      case 4: d += R"(,"age":)" + std::to_string(15 + 2 * i); break;
      case 1: d += R"(,"age":null)"; break;
      case 2: break;
      case 3: d += R"(,"age":"n)" + std::to_string(i) + "\""; break;
    }
    // The empty object gives status a value that is neither a string nor null, which grouping has
    // to keep as a key of its own. This yields five groups: absent, null and {} with ten documents
    // each, "x" and "y" with five each.
    switch (i % 4) {
      case 0: d += i % 8 == 0 ? R"(,"status":"x")" : R"(,"status":"y")"; break;
      case 1: d += R"(,"status":null)"; break;
      case 2: break;
      case 3: d += R"(,"status":{})"; break;
    }
    // addr.city is absent in four different ways: the object is empty, addr is null, addr is not
    // there, or addr is a string. It is null only in case 4, where the object holds the member
    // itself.
    switch (i % 6) {
      case 0: d += R"(,"addr":{"city":"lon"})"; break;
      case 1: d += R"(,"addr":{})"; break;
      case 2: d += R"(,"addr":null)"; break;
      case 3: break;
      case 4: d += R"(,"addr":{"city":null})"; break;
      case 5: d += R"(,"addr":"none")"; break;
    }
    // Remainders 5 and 6 leave city out and remainder 2 makes it null; neither may find a partner
    // in the join with cities.
    switch (i % 7) {
      case 0:
      case 3: d += R"(,"city":"lon")"; break;
      case 1: d += R"(,"city":"par")"; break;
      case 2: d += R"(,"city":null)"; break;
      case 4: d += R"(,"city":"ber")"; break;
      default: break;
    }
    out.push_back(d + "}");
  }
  return out;
}

// One city has a country, one lacks the member and one has it null, so the joined side shows the
// same three states as people. The ids are the city values that people() hands out.
const std::vector<std::string> kCities = {
    R"({"_id":"lon","country":"uk"})",
    R"({"_id":"par"})",
    R"({"_id":"ber","country":null})",
};

// A statement as the head (SELECT ... FROM), an optional condition and a tail; the by-id roads
// put the ids of every document of `alias` in front of the condition.
struct Query {
  std::string name;
  std::string head;
  std::string where;
  std::string tail;
  // One row of one JSON array: the rows SQLite expects.
  std::string sqlite;
  // True compares the rows in sequence; false sorts both sides first, for statements that promise
  // no order.
  bool ordered = false;
  // Qualifies _id in joins, where both sides have one; empty means a plain _id is enough.
  std::string alias;
};

// The order matters: road_name() uses the enumerator's position as an index into its list of
// names.
enum class Road { Scan, Ids, Index, Observer, ObserverDiff, ObserverIndex };

struct Case {
  Road road;
  // The value given to the filter pushdown setting before the statement runs.
  bool push;
};

// The result becomes part of a GoogleTest test name, so it may hold only letters, digits and
// underscores, and must differ for each entry of kCases.
std::string road_name(const Case& c) {
  const char* names[] = {"Scan", "Ids", "Index", "Observer", "ObserverDiff", "ObserverIndex"};
  return std::string(names[static_cast<int>(c.road)]) + (c.push ? "Pushed" : "");
}

// GoogleTest finds these overloads by argument-dependent lookup, so a failure shows the case by
// name instead of a dump of the struct's bytes.
void PrintTo(const Query& q, std::ostream* os) { *os << q.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << road_name(c); }

// Puts the parts together as head, WHERE, tail, leaving out whichever is empty. On the by-id road,
// IsNull becomes SELECT _id FROM people WHERE _id IN ['p100', ..., 'p139'] AND (age IS NULL). As
// the list names every document of people, the expected rows stay those of the other roads.
std::string statement(const Query& q, Road road) {
  std::string condition = q.where;
  if (road == Road::Ids) {
    std::string ids;
    for (int i = 0; i < 40; ++i) ids += (i ? ", 'p" : "'p") + std::to_string(100 + i) + "'";
    const std::string id = q.alias.empty() ? "_id" : q.alias + "._id";
    // The parentheses keep a whole condition under the id list, including one with an OR such as
    // that of MissingOrNull.
    condition = id + " IN [" + ids + "]" + (condition.empty() ? "" : " AND (" + condition + ")");
  }
  return q.head + (condition.empty() ? "" : " WHERE " + condition) + (q.tail.empty() ? "" : " " + q.tail);
}

// The JSON of one row holding `_id` and, when the path is there, `field` with its value.
std::string id_and(const std::string& field, const std::string& path) {
  // The test uses -> and not ->>, because -> gives SQL NULL for an absent path but the text 'null'
  // for a null value, while ->> gives SQL NULL for both. The json() call embeds the value as JSON;
  // without it, an object or a string would end up as quoted text.
  return "CASE WHEN doc -> '" + path + "' IS NULL THEN json_object('_id', doc ->> '$._id') ELSE json_object('_id', doc ->> '$._id', '" +
         field + "', json(doc -> '" + path + "')) END";
}

// The JSON rows of one grouping key: the key's member only when it is there.
std::string keyed(const std::string& field, const std::string& rest) {
  // Expects a column k made with ->, so that SQL NULL stands for an absent key and the text 'null'
  // for a null one; GROUP BY and DISTINCT then keep the two apart. With an empty rest, an absent
  // key gives the row {}.
  return "CASE WHEN k IS NULL THEN json_object(" + rest + ") ELSE json_object('" + field + "', json(k)" +
         (rest.empty() ? "" : ", " + rest) + ") END";
}

// The type check is needed because SQLite sorts text above numbers, so 'n3' > 40 would be true
// there. It is defined ahead of kQueries because that table reads it during its own
// initialisation, which follows the order of definition.
const std::string kNumber = "json_type(doc, '$.age') IN ('integer', 'real')";

// In the SQLite texts, json_type(...) IS NOT 'null' also holds for an absent path, whereas NOT IN
// ('null') yields NULL for it; that is why COUNT(age) skips absent ages. Aggregates gives n 40,
// aged 24 (16 numbers and 8 strings) and total 864, from the numbers alone. The condition _id <>
// 'none' holds for every document, so that entry expects the rows of the projection without a
// condition. OrderByWithLimit returns the ten documents without status, then p101, p105, p109,
// p113 and p117, whose status is null.
const Query kQueries[] = {
    {"IsMissing", "SELECT COUNT(*) AS n FROM people", "age IS MISSING", "",
     "SELECT json_group_array(json_object('n', n)) FROM (SELECT COUNT(*) AS n FROM people "
     "WHERE json_type(doc, '$.age') IS NULL)", false, ""},
    {"TypeIsMissing", "SELECT COUNT(*) AS n FROM people", "type(age) = 'missing'", "",
     "SELECT json_group_array(json_object('n', n)) FROM (SELECT COUNT(*) AS n FROM people "
     "WHERE json_type(doc, '$.age') IS NULL)", false, ""},
    {"IsNotMissing", "SELECT _id FROM people", "age IS NOT MISSING", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people WHERE json_type(doc, '$.age') IS NOT NULL", false, ""},
    {"IsNull", "SELECT _id FROM people", "age IS NULL", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people WHERE json_type(doc, '$.age') = 'null'", false, ""},
    {"IsNotNullHoldsForMissing", "SELECT _id FROM people", "age IS NOT NULL", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people "
     "WHERE json_type(doc, '$.age') IS NOT 'null'", false, ""},
    {"NestedIsMissing", "SELECT _id FROM people", "addr.city IS MISSING", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people "
     "WHERE json_type(doc, '$.addr.city') IS NULL", false, ""},
    {"NestedIsNull", "SELECT _id FROM people", "addr.city IS NULL", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people "
     "WHERE json_type(doc, '$.addr.city') = 'null'", false, ""},
    {"ComparisonHoldsForNumbersOnly", "SELECT _id FROM people", "age > 40", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people WHERE " + kNumber +
         " AND doc ->> '$.age' > 40", false, ""},
    {"NegatedComparisonKeepsMissingOut", "SELECT _id FROM people", "NOT (age > 40)", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people WHERE " + kNumber +
         " AND doc ->> '$.age' <= 40", false, ""},
    {"MissingOrNull", "SELECT _id FROM people", "status IS MISSING OR addr IS NULL", "",
     "SELECT json_group_array(json_object('_id', doc ->> '$._id')) FROM people "
     "WHERE json_type(doc, '$.status') IS NULL OR json_type(doc, '$.addr') = 'null'", false, ""},
    {"ProjectionLeavesMissingOut", "SELECT _id, age > 40 AS gt, addr.city AS c FROM people", "", "",
     "SELECT json_group_array(json(CASE WHEN " + kNumber +
         " THEN json_set(o, '$.gt', json(CASE WHEN doc ->> '$.age' > 40 THEN 'true' ELSE 'false' END)) "
         "WHEN json_type(doc, '$.age') = 'null' THEN json_set(o, '$.gt', NULL) ELSE o END)) FROM (SELECT doc, " +
         id_and("c", "$.addr.city") + " AS o FROM people)", false, ""},
    {"ProjectionWithConditionLeavesMissingOut", "SELECT _id, age > 40 AS gt, addr.city AS c FROM people",
     "_id <> 'none'", "",
     "SELECT json_group_array(json(CASE WHEN " + kNumber +
         " THEN json_set(o, '$.gt', json(CASE WHEN doc ->> '$.age' > 40 THEN 'true' ELSE 'false' END)) "
         "WHEN json_type(doc, '$.age') = 'null' THEN json_set(o, '$.gt', NULL) ELSE o END)) FROM (SELECT doc, " +
         id_and("c", "$.addr.city") + " AS o FROM people)", false, ""},
    {"GroupByKeepsNullAndMissingApart", "SELECT status, COUNT(*) AS n, COUNT(age) AS aged FROM people", "",
     "GROUP BY status",
     "SELECT json_group_array(json(" + keyed("status", "'n', n, 'aged', aged") +
         ")) FROM (SELECT doc -> '$.status' AS k, COUNT(*) AS n, COUNT(CASE WHEN json_type(doc, '$.age') NOT IN "
         "('null') THEN 1 END) AS aged FROM people GROUP BY k)", false, ""},
    {"GroupByOfFilteredRows", "SELECT status, COUNT(*) AS n FROM people", "addr IS NOT MISSING", "GROUP BY status",
     "SELECT json_group_array(json(" + keyed("status", "'n', n") +
         ")) FROM (SELECT doc -> '$.status' AS k, COUNT(*) AS n FROM people WHERE json_type(doc, '$.addr') IS NOT "
         "NULL GROUP BY k)", false, ""},
    {"DistinctKeepsTheEmptyRow", "SELECT DISTINCT status FROM people", "", "",
     "SELECT json_group_array(json(" + keyed("status", "") + ")) FROM (SELECT DISTINCT doc -> '$.status' AS k FROM people)", false, ""},
    {"DistinctOfNested", "SELECT DISTINCT addr.city AS c FROM people", "", "",
     "SELECT json_group_array(json(" + keyed("c", "") +
         ")) FROM (SELECT DISTINCT doc -> '$.addr.city' AS k FROM people)", false, ""},
    {"OrderByDescendingPutsMissingThenNullFirst", "SELECT _id, age FROM people", "", "ORDER BY age DESC, _id",
     "SELECT json_group_array(json(o)) FROM (SELECT " + id_and("age", "$.age") +
         " AS o FROM people ORDER BY json_type(doc, '$.age') IS NULL DESC, json_type(doc, '$.age') = 'null' DESC, "
         "doc ->> '$.age' DESC, doc ->> '$._id')",
     true, ""},
    {"OrderByAscendingPutsNullThenMissingLast", "SELECT _id, age FROM people", "", "ORDER BY age, _id",
     "SELECT json_group_array(json(o)) FROM (SELECT " + id_and("age", "$.age") +
         " AS o FROM people ORDER BY json_type(doc, '$.age') IS NULL, json_type(doc, '$.age') = 'null', "
         "doc ->> '$.age', doc ->> '$._id')",
     true, ""},
    {"OrderByWithLimit", "SELECT _id, status FROM people", "", "ORDER BY status DESC, _id LIMIT 15",
     "SELECT json_group_array(json(o)) FROM (SELECT " + id_and("status", "$.status") +
         " AS o FROM people ORDER BY json_type(doc, '$.status') IS NULL DESC, json_type(doc, '$.status') = 'null' "
         "DESC, json_type(doc, '$.status') = 'object' DESC, doc ->> '$.status' DESC, doc ->> '$._id' LIMIT 15)",
     true, ""},
    {"OrderByOfFilteredRows", "SELECT _id, age FROM people", "age IS NOT NULL", "ORDER BY age DESC, _id",
     "SELECT json_group_array(json(o)) FROM (SELECT " + id_and("age", "$.age") +
         " AS o FROM people WHERE json_type(doc, '$.age') IS NOT 'null' ORDER BY json_type(doc, '$.age') IS NULL "
         "DESC, doc ->> '$.age' DESC, doc ->> '$._id')",
     true, ""},
    {"Aggregates", "SELECT COUNT(*) AS n, COUNT(age) AS aged, SUM(age) AS total FROM people", "", "",
     "SELECT json_group_array(json_object('n', n, 'aged', aged, 'total', total)) FROM (SELECT COUNT(*) AS n, "
     "COUNT(CASE WHEN json_type(doc, '$.age') NOT IN ('null') THEN 1 END) AS aged, "
     "SUM(CASE WHEN " + kNumber + " THEN doc ->> '$.age' END) AS total FROM people)", false, ""},
    {"AggregatesOfFilteredRows", "SELECT COUNT(*) AS n, SUM(age) AS total FROM people", "status IS MISSING", "",
     "SELECT json_group_array(json_object('n', n, 'total', total)) FROM (SELECT COUNT(*) AS n, "
     "SUM(CASE WHEN " + kNumber + " THEN doc ->> '$.age' END) AS total FROM people "
     "WHERE json_type(doc, '$.status') IS NULL)", false, ""},
    {"JoinMatchesNoNullOrMissingKey",
     "SELECT p._id AS id, c.country AS country FROM people AS p JOIN cities AS c ON p.city = c._id", "", "",
     "SELECT json_group_array(json(CASE WHEN c.doc -> '$.country' IS NULL THEN json_object('id', p.doc ->> '$._id') "
     "ELSE json_object('id', p.doc ->> '$._id', 'country', json(c.doc -> '$.country')) END)) FROM people AS p "
     "JOIN cities AS c ON p.doc ->> '$.city' = c.doc ->> '$._id'",
     false, "p"},
    {"JoinFilteredOnMissing",
     "SELECT p._id AS id FROM people AS p JOIN cities AS c ON p.city = c._id", "c.country IS MISSING", "",
     "SELECT json_group_array(json_object('id', p.doc ->> '$._id')) FROM people AS p "
     "JOIN cities AS c ON p.doc ->> '$.city' = c.doc ->> '$._id' WHERE json_type(c.doc, '$.country') IS NULL",
     false, "p"},
};

// Each parameter pairs a statement with a road. Observer roads go through observed(), the others
// through the fixture's zql().
class MissingValuesTest : public testing::StoreFixture, public ::testing::WithParamInterface<std::tuple<Query, Case>> {
 protected:
  // Runs the statement over an observer access, starting from the feature flag bits the core has
  // at that moment, so settings have to be made before this call.
  std::expected<Outcome, std::string> observed(const std::string& text, bool diff) {
    return run(observed_task(*store_, services_, core()->feature_flags().bits(), text, diff));
  }

  // Static, with its parameters taken by value: they then live in the coroutine's frame and stay
  // valid across each co_await, where references could outlive what they refer to.
  static runtime::Task<std::expected<Outcome, std::string>> observed_task(Store store,
                                                                          service_registry::ServiceRegistry services,
                                                                          std::uint64_t flags, std::string text,
                                                                          bool diff) {
    // Stays null without the diff scan, and the access is then built with no previous result.
    std::shared_ptr<const lq::DiffScanState> state;
    if (diff) {
      // Both diff scan flags are added to the bits passed in, so this road has them on whatever
      // the core's own settings are.
      flags |= FeatureFlags::kDiffScanWithoutEpochChange | FeatureFlags::kDiffScanWithoutRemoval;
      state = co_await previous_result(store, "people");
    }
    auto access = lq::ObserverAccess::new_with_diff_scan_state(store, FeatureFlags(flags), nullptr, std::move(state));
    auto engine = engine_of(std::move(services));
    co_return co_await run_statement(std::move(engine), std::move(access), std::move(text));
  }

  // Every document of the collection as a previous result at the store's current commit, so
  // that the diff scan hands the rows of that result on.
  static runtime::Task<std::shared_ptr<const lq::DiffScanState>> previous_result(Store store, std::string name) {
    auto txn = co_await store.read_transaction();
    // EXPECT and not ASSERT, because the ASSERT macros leave with a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(txn.has_value());
    auto epoch = co_await store.epoch(*txn);
    auto coll = lume_peer_store::traits::collection(store, name);
    auto stream = co_await coll->documents(*txn);
    std::vector<lq::DocumentEntry> entries;
    // Drains the stream within the one transaction, splitting each item into its id and its
    // document. Both are held through shared pointers to const, so the state can share them
    // without copying.
    while (auto item = co_await stream->next()) {
      auto [doc_id, crdt] = std::move(**item).into_id_and_crdt();
      entries.push_back({std::make_shared<const types::DocumentId>(std::move(doc_id)),
                         std::make_shared<const crdt::document::Document>(std::move(crdt))});
    }
    // Assigning an error destroys the stream held until now, before the state is built; the
    // message itself is never read.
    stream = std::unexpected(store::error::Error::database_message("read"));
    // The entries go in with the epoch and the id of the transaction they were read in, which ties
    // the state to that point of the store.
    co_return std::make_shared<const lq::DiffScanState>(
        lq::DiffScanState::from_entries(std::move(entries), *epoch, txn->id()));
  }
};

// Loads the same documents into the store and into SQLite, runs the statement on its road and
// compares the rows. The observer access is made after the data and indexes are in place, so a
// previous result covers all of people.
TEST_P(MissingValuesTest, AgreesWithSqlite) {
  const auto& [q, c] = GetParam();
  const auto docs = people();
  put("people", docs);
  put("cities", kCities);
  const bool observer = c.road == Road::Observer || c.road == Road::ObserverDiff || c.road == Road::ObserverIndex;
  // The documents are already stored at this point, so the indexes are created over existing data.
  // They cover age, status and the nested addr.city, the paths that most of the conditions,
  // groupings and orders use.
  if (c.road == Road::Index || c.road == Road::ObserverIndex) {
    create_index("people", "by_age", "age");
    create_index("people", "by_status", "status");
    auto nested = zql("CREATE INDEX by_city ON people (addr.city)");
    ASSERT_TRUE(nested.has_value()) << nested.error();
  }
  instance_.set<bool>("zql_enable_filter_pushdown", c.push);
  const std::string text = statement(q, c.road);
  auto outcome = observer ? observed(text, c.road == Road::ObserverDiff) : zql(text);
  ASSERT_TRUE(outcome.has_value()) << text << ": " << outcome.error();
  // Reported apart from the rows, so an operator listed as missing is named instead of showing up
  // as a difference in the results.
  ASSERT_TRUE(outcome->missing_operators.empty()) << outcome->missing_operators.front();
  auto expected = testing::sqlite_json({{"people", docs}, {"cities", kCities}}, q.sqlite).array_ref();
  // Guards against a comparison that proves nothing: with no expected rows, a road that wrongly
  // returns none would pass.
  ASSERT_FALSE(expected.empty()) << "the oracle's query selects nothing: " << q.sqlite;
  if (q.ordered) {
    // Both sides are normalised before the comparison, and the arrays keep their order, so a row
    // in the wrong place fails here.
    std::vector<Value> got;
    for (const auto& row : outcome->rows) got.push_back(normalised(row));
    EXPECT_EQ(Value::array(got), normalised(Value::array(expected))) << text;
  } else {
    EXPECT_EQ(sorted_texts(outcome->rows), sorted_texts(expected)) << text;
  }
}

// The setting is varied for the three roads that go through zql(); the observer roads run with it
// off.
const Case kCases[] = {
    {Road::Scan, false},  {Road::Scan, true},     {Road::Ids, false},          {Road::Ids, true},
    {Road::Index, false}, {Road::Index, true},    {Road::Observer, false},     {Road::ObserverDiff, false},
    {Road::ObserverIndex, false},
};

INSTANTIATE_TEST_SUITE_P(Statements, MissingValuesTest,
                         ::testing::Combine(::testing::ValuesIn(kQueries), ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           // Gives names such as IsNull_ScanPushed. GoogleTest requires them to be
                           // unique within the suite, so a new entry of kQueries needs a name of
                           // its own, made of letters, digits and underscores.
                           return std::get<0>(info.param).name + "_" + road_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zelto::zql_store
