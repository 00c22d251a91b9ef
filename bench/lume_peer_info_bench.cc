// The device information's two costly reads. The build: one document gathered from a system
// information on SQLite that holds the counts of 100 collections and 100 local subscriptions
// (everything else absent). The store collector: one gathering over a store database whose
// collections hold 10^6 rows, beside a raw `SELECT count(*)` of the same tables through SQLite's C
// API on the same file; `ratio` is the collector's time over the raw count's.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/host_test_support.h"
#include "lume_peer_info/build.h"
#include "lume_peer_store/info/info_worker.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "runtime/runtime.h"
#include "system_info/records.h"
#include "system_info/system_info.h"
#include "scratch.h"

namespace {

namespace zs = zelto::system_info;
namespace zr = zelto::runtime;
using zelto::types::Value;

// Together with kSubscriptions this sets how many payloads BM_LumePeerInfoBuild sends and then
// waits for: 200.
constexpr int kCollections = 100;
constexpr int kSubscriptions = 100;
// The total over all tables of a store database, not the rows of one table.
constexpr std::uint64_t kRows = 1'000'000;

std::filesystem::path temp_dir(const char* name) {
  return zelto::bench::scratch_dir("zelto_lume_peer_info_bench_", name);
}

using zelto::bench::check;

// Opens the backend in `dir` and builds the system information over it, running each task to its
// end on the host. Each result is checked before it is dereferenced, and the backend is moved into
// the system information.
zs::SystemInfo open_info(zelto::configuration::test_host::Host& host, const std::filesystem::path& dir) {
  auto backend = host.run(zelto::backend_sqlite3::Backend::builder(dir, host.registry()).build());
  check(backend.has_value(), "open system info backend");
  auto info = host.run(zs::SystemInfo::over_backend(std::move(*backend), host.registry()));
  check(info.has_value(), "open system info");
  return std::move(*info);
}

void BM_LumePeerInfoBuild(benchmark::State& state) {
  zelto::configuration::test_host::Host host(2);
  zs::SystemInfo info = open_info(host, temp_dir("build"));
  // The build is handed only the registry, so the system information has to be registered there
  // before the timed loop.
  zelto::service_registry::ServiceRegistry registry = host.registry();
  (void)registry.register_service(info);
  // The subscription is made before anything is sent, so that the wait below can count every
  // payload.
  auto stored = *info.subscribe_payloads();
  auto store = *info.register_namespace("store");
  auto replication = *info.register_namespace("replication");
  for (int i = 0; i < kCollections; ++i) {
    // Each collection gets its own count, so collection_7 is stored with 1007.
    store->send(zs::indexed_key("collection_num_docs", "collection_" + std::to_string(i)), Value::u64(1000u + i));
  }
  for (int i = 0; i < kSubscriptions; ++i) {
    // Each entry pairs a statement with its argument. Number 7 selects from collection_7 with n
    // bound to 7.
    replication->send_cbor(zs::indexed_key(zs::kLocalSubscriptionsFolder, std::to_string(i)),
                           zs::to_cbor(zs::LocalSubscriptionEntry{"SELECT * FROM collection_" + std::to_string(i) +
                                                                      " WHERE n > :n",
                                                                  Value::object({{"n", Value::u64(i)}})}));
  }
  // Waits for all 200 payloads before timing starts, so the builds do not run while the input is
  // still arriving. The receiver is a parameter and not a capture: parameters are kept in the
  // coroutine's frame, while captures live in the lambda object. `stored` outlives the run, so the
  // reference stays valid.
  host.run([](zr::broadcast::Receiver<zs::Payload>& rx) -> zr::Task<void> {
    for (int i = 0; i < kCollections + kSubscriptions; ++i) check(static_cast<bool>(co_await rx.recv()), "stored");
  }(stored));
  for (auto _ : state) {
    auto built = host.run(zelto::lume_peer_info::publish::build_lume_peer_info(registry));
    check(built.has_value(), "build");
    benchmark::DoNotOptimize(built);
  }
  (void)host.run(info.shutdown());
}

// A store database of `tables` collections of kRows / tables rows each, filled once per process.
struct StoreDatabase {
  // `tables` holds the SQL table names made by collection_table_name, not the collection names, so
  // raw_count_seconds can put them straight into its queries.
  std::filesystem::path dir;
  std::vector<std::string> tables;
};

// Returns the database for this table count, filling it on the first request. The benchmark
// function may be entered several times while the library settles on an iteration count, and the
// map keeps the million inserts from being repeated.
const StoreDatabase& store_database(zelto::configuration::test_host::Host& host, int tables) {
  static std::map<int, StoreDatabase> made;
  if (auto it = made.find(tables); it != made.end()) return it->second;
  StoreDatabase db{temp_dir(("store" + std::to_string(tables)).c_str()), {}};
  auto backend = host.run(zelto::backend_sqlite3::Backend::builder(db.dir, host.registry()).build());
  check(backend.has_value(), "open store backend");
  // The division must be exact, because raw_count_seconds checks for kRows in total. Ten tables
  // get 100,000 rows each, but three would hold 999,999 in all.
  const std::uint64_t per_table = kRows / static_cast<std::uint64_t>(tables);
  // Stays within the backend's own batch limit, and at 10,000 or below. At 10,000, a table of
  // 100,000 rows takes ten batches.
  const std::uint64_t batch = std::min<std::uint64_t>((*backend)->max_batch_size(), 10'000);
  for (int t = 0; t < tables; ++t) {
    db.tables.push_back(zelto::lume_peer_store::collection_table_name("collection_" + std::to_string(t)));
    const std::string& name = db.tables.back();
    // One transaction creates and fills one table. The name is passed by value, so the task does
    // not depend on `db.tables`, which grows on the next turn.
    host.run([](std::shared_ptr<zelto::store_backend::Backend> b, std::string name, std::uint64_t rows,
                std::uint64_t batch) -> zr::Task<void> {
      auto txn = co_await b->write_transaction();
      check(txn.has_value(), "write transaction");
      auto table = co_await (*txn)->create_collection_table(name);
      check(table.has_value(), "create table");
      std::vector<zelto::store_backend::PutEntry> entries;
      const std::vector<std::uint8_t> value(120, 0xA5);  // about a small document's size
      for (std::uint64_t i = 0; i < rows; ++i) {
        zelto::store_backend::Bytes key(8);
        // Writes the row number with its highest byte first, so byte order equals numeric order
        // and keys are inserted ascending. Row 258 ends in the bytes 1 and 2.
        for (int k = 0; k < 8; ++k) key[k] = static_cast<std::uint8_t>(i >> (56 - 8 * k));
        entries.push_back({std::move(key), zelto::store_backend::Bytes(value.begin(), value.end()), false});
        // Writes when the batch is full or the last row is reached, so a short final batch is not
        // lost.
        if (entries.size() == batch || i + 1 == rows) {
          check((co_await (*txn)->put_batch(*table, entries)).has_value(), "put batch");
          entries.clear();
        }
      }
      check((co_await (*txn)->commit()).has_value(), "commit");
    }(*backend, name, per_table, batch));
  }
  // The reference handed out stays valid when another table count is added later, because std::map
  // does not move its elements.
  return made.emplace(tables, std::move(db)).first->second;
}

// Seconds per raw count of every table, measured here so that both sides of the ratio come
// from the same run.
double raw_count_seconds(const StoreDatabase& db, int rounds) {
  // Reads the file through a separate connection, read-only. NOMUTEX leaves out SQLite's
  // per-connection lock, which is fine as only this thread uses the connection.
  sqlite3* conn = nullptr;
  check(sqlite3_open_v2((db.dir / "db.sql").c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK,
        "raw open");
  // The backend's own cache settings, and one untimed round: both sides count from memory.
  for (const char* p : {"PRAGMA mmap_size = 30000000", "PRAGMA cache_size = -32000"}) {
    check(sqlite3_exec(conn, p, nullptr, nullptr, nullptr) == SQLITE_OK, p);
  }
  const auto count_all = [&] {
    std::uint64_t n = 0;
    for (const std::string& t : db.tables) {
      sqlite3_stmt* st = nullptr;
      // The table name is joined into the text because SQLite binds values, not identifiers.
      check(sqlite3_prepare_v2(conn, ("SELECT count(*) FROM " + t).c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare");
      check(sqlite3_step(st) == SQLITE_ROW, "count");
      n += static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
      // Each statement is finalized after its column is read. sqlite3_close refuses to close a
      // connection that still has open statements.
      sqlite3_finalize(st);
    }
    return n;
  };
  // This pass also proves that the file holds the expected million rows before any time is taken.
  check(count_all() == kRows, "raw count");
  std::uint64_t total = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) total += count_all();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sqlite3_close(conn);
  // Checked after the clock has stopped. For 20 rounds the total must be 20,000,000.
  check(total == kRows * static_cast<std::uint64_t>(rounds), "raw count total");
  return seconds / rounds;
}

void BM_StoreCollector(benchmark::State& state) {
  zelto::configuration::test_host::Host host(2);
  // The benchmark's argument is the number of tables, 1 or 10. The database is filled here, ahead
  // of the timed loop.
  const StoreDatabase& db = store_database(host, static_cast<int>(state.range(0)));
  auto backend = host.run(zelto::backend_sqlite3::Backend::builder(db.dir, host.registry()).build());
  check(backend.has_value(), "reopen store backend");
  // The sender's own cost is the system information's benchmark; here only the counting is timed.
  zs::SystemInfo info = zs::SystemInfo::noop();
  auto sender = *info.register_namespace(zelto::lume_peer_store::info_worker::kNamespace);
  // A clock of its own is kept because the ratio needs the collector's mean time inside this
  // function.
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto gathered = host.run(zelto::lume_peer_store::info_worker::gather_and_publish_once(**backend, info, *sender));
    check(gathered.has_value(), "gather");
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double collector = elapsed / static_cast<double>(state.iterations());
  // Runs after the loop has ended, so the raw counts do not enter the benchmark's reported time.
  const double raw = raw_count_seconds(db, 20);
  state.counters["raw_count_ms"] = raw * 1e3;
  state.counters["collector_ms"] = collector * 1e3;
  // A collector mean of 12 ms against a raw count of 10 ms gives 1.2.
  state.counters["ratio"] = collector / raw;
  // Each iteration counts all the rows, so the items rate reads as rows counted per second for
  // either table count.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}

}  // namespace

BENCHMARK(BM_LumePeerInfoBuild)->Unit(benchmark::kMillisecond);
// One collection of 10^6 rows, and ten of 10^5.
BENCHMARK(BM_StoreCollector)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
