// The conformance table: every case of cases.txt run through the C interface, its rows compared
// with the rows the table states, text for text (number kinds, digits and member order as the
// item JSON must print them); where SQL and ZQL agree, the `sqlite3` tool over the same documents
// must give those rows too. A case in known_faults.txt ("table <case>") must fail, so the list
// goes when the faults do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zql_conformance/harness.h"

namespace zelto::zql_conformance {
namespace {

class TableTest : public ::testing::TestWithParam<Case> {};

std::string listed(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "\n    " + t;
  return texts.empty() ? "\n    (no rows)" : out;
}

TEST_P(TableTest, GivesTheTablesRows) {
  const Case& c = GetParam();
  // The table's own rows checked by an oracle nobody here wrote, whatever the engine does.
  if (!c.sqlite.empty()) {
    auto answer = parse_json(test_support::sqlite_json_text(suite().documents, c.sqlite));
    ASSERT_TRUE(answer.has_value() && answer->is_array()) << "sqlite3 gives no JSON array for " << c.name;
    Rows oracle;
    for (const auto& row : answer->as_array()) oracle.values.push_back(row);
    Rows table;
    for (const auto& row : c.rows) table.values.push_back(*parse_json(row));
    EXPECT_EQ(comparable(oracle, c.ordered), comparable(table, c.ordered))
        << c.name << " (cases.txt:" << c.line << "): sqlite3 disagrees with the table";
  }

  const Verdict verdict = isolated([&] {
    Instance instance;
    for (const auto& statement : c.setup) instance.must(statement);
    Verdict v;
    // The local road where the plan can take it, then every plan on the operators' road: both
    // must give the table's rows.
    for (const bool operators_road : {false, true}) {
      if (operators_road) instance.must(std::string(kOperatorsRoadOn));
      const std::string road = operators_road ? "on the operators' road " : "";
      auto got = instance.exec(c.zql, c.args);
      if (!got) {
        v.fault += road + "fails: " + got.error() + "\n  ";
        continue;
      }
      std::vector<std::string> want = c.rows;
      std::vector<std::string> have = got->texts;
      if (!c.ordered) {
        std::ranges::sort(want);
        std::ranges::sort(have);
      }
      if (want != have) v.fault += road + "gives" + listed(got->texts) + "\n  the table says" + listed(c.rows) + "\n  ";
    }
    v.trouble = instance.trouble();
    return v;
  });
  EXPECT_TRUE(verdict.trouble.empty()) << c.name << ": " << verdict.trouble;
  const std::string& fault = verdict.fault;
  const bool known = known_faults("table").contains(c.name);
  if (known) {
    EXPECT_FALSE(fault.empty()) << c.name << " is listed in known_faults.txt but gives the table's rows now: "
                                << "take \"table " << c.name << "\" off the list";
    if (!fault.empty()) std::cout << "known fault " << c.name << ": " << fault << "\n";
  } else {
    EXPECT_TRUE(fault.empty()) << c.name << " (cases.txt:" << c.line << ") " << c.zql << "\n  " << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TableTest, ::testing::ValuesIn(suite().cases),
                         [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace zelto::zql_conformance
