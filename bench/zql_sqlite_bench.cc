// The SQL equivalents of the ZQL-over-store benchmark on Debian's SQLite library, over the same
// documents stored as JSON text (tables of id INTEGER PRIMARY KEY and doc TEXT, read with
// json_extract) and the same index (on json_extract(doc, '$.k') of items). The database is a file
// in WAL mode with synchronous 1, as the store's backend keeps its own. Every row of a result is
// stepped through and each of its columns read as text, as a caller would.
//
// A program of its own: this SQLite cannot be linked beside SQLCipher.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "zql_store_data.h"

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::abort();
  }
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::abort();
  }
}

struct Db {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zelto_zql_sqlite_bench_" + std::to_string(::getpid()));
  sqlite3* db = nullptr;
  long long next_insert_id = 10'000'000;

  Db() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    check(sqlite3_open((dir / "db.sqlite").c_str(), &db) == SQLITE_OK, "open");
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=1; PRAGMA cache_size=-32000; PRAGMA temp_store=2");
    for (const char* t : {"items", "groups", "inserted"}) {
      exec(db, std::string("CREATE TABLE ") + t + "(id INTEGER PRIMARY KEY, doc TEXT NOT NULL)");
    }
    load("items", zql_store_bench::kItems, zql_store_bench::item_json);
    load("groups", zql_store_bench::kGroups, zql_store_bench::group_json);
    exec(db, std::string("CREATE INDEX by_k ON items(json_extract(doc, '$.") + zql_store_bench::kIndexedPath + "'))");
    exec(db, "ANALYZE");
  }
  ~Db() {
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }

  void load(const char* table, long long n, std::string (*json)(long long)) {
    exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("INSERT INTO ") + table + "(id, doc) VALUES(?1, ?2)";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare load");
    for (long long i = 0; i < n; ++i) {
      const std::string doc = json(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_text(st, 2, doc.c_str(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(st) == SQLITE_DONE, "load row");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
  }
};

Db& database() {
  static Db* d = new Db;
  return *d;
}

void run_case(benchmark::State& state, const zql_store_bench::Case& c) {
  using zql_store_bench::Bind;
  auto& d = database();
  long long run = 0;
  for (auto _ : state) {
    std::string docs;
    if (c.bind == Bind::docs) {
      state.PauseTiming();
      docs = zql_store_bench::inserted_json(d.next_insert_id, c.rows);
      d.next_insert_id += c.rows;
      state.ResumeTiming();
      exec(d.db, "BEGIN");
    }
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(d.db, c.sql, -1, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(d.db));
    switch (c.bind) {
      case Bind::none:
        break;
      case Bind::docs:
        sqlite3_bind_text(st, 1, docs.c_str(), static_cast<int>(docs.size()), SQLITE_STATIC);
        break;
      case Bind::id:
        sqlite3_bind_int64(st, 1, (run * 7919) % zql_store_bench::kItems);
        break;
      case Bind::group:
        sqlite3_bind_int64(st, 1, (run * 37) % zql_store_bench::kGroups);
        break;
    }
    ++run;
    long long rows = 0;
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) benchmark::DoNotOptimize(sqlite3_column_text(st, i));
      ++rows;
    }
    check(rc == SQLITE_DONE, sqlite3_errmsg(d.db));
    sqlite3_finalize(st);
    if (c.bind == Bind::docs) exec(d.db, "COMMIT");
    if ((c.bind == Bind::id || c.bind == Bind::group) && rows != c.rows) {
      state.SkipWithError(("wrong row count " + std::to_string(rows)).c_str());
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * c.rows);
}

}  // namespace

int main(int argc, char** argv) { return zql_store_bench::run_cases(argc, argv, run_case); }
