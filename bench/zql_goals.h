// What the goal-table program (bench/zql_goals.cc, our side through the C interface) and its
// SQLite counterpart (bench/zql_goals_sqlite.cc) share: the options, the cases with their goals,
// the statements of both sides, how the cases are timed, and the results file each side's process
// writes for the program that prints the table.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zql_store_data.h"

namespace zql_goals {

// Outside the library's threads nothing may run the process's destructors once a side failed.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "zql_goals: FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

struct Options {
  long long documents = zql_store_bench::kItems;
  long long live_documents = 1'000'000;
  int repetitions = 5;
  std::string json;  // the main program writes the table as JSON here too
  std::string side;  // empty: the main program; "ours" or "live": that side's process
  std::string out;   // a side's results file
  std::string dir;   // a side's directory, or where the main program makes them
  bool keep = false;  // our and SQLite's stores are left in place for a look at their tables
};

inline Options parse_options(int argc, char** argv) {
  Options o;
  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
    auto number = [&](long long lowest) {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < lowest) fail("bad value of " + std::string(name) + ": " + value);
      return n;
    };
    if (name == "--documents") {
      o.documents = number(zql_store_bench::kGroups);
    } else if (name == "--live-documents") {
      o.live_documents = number(0);
      if (o.live_documents != 0 && o.live_documents < 10'000) fail("--live-documents is 0 (skip) or at least 10000");
    } else if (name == "--repetitions") {
      o.repetitions = static_cast<int>(number(1));
    } else if (name == "--json") {
      o.json = value;
    } else if (name == "--side") {
      o.side = value;
    } else if (name == "--out") {
      o.out = value;
    } else if (name == "--dir") {
      o.dir = value;
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      fail("unknown option " + std::string(arg) +
           " (options: --documents=N --live-documents=N --repetitions=N --json=FILE --dir=DIR --keep)");
    }
  }
  return o;
}

// The cases in the order each side runs them. A case's number of timed runs is the repetitions
// times its `runs_per_repetition`; every case but the INSERT, the CREATE INDEX and the opening has
// one untimed run first.
struct Case {
  const char* key;
  const char* title;
  double goal;  // ours / SQLite at most this, or for `live` an absolute time in seconds
  int runs_per_repetition;
  enum Kind { ratio, memory, disk, live, observers } kind = ratio;
};

inline constexpr Case kCases[] = {
    {"point_select", "point SELECT by `_id`, one statement per call", 3, 400},
    {"update_by_id", "UPDATE of one document by `_id`, one statement per call", 3, 200},
    {"indexed_100", "indexed equality predicate, about 100 rows", 3, 40},
    {"scan_filter", "full scan with a non-indexed filter returning 1%", 3, 1},
    {"order_by_limit", "ORDER BY a field DESC LIMIT 100", 3, 1},
    {"group_by", "GROUP BY with COUNT, AVG, MAX", 3, 1},
    {"join_index", "two-way join on an index, 10,000 rows", 4, 1},
    {"insert_10k", "INSERT of 10,000 documents in one statement (CRDT metadata included)", 3, 1},
    {"create_index", "CREATE INDEX on 100,000 documents", 3, 1},
    {"open_read_close", "open, first read and close of an instance on that directory", 10, 1},
    {"peak_rss", "peak memory of the run (RSS high-water mark of each side's process)", 3, 0, Case::memory},
    {"disk_size", "size on disk after close (all files of the directory)", 2.5, 0, Case::disk},
    {"live_query",
     "live query re-run after a one-document commit, 1,000,000 documents (ours only: time from commit to the "
     "observer's event)",
     0.005, 4, Case::live},
    {"observers_100",
     "one-document commit with 100 observers of other collections, against none (ours only: ratio of the two)", 1.1,
     100, Case::observers},
};

inline const Case& case_named(std::string_view key) {
  for (const auto& c : kCases)
    if (key == c.key) return c;
  fail("no case " + std::string(key));
}

inline int runs_of(std::string_view key, const Options& o) {
  return case_named(key).runs_per_repetition * o.repetitions;
}

// The statements. Arguments: :id and ?1 an item's id, :n and ?2 the value the UPDATE sets, :k and
// ?1 a group, :docs and ?1 the documents of one INSERT, :c the live query's class.
namespace zql {
inline constexpr const char* kInsertItems = "INSERT INTO items DOCUMENTS (:docs)";
inline constexpr const char* kInsertGroups = "INSERT INTO groups DOCUMENTS (:docs)";
inline constexpr const char* kIndexK = "CREATE INDEX by_k ON items (k)";
inline constexpr const char* kPointSelect = "SELECT * FROM items WHERE _id = :id";
inline constexpr const char* kUpdate = "UPDATE items SET n = :n WHERE _id = :id";
inline constexpr const char* kIndexed = "SELECT * FROM items WHERE k = :k";
inline constexpr const char* kScan = "SELECT * FROM items WHERE v < 10";
inline constexpr const char* kOrderBy = "SELECT * FROM items ORDER BY v DESC LIMIT 100";
inline constexpr const char* kGroupBy = "SELECT g, COUNT(*) AS n, AVG(v) AS a, MAX(v) AS m FROM items GROUP BY g";
inline constexpr const char* kJoin =
    "SELECT g.label AS label, i.v AS v FROM groups AS g JOIN items AS i ON i.k = g._id WHERE g.region = 3";
inline constexpr const char* kInsert = "INSERT INTO inserted DOCUMENTS (:docs)";
inline constexpr const char* kCreateIndex = "CREATE INDEX by_score ON items (score)";
inline constexpr const char* kDropIndex = "DROP INDEX by_score ON items";
inline constexpr const char* kInsertLive = "INSERT INTO live DOCUMENTS (:docs)";
inline constexpr const char* kIndexLive = "CREATE INDEX by_c ON live (c)";
inline constexpr const char* kLiveQuery = "SELECT * FROM live WHERE c = :c";
inline constexpr const char* kUpdateLive = "UPDATE live SET n = :n WHERE _id = :id";
// The live query's goal holds with the coalescing delay off: each commit re-runs it at once.
inline constexpr const char* kLiveNoDelay = "ALTER SYSTEM SET live_query_coalesce_delay_ms = 0";
}  // namespace zql

namespace sql {
inline constexpr const char* kIndexK = "CREATE INDEX by_k ON items(json_extract(doc, '$.k'))";
inline constexpr const char* kPointSelect = "SELECT doc FROM items WHERE id = ?1";
inline constexpr const char* kUpdate = "UPDATE items SET doc = json_set(doc, '$.n', ?2) WHERE id = ?1";
inline constexpr const char* kIndexed = "SELECT doc FROM items WHERE json_extract(doc, '$.k') = ?1";
inline constexpr const char* kScan = "SELECT doc FROM items WHERE json_extract(doc, '$.v') < 10";
inline constexpr const char* kOrderBy = "SELECT doc FROM items ORDER BY json_extract(doc, '$.v') DESC LIMIT 100";
inline constexpr const char* kGroupBy =
    "SELECT json_extract(doc, '$.g') AS g, COUNT(*) AS n, AVG(json_extract(doc, '$.v')) AS a, "
    "MAX(json_extract(doc, '$.v')) AS m FROM items GROUP BY g";
// CROSS JOIN keeps groups outside, as our plan does: each group looks its items up in the index.
inline constexpr const char* kJoin =
    "SELECT json_extract(g.doc, '$.label') AS label, json_extract(i.doc, '$.v') AS v FROM groups AS g "
    "CROSS JOIN items AS i ON json_extract(i.doc, '$.k') = json_extract(g.doc, '$._id') "
    "WHERE json_extract(g.doc, '$.region') = 3";
inline constexpr const char* kInsert =
    "INSERT INTO inserted(id, doc) SELECT json_extract(value, '$._id'), value FROM json_each(?1)";
inline constexpr const char* kCreateIndex = "CREATE INDEX by_score ON items(json_extract(doc, '$.score'))";
inline constexpr const char* kDropIndex = "DROP INDEX by_score";
// What our backend sets on every connection it opens (backend_sqlite3/opening/builder.cc, with the
// parameters' defaults), and on the database when it makes the file.
inline constexpr const char* kConnectionPragmas =
    "PRAGMA synchronous = 1; PRAGMA mmap_size = 30000000; PRAGMA cache_size = -32000; PRAGMA temp_store = 2; "
    "PRAGMA wal_autocheckpoint = 5000; PRAGMA fullfsync = 0";
inline constexpr const char* kDatabasePragmas = "PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = 134217728";
inline constexpr const char* kNewFilePragmas = "PRAGMA auto_vacuum = 2; VACUUM";
inline constexpr int kBusyTimeoutMs = 60'000;
}  // namespace sql

// Which item, group and value the run-th call of a case binds: another one each run, the same on
// both sides.
inline long long item_of_run(long long run, long long documents) { return (run * 7919 + 11) % documents; }
inline long long group_of_run(long long run) { return (run * 37 + 5) % zql_store_bench::kGroups; }
// Documents per INSERT, and the first id of the run-th INSERT (after every loaded item).
inline constexpr long long kInserted = zql_store_bench::kInserted;
inline long long first_inserted_id(long long run) { return 10'000'000 + run * kInserted; }
// The live query's class, and the run-th updated document in it.
inline constexpr long long kLiveClass = 7;
inline long long live_item_of_run(long long run, long long live_documents) {
  return kLiveClass + 10'000 * ((run * 31 + 3) % (live_documents / 10'000));
}
// Documents per loading statement.
inline constexpr long long kLoadBatch = 10'000;

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double median(std::vector<double> v) {
  check(!v.empty(), "median of no runs");
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One side's figures: per key, the median (seconds, KiB or bytes), the number of timed runs and
// the rows all runs returned or changed together.
struct Figure {
  double value = 0;
  long long runs = 0;
  long long rows = 0;
};
using Figures = std::map<std::string, Figure>;

inline void write_figures(const std::string& path, const Figures& figures) {
  std::ofstream out(path);
  for (const auto& [key, f] : figures) {
    char line[256];
    std::snprintf(line, sizeof line, "%s %.9g %lld %lld\n", key.c_str(), f.value, f.runs, f.rows);
    out << line;
  }
  check(out.good(), "writing " + path);
}

inline Figures read_figures(const std::string& path) {
  Figures figures;
  std::ifstream in(path);
  check(in.good(), "reading " + path);
  std::string key;
  Figure f;
  while (in >> key >> f.value >> f.runs >> f.rows) figures[key] = f;
  return figures;
}

// The largest RSS high-water mark a case reached, in KiB: each case's mark is reset after it is
// read (case_rss_kib), which lowers what getrusage reports too, so the run's peak is kept here.
inline double highest_case_rss_kib = 0;

// The RSS high-water mark since the previous call (VmHWM of /proc/self/status, KiB), then reset
// through /proc/self/clear_refs so that the next call gives the next case's own; 0 where the
// kernel offers neither.
inline double case_rss_kib() {
  double kib = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) kib = std::strtod(line.c_str() + 6, nullptr);
    }
  }
  highest_case_rss_kib = std::max(highest_case_rss_kib, kib);
  std::ofstream("/proc/self/clear_refs") << "5";
  return kib;
}

// The resident part of the process's mappings of database files (db.sql) now, in KiB: each
// connection maps the start of its file on its own (`sqlite3_mmap_size`), and a page two mappings
// touched counts twice in the RSS.
inline double mapped_database_rss_kib() {
  double kib = 0;
  bool database = false;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      database = line.ends_with("/db.sql");
    } else if (database && line.starts_with("Rss:")) {
      kib += std::strtod(line.c_str() + 4, nullptr);
    }
  }
  return kib;
}

// The process's RSS high-water mark in KiB.
inline double peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::max({static_cast<double>(usage.ru_maxrss), highest_case_rss_kib, case_rss_kib()});
}

// The bytes of every file under `dir`.
inline double bytes_under(const std::filesystem::path& dir) {
  double total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += static_cast<double>(entry.file_size());
  }
  return total;
}

// The side a process runs, for its progress lines.
inline const char* side_name = "main";

inline double steady_seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Times the calls run(0) .. run(runs - 1) of case `key` after `warmup` untimed ones (run(runs) and
// on); `run` returns the rows of its call. `before(i)`, untimed, prepares the i-th timed call. The
// progress line names the span of the timed runs on the steady clock (CLOCK_MONOTONIC), which a
// profile recorded with that clock can be cut to.
template <class Run, class Before>
Figure timed(const char* key, int runs, int warmup, Run run, Before before) {
  for (int i = 0; i < warmup; ++i) (void)run(runs + i);
  std::vector<double> times;
  Figure f;
  const auto begin = Clock::now();
  for (int i = 0; i < runs; ++i) {
    before(i);
    const auto t0 = Clock::now();
    f.rows += run(i);
    times.push_back(seconds_since(t0));
  }
  f.value = median(times);
  f.runs = runs;
  std::fprintf(stderr,
               "%s: %s: median %.6f s of %d runs (steady clock %.3f to %.3f s), RSS high-water mark %.1f MiB "
               "(mapped database files now %.1f MiB)\n",
               side_name, key, f.value, runs, steady_seconds(begin), steady_seconds(Clock::now()), case_rss_kib() / 1024,
               mapped_database_rss_kib() / 1024);
  return f;
}

template <class Run>
Figure timed(const char* key, int runs, int warmup, Run run) {
  return timed(key, runs, warmup, run, [](int) {});
}

}  // namespace zql_goals
