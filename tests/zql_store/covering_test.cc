// Every road a SELECT can take gives the same rows: a collection scan (no index), an index scan
// whose documents are fetched (the index with covering turned off) and a covering index scan
// (the index alone). Index keys put all numbers on one scale (40 and 40.0, -0.0 and 0, 2^53 and
// the float 2^53 share a key), so the stored documents mix those with integers beyond a float's
// precision and with strings, and rows are compared kind for kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using types::Value;

const std::vector<std::string> kPeople = {
    R"({"_id":"p01","age":40,"name":"Ada"})",
    R"({"_id":"p02","age":40.0,"name":"Bo"})",
    R"({"_id":"p03","age":-0.0,"name":"Cy"})",
    R"({"_id":"p04","age":0,"name":"Di"})",
    R"({"_id":"p05","age":9007199254740993,"name":"Ed"})",
    R"({"_id":"p06","age":9007199254740992.0,"name":"Fa"})",
    R"({"_id":"p07","age":"forty","name":"Gu"})",
    R"({"_id":"p08","age":40.5,"name":"Hu"})",
    R"({"_id":"p09","age":-7.0,"name":"Io"})",
    R"({"_id":"p10","age":"forty","name":"Jo"})",
    R"({"_id":"p11","name":"Ka"})",
};

struct Statement {
  std::string select;  // the text after "SELECT "
  // The clauses fix the order of the rows.
  bool ordered = false;
};

const Statement kStatements[] = {
    {"_id, age FROM people WHERE age = 40"},
    {"_id, age FROM people WHERE age = 0"},
    {"_id, age FROM people WHERE age > 9007199254740991"},
    // Sorts over projected columns, named by their aliases or by their expressions.
    {"_id, age FROM people WHERE age >= -10 ORDER BY age, _id", true},
    {"_id, age AS a FROM people WHERE age >= -10 ORDER BY people.age, people._id", true},
    {"age FROM people WHERE age >= -10 AND age <= 40 ORDER BY age DESC, _id LIMIT 4", true},
    {"_id FROM people WHERE age >= -10 AND type(age) = 'float'"},
    {"_id, age FROM people WHERE age >= 'a'"},
    {"MIN(age) AS lo, MAX(age) AS hi, SUM(age) AS total FROM people WHERE age >= -10 AND age < 41"},
    {"SUM(age) AS total FROM people WHERE age = 40"},
    {"AVG(age) AS mean FROM people WHERE age = 40"},
    {"age, COUNT(*) AS n FROM people WHERE age >= -10 GROUP BY age"},
    {"DISTINCT age FROM people WHERE age >= -10"},
};

// Read through the intersection of two indexes once an index on name exists too.
const Statement kTwoIndexStatements[] = {
    {"_id, age, name FROM people WHERE age >= -10 AND name >= 'A'"},
    {"age, name FROM people WHERE age >= 0 AND age <= 40 AND name <= 'Gu'"},
};

// Each row's debug text, which names every value's kind (and tells -0.0 from 0).
std::vector<std::string> texts(const std::vector<Value>& rows, bool ordered) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.debug_string());
  if (!ordered) std::ranges::sort(out);
  return out;
}

class CoveringTest : public testing::StoreFixture {
 protected:
  std::vector<std::string> rows(const std::string& text, bool ordered) {
    auto outcome = zql(text);
    EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error());
    if (!outcome) return {};
    return texts(outcome->rows, ordered);
  }
  // Whether the statement's plan reads the index alone.
  bool covering(const std::string& text) {
    auto outcome = zql("EXPLAIN " + text);
    EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error());
    if (!outcome) return false;
    return types::to_json_string(Value::array(outcome->rows)).find(R"("covering":true)") != std::string::npos;
  }
};

TEST_F(CoveringTest, EveryRoadGivesTheRowsOfTheCollectionScanKindForKind) {
  put("people", kPeople);
  std::vector<std::vector<std::string>> reference;
  for (const auto& s : kStatements) reference.push_back(rows("SELECT " + s.select, s.ordered));

  for (const auto& s : kTwoIndexStatements) reference.push_back(rows("SELECT " + s.select, s.ordered));

  create_index("people", "by_age", "age");
  for (std::size_t i = 0; i < std::size(kStatements) + std::size(kTwoIndexStatements); ++i) {
    if (i == std::size(kStatements)) create_index("people", "by_name", "name");
    const auto& s = i < std::size(kStatements) ? kStatements[i] : kTwoIndexStatements[i - std::size(kStatements)];
    const std::string plain = "SELECT " + s.select;
    const std::string fetched = R"(SELECT /*+ {"#disable_covering": true} */ )" + s.select;
    EXPECT_FALSE(reference[i].empty()) << plain;
    EXPECT_TRUE(covering(plain)) << plain;
    EXPECT_FALSE(covering(fetched)) << fetched;
    EXPECT_EQ(rows(plain, s.ordered), reference[i]) << plain;
    EXPECT_EQ(rows(fetched, s.ordered), reference[i]) << fetched;
  }
}

}  // namespace
}  // namespace zelto::zql_store
