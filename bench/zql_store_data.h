// What the ZQL-over-store benchmark and its SQLite counterpart share: the documents (as JSON text,
// which both sides store), the statements and their SQL equivalents, and how many rows each case
// counts per run. Both programs print rows per second and the time of one statement under the same
// case names, so that bench/zql_store_compare puts them side by side. The larger documents of the
// goal table (bench/zql_goals.cc) are made here too.
#pragma once

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

namespace zql_store_bench {

constexpr int kItems = 100'000;
constexpr int kGroups = 1'000;
constexpr int kInserted = 10'000;

// items: 100,000 documents; k names a group, g one of ten classes, v a value spread over 0..1008.
inline std::string item_json(long long i) {
  return "{\"_id\":" + std::to_string(i) + ",\"k\":" + std::to_string(i % kGroups) + ",\"g\":" +
         std::to_string(i % 10) + ",\"v\":" + std::to_string((i * 7) % 1009) + ",\"name\":\"n" + std::to_string(i) +
         "\"}";
}
// groups: 1,000 documents, a tenth of them in each region.
inline std::string group_json(long long k) {
  return "{\"_id\":" + std::to_string(k) + ",\"label\":\"g" + std::to_string(k) + "\",\"region\":" +
         std::to_string(k % 10) + "}";
}
// The documents one INSERT writes: `count` of them, ids from `first` on.
inline std::string inserted_json(long long first, long long count) {
  std::string out = "[";
  for (long long j = 0; j < count; ++j) {
    if (j) out += ",";
    out += item_json(first + j);
  }
  return out + "]";
}

// The goal table's documents (bench/zql_goals.cc): about 300 bytes of JSON each, with the fields of
// item_json and some that only make them as large as an application's: `c` one of 10,000 classes
// (the live query's), `n` what the one-document UPDATE sets, `score` spread over 0..100002 (the
// CREATE INDEX case), a few texts, a list, a nested object, and a text that pads each document to
// kGoalDocumentBytes. `Writer` takes begin_object(n), key(s), integer(v), text(s), boolean(b),
// begin_array(n), end_object() and end_array(), so that one description gives both the JSON text
// the SQLite side stores and the CBOR our side is handed.
constexpr int kGoalDocumentBytes = 300;

template <class Writer>
void goal_item_fields(Writer& w, long long i, bool with_text, const std::string& text) {
  w.begin_object(with_text ? 14 : 13);
  w.key("_id"), w.integer(i);
  w.key("k"), w.integer(i % kGroups);
  w.key("g"), w.integer(i % 10);
  w.key("v"), w.integer((i * 7) % 1009);
  w.key("c"), w.integer(i % 10'000);
  w.key("n"), w.integer(0);
  w.key("score"), w.integer((i * 7919) % 100'003);
  w.key("name"), w.text("n" + std::to_string(i));
  w.key("active"), w.boolean(i % 3 == 0);
  w.key("city"), w.text("city-" + std::to_string(i % 97));
  w.key("tags"), w.begin_array(3);
  for (long long m : {13, 17, 19}) w.text("t" + std::to_string(i % m));
  w.end_array();
  w.key("addr"), w.begin_object(3);
  w.key("street"), w.text(std::to_string(i % 500) + " Long Street");
  w.key("zip"), w.text("Z-" + std::to_string((i * 13) % 99'991));
  w.key("floor"), w.integer(i % 20);
  w.end_object();
  w.key("created"), w.integer(1'700'000'000'000LL + i * 1'000);
  if (with_text) w.key("text"), w.text(text);
  w.end_object();
}

// Words chosen from the id, cut so that the whole JSON text is kGoalDocumentBytes long.
inline std::string goal_item_text(long long i, std::size_t length) {
  static constexpr const char* kWords[] = {"lorem", "ipsum", "dolor", "sit",    "amet",  "tempor",
                                           "magna", "velit", "esse",  "cillum", "fugiat", "nulla"};
  std::string out;
  unsigned long long x = static_cast<unsigned long long>(i) * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out.size() < length) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!out.empty()) out += ' ';
    out += kWords[(x >> 33) % 12];
  }
  out.resize(length);
  return out;
}

// The JSON text of a Writer's calls, compact, in the order written.
struct JsonWriter {
  std::string out;
  std::string pending;  // nothing, or the separator owed before the next value
  void value_start() { out += pending, pending.clear(); }
  void begin_object(std::size_t) { value_start(), out += '{'; }
  void end_object() { out += '}', pending = ","; }
  void begin_array(std::size_t) { value_start(), out += '['; }
  void end_array() { out += ']', pending = ","; }
  void key(const std::string& k) {
    value_start();
    out += '"', out += k, out += "\":";
  }
  void integer(long long v) { value_start(), out += std::to_string(v), pending = ","; }
  void text(const std::string& s) { value_start(), out += '"', out += s, out += '"', pending = ","; }
  void boolean(bool b) { value_start(), out += b ? "true" : "false", pending = ","; }
};

template <class Writer>
void goal_item(Writer& w, long long i) {
  JsonWriter bare;
  goal_item_fields(bare, i, false, "");
  // The text's member costs its key, quotes, colon and comma: 10 bytes.
  const std::size_t rest = bare.out.size() + 10;
  goal_item_fields(w, i, true, goal_item_text(i, rest < kGoalDocumentBytes ? kGoalDocumentBytes - rest : 8));
}

inline std::string goal_item_json(long long i) {
  JsonWriter w;
  goal_item(w, i);
  return w.out;
}

// groups: as group_json.
template <class Writer>
void goal_group(Writer& w, long long k) {
  w.begin_object(3);
  w.key("_id"), w.integer(k);
  w.key("label"), w.text("g" + std::to_string(k));
  w.key("region"), w.integer(k % 10);
  w.end_object();
}

// What a case binds on each run; every run binds another value, as an application would.
enum class Bind {
  none,
  // :docs (ZQL) and ?1 (SQL): the JSON array of `rows` new documents.
  docs,
  // :id and ?1: the id of one stored item, a different one each run.
  id,
  // :k and ?1: one group, a different one each run (kItems / kGroups items each).
  group,
};

struct Case {
  const char* name;
  const char* zql;
  // The same over tables (id INTEGER PRIMARY KEY, doc TEXT) with the same indexes on json_extract.
  const char* sql;
  // Rows counted per run: documents read for the scans, rows returned by the join and by the
  // reads through an id or an index, documents written by the INSERTs.
  long long rows;
  int iterations;
  Bind bind = Bind::none;
};

// Index on items.k for the join, on both sides.
inline constexpr const char* kIndexedPath = "k";

inline constexpr Case kCases[] = {
    {"FilterScan100k", "SELECT * FROM items WHERE v < 100",
     "SELECT doc FROM items WHERE json_extract(doc, '$.v') < 100", kItems, 5},
    {"OrderByLimit100", "SELECT name, v FROM items ORDER BY v DESC, name LIMIT 100",
     "SELECT json_extract(doc, '$.name') AS name, json_extract(doc, '$.v') AS v FROM items "
     "ORDER BY v DESC, name LIMIT 100",
     kItems, 5},
    {"GroupBy3Aggregates", "SELECT g, COUNT(*) AS n, SUM(v) AS s, MAX(v) AS m FROM items GROUP BY g",
     "SELECT json_extract(doc, '$.g') AS g, COUNT(*) AS n, SUM(json_extract(doc, '$.v')) AS s, "
     "MAX(json_extract(doc, '$.v')) AS m FROM items GROUP BY g",
     kItems, 5},
    {"IndexJoin10k",
     "SELECT g.label AS label, i.v AS v FROM groups AS g JOIN items AS i ON i.k = g._id WHERE g.region = 3",
     // CROSS JOIN keeps groups outside, as our plan does: each group looks its items up in the index.
     "SELECT json_extract(g.doc, '$.label') AS label, json_extract(i.doc, '$.v') AS v FROM groups AS g "
     "CROSS JOIN items AS i ON json_extract(i.doc, '$.k') = json_extract(g.doc, '$._id') "
     "WHERE json_extract(g.doc, '$.region') = 3",
     kItems / 10, 5},
    {"Insert10k", "INSERT INTO inserted DOCUMENTS (:docs)",
     "INSERT INTO inserted(id, doc) SELECT json_extract(value, '$._id'), value FROM json_each(?1)", kInserted, 5,
     Bind::docs},
    // Latency of single statements: one document by its id (the table's key on the SQLite side),
    // the 100 items of one group through the index on k, and one INSERT of 1,000 documents.
    {"PointSelectById", "SELECT * FROM items WHERE _id = :id", "SELECT doc FROM items WHERE id = ?1", 1, 2000,
     Bind::id},
    {"IndexedSelect100", "SELECT * FROM items WHERE k = :k",
     "SELECT doc FROM items WHERE json_extract(doc, '$.k') = ?1", kItems / kGroups, 500, Bind::group},
    {"Insert1k", "INSERT INTO inserted DOCUMENTS (:docs)",
     "INSERT INTO inserted(id, doc) SELECT json_extract(value, '$._id'), value FROM json_each(?1)", 1'000, 50,
     Bind::docs},
};

// Registers every case with `run_case` and runs them: both programs time the same cases the same
// way, so their rates can be set side by side.
template <class RunCase>
int run_cases(int argc, char** argv, RunCase run_case) {
  for (const auto& c : kCases) {
    benchmark::RegisterBenchmark(c.name, [&c, run_case](benchmark::State& s) { run_case(s, c); })
        ->Iterations(c.iterations)
        ->UseRealTime()
        ->Unit(c.rows < 1'000 ? benchmark::kMicrosecond : benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zql_store_bench
