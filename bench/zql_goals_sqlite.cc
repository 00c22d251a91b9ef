// The SQLite side of the goal table (bench/zql_goals.cc starts it; it is no program to run by
// hand): Debian's SQLite doing the cases' work over the same documents, stored as JSON text in
// tables of (id INTEGER PRIMARY KEY, doc TEXT) with json_extract expression indexes, in WAL mode
// and with the pragmas our backend sets. Each call prepares its statement, binds its arguments,
// steps through every row reading each column as text, and finalizes, as a host handing SQL text
// to the library per call would. It writes its figures to --out and removes its --dir unless
// given --keep.
//
// A program of its own: this SQLite cannot be linked beside SQLCipher.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zql_goals.h"

namespace {

using namespace zql_goals;
namespace fs = std::filesystem;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fail("SQLite: " + sql + ": " + (err ? err : "?"));
  }
}

sqlite3* open_db(const fs::path& file, bool is_new) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
        "SQLite: open " + file.string());
  sqlite3_busy_timeout(db, sql::kBusyTimeoutMs);
  exec(db, sql::kConnectionPragmas);
  exec(db, sql::kDatabasePragmas);
  if (is_new) exec(db, sql::kNewFilePragmas);
  return db;
}

// A binding of one call: the integer arguments ?1, ?2 ..., or one text for ?1.
struct Binding {
  std::vector<long long> integers;
  const std::string* text = nullptr;
};

// Runs one statement as a call: the rows read, or for a write the rows it changed.
long long run(sqlite3* db, const char* text, const Binding& binding = {}) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) fail(std::string(text) + ": " + sqlite3_errmsg(db));
  for (std::size_t i = 0; i < binding.integers.size(); ++i)
    sqlite3_bind_int64(st, static_cast<int>(i + 1), binding.integers[i]);
  if (binding.text) {
    sqlite3_bind_text(st, 1, binding.text->data(), static_cast<int>(binding.text->size()), SQLITE_STATIC);
  }
  const long long changes_before = sqlite3_total_changes64(db);
  long long rows = 0;
  std::size_t bytes = 0;
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (sqlite3_column_text(st, c)) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
    ++rows;
  }
  if (rc != SQLITE_DONE) fail(std::string(text) + ": " + sqlite3_errmsg(db));
  const bool reads = sqlite3_stmt_readonly(st);
  sqlite3_finalize(st);
  asm volatile("" : : "r"(bytes));
  return reads ? rows : sqlite3_total_changes64(db) - changes_before;
}

void load(sqlite3* db, const char* table, long long n, bool items) {
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  const std::string text = std::string("INSERT INTO ") + table + "(id, doc) VALUES(?1, ?2)";
  check(sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare " + text);
  for (long long i = 0; i < n; ++i) {
    zql_store_bench::JsonWriter w;
    if (items) {
      zql_store_bench::goal_item(w, i);
    } else {
      zql_store_bench::goal_group(w, i);
    }
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_text(st, 2, w.out.data(), static_cast<int>(w.out.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(st) == SQLITE_DONE, std::string("load: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  side_name = "SQLite";
  const Options o = parse_options(argc, argv);
  check(!o.out.empty() && !o.dir.empty(), "the SQLite side needs --out and --dir");
  const fs::path dir = o.dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "db.sqlite";
  const long long n = o.documents;
  Figures figures;

  sqlite3* db = open_db(file, true);
  for (const char* t : {"items", "groups", "inserted"}) {
    exec(db, std::string("CREATE TABLE ") + t + "(id INTEGER PRIMARY KEY, doc TEXT NOT NULL)");
  }
  const auto t_load = Clock::now();
  load(db, "items", n, true);
  load(db, "groups", zql_store_bench::kGroups, false);
  run(db, sql::kIndexK);
  std::fprintf(stderr, "SQLite: %lld documents loaded and indexed in %.1f s\n", n, seconds_since(t_load));

  figures["point_select"] = timed("point_select", runs_of("point_select", o), 1,
                                  [&](long long r) { return run(db, sql::kPointSelect, {{item_of_run(r, n)}}); });
  figures["indexed_100"] = timed("indexed_100", runs_of("indexed_100", o), 1,
                                 [&](long long r) { return run(db, sql::kIndexed, {{group_of_run(r)}}); });
  figures["scan_filter"] =
      timed("scan_filter", runs_of("scan_filter", o), 1, [&](long long) { return run(db, sql::kScan); });
  figures["order_by_limit"] =
      timed("order_by_limit", runs_of("order_by_limit", o), 1, [&](long long) { return run(db, sql::kOrderBy); });
  figures["group_by"] = timed("group_by", runs_of("group_by", o), 1, [&](long long) { return run(db, sql::kGroupBy); });
  figures["join_index"] =
      timed("join_index", runs_of("join_index", o), 1, [&](long long) { return run(db, sql::kJoin); });
  figures["update_by_id"] = timed("update_by_id", runs_of("update_by_id", o), 1, [&](long long r) {
    return run(db, sql::kUpdate, {{item_of_run(r, n), r + 1}});
  });
  {
    const int runs = runs_of("insert_10k", o);
    std::vector<std::string> docs(static_cast<std::size_t>(runs));
    for (int r = 0; r < runs; ++r) docs[r] = "[";
    for (int r = 0; r < runs; ++r) {
      for (long long j = 0; j < kInserted; ++j) {
        if (j) docs[r] += ',';
        docs[r] += zql_store_bench::goal_item_json(first_inserted_id(r) + j);
      }
      docs[r] += ']';
    }
    figures["insert_10k"] = timed("insert_10k", runs, 0, [&](long long r) {
      Binding b;
      b.text = &docs[static_cast<std::size_t>(r)];
      return run(db, sql::kInsert, b);
    });
  }
  {
    const int runs = runs_of("create_index", o);
    figures["create_index"] = timed(
        "create_index", runs, 0, [&](long long) { return run(db, sql::kCreateIndex); },
        [&](int r) {
          if (r > 0) run(db, sql::kDropIndex);
        });
  }
  check(sqlite3_close(db) == SQLITE_OK, "SQLite: close");
  figures["disk_size"] = {bytes_under(dir), 1, 0};

  figures["open_read_close"] = timed("open_read_close", runs_of("open_read_close", o), 0, [&](long long r) {
    sqlite3* again = open_db(file, false);
    const long long rows = run(again, sql::kPointSelect, {{item_of_run(r, n)}});
    check(sqlite3_close(again) == SQLITE_OK, "SQLite: close");
    return rows;
  });
  figures["peak_rss"] = {peak_rss_kib(), 1, 0};
  write_figures(o.out, figures);
  if (!o.keep) fs::remove_all(dir);
  return 0;
}
