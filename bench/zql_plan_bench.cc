// Resolving and planning ZQL statements, beside SQLite preparing the same statements over the same
// tables and indexes, in one run.
//
// Three statements: a typical SELECT whose WHERE two indexes can serve, an IN list of 1,000
// values on an indexed field, and a three-way join. For each, the ZQL side parses, resolves and
// plans (over the in-memory store access, which answers at once, so only the planner's own work
// is timed); the SQLite side runs sqlite3_prepare_v2, which parses, resolves names and chooses
// indexes. Counters: microseconds per statement for each side and ratio = ZQL time / SQLite time.
// Every iteration must plan (and prepare) successfully, or the run stops with an error.
#include <benchmark/benchmark.h>

#include <sqlcipher/sqlite3.h>

#include <ctime>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/planner/planner.h"
#include "zql/resolver/records/statement.h"

namespace {

using zelto::zql::flags::FeatureFlags;
using zelto::zql::access::testing::FakeStoreAccess;
using zelto::zql::planner::Planner;
using zelto::zql::resolver::Statement;
using zelto::zql_shared::IndexDescriptor;
using zelto::zql_shared::IndexKey;
using zelto::zql_shared::IndexPath;

constexpr std::uint64_t kFlags = FeatureFlags::kJoins | FeatureFlags::kLenientTypes;

struct Case {
  std::string zql;
  std::string sql;
};

// The same text serves both languages.
std::string in_list(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "'make" + std::to_string(i) + "'";
  }
  return out;
}

const Case& typical() {
  static const Case c{"SELECT name, year FROM cars WHERE make = 'volvo' AND year > 2015 ORDER BY year LIMIT 20",
                      "SELECT name, year FROM cars WHERE make = 'volvo' AND year > 2015 ORDER BY year LIMIT 20"};
  return c;
}
const Case& in_1000() {
  static const Case c{"SELECT * FROM cars WHERE make IN (" + in_list(1000) + ")",
                      "SELECT * FROM cars WHERE make IN (" + in_list(1000) + ")"};
  return c;
}
const Case& join3() {
  static const Case c{
      "SELECT c.name AS car, o.name AS owner, p.city FROM cars c JOIN owners o ON o.car = c._id JOIN places p ON p.owner = o._id "
      "WHERE c.make = 'volvo'",
      "SELECT c.name AS car, o.name AS owner, p.city FROM cars c JOIN owners o ON o.car = c.id JOIN places p ON p.owner = o.id "
      "WHERE c.make = 'volvo'"};
  return c;
}

IndexDescriptor index_on(const char* name, const char* field) {
  return IndexDescriptor{.index_name = name,
                         .collection = "",
                         .keys = {IndexKey{.key = IndexPath::top_level(field),
                                           .direction = zelto::types::QuerySortDirection::Ascending,
                                           .include_missing = false}}};
}

struct ZqlSide {
  FakeStoreAccess store;
  zelto::runtime::Runtime rt;

  ZqlSide() : rt(std::move(*zelto::runtime::Runtime::create(zelto::runtime::RuntimeOptions{.worker_threads = 1}))) {
    store.set_feature_flags(FeatureFlags(kFlags));
    store.add_index("default", "cars", index_on("by_make", "make"));
    store.add_index("default", "cars", index_on("by_year", "year"));
    store.add_index("default", "owners", index_on("by_car", "car"));
    store.add_index("default", "places", index_on("by_owner", "owner"));
  }

  // Parse, resolve and plan; the failure's text, or empty.
  std::string plan(const std::string& text) {
    auto statement = Statement::parse(text, {}, kFlags);
    if (!statement) return statement.error().message();
    Planner planner(*statement, store, nullptr, false, "", std::nullopt);
    auto planned = rt.block_on(planner.plan_select(*statement->as_select()));
    return planned ? std::string() : planned.error().message();
  }
};

struct SqliteSide {
  sqlite3* db = nullptr;
  SqliteSide() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE cars(id TEXT PRIMARY KEY, name, make, year);"
                 "CREATE INDEX by_make ON cars(make); CREATE INDEX by_year ON cars(year);"
                 "CREATE TABLE owners(id TEXT PRIMARY KEY, name, car); CREATE INDEX by_car ON owners(car);"
                 "CREATE TABLE places(id TEXT PRIMARY KEY, city, owner); CREATE INDEX by_owner ON places(owner);",
                 nullptr, nullptr, nullptr);
  }
  ~SqliteSide() { sqlite3_close(db); }
  bool prepare(const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr);
    sqlite3_finalize(stmt);
    return rc == SQLITE_OK;
  }
};

// Process CPU time: the planner runs on the runtime's worker thread, not the caller's.
double cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void Plan_vs_SQLite(benchmark::State& state, const Case& (*which)()) {
  const Case& c = which();
  ZqlSide zql;
  SqliteSide sqlite;
  constexpr int kRounds = 20;
  double t_zql = 0, t_sql = 0;
  for (auto _ : state) {
    const double t0 = cpu_us();
    for (int i = 0; i < kRounds; ++i) {
      if (const std::string failure = zql.plan(c.zql); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
      }
    }
    const double t1 = cpu_us();
    for (int i = 0; i < kRounds; ++i) {
      if (!sqlite.prepare(c.sql)) {
        state.SkipWithError(sqlite3_errmsg(sqlite.db));
        return;
      }
    }
    const double t2 = cpu_us();
    t_zql += t1 - t0;
    t_sql += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kRounds;
  state.counters["zql_us"] = t_zql / n;
  state.counters["sqlite_us"] = t_sql / n;
  state.counters["ratio"] = t_zql / t_sql;
}

BENCHMARK_CAPTURE(Plan_vs_SQLite, typical_two_indexes, &typical)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_CAPTURE(Plan_vs_SQLite, in_list_1000, &in_1000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_CAPTURE(Plan_vs_SQLite, join_three_way, &join3)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
