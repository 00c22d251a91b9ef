// The goal table: our statements through the C interface beside Debian's SQLite doing the same
// work, one command for one run:
//
//   zql_goals [--documents=N] [--live-documents=N] [--repetitions=N] [--json=FILE] [--dir=DIR] [--keep]
//
// (defaults 100,000, 1,000,000 and 5; --live-documents=0 leaves the live-query case out; the
// sides' directories are made in DIR, by default the temporary directory, and removed, but with
// --keep our store and SQLite's are left there closed, for bench/zql_goals_tables.py). It
// prints, as Markdown, our time, SQLite's time and the ratio (ours / SQLite) of each case with its
// goal and whether it is met, and writes the same as JSON to FILE. Each side runs in a process of
// its own, one after the other, so that the peak memory and the size on disk are that side's: our
// side (this program again, --side=ours), SQLite's (zql_goals_sqlite beside this program, see
// bench/zql_goals_sqlite.cc), and the live query over its own collection of --live-documents
// documents (--side=live, ours only). Both sides store the same documents of about 300 bytes
// (zql_store_data.h) and run the same cases in the same order, each call binding another value;
// the statements are in zql_goals.h. The program fails (a message and exit status 1) when a
// statement fails or the two sides' row counts differ.
//
// Our side is a host: it includes only zelto.h, opens an instance on a directory, runs each
// statement with zeltoffi_try_exec_statement and its named arguments as a CBOR map, and reads
// every row of a result as CBOR. A case's figure is the median of its timed runs: the repetitions
// times 400 point SELECTs, 200 UPDATEs, 40 indexed SELECTs, 4 live-query commits and 100
// commits with and without observers, and once per repetition each of the others; all but the
// INSERT, the CREATE INDEX and the opening start with one untimed run.
//
// The live query (an indexed SELECT of 100 documents out of 1,000,000) is timed from the start
// of the UPDATE call that commits one of its documents to the moment the observer's change handler
// is called, with the coalescing delay set to 0; the handler hands the library its signal at once. The observers case commits one
// UPDATE to items in blocks, alternately with no observer and with 100 observers of 100 other
// collections (one document each), and gives the ratio of the two medians.
#include "zql_goals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "c_host_util.h"
#include "zelto.h"

namespace {

using namespace zql_goals;
namespace fs = std::filesystem;

using CborWriter = c_host::CborWriter;

// {name: integer, ...}
std::vector<std::uint8_t> integer_args(std::initializer_list<std::pair<const char*, long long>> args) {
  CborWriter w;
  w.begin_object(args.size());
  for (const auto& [name, value] : args) {
    w.key(name);
    w.integer(value);
  }
  return std::move(w.out);
}

// {"docs": [the documents first .. first + count - 1]}
template <class Document>
std::vector<std::uint8_t> documents_args(long long first, long long count, Document document) {
  CborWriter w;
  w.begin_object(1);
  w.key("docs");
  w.begin_array(static_cast<std::size_t>(count));
  for (long long i = first; i < first + count; ++i) document(w, i);
  return std::move(w.out);
}

std::vector<std::uint8_t> items_args(long long first, long long count) {
  return documents_args(first, count, [](CborWriter& w, long long i) { zql_store_bench::goal_item(w, i); });
}

[[noreturn]] void fail_with(const std::string& what, FfiError_t* error) {
  char_p_boxed_t description = zeltoffi_error_description(error);
  const std::string text = what + ": error " + std::to_string(zeltoffi_error_code(error)) + ": " + description;
  zelto_c_string_free(description);
  zeltoffi_error_free(error);
  fail(text);
}

// Every row of a result read as a host reads it: each item's CBOR. The count of rows.
long long read_items(const FfiQueryResult_t* result) {
  const std::size_t count = zeltoffi_query_result_item_count(result);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(result, i);
    check(item != nullptr, "an item of a result");
    slice_boxed_uint8_t cbor = zeltoffi_query_result_item_cbor(item);
    bytes += cbor.len;
    zelto_c_bytes_free(cbor);
    zeltoffi_query_result_item_free(item);
  }
  asm volatile("" : : "r"(bytes));
  return static_cast<long long>(count);
}

Zelto_t* open_instance(const fs::path& root) {
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  const slice_ref_uint8_t config_ref = {config.ptr, config.len};
  FfiResult_Zelto_ptr_t opened =
      zeltoffi_zelto_open_throws(config_ref, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT, root.c_str());
  zelto_c_bytes_free(config);
  if (opened.error) fail_with("opening an instance in " + root.string(), opened.error);
  return opened.value;
}

void close_instance(Zelto_t* zelto) {
  zelto_shutdown(zelto);
  zelto_free(zelto);
}

// One statement as one call: the rows it returned, or for a write the documents it changed.
long long exec(Zelto_t* zelto, const char* statement, const std::vector<std::uint8_t>& args = {}) {
  const slice_ref_uint8_t args_ref = {args.empty() ? nullptr : args.data(), args.size()};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement, args_ref);
  if (r.error) fail_with(statement, r.error);
  const long long rows = read_items(r.value);
  const long long mutated = static_cast<long long>(zeltoffi_query_result_mutated_document_id_count(r.value));
  zeltoffi_query_result_free(r.value);
  return rows ? rows : mutated;
}

// A store observer's change handler: counts the results delivered, keeps the time the latest one
// arrived and its rows, and asks for the next one at once.
struct Watch {
  std::mutex mu;
  std::condition_variable changed;
  long long events = 0;
  long long rows = 0;
  Clock::time_point last;
  FfiStoreObserver_t* observer = nullptr;

  static void on_change(void* env, FfiQueryResult_t* result, ArcDynFn0_void_t signal_next) {
    const auto now = Clock::now();
    auto* w = static_cast<Watch*>(env);
    const long long rows = read_items(result);
    zeltoffi_query_result_free(result);
    {
      std::lock_guard lock(w->mu);
      ++w->events;
      w->rows = rows;
      w->last = now;
    }
    w->changed.notify_all();
    signal_next.call(signal_next.env_ptr);
    signal_next.release(signal_next.env_ptr);
  }
  static void on_free(void*) {}

  void observe(Zelto_t* zelto, const char* statement, const std::vector<std::uint8_t>& args = {}) {
    const slice_ref_uint8_t args_ref = {args.empty() ? nullptr : args.data(), args.size()};
    FfiResult_FfiStoreObserver_ptr_t r =
        zeltoffi_store_register_observer_throws(zelto, statement, args_ref, {this, on_change, on_free});
    if (r.error) fail_with(std::string("registering the observer ") + statement, r.error);
    observer = r.value;
  }
  void cancel() {
    zeltoffi_store_observer_cancel(observer);
    zeltoffi_store_observer_free(observer);
    observer = nullptr;
  }
  // Waits (at most 60 s) until more than `seen` results have arrived; the time of the latest.
  Clock::time_point wait_beyond(long long seen) {
    std::unique_lock lock(mu);
    check(changed.wait_for(lock, std::chrono::seconds(60), [&] { return events > seen; }),
          "an observer's result did not arrive within 60 s");
    return last;
  }
  long long seen() {
    std::lock_guard lock(mu);
    return events;
  }
  long long latest_rows() {
    std::lock_guard lock(mu);
    return rows;
  }
};

void load_items(Zelto_t* zelto, const char* statement, long long n) {
  for (long long first = 0; first < n; first += kLoadBatch) {
    const long long count = std::min(kLoadBatch, n - first);
    check(exec(zelto, statement, items_args(first, count)) == count, std::string(statement) + ": documents written");
  }
}

// Our side's cases, in the order the SQLite side runs them.
void run_ours(const Options& o) {
  const fs::path dir = o.dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const long long n = o.documents;
  Figures figures;

  Zelto_t* zelto = open_instance(dir);
  const auto t_load = Clock::now();
  load_items(zelto, zql::kInsertItems, n);
  check(exec(zelto, zql::kInsertGroups,
             documents_args(0, zql_store_bench::kGroups,
                            [](CborWriter& w, long long k) { zql_store_bench::goal_group(w, k); })) ==
            zql_store_bench::kGroups,
        "groups written");
  exec(zelto, zql::kIndexK);
  std::fprintf(stderr, "ours: %lld documents loaded and indexed in %.1f s, RSS high-water mark %.1f MiB\n", n,
               seconds_since(t_load), case_rss_kib() / 1024);

  figures["point_select"] = timed("point_select", runs_of("point_select", o), 1, [&](long long r) {
    return exec(zelto, zql::kPointSelect, integer_args({{"id", item_of_run(r, n)}}));
  });
  figures["indexed_100"] = timed("indexed_100", runs_of("indexed_100", o), 1, [&](long long r) {
    return exec(zelto, zql::kIndexed, integer_args({{"k", group_of_run(r)}}));
  });
  figures["scan_filter"] =
      timed("scan_filter", runs_of("scan_filter", o), 1, [&](long long) { return exec(zelto, zql::kScan); });
  figures["order_by_limit"] =
      timed("order_by_limit", runs_of("order_by_limit", o), 1, [&](long long) { return exec(zelto, zql::kOrderBy); });
  figures["group_by"] =
      timed("group_by", runs_of("group_by", o), 1, [&](long long) { return exec(zelto, zql::kGroupBy); });
  figures["join_index"] =
      timed("join_index", runs_of("join_index", o), 1, [&](long long) { return exec(zelto, zql::kJoin); });
  figures["update_by_id"] = timed("update_by_id", runs_of("update_by_id", o), 1, [&](long long r) {
    return exec(zelto, zql::kUpdate, integer_args({{"id", item_of_run(r, n)}, {"n", r + 1}}));
  });
  {
    const int runs = runs_of("insert_10k", o);
    std::vector<std::vector<std::uint8_t>> docs;
    for (int r = 0; r < runs; ++r) docs.push_back(items_args(first_inserted_id(r), kInserted));
    figures["insert_10k"] =
        timed("insert_10k", runs, 0, [&](long long r) { return exec(zelto, zql::kInsert, docs[r]); });
  }
  figures["create_index"] = timed(
      "create_index", runs_of("create_index", o), 0, [&](long long) { return exec(zelto, zql::kCreateIndex); },
      [&](int r) {
        if (r > 0) exec(zelto, zql::kDropIndex);
      });

  // A one-document commit with no observer and with 100 observers of other collections, in
  // alternating blocks so that a change of the machine's load shows in both.
  {
    constexpr int kObservers = 100;
    for (int c = 0; c < kObservers; ++c) {
      const std::string insert = "INSERT INTO other_" + std::to_string(c) + " DOCUMENTS (:docs)";
      exec(zelto, insert.c_str(), items_args(c, 1));
    }
    std::deque<Watch> watches(kObservers);
    const int block = std::max(1, runs_of("observers_100", o) / 2);
    std::vector<double> none, with;
    long long commit = 0, rows = 0;
    for (int round = 0; round < 4; ++round) {
      const bool observed = round % 2 == 1;
      if (observed) {
        std::vector<long long> seen;
        for (int c = 0; c < kObservers; ++c) {
          const std::string select = "SELECT * FROM other_" + std::to_string(c);
          seen.push_back(watches[c].seen());
          watches[c].observe(zelto, select.c_str());
        }
        for (int c = 0; c < kObservers; ++c) watches[c].wait_beyond(seen[c]);
      }
      // The first commit of a block is not timed.
      for (int i = 0; i <= block; ++i, ++commit) {
        const auto args = integer_args({{"id", item_of_run(commit + 100'000, n)}, {"n", commit + 1}});
        const auto t0 = Clock::now();
        const long long changed = exec(zelto, zql::kUpdate, args);
        const double t = seconds_since(t0);
        check(changed == 1, "the observed commit changes one document");
        if (i == 0) continue;
        rows += changed;
        (observed ? with : none).push_back(t);
      }
      if (observed) {
        for (auto& w : watches) w.cancel();
      }
    }
    figures["observers_none"] = {median(none), static_cast<long long>(none.size()), rows};
    figures["observers_100"] = {median(with), static_cast<long long>(with.size()), rows};
  }

  close_instance(zelto);
  figures["disk_size"] = {bytes_under(dir), 1, 0};
  figures["open_read_close"] = timed("open_read_close", runs_of("open_read_close", o), 0, [&](long long r) {
    Zelto_t* again = open_instance(dir);
    const long long rows = exec(again, zql::kPointSelect, integer_args({{"id", item_of_run(r, n)}}));
    close_instance(again);
    return rows;
  });
  figures["peak_rss"] = {peak_rss_kib(), 1, 0};
  write_figures(o.out, figures);
  if (!o.keep) fs::remove_all(dir);
}

// The live query over its own collection of --live-documents documents.
void run_live(const Options& o) {
  const fs::path dir = o.dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const long long n = o.live_documents;
  Figures figures;

  Zelto_t* zelto = open_instance(dir);
  const auto t_load = Clock::now();
  load_items(zelto, zql::kInsertLive, n);
  exec(zelto, zql::kIndexLive);
  std::fprintf(stderr, "live: %lld documents loaded and indexed in %.1f s\n", n, seconds_since(t_load));

  exec(zelto, zql::kLiveNoDelay);
  Watch watch;
  watch.observe(zelto, zql::kLiveQuery, integer_args({{"c", kLiveClass}}));
  watch.wait_beyond(0);
  const long long rows = watch.latest_rows();
  check(rows == (n - kLiveClass - 1) / 10'000 + 1, "the live query's first result has every document of its class");

  std::vector<double> latencies, statements;
  const int runs = runs_of("live_query", o);
  long long changed = 0;
  // The first commit is not timed.
  for (int r = 0; r <= runs; ++r) {
    const auto args = integer_args({{"id", live_item_of_run(r, n)}, {"n", r + 1}});
    const long long seen = watch.seen();
    const auto t0 = Clock::now();
    const long long one = exec(zelto, zql::kUpdateLive, args);
    const double statement = seconds_since(t0);
    const auto event = watch.wait_beyond(seen);
    check(one == 1, "the live commit changes one document");
    check(watch.latest_rows() == rows, "the live query's result keeps its rows");
    if (r == 0) continue;
    changed += one;
    latencies.push_back(std::chrono::duration<double>(event - t0).count());
    statements.push_back(statement);
  }
  watch.cancel();
  figures["live_query"] = {median(latencies), runs, changed};
  figures["live_statement"] = {median(statements), runs, changed};
  close_instance(zelto);
  write_figures(o.out, figures);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- the main program

fs::path own_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  check(!ec, "reading /proc/self/exe");
  return self;
}

// Runs a side's process to its end; its failure ends this one.
void run_side(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    execv(argv[0], argv.data());
    std::fprintf(stderr, "zql_goals: cannot run %s: %s\n", argv[0], std::strerror(errno));
    std::_Exit(127);
  }
  int status = 0;
  check(waitpid(pid, &status, 0) == pid, "waitpid");
  std::string line;
  for (const auto& a : all) line += a + " ";
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the side's process failed: " + line);
}

std::string format_time(double s) {
  char text[64];
  if (s < 1e-3) {
    std::snprintf(text, sizeof text, "%.1f us", s * 1e6);
  } else if (s < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", s);
  }
  return text;
}

std::string format_mib(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string format_number(double x, const char* suffix = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%s", x, suffix);
  return text;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

int run_main(const Options& o) {
  const fs::path self = own_executable();
  const fs::path sqlite_program = self.parent_path() / "zql_goals_sqlite";
  const fs::path base = fs::path(o.dir.empty() ? fs::temp_directory_path().string() : o.dir) /
                        ("zql_goals_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  std::vector<std::string> common{"--documents=" + std::to_string(o.documents),
                                  "--repetitions=" + std::to_string(o.repetitions)};
  if (o.keep) common.push_back("--keep");
  auto side_args = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.push_back("--dir=" + (base / name).string());
    a.push_back("--out=" + (base / (name + ".txt")).string());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto t0 = Clock::now();
  run_side(self, side_args("ours", {"--side=ours"}));
  run_side(sqlite_program, side_args("sqlite", {}));
  if (o.live_documents > 0) {
    run_side(self, side_args("live", {"--side=live", "--live-documents=" + std::to_string(o.live_documents)}));
  }
  Figures ours = read_figures((base / "ours.txt").string());
  const Figures sqlite = read_figures((base / "sqlite.txt").string());
  if (o.live_documents > 0) {
    for (auto& [k, f] : read_figures((base / "live.txt").string())) ours[k] = f;
  }
  if (o.keep) {
    std::fprintf(stderr, "zql_goals: the stores are kept in %s and %s\n", (base / "ours").c_str(),
                 (base / "sqlite").c_str());
  } else {
    fs::remove_all(base);
  }

  struct Row {
    const Case* c = nullptr;
    std::string ours, sqlite, ratio_text, goal_text, met_text;
    double ours_value = 0, sqlite_value = 0, ratio = 0;
    bool has_sqlite = true, met = false;
    long long runs = 0;
  };
  std::vector<Row> rows;
  std::vector<std::string> problems;
  for (const auto& c : kCases) {
    Row row;
    row.c = &c;
    auto need = [&](const Figures& side, const char* name, const std::string& key) -> const Figure& {
      auto it = side.find(key);
      if (it == side.end()) fail(std::string("no figure ") + key + " from the " + name + " side");
      return it->second;
    };
    if (c.kind == Case::live) {
      if (o.live_documents == 0) continue;
      const Figure& f = need(ours, "live", "live_query");
      const Figure& s = need(ours, "live", "live_statement");
      row.ours_value = f.value;
      row.ours = format_time(f.value) + " (the UPDATE call: " + format_time(s.value) + ")";
      row.has_sqlite = false;
      row.met = f.value < c.goal;
      row.goal_text = "under " + format_time(c.goal);
      row.runs = f.runs;
    } else if (c.kind == Case::observers) {
      const Figure& with = need(ours, "our", "observers_100");
      const Figure& none = need(ours, "our", "observers_none");
      row.ours_value = with.value;
      row.sqlite_value = none.value;
      row.ours = format_time(with.value) + " (none: " + format_time(none.value) + ")";
      row.has_sqlite = false;
      row.ratio = with.value / none.value;
      row.ratio_text = format_number(row.ratio, "x");
      row.met = row.ratio <= c.goal;
      row.goal_text = "<= " + format_number(c.goal, "x");
      row.runs = with.runs + none.runs;
    } else {
      const Figure& a = need(ours, "our", c.key);
      const Figure& b = need(sqlite, "SQLite", c.key);
      if (a.rows != b.rows) {
        problems.push_back(std::string(c.key) + ": ours returned or changed " + std::to_string(a.rows) +
                           " rows, SQLite " + std::to_string(b.rows));
      }
      row.ours_value = a.value;
      row.sqlite_value = b.value;
      const double scale = c.kind == Case::memory ? 1024.0 : 1.0;
      row.ours = c.kind == Case::ratio ? format_time(a.value) : format_mib(a.value * scale);
      row.sqlite = c.kind == Case::ratio ? format_time(b.value) : format_mib(b.value * scale);
      row.ratio = a.value / b.value;
      row.ratio_text = format_number(row.ratio, "x");
      row.met = row.ratio <= c.goal;
      row.goal_text = "<= " + format_number(c.goal, "x");
      row.runs = a.runs;
    }
    row.met_text = row.met ? "yes" : "**no**";
    rows.push_back(std::move(row));
  }

  std::printf(
      "Goal table: %lld documents of about %d bytes, %lld for the live query; medians of the timed runs "
      "(repetitions %d); whole run %.0f s.\n\n",
      o.documents, zql_store_bench::kGoalDocumentBytes, o.live_documents, o.repetitions, seconds_since(t0));
  std::printf("| Case | ours | SQLite | ours / SQLite | goal | met | runs |\n|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s | %lld |\n", r.c->title, r.ours.c_str(),
                r.has_sqlite ? r.sqlite.c_str() : "-", r.ratio_text.empty() ? "-" : r.ratio_text.c_str(),
                r.goal_text.c_str(), r.met_text.c_str(), r.runs);
  }
  std::fflush(stdout);

  if (!o.json.empty()) {
    std::string j = "{\"documents\":" + std::to_string(o.documents) +
                    ",\"live_documents\":" + std::to_string(o.live_documents) +
                    ",\"repetitions\":" + std::to_string(o.repetitions) + ",\"cases\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const char* unit = r.c->kind == Case::memory ? "KiB" : r.c->kind == Case::disk ? "bytes" : "seconds";
      // The observers case's second figure is ours without observers; the live query has none.
      char other[96] = "\"sqlite\":null";
      if (r.c->kind != Case::live) {
        std::snprintf(other, sizeof other, "\"%s\":%.9g",
                      r.c->kind == Case::observers ? "ours_without_observers" : "sqlite", r.sqlite_value);
      }
      char numbers[512];
      std::snprintf(numbers, sizeof numbers, ",\"unit\":\"%s\",\"ours\":%.9g,%s,\"ratio\":%s,\"goal\":%.9g", unit,
                    r.ours_value, other, r.ratio_text.empty() ? "null" : format_number(r.ratio).c_str(), r.c->goal);
      j += std::string(i ? "," : "") + "{\"case\":" + json_string(r.c->key) + ",\"title\":" + json_string(r.c->title) +
           numbers + ",\"met\":" + (r.met ? "true" : "false") + ",\"runs\":" + std::to_string(r.runs) + "}";
    }
    j += "]}\n";
    std::FILE* f = std::fopen(o.json.c_str(), "w");
    check(f && std::fwrite(j.data(), 1, j.size(), f) == j.size() && std::fclose(f) == 0, "writing " + o.json);
  }
  for (const auto& p : problems) std::fprintf(stderr, "zql_goals: FAILED: %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (o.side.empty()) return run_main(o);
  check(!o.out.empty() && !o.dir.empty(), "a side needs --out and --dir");
  if (o.side == "ours") {
    side_name = "ours";
    run_ours(o);
  } else if (o.side == "live") {
    side_name = "live";
    run_live(o);
  } else {
    fail("unknown side " + o.side);
  }
  // The instance is closed; nothing of the library needs the process's destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
