// Writes on every road: each statement that changes documents runs on a fresh instance holding the
// suite's documents, on the local road and on the operators' road, over collection scans and over
// the suite's indexes. A read afterwards must find the rows the case states on every road, and the
// `sqlite3` tool, over the documents the write keeps, must give them too where SQL can say which
// those are. A write that fails must fail on every road with the same text and change nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zql_conformance/harness.h"

namespace zelto::zql_conformance {
namespace {

struct WriteCase {
  std::string name;
  std::string write;
  // What the read after the write gives, in order, as the item JSON prints it.
  std::string read;
  std::vector<std::string> rows;
  // The same rows from the sqlite3 tool over the suite's documents; empty where SQL cannot say.
  std::string sqlite;
  bool fails = false;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const std::vector<WriteCase>& write_cases() {
  static const std::vector<WriteCase> cases = {
      {"delete_by_condition", "DELETE FROM items WHERE n > 7", "SELECT _id FROM items ORDER BY _id",
       {R"({"_id":"c"})", R"({"_id":"d"})", R"({"_id":"e"})", R"({"_id":"h"})"},
       "SELECT json_group_array(json_object('_id', id)) FROM (SELECT doc ->> '$._id' AS id FROM items "
       "WHERE NOT coalesce(doc ->> '$.n' > 7, 0) ORDER BY id)"},
      // Over the indexes a union of two index reads.
      {"evict_either", "EVICT FROM items WHERE s = 'x' OR n = 7", "SELECT _id FROM items ORDER BY _id",
       {R"({"_id":"b"})", R"({"_id":"c"})", R"({"_id":"e"})"},
       "SELECT json_group_array(json_object('_id', id)) FROM (SELECT doc ->> '$._id' AS id FROM items "
       "WHERE NOT coalesce(doc ->> '$.s' = 'x' OR doc ->> '$.n' = 7, 0) ORDER BY id)"},
      {"delete_by_ids", "DELETE FROM items USE IDS 'b', 'zz', 'b', 'e'", "SELECT _id FROM items ORDER BY _id",
       {R"({"_id":"a"})", R"({"_id":"c"})", R"({"_id":"d"})", R"({"_id":"h"})"},
       ""},
      {"delete_first", "DELETE FROM items WHERE g = 'p' ORDER BY _id DESC LIMIT 1",
       "SELECT _id FROM items ORDER BY _id",
       {R"({"_id":"a"})", R"({"_id":"c"})", R"({"_id":"d"})", R"({"_id":"e"})", R"({"_id":"h"})"},
       ""},
      {"evict_nothing", "EVICT FROM items WHERE n > 1000", "SELECT count(*) AS k FROM items", {R"({"k":6})"},
       ""},
      {"insert_documents", "INSERT INTO items DOCUMENTS ({'_id': 'x1', 'n': 1}), ({'_id': 'x2'})",
       "SELECT _id, n FROM items WHERE _id >= 'x' ORDER BY _id",
       {R"({"_id":"x1","n":1})", R"({"_id":"x2"})"},
       ""},
      {"insert_select", "INSERT INTO tags SELECT i._id AS _id, i.s AS s FROM items AS i WHERE i.s = 'y'",
       "SELECT _id, s FROM tags ORDER BY _id",
       {R"({"_id":"b","s":"y"})", R"({"_id":"h","s":"y"})", R"({"_id":"t1","s":"x"})", R"({"_id":"t2","s":"y"})",
        R"({"_id":"t3","s":null})", R"({"_id":"t4"})"},
       ""},
      // An id the collection holds already: the statement fails and nothing is written.
      {"insert_conflict", "INSERT INTO items DOCUMENTS ({'_id': 'x1'}), ({'_id': 'a', 'n': 0})",
       "SELECT _id, n FROM items WHERE _id = 'a' OR _id = 'x1'", {R"({"_id":"a","n":40})"}, "", true},
      {"update_then_read", "UPDATE items SET n = 1 WHERE s = 'y'", "SELECT _id, n FROM items WHERE s = 'y' ORDER BY _id",
       {R"({"_id":"b","n":1})", R"({"_id":"h","n":1})"},
       ""},
  };
  return cases;
}

class WritesTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritesTest, EveryRoadWritesTheSame) {
  const WriteCase& c = GetParam();
  if (!c.sqlite.empty()) {
    auto answer = parse_json(test_support::sqlite_json_text(suite().documents, c.sqlite));
    ASSERT_TRUE(answer.has_value() && answer->is_array()) << "sqlite3 gives no JSON array for " << c.name;
    std::vector<std::string> oracle;
    for (const auto& row : answer->as_array()) oracle.push_back(canonical_text(row));
    std::vector<std::string> stated;
    for (const auto& row : c.rows) stated.push_back(canonical_text(*parse_json(row)));
    EXPECT_EQ(oracle, stated) << c.name << ": sqlite3 disagrees with the case";
  }
  const Verdict verdict = isolated([&] {
    Verdict v;
    std::optional<std::string> first_failure;
    for (const bool indexes : {false, true}) {
      for (const bool operators_road : {false, true}) {
        const std::string road = std::string(indexes ? "over indexes" : "over collection scans") +
                                 (operators_road ? ", operators' road" : ", local road");
        Instance instance;
        if (indexes) {
          for (const auto& index : suite().indexes) instance.must(index);
        }
        if (operators_road) instance.must(std::string(kOperatorsRoadOn));
        auto written = instance.exec(c.write);
        // The read is the same on every road.
        if (operators_road) instance.must(std::string(kOperatorsRoadOff));
        if (written.has_value() == c.fails) {
          v.fault += road + ": the write " + (written ? "succeeds" : "fails: " + written.error()) + "\n  ";
        } else if (!written) {
          if (!first_failure) first_failure = written.error();
          if (written.error() != *first_failure) {
            v.fault += road + ": fails with " + written.error() + "\n  elsewhere with " + *first_failure + "\n  ";
          }
        }
        auto read = instance.exec(c.read);
        if (!read) {
          v.fault += road + ": the read fails: " + read.error() + "\n  ";
        } else if (read->texts != c.rows) {
          std::string got;
          for (const auto& t : read->texts) got += "\n    " + t;
          v.fault += road + ": the read gives" + (got.empty() ? std::string("\n    (no rows)") : got) + "\n  ";
        }
        v.trouble += instance.trouble();
      }
    }
    return v;
  });
  EXPECT_TRUE(verdict.trouble.empty()) << c.name << ": " << verdict.trouble;
  EXPECT_TRUE(verdict.fault.empty()) << c.name << ":\n  " << verdict.fault;
}

INSTANTIATE_TEST_SUITE_P(Writes, WritesTest, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace zelto::zql_conformance
