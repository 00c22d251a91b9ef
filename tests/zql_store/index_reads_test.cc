// An index read whose documents are loaded gives the rows a collection scan gives after the
// documents of its span were updated (into the span, out of it, in place) and deleted, over spans
// of more entries than one batch of the read holds. The `sqlite3` tool answers the same question
// over the same documents as JSON.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using types::Value;

constexpr int kCars = 300;

struct Car {
  std::string id;
  int n;
  int w;
};

struct IndexReadCase {
  std::string where;  // ZQL
  std::string order;  // ZQL; empty: no order
  std::string sql_where;  // the same for the tool, over the JSON text `doc`
  std::string sql_order;
};

#define N "json_extract(doc, '$.n')"
#define W "json_extract(doc, '$.w')"
#define ID "json_extract(doc, '$._id')"
const IndexReadCase kIndexReadCases[] = {
    // About a hundred entries: more than one batch of the read.
    {"n = 1", "", N " = 1", ""},
    {"n >= 1 AND n <= 2", "", N " >= 1 AND " N " <= 2", ""},
    // Documents updated into the span.
    {"n = 9", "", N " = 9", ""},
    // Two ranges in one pass.
    {"n = 0 OR n = 2", "", N " = 0 OR " N " = 2", ""},
    // The whole index, in the order it holds.
    {"n >= 0", "n DESC, _id DESC", N " >= 0", N " DESC, " ID " DESC"},
    // A filter on a field the index does not hold.
    {"n = 2 AND w < 200", "_id", N " = 2 AND " W " < 200", ID},
};
#undef N
#undef W
#undef ID

class IndexReads : public testing::StoreFixture {};

TEST_F(IndexReads, LoadedDocumentsAreTheCurrentOnesOfTheSpan) {
  std::vector<Car> model;
  std::vector<std::string> objects;
  for (int i = 0; i < kCars; ++i) {
    model.push_back({fmt::format("c{:03}", i), i % 3, i});
    objects.push_back(fmt::format(R"({{"_id":"{}","n":{},"w":{}}})", model.back().id, i % 3, i));
  }
  put("cars", objects);
  auto done = zql("CREATE INDEX by_n ON cars (n)");
  ASSERT_TRUE(done.has_value()) << done.error();
  // Out of the span of their key, into another; changed in place; gone.
  for (const char* text : {"UPDATE cars SET n = 9 WHERE w < 20", "UPDATE cars SET w = w + 1000 WHERE w >= 280",
                           "DELETE FROM cars WHERE w >= 100 AND w < 130"}) {
    auto changed = zql(text);
    ASSERT_TRUE(changed.has_value()) << text << ": " << changed.error();
  }
  std::vector<std::string> current;
  for (auto& m : model) {
    if (m.w >= 100 && m.w < 130) continue;
    if (m.w < 20) m.n = 9;
    if (m.w >= 280) m.w += 1000;
    current.push_back(fmt::format(R"({{"_id":"{}","n":{},"w":{}}})", m.id, m.n, m.w));
  }
  const test_support::SqliteTables tables = {{"cars", current}};

  for (const auto& c : kIndexReadCases) {
    SCOPED_TRACE(c.where);
    const std::string order = c.order.empty() ? "" : " ORDER BY " + c.order;
    const std::string text = "SELECT _id, n, w FROM cars WHERE " + c.where + order;
    auto plan = zql("EXPLAIN " + text);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string plan_text = types::to_json_string(Value::array(plan->rows));
    // The plan reads the index and loads its documents: the road under test.
    EXPECT_NE(plan_text.find(R"("#operator":"indexScan")"), std::string::npos) << plan_text;
    EXPECT_NE(plan_text.find(R"("#operator":"fetch")"), std::string::npos) << plan_text;

    auto got = zql(text);
    ASSERT_TRUE(got.has_value()) << got.error();
    const Value want = testing::sqlite_json(
        tables, "SELECT json_group_array(json_object('_id', json_extract(doc, '$._id'), 'n', json_extract(doc, '$.n'), "
                "'w', json_extract(doc, '$.w'))) FROM (SELECT doc FROM cars WHERE " +
                    c.sql_where + (c.sql_order.empty() ? "" : " ORDER BY " + c.sql_order) + ")");
    ASSERT_TRUE(want.is_array());
    if (c.order.empty()) {
      EXPECT_EQ(testing::sorted_texts(got->rows), testing::sorted_texts(want.array_ref()));
    } else {
      std::vector<std::string> got_texts, want_texts;
      for (const auto& r : got->rows) got_texts.push_back(types::to_json_string(testing::normalised(r)));
      for (const auto& r : want.array_ref()) want_texts.push_back(types::to_json_string(testing::normalised(r)));
      EXPECT_EQ(got_texts, want_texts);
    }
  }
}

}  // namespace
}  // namespace zelto::zql_store
