// The system-information writer beside raw SQLite inserts of the same rows. Each iteration sends
// 2,000 values (one namespace, 100 keys, 20 seconds each, 1 to 3 byte CBOR values) and waits until
// the writer has committed them all; the raw side inserts the same row keys and values through the
// C API on the calling thread, 20 rows per transaction (the writer's default batch), with the
// backend's pragmas (WAL, synchronous 1, mmap_size 30000000, cache_size -32000, temp_store 2,
// wal_autocheckpoint 5000), each on a database file of its own. Goal: the writer at least half as
// many rows per second as the raw inserts.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "system_info/implementation.h"
#include "system_info/system_info.h"
#include "types/value/value_cbor.h"
#include "utils/task_executor.h"
#include "scratch.h"

namespace {

namespace zs = zelto::system_info;
namespace zr = zelto::runtime;

constexpr int kKeys = 100;
constexpr int kSeconds = 20;
constexpr int kRows = kKeys * kSeconds;
constexpr int kBatch = 20;

std::filesystem::path temp_dir(const char* name) {
  return zelto::bench::scratch_dir("zelto_system_info_bench_", name);
}

using zelto::bench::check;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kKeys; ++i) out.push_back("fs_usage_" + std::to_string(i));
    return out;
  }();
  return k;
}

// Row i of round r: key i % kKeys, second r * kSeconds + i / kKeys, value i.
std::uint64_t stamp(std::uint64_t round, int i) { return 1'700'000'000 + round * kSeconds + static_cast<std::uint64_t>(i / kKeys); }

void raw_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}

void BM_RawSqliteInserts(benchmark::State& state) {
  const auto file = temp_dir("raw") / "db.sql";
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK,
        "raw open");
  for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = 1", "PRAGMA mmap_size = 30000000",
                        "PRAGMA cache_size = -32000", "PRAGMA temp_store = 2", "PRAGMA wal_autocheckpoint = 5000"}) {
    raw_exec(db, p);
  }
  raw_exec(db, "CREATE TABLE system_info (k BLOB PRIMARY KEY, v BLOB)");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "REPLACE INTO system_info VALUES (?1, ?2)", -1, &st, nullptr) == SQLITE_OK, "prepare");
  std::uint64_t round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      if (i % kBatch == 0) raw_exec(db, "BEGIN IMMEDIATE");
      const auto key = zs::implementation::row_key("core", keys()[static_cast<std::size_t>(i % kKeys)], stamp(round, i));
      const auto value = zelto::types::to_cbor_bytes(zelto::types::Value::u64(static_cast<std::uint64_t>(i)));
      sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "raw insert");
      sqlite3_reset(st);
      if (i % kBatch == kBatch - 1) raw_exec(db, "COMMIT");
    }
    ++round;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SystemInfoWriter(benchmark::State& state) {
  zr::RuntimeOptions o;
  o.worker_threads = 4;
  zr::Runtime rt = std::move(*zr::Runtime::create(o));
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
      std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
  (void)registry.register_service(zelto::configuration::ParameterStore::create(executor, {file}, file));
  (void)registry.register_service(executor);
  auto backend = rt.block_on(zelto::backend_sqlite3::Backend::builder(temp_dir("zelto"), registry).build());
  check(backend.has_value(), "open backend");
  std::atomic<std::uint64_t> now{0};
  zs::Options options;
  options.timestamper = [&now] { return now.load(std::memory_order_relaxed); };
  auto info = rt.block_on([](std::shared_ptr<zelto::backend_sqlite3::Backend> b, zelto::service_registry::ServiceRegistry r,
                             zs::Options opts) -> zr::Task<zs::Result<zs::SystemInfo>> {
    co_return co_await zs::SystemInfo::over_backend(std::move(b), r, std::move(opts));
  }(std::move(*backend), registry, std::move(options)));
  check(info.has_value(), "open system info");
  auto sender = *info->register_namespace("core");
  auto stored = *info->subscribe_payloads();
  std::uint64_t round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      now.store(stamp(round, i), std::memory_order_relaxed);
      sender->send(keys()[static_cast<std::size_t>(i % kKeys)], zelto::types::Value::u64(static_cast<std::uint64_t>(i)));
    }
    rt.block_on([](zr::broadcast::Receiver<zs::Payload>& rx) -> zr::Task<void> {
      for (int i = 0; i < kRows; ++i) check(static_cast<bool>(co_await rx.recv()), "stored");
    }(stored));
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)rt.block_on(info->shutdown());
}

BENCHMARK(BM_RawSqliteInserts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemInfoWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
