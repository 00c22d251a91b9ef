// Statements come from peers as well as from the host, so a long statement must cost about its
// length in every phase (parsing, resolving, planning, running): each kind of statement whose
// size is in its text runs at sizes ten times apart, and each size must cost less than 25 times
// the size before it (linear work gives about 10, less with the fixed cost of a statement; a step
// that walks all terms per term gives about 100; the margin is for the larger INSERTs'
// checkpoints and a loaded machine, where 15 failed a linear run).
// The terms a host or a peer may pile up without bound go to 100,000: ORDER BY terms, GROUP BY
// keys, projected columns, IN-list elements and ANDed conditions. A size is run only once the
// size before it has passed, so that a step that grows faster than its input fails at 10,000 terms
// instead of holding the test for hours at 100,000.
// Each time is the least of a few runs (one at 100,000), so that a busy machine slows a run
// without failing it; no two runs have the same text, so each one is parsed and resolved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

constexpr double kMostRatio = 25.0;
const std::vector<std::size_t> kUnbounded = {1'000, 10'000, 100'000};
// At the default size limits a document of 100,000 fields is refused for its size.
const std::vector<std::size_t> kInserts = {300, 3'000};

std::string joined(std::size_t n, const char* separator, const std::function<std::string(std::size_t)>& term) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += separator;
    out += term(i);
  }
  return out;
}

std::string field(std::size_t i) { return "f" + std::to_string(i); }

// The collection read, under an alias of the run's own: a statement seen before is served from the
// statement cache, without the parsing and resolving that are to be timed.
std::string few(std::size_t run) { return " FROM few AS r" + std::to_string(run); }

struct Kind {
  std::string name;
  std::vector<std::size_t> sizes;
  // The statement of n terms; `run` tells all runs apart (no two texts alike).
  std::function<std::string(std::size_t n, std::size_t run)> statement;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const std::vector<Kind> kKinds = {
    {"FieldsOfOneInsertedDocument", kInserts,
     [](std::size_t n, std::size_t run) {
       return "INSERT INTO wide DOCUMENTS ({'_id': 'w" + std::to_string(n) + "_" + std::to_string(run) + "', " +
              joined(n, ", ", [](std::size_t i) { return "'f" + std::to_string(i) + "': " + std::to_string(i); }) +
              "})";
     }},
    {"DocumentsOfOneInsert", kInserts,
     [](std::size_t n, std::size_t run) {
       const std::string prefix = "'m" + std::to_string(n) + "_" + std::to_string(run) + "_";
       return "INSERT INTO many DOCUMENTS " + joined(n, ", ", [&](std::size_t i) {
                return "({'_id': " + prefix + std::to_string(i) + "', 'n': " + std::to_string(i) + "})";
              });
     }},
    {"ProjectedColumns", kUnbounded,
     [](std::size_t n, std::size_t run) { return "SELECT " + joined(n, ", ", field) + few(run); }},
    {"AndedConditions", kUnbounded,
     [](std::size_t n, std::size_t run) {
       return "SELECT *" + few(run) + " WHERE " + joined(n, " AND ", [](std::size_t i) {
                return "f" + std::to_string(i) + " = " + std::to_string(i);
              });
     }},
    {"OredConditions", {300, 3'000},
     [](std::size_t n, std::size_t run) {
       return "SELECT *" + few(run) + " WHERE " + joined(n, " OR ", [](std::size_t i) {
                return "f" + std::to_string(i) + " = " + std::to_string(i);
              });
     }},
    {"InListElements", kUnbounded,
     [](std::size_t n, std::size_t run) {
       return "SELECT *" + few(run) + " WHERE f0 IN [" +
              joined(n, ", ", [](std::size_t i) { return std::to_string(i); }) + "]";
     }},
    // n / 2 terms, each naming one of n / 2 projected columns: every term is matched against the
    // projection.
    {"OrderByTerms", kUnbounded,
     [](std::size_t n, std::size_t run) {
       return "SELECT " + joined(n / 2, ", ", field) + few(run) + " ORDER BY " + joined(n / 2, ", ", field);
     }},
    // n / 2 keys and as many projected columns, every column matched against the keys.
    {"GroupByKeys", kUnbounded,
     [](std::size_t n, std::size_t run) {
       return "SELECT " + joined(n / 2, ", ", field) + few(run) + " GROUP BY " + joined(n / 2, ", ", field);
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
  // Two documents that tie on f0, so that sorting them compares more than one key.
  put("few", {R"({"_id":"a","f0":0,"f1":1})", R"({"_id":"b","f0":0,"f2":5})"});
  const Kind& kind = GetParam();
  (void)least_seconds(kind.sizes.front(), 1);  // the first statement pays for the collection and the session
  double before = 0;
  for (std::size_t i = 0; i < kind.sizes.size(); ++i) {
    const std::size_t n = kind.sizes[i];
    const double t = least_seconds(n, n >= 100'000 ? 1 : n >= 10'000 ? 2 : 3);
    if (i != 0) {
      ASSERT_LT(t, kMostRatio * before) << kind.name << ": " << before << " s for " << kind.sizes[i - 1] << " terms, "
                                        << t << " s for " << n;
    }
    before = t;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StatementGrowthTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto::zql_store
