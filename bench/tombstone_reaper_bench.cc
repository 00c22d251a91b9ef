// The tombstone reaper over a store full of expired tombstones, beside a raw SQLite DELETE of the
// same rows. One store on the SQLite backend gets N tombstones in the collection "c" (written
// straight into its table, 10,000 rows per transaction); a copy of its database (the backup API,
// same tables and indexes) is the raw side. Then, each once and in real time:
//   BM_Reap      - one reap of the reaper (maybe_reap_tombstones), TTL 1 second: a scan of every
//                  collection, the decoding of every document, evictions in write transactions
//                  of "tombstone_reap_batch_size" ids
//   BM_RawDelete - "DELETE FROM coll_63 WHERE tombstone = 1" in one transaction of the C API,
//                  with the same pragmas as the backend's connection (WAL, synchronous 1)
// The ratio of the two is printed at the end.
//
//   tombstone_reaper_bench [--tombstones=N]   (N defaults to 100000)
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "crdt/causal/actor_id.h"
#include "lume_peer_store/collection/tombstone_reaping.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/tombstone_reaper/tombstone_reaper.h"
#include "types/ids/document_id.h"
#include "utils/task_executor.h"

namespace {

namespace sb = zelto::store_backend;
namespace zr = zelto::runtime;
using zr::Task;
using Store = zelto::lume_peer_store::lume_peer_store::LumePeerStore;

// The SQL strings in BM_RawDelete and main spell this table name out, so a different collection
// has to be changed there as well.
constexpr const char* kTable = "coll_63";  // the table of the collection "c"
// With the default 100,000 tombstones this makes ten transactions.
constexpr std::uint64_t kRowsPerTxn = 10000;

// Aborts in every build type, unlike assert. Callers put calls with side effects, such as put and
// commit, inside the argument, so it must not be compiled out.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// Clears whatever an earlier process with the same pid left behind. A second call in one process
// would delete the live fixture's database.
std::filesystem::path temp_dir() {
  auto p = std::filesystem::temp_directory_path() / ("zelto_reaper_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Builds a real document with one field, deletes it through its CRDT and serialises the result, so
// the reaper has a genuine document state to decode. The deletion has to come before the
// serialisation, or the row would hold a live document.
sb::Bytes tombstone_of(const zelto::types::DocumentId& id) {
  zelto::types::Value::Object object;
  object.insert_or_assign("x", zelto::types::Value::u64(1));
  auto document = zelto::store::document::Document::new_with(id, zelto::crdt::ActorId::from_siteid64_epoch64(7, 1),
                                                            zelto::types::Value::object(std::move(object)));
  check(document.has_value(), "document");
  check(document->as_crdt_mut().delete_document().has_value(), "delete");
  auto bytes = document->serialize_latest_version_state(false);
  check(bytes.has_value(), "serialise");
  return std::move(*bytes);
}

// Member order matters: executor is initialised from rt, and the constructor body needs the
// runtime, registry and directory ready before it opens the backend and then the store.
struct Fixture {
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 4;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle completion;
  std::filesystem::path dir = temp_dir();
  std::shared_ptr<sb::Backend> backend;
  std::optional<Store> store;
  std::uint64_t rows = 0;

  explicit Fixture(std::uint64_t n) : rows(n) {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto opened = rt.block_on(zelto::backend_sqlite3::Backend::builder(dir / "db", registry).build());
    check(opened.has_value(), "open backend");
    backend = std::move(*opened);
    auto s = rt.block_on(Store::open_with_backend(backend, 7, registry, completion.new_weak_keepalive()));
    check(s.has_value(), "open store");
    store.emplace(std::move(*s));
    // Each range is half-open. For n = 25,000 the calls are [0, 10000), [10000, 20000) and [20000,
    // 25000), the last one cut short by std::min.
    for (std::uint64_t first = 0; first < n; first += kRowsPerTxn) rt.block_on(fill(first, std::min(n, first + kRowsPerTxn)));
    // The wait below must stay longer than this TTL, because it is counted from the last commit
    // and so covers the youngest tombstone too: 1,100 ms against 1 second leaves 100 ms to spare.
    check(params->set("test_tombstone_ttl_override_seconds", zelto::configuration::Seconds{1}).has_value(), "ttl");
    // Every tombstone is older than the TTL by the time of the reap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  // Writes the documents numbered first to end - 1 in a single transaction, going to the backend
  // directly instead of through the store. The first call creates the table and later calls open
  // it.
  Task<void> fill(std::uint64_t first, std::uint64_t end) {
    auto txn = co_await backend->write_transaction_no_timeout();
    check(txn.has_value(), "begin");
    auto entry = co_await (*txn)->table_entry(kTable);
    check(entry.has_value(), "table entry");
    auto table = co_await entry->create_collection_or_open();
    check(table.has_value(), "table");
    for (std::uint64_t i = first; i < end; ++i) {
      // Room for the longest possible name: "doc", the 20 digits of the largest 64-bit number and
      // the terminator make exactly 24. Ordinary indexes are padded to 12 digits, so 42 becomes
      // "doc000000000042".
      char text[24];
      std::snprintf(text, sizeof text, "doc%012llu", static_cast<unsigned long long>(i));
      auto id = zelto::types::DocumentId::try_from_untrusted_str(text);
      check(id.has_value(), "id");
      // The row key is the id's raw bytes, and the same id goes into the document, so key and
      // content agree.
      const sb::Bytes key(id->bytes().begin(), id->bytes().end());
      check((co_await (*txn)->put(*table, key, tombstone_of(*id), true)).has_value(), "put");
    }
    check((co_await (*txn)->commit()).has_value(), "commit");
  }

  // Reads the reaped-tombstone counter from the store's metadata, taking a counter that was never
  // written as 0. The lambda captures nothing and receives the store as a by-value parameter,
  // which the coroutine frame keeps alive across its suspensions.
  std::uint64_t reaped_total() {
    return rt.block_on([](Store s) -> Task<std::uint64_t> {
      auto txn = co_await s.read_transaction();
      check(txn.has_value(), "read");
      auto total = co_await s.metadata().get_vesk<std::uint64_t>(txn->backend(), reaped_path());
      check(total.has_value(), "reaped count");
      co_return total->value_or(0);
    }(*store));
  }
  static sb::Path reaped_path() { return sb::Path{sb::as_bytes(zelto::lume_peer_store::collection::kTombstonesReapedKey)}; }
};

// Benchmark functions receive only a State, so main hands them the fixture and the copy's path
// through these globals, and they hand their times back for the final ratio.
Fixture* g_fixture = nullptr;
std::filesystem::path g_copy;
double g_reap_seconds = 0;
double g_raw_seconds = 0;

void raw_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}

// The query must return an integer in its first column. A count(*) yields a row even for an empty
// table, so zero arrives as SQLITE_ROW with value 0.
std::uint64_t raw_count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare count");
  check(sqlite3_step(st) == SQLITE_ROW, "count");
  const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return n;
}

// Only the reap itself is timed. The check after the loop compares a running total with the number
// of rows written, so it relies on a fresh store and a single pass.
void BM_Reap(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = g_fixture->rt.block_on(
        zelto::sync_docs::tombstone_reaper::maybe_reap_tombstones(*g_fixture->store, *g_fixture->params, nullptr));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    check(ok, "reap");
    state.SetIterationTime(secs);
    g_reap_seconds = secs;
  }
  check(g_fixture->reaped_total() == g_fixture->rows, "every tombstone reaped");
  state.counters["tombstones"] = static_cast<double>(g_fixture->rows);
}

void BM_RawDelete(benchmark::State& state) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(g_copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK, "open copy");
  // Synchronous, cache_size and temp_store belong to a connection and are not carried over by the
  // backup, so they are set here, before the clock starts.
  raw_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=1; PRAGMA cache_size=-32000; PRAGMA temp_store=2");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The commit is inside the timed span, as it is for the reaper. The WHERE clause also keeps
    // SQLite from using its shortcut for an unconditional DELETE, which clears a table without
    // visiting the rows.
    raw_exec(db, "BEGIN IMMEDIATE; DELETE FROM coll_63 WHERE tombstone = 1; COMMIT");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    g_raw_seconds = secs;
  }
  // Counts without the tombstone filter, so a row the DELETE did not match would show up here.
  check(raw_count(db, "SELECT count(*) FROM coll_63") == 0, "every row deleted");
  sqlite3_close(db);
  state.counters["tombstones"] = static_cast<double>(g_fixture->rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t n = 100000;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // 13 is the length of "--tombstones=", so "--tombstones=500" leaves "500" to parse. The flag
    // is withheld from rest because the benchmark library would reject it as unrecognised.
    if (std::strncmp(argv[i], "--tombstones=", 13) == 0) {
      n = std::strtoull(argv[i] + 13, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  // Leaves before the fixture exists, so a mistyped flag costs no set-up time and creates no
  // directory.
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;

  std::fprintf(stderr, "writing %llu tombstones...\n", static_cast<unsigned long long>(n));
  g_fixture = new Fixture(n);
  g_copy = g_fixture->dir / "raw.sql";
  {
    // The copy must be taken before any benchmark runs, since the reap removes the rows from the
    // store's own database.
    sqlite3* db = nullptr;
    check(sqlite3_open_v2((g_fixture->dir / "db" / "db.sql").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
          "open store database");
    sqlite3* copy = nullptr;
    check(sqlite3_open_v2(g_copy.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
          "create copy");
    // The destination comes first in this call. A step of -1 copies all remaining pages at once,
    // and the backup must be finished before either connection is closed.
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db, "main");
    check(backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE, "copy");
    check(sqlite3_backup_finish(backup) == SQLITE_OK, "copy finished");
    sqlite3_close(copy);
    check(raw_count(db, "SELECT count(*) FROM coll_63 WHERE tombstone = 1") == n, "tombstones written");
    sqlite3_close(db);
  }

  // One iteration each, because a run uses up its rows and a second pass would time an empty
  // table.
  benchmark::RegisterBenchmark("BM_RawDelete", BM_RawDelete)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Reap", BM_Reap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The raw time stays 0 when a filter skips BM_RawDelete, and then there is nothing to divide by.
  // As an example, 2 s against 0.1 s prints 20.0x.
  if (g_raw_seconds > 0) {
    std::printf("%llu tombstones: reaper %.3f s, raw SQLite DELETE %.3f s, ratio %.1fx\n",
                static_cast<unsigned long long>(n), g_reap_seconds, g_raw_seconds, g_reap_seconds / g_raw_seconds);
  }
  std::filesystem::remove_all(g_fixture->dir);
  return 0;
}
