// A SELECT, UPDATE or DELETE with arguments is resolved and planned once and then run with other
// arguments: the plan kept for the first arguments must give, for every later set, the rows (or
// the error) and the stored documents that the statement with those values written into its text
// gives, also where the values alone would have planned it differently (an id list, an empty or
// reversed range, NULL, a value of another type) and after the collection's indexes changed
// under the kept plan.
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

// Writes run in turn, each set of arguments on the documents the earlier sets left.
const ArgumentsCase kWriteCases[] = {
    {"UPDATE items SET n = :n WHERE _id = :id",
     {{{"id", R"("i1")"}, {"n", "10"}}, {{"id", R"("zz")"}, {"n", "1"}}, {{"id", "null"}, {"n", "2"}},
      {{"id", "5"}, {"n", "3"}}, {{"id", R"(["i1","i2"])"}, {"n", "4"}}, {{"id", R"("i3")"}, {"n", "null"}},
      {{"id", R"("i2")"}, {"n", R"("text")"}}, {{"id", R"("i4")"}, {"n", R"([1,{"x":2}])"}}}},
    {"UPDATE items SET a = :a WHERE k = :k",
     {{{"k", R"("a")"}, {"a", "1"}}, {{"k", "null"}, {"a", "2"}}, {{"k", "1"}, {"a", "3"}},
      {{"k", R"(["a","b"])"}, {"a", "4"}}, {{"k", R"({"x":1})"}, {"a", "5"}}, {{"k", R"("b")"}, {"a", R"("b")"}}}},
    // The argument that decides which rows match also decides the new value.
    {"UPDATE items SET n = n + :d WHERE n >= :lo AND n < :hi RETURNING _id, n",
     {{{"d", "1"}, {"lo", "1"}, {"hi", "3"}}, {{"d", "1"}, {"lo", "3"}, {"hi", "1"}}, {{"d", "5"}, {"lo", "2"}, {"hi", "4"}},
      {{"d", "1"}, {"lo", "null"}, {"hi", "3"}}, {{"d", R"("x")"}, {"lo", "0"}, {"hi", "100"}},
      {{"d", "0.5"}, {"lo", R"("0")"}, {"hi", R"("9")"}}}},
    {"UPDATE items SET m = :m WHERE n > :lo ORDER BY n DESC, _id LIMIT 2 RETURNING _id, m",
     {{{"m", "1"}, {"lo", "0"}}, {{"m", "2"}, {"lo", "2"}}, {{"m", "3"}, {"lo", R"("")"}}, {{"m", "4"}, {"lo", "10"}}}},
    {"DELETE FROM items WHERE _id = :id",
     {{{"id", R"("i2")"}}, {{"id", R"("zz")"}}, {{"id", "null"}}, {{"id", R"(["i1","i3"])"}}, {{"id", "7"}},
      {{"id", R"("i5")"}}, {{"id", R"("i5")"}}}},
    {"DELETE FROM items WHERE _id IN :ids RETURNING _id",
     {{{"ids", R"(["i1","i3"])"}}, {{"ids", "[]"}}, {{"ids", R"("i4")"}}, {{"ids", "null"}}, {{"ids", R"(["i5","zz"])"}}}},
    {"DELETE FROM items WHERE k = :k AND :on RETURNING _id",
     {{{"k", R"("a")"}, {"on", "false"}}, {{"k", R"("a")"}, {"on", "true"}}, {{"k", R"("b")"}, {"on", "null"}},
      {{"k", R"("b")"}, {"on", "true"}}}},
    {"EVICT FROM items WHERE n > :lo OR k = :k",
     {{{"lo", "2"}, {"k", R"("b")"}}, {{"lo", "null"}, {"k", "null"}}, {{"lo", R"("")"}, {"k", "1"}}}},
};

// Index changes under kept plans that filter on k, and whether the plan made after each reads
// the index.
struct IndexStep {
  std::vector<std::string> changes;
  bool uses_index;
};
const IndexStep kIndexSteps[] = {
    {{"CREATE INDEX by_k ON items (k)"}, true},
    {{"DROP INDEX by_k ON items"}, false},
    {{"CREATE INDEX by_k ON items (k)"}, true},
    // Dropped and made again over another field: the name alone must not keep the plan.
    {{"DROP INDEX by_k ON items", "CREATE INDEX by_k ON items (n)"}, false},
    {{"DROP INDEX by_k ON items", "CREATE INDEX by_k ON items (k)"}, true},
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

  // What the collection holds, document by document.
  std::vector<std::string> contents(const std::string& collection) {
    return answer("SELECT _id, n, k, a, m FROM " + collection + " ORDER BY _id");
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

TEST_F(KeptPlansTest, AKeptWritePlanLeavesForEveryArgumentTheDocumentsOfTheValuesWrittenIntoTheText) {
  const auto on = [](std::string text, const std::string& collection) {
    text.replace(text.find(" items"), 6, " " + collection);
    return text;
  };
  for (bool indexed : {false, true}) {
    int n = 0;
    for (const auto& c : kWriteCases) {
      // One collection runs the kept statement, its twin the statement with the values written in.
      const std::string kept = (indexed ? "wi" : "w") + std::to_string(n);
      const std::string twin = (indexed ? "oi" : "o") + std::to_string(n++);
      put(kept, kKeptItems);
      put(twin, kKeptItems);
      if (indexed) {
        ASSERT_TRUE(zql("CREATE INDEX by_n ON " + kept + " (n)").has_value());
        ASSERT_TRUE(zql("CREATE INDEX by_k ON " + kept + " (k)").has_value());
      }
      const std::string text = on(c.text, kept);
      for (const auto& args : c.arguments) {
        const std::string literal = on(literal_text(c.text, args), twin);
        auto kept_answer = answer(text, arguments_of(args));
        // A failed assignment quotes its expression as written.
        if (kept_answer.size() == 1 && kept_answer.front().starts_with("error: ")) {
          kept_answer.front() = literal_text(kept_answer.front(), args);
        }
        EXPECT_EQ(kept_answer, answer(literal)) << text << " as " << literal;
        EXPECT_EQ(contents(kept), contents(twin)) << text << " as " << literal;
      }
      EXPECT_NE(contents(kept), answer("SELECT _id, n, k, a, m FROM items ORDER BY _id")) << text << " wrote nothing";
      EXPECT_FALSE(kept_plan(text).empty()) << text;
      EXPECT_EQ(counter(shared_statement(text), "reprepared"), 0u) << text;
    }
  }
}

TEST_F(KeptPlansTest, AKeptWritePlanAsksForTheArgumentsItReads) {
  const std::string text = "UPDATE items SET n = :n WHERE _id = :id";
  ASSERT_TRUE(zql(text, {{"id", Value::string("i1")}, {"n", Value::u64(7)}}).has_value());
  ASSERT_FALSE(kept_plan(text).empty());
  // Neither the condition's argument nor the assignment's may be left out of a later run.
  for (const char* absent : {"id", "n"}) {
    zql_store::Arguments args{{"id", Value::string("i2")}, {"n", Value::u64(8)}};
    args.erase(absent);
    const auto kept = answer(text, args);
    ASSERT_EQ(kept.size(), 1u) << absent;
    EXPECT_NE(kept.front().find("Parameter " + std::string(absent) + " was not provided"), std::string::npos)
        << kept.front();
    // Another text, resolved afresh for these arguments.
    EXPECT_EQ(kept, answer("UPDATE items  SET n = :n WHERE _id = :id", args));
  }
  EXPECT_EQ(answer("SELECT _id, n FROM items WHERE _id IN ['i1', 'i2']"),
            (std::vector<std::string>{R"({"_id":"i1","n":7})", R"({"_id":"i2","n":2})"}));
}

// A statement the store runs whole, without a plan, reads no parameters: it gets the values.
TEST_F(KeptPlansTest, AWriteTheStoreRunsWholeGetsTheValuesOfItsArguments) {
  const std::string update = R"(UPDATE items /*+ {"#disable_dml": true} */ SET n = :n WHERE _id = :id)";
  const std::string remove = R"(DELETE FROM items /*+ {"#disable_dml": true} */ WHERE _id = :id)";
  for (int run = 0; run < 2; ++run) {
    const std::string id = run == 0 ? "i1" : "i2";
    auto updated = zql(update, {{"id", Value::string(id)}, {"n", Value::u64(20 + run)}});
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(answer("SELECT _id, n FROM items WHERE _id = :id", {{"id", Value::string(id)}}),
              std::vector<std::string>{R"({"_id":")" + id + R"(","n":)" + std::to_string(20 + run) + "}"});
    auto removed = zql(remove, {{"id", Value::string(id)}});
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_TRUE(answer("SELECT _id FROM items WHERE _id = :id", {{"id", Value::string(id)}}).empty()) << id;
  }
  EXPECT_EQ(answer("SELECT _id FROM items").size(), kKeptItems.size() - 2);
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

  std::uint64_t reprepared = 0;
  for (const auto& step : kIndexSteps) {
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

TEST_F(KeptPlansTest, AKeptWritePlanIsCheckedAgainWhenTheIndexesChange) {
  const std::string update = "UPDATE items SET n = :n WHERE k = :k";
  const std::string remove = "DELETE FROM items WHERE k = :k";
  const auto written = [&](int step) {
    ASSERT_TRUE(zql(update, {{"k", Value::string("a")}, {"n", Value::u64(100 + step)}}).has_value()) << step;
    const std::string n = std::to_string(100 + step);
    EXPECT_EQ(answer("SELECT _id, n FROM items WHERE k = 'a'"),
              (std::vector<std::string>{R"({"_id":"i1","n":)" + n + "}", R"({"_id":"i3","n":)" + n + "}"}))
        << step;
    // A document made for this step alone goes, and only it.
    put("items", {R"({"_id":"d)" + std::to_string(step) + R"(","k":"gone"})"});
    ASSERT_TRUE(zql(remove, {{"k", Value::string("gone")}}).has_value()) << step;
    EXPECT_TRUE(answer("SELECT _id FROM items WHERE k = 'gone'").empty()) << step;
    EXPECT_EQ(answer("SELECT _id FROM items").size(), kKeptItems.size()) << step;
  };
  written(0);
  std::uint64_t reprepared[2] = {0, 0};
  int step_number = 0;
  for (const auto& step : kIndexSteps) {
    for (const auto& change : step.changes) ASSERT_TRUE(zql(change).has_value()) << change;
    const std::string& change = step.changes.back();
    written(++step_number);
    for (int i = 0; i < 2; ++i) {
      const std::string& text = i == 0 ? update : remove;
      const std::string plan = kept_plan(text);
      EXPECT_FALSE(plan.empty()) << text << " after " << change;
      EXPECT_EQ(plan.find("by_k") != std::string::npos, step.uses_index) << text << " after " << change << ": " << plan;
      const std::uint64_t now = counter(shared_statement(text), "reprepared");
      EXPECT_GT(now, reprepared[i]) << text << " after " << change;
      reprepared[i] = now;
    }
  }
}

}  // namespace
}  // namespace zelto::zql_store
