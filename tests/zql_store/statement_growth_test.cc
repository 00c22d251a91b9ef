// Statements come from peers as well as from the host, so a long statement must cost about its
// length: each kind of statement whose size is in its text runs at n and at 10n terms, and the
// time of the larger must stay within 25 times that of the smaller (linear work gives about 10,
// less with the fixed cost of a statement; a step that walks all terms per term gives about 100;
// the margin is for the larger INSERTs' checkpoints and a loaded machine, where 15 failed a linear run).
// Each time is the least of a few runs, so that a busy machine slows a run without failing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

constexpr std::size_t kSmall = 300;
constexpr std::size_t kLarge = 10 * kSmall;
constexpr double kMostRatio = 25.0;

std::string joined(std::size_t n, const char* separator, const std::function<std::string(std::size_t)>& term) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += separator;
    out += term(i);
  }
  return out;
}

struct Kind {
  std::string name;
  // The statement of n terms; `run` tells the runs of one size apart (the ids of inserts).
  std::function<std::string(std::size_t n, std::size_t run)> statement;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const std::vector<Kind> kKinds = {
    {"FieldsOfOneInsertedDocument",
     [](std::size_t n, std::size_t run) {
       return "INSERT INTO wide DOCUMENTS ({'_id': 'w" + std::to_string(n) + "_" + std::to_string(run) + "', " +
              joined(n, ", ", [](std::size_t i) { return "'f" + std::to_string(i) + "': " + std::to_string(i); }) +
              "})";
     }},
    {"DocumentsOfOneInsert",
     [](std::size_t n, std::size_t run) {
       const std::string prefix = "'m" + std::to_string(n) + "_" + std::to_string(run) + "_";
       return "INSERT INTO many DOCUMENTS " + joined(n, ", ", [&](std::size_t i) {
                return "({'_id': " + prefix + std::to_string(i) + "', 'n': " + std::to_string(i) + "})";
              });
     }},
    {"ProjectedColumns",
     [](std::size_t n, std::size_t) {
       return "SELECT " + joined(n, ", ", [](std::size_t i) { return "f" + std::to_string(i); }) + " FROM few";
     }},
    {"AndedConditions",
     [](std::size_t n, std::size_t) {
       return "SELECT * FROM few WHERE " + joined(n, " AND ", [](std::size_t i) {
                return "f" + std::to_string(i) + " = " + std::to_string(i);
              });
     }},
    {"OredConditions",
     [](std::size_t n, std::size_t) {
       return "SELECT * FROM few WHERE " + joined(n, " OR ", [](std::size_t i) {
                return "f" + std::to_string(i) + " = " + std::to_string(i);
              });
     }},
    {"OrderByTerms",
     [](std::size_t n, std::size_t) {
       return "SELECT * FROM few ORDER BY " + joined(n, ", ", [](std::size_t i) { return "f" + std::to_string(i); });
     }},
};

class StatementGrowthTest : public testing::StoreFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  // The least real time of `runs` runs of the statement of n terms.
  double least_seconds(std::size_t n, int runs) {
    double least = 0;
    for (int r = 0; r < runs; ++r) {
      const std::string text = GetParam().statement(n, run_++);
      const auto start = std::chrono::steady_clock::now();
      auto outcome = zql(text);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(outcome.has_value()) << text.substr(0, 80) << ": " << (outcome ? "" : outcome.error());
      least = r == 0 ? t : std::min(least, t);
    }
    return least;
  }

 private:
  std::size_t run_ = 0;
};

TEST_P(StatementGrowthTest, TenTimesTheTermsCostAboutTenTimesAsMuch) {
  put("few", {R"({"_id":"a","f0":0,"f1":1})", R"({"_id":"b","f0":0,"f2":5})", R"({"_id":"c"})"});
  (void)least_seconds(kSmall, 1);  // the first statement pays for the collection and the session
  const double small = least_seconds(kSmall, 3);
  const double large = least_seconds(kLarge, 3);
  EXPECT_LT(large, kMostRatio * small) << GetParam().name << ": " << small << " s for " << kSmall << " terms, "
                                       << large << " s for " << kLarge;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatementGrowthTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::zql_store
