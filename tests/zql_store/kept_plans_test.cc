// A SELECT with arguments is resolved and planned once and then run with other arguments: the
// plan kept for the first arguments must give, for every later set, the rows (or the error) that
// the statement with those values written into its text gives, also where the values alone
// would have planned it differently (an id list, an empty or reversed range, NULL, a value of
// another type) and after the collection's indexes changed under the kept plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using testing::json;
using types::Value;

const std::vector<std::string> kKeptItems = {
    R"({"_id":"i1","n":1,"k":"a"})",      R"({"_id":"i2","n":2,"k":"b"})",
    R"({"_id":"i3","n":3,"k":"a"})",      R"({"_id":"i4","n":"3","k":null})",
    R"({"_id":"i5","n":null,"k":1})",     R"({"_id":"i6","k":["a","b"]})",
    R"({"_id":"i7","n":2.5,"k":{"x":1}})",
};

// One statement with parameters and argument sets run in turn against its kept plan.
struct ArgumentsCase {
  std::string text;
  std::vector<std::vector<std::pair<std::string, std::string>>> arguments;  // name, JSON value
};

const ArgumentsCase kArgumentCases[] = {
    {"SELECT _id, n FROM items WHERE _id = :id",
     {{{"id", R"("i1")"}}, {{"id", R"("zz")"}}, {{"id", "null"}}, {{"id", "5"}}, {{"id", R"(["i1","i2"])"}},
      {{"id", R"("i3")"}}}},
    {"SELECT _id FROM items WHERE _id IN :ids",
     {{{"ids", R"(["i1","i3"])"}}, {{"ids", "[]"}}, {{"ids", R"(["zz","i2","i2"])"}}, {{"ids", R"("i1")"}},
      {{"ids", "null"}}, {{"ids", R"(["i4"])"}}}},
    {"SELECT _id FROM items WHERE n >= :lo AND n < :hi",
     {{{"lo", "1"}, {"hi", "3"}}, {{"lo", "3"}, {"hi", "1"}}, {{"lo", "2"}, {"hi", "2"}}, {{"lo", "null"}, {"hi", "3"}},
      {{"lo", R"("0")"}, {"hi", R"("9")"}}, {{"lo", "2"}, {"hi", "2.6"}}}},
    {"SELECT _id FROM items WHERE k = :k",
     {{{"k", R"("a")"}}, {{"k", "null"}}, {{"k", "1"}}, {{"k", R"(["a","b"])"}}, {{"k", R"({"x":1})"}},
      {{"k", R"("b")"}}}},
    {"SELECT _id FROM items WHERE k = :k AND :on",
     {{{"k", R"("a")"}, {"on", "true"}}, {{"k", R"("a")"}, {"on", "false"}}, {{"k", R"("a")"}, {"on", "null"}},
      {{"k", R"("b")"}, {"on", "true"}}}},
    // A comparison with NULL resolves to MISSING, which the projection leaves out.
    {"SELECT _id, n = :v AS same FROM items WHERE _id IN ['i1', 'i2']",
     {{{"v", "1"}}, {{"v", "null"}}, {{"v", "2"}}}},
    {"SELECT _id FROM items WHERE n > :lo ORDER BY n DESC LIMIT 2",
     {{{"lo", "0"}}, {{"lo", "2"}}, {{"lo", R"("")"}}, {{"lo", "10"}}}},
    // Parameters read after the scan: in a sort key, a projection sorted on, and a HAVING.
    {"SELECT _id FROM items WHERE n > 0 ORDER BY n * :f, _id", {{{"f", "1"}}, {{"f", "-1"}}, {{"f", "null"}}}},
    {"SELECT _id, n + :d AS m FROM items ORDER BY m DESC, _id LIMIT 3", {{{"d", "1"}}, {{"d", R"("x")"}}, {{"d", "0"}}}},
    {"SELECT k, COUNT(*) AS c FROM items GROUP BY k HAVING COUNT(*) >= :min ORDER BY k",
     {{{"min", "1"}}, {{"min", "2"}}, {{"min", "null"}}}},
};

class KeptPlansTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    testing::StoreFixture::SetUp();
    put("items", kKeptItems);
  }

  // The rows as JSON texts (sorted unless the statement orders them), or the error's text.
  std::vector<std::string> answer(const std::string& text, const zql_store::Arguments& arguments = {}) {
    auto outcome = zql(text, arguments);
    if (!outcome) return {"error: " + outcome.error()};
    std::vector<std::string> rows;
    for (const auto& row : outcome->rows) rows.push_back(types::to_json_string(row));
    if (text.find("ORDER BY") == std::string::npos) std::ranges::sort(rows);
    return rows;
  }

  // The statement with each parameter replaced by its value's JSON text, which reads as the
  // same literal.
  static std::string literal_text(std::string text, const std::vector<std::pair<std::string, std::string>>& args) {
    for (const auto& [name, value] : args) {
      const std::string placeholder = ":" + name;
      for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
      }
    }
    return text;
  }

  static zql_store::Arguments arguments_of(const std::vector<std::pair<std::string, std::string>>& args) {
    zql_store::Arguments out;
    for (const auto& [name, value] : args) out.emplace(name, json(value));
    return out;
  }

  // The engine's record of the statement as it is kept: null when it has none.
  Value shared_statement(const std::string& text) {
    auto outcome = zql("SELECT * FROM system:shared_statements WHERE text = :text", {{"text", Value::string(text)}});
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    if (!outcome || outcome->rows.empty()) return Value();
    const Value& row = outcome->rows.front();
    if (const auto* object = row.if_object(); object != nullptr && object->size() == 1) {
      return object->begin()->second;
    }
    return row;
  }

  std::uint64_t counter(const Value& statement, const char* name) {
    const auto* object = statement.if_object();
    if (object == nullptr) return 0;
    auto it = object->find(name);
    if (it == object->end()) return 0;
    const auto* n = it->second.if_u64();
    return n != nullptr ? *n : 0;
  }

  std::string kept_plan(const std::string& text) {
    const Value statement = shared_statement(text);
    const auto* object = statement.if_object();
    if (object == nullptr) return {};
    auto plan = object->find("plan");
    if (plan == object->end() || plan->second.is_null()) return {};
    return types::to_json_string(plan->second);
  }
};

TEST_F(KeptPlansTest, AKeptPlanGivesForEveryArgumentTheRowsOfTheValuesWrittenIntoTheText) {
  for (const auto& c : kArgumentCases) {
    // The first arguments find rows: the comparisons below are between answers, not errors.
    const auto first = answer(c.text, arguments_of(c.arguments.front()));
    ASSERT_FALSE(first.empty()) << c.text;
    EXPECT_NE(first.front().rfind("error: ", 0), 0u) << c.text << ": " << first.front();
    for (const auto& args : c.arguments) {
      const std::string literal = literal_text(c.text, args);
      EXPECT_EQ(answer(c.text, arguments_of(args)), answer(literal)) << c.text << " as " << literal;
    }
    // Arguments that fold no value ran on the plan the first set made.
    EXPECT_FALSE(kept_plan(c.text).empty()) << c.text;
  }
  // The same again, now with an index on each field the statements filter on.
  ASSERT_TRUE(zql("CREATE INDEX by_n ON items (n)").has_value());
  ASSERT_TRUE(zql("CREATE INDEX by_k ON items (k)").has_value());
  for (const auto& c : kArgumentCases) {
    for (const auto& args : c.arguments) {
      const std::string literal = literal_text(c.text, args);
      EXPECT_EQ(answer(c.text, arguments_of(args)), answer(literal)) << c.text << " as " << literal << " (indexed)";
    }
  }
}

TEST_F(KeptPlansTest, AKeptStatementAsksForTheArgumentsItReads) {
  const std::string text = "SELECT _id FROM items WHERE _id = :id AND n > :lo";
  EXPECT_EQ(answer(text, {{"id", Value::string("i2")}, {"lo", Value::u64(0)}}), std::vector<std::string>{R"({"_id":"i2"})"});
  const auto fresh = answer(R"(SELECT /*+ {"#reprepare": true} */ _id FROM items WHERE _id = :id AND n > :lo)",
                            {{"id", Value::string("i2")}});
  const auto kept = answer(text, {{"id", Value::string("i2")}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept.front().find("error: "), std::string::npos);
  EXPECT_EQ(kept, fresh);
  // Arguments the statement does not read change nothing.
  EXPECT_EQ(answer(text, {{"id", Value::string("i2")}, {"lo", Value::u64(0)}, {"other", Value::u64(1)}}),
            std::vector<std::string>{R"({"_id":"i2"})"});
}

TEST_F(KeptPlansTest, AKeptPlanIsCheckedAgainWhenTheIndexesChange) {
  const std::string text = "SELECT _id FROM items WHERE k = :k";
  const zql_store::Arguments a{{"k", Value::string("a")}};
  const std::vector<std::string> rows_a = {R"({"_id":"i1"})", R"({"_id":"i3"})"};
  EXPECT_EQ(answer(text, a), rows_a);
  EXPECT_EQ(kept_plan(text).find("by_k"), std::string::npos);

  // Writes leave the kept plan alone.
  ASSERT_TRUE(zql("UPDATE items SET n = 10 WHERE _id = 'i2'").has_value());
  EXPECT_EQ(answer(text, a), rows_a);
  EXPECT_EQ(counter(shared_statement(text), "reprepared"), 0u);

  struct Step {
    std::vector<std::string> changes;
    bool uses_index;
  };
  const Step steps[] = {
      {{"CREATE INDEX by_k ON items (k)"}, true},
      {{"DROP INDEX by_k ON items"}, false},
      {{"CREATE INDEX by_k ON items (k)"}, true},
      // Dropped and made again over another field: the name alone must not keep the plan.
      {{"DROP INDEX by_k ON items", "CREATE INDEX by_k ON items (n)"}, false},
      {{"DROP INDEX by_k ON items", "CREATE INDEX by_k ON items (k)"}, true},
  };
  std::uint64_t reprepared = 0;
  for (const auto& step : steps) {
    for (const auto& change : step.changes) ASSERT_TRUE(zql(change).has_value()) << change;
    const std::string& change = step.changes.back();
    EXPECT_EQ(answer(text, a), rows_a) << change;
    EXPECT_EQ(answer(text, {{"k", Value::string("b")}}), std::vector<std::string>{R"({"_id":"i2"})"}) << change;
    const Value statement = shared_statement(text);
    EXPECT_GT(counter(statement, "reprepared"), reprepared) << change;
    reprepared = counter(statement, "reprepared");
    const std::string plan = kept_plan(text);
    EXPECT_EQ(plan.find("by_k") != std::string::npos, step.uses_index) << change << ": " << plan;
  }
}

}  // namespace
}  // namespace zelto::zql_store
