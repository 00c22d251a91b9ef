// The SQLite backend beside the raw SQLite C API doing the same work on the same schema
// ("CREATE TABLE ... (k BLOB PRIMARY KEY, v BLOB)") and the same pragmas (WAL, synchronous 1,
// mmap_size 30000000, cache_size -32000, temp_store 2, wal_autocheckpoint 5000), each on a
// database file of its own. Every case has up to three rows, all in real time:
//   _Raw     - the C API doing the same work on the calling thread
//   _Task    - our backend awaited from one task on the runtime, the way the store uses it:
//              the whole timing loop runs inside that task
//   _BlockOn - our backend with a `block_on` from the benchmark thread per call (the older
//              figure: it adds a wake-up of the runtime and of the benchmark thread per call)
// The cases:
//   EmptyWriteTxn   - begin a write transaction and commit it (raw: the statements a write
//                     transaction runs: BEGIN IMMEDIATE, the schema version, reading and
//                     writing the counter row, COMMIT)
//   PointGet        - one get of an existing key inside an open read transaction
//   PutBatch1000    - a write transaction writing 1000 rows (16-byte keys, 100-byte values)
//   RangeScan100k   - read all 100,000 rows in key order into owned byte strings
//   GetMultiple2500 - read 2,500 existing keys (chunks of at most 999 per statement)
//   Readers30Writer1 - 30 readers (each 20 read transactions of 10 gets) beside one writer
//                      (5 write transactions of 100 rows), all at once; time per round
// After the runs a table gives each of our rows against its _Raw row, with the goal.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/schema/schema.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"
#include "utils/task_executor.h"
#include "scratch.h"

namespace {

namespace zb = zelto::backend_sqlite3;
namespace sb = zelto::store_backend;
namespace zr = zelto::runtime;
using zr::Task;

// Both databases are filled with keys 0 to 99,999. The gets stay inside that range, the scan stops
// at key_of(kRows), and the cases that write start at or above it, so the counts they check hold
// in whatever order the cases run.
constexpr int kRows = 100000;
// The raw statements spell this table name out in their SQL text, so changing it here means
// changing it there too.
constexpr const char* kTable = "bench";

// Zero-padding to 13 digits makes byte order equal numeric order, which the range scan's bound
// relies on: 42 gives "key0000000000042", 16 bytes. The 17th byte of the buffer holds the
// terminating NUL, which is left out of the key.
sb::Bytes key_of(std::uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "key%013llu", static_cast<unsigned long long>(i));
  return sb::Bytes(buf, buf + 16);
}
// One letter chosen by i % 26 fills the value, then the low eight bits of i replace the first
// byte. For i = 300 that is 'o' (300 % 26 = 14) with a first byte of 44 (300 - 256).
sb::Bytes value_of(std::uint64_t i) {
  sb::Bytes v(100, static_cast<std::uint8_t>('a' + i % 26));
  v[0] = static_cast<std::uint8_t>(i);
  return v;
}

std::filesystem::path temp_dir(const char* name) {
  return zelto::bench::scratch_dir("zelto_sqlite_bench_", name);
}

using zelto::bench::check;

// ------------------------------------------------------------------ raw side

void raw_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite may leave the message null, hence the "?". Aborting keeps a failed statement from
    // being timed as if it had done its work.
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}

// Opens one connection with SQLite's own locking off (NOMUTEX), so a connection must not be used
// by two threads at once. The concurrent case therefore calls this in each of its threads.
sqlite3* raw_open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK,
        "raw open");
  // Waits up to 60 seconds for a lock. Without it a locked database would answer SQLITE_BUSY at
  // once and the checks would abort the program.
  sqlite3_busy_timeout(db, 60000);
  // WAL mode is kept in the file, but the other settings belong to the connection, so they are run
  // again at each open.
  for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = 1", "PRAGMA mmap_size = 30000000",
                        "PRAGMA cache_size = -32000", "PRAGMA temp_store = 2", "PRAGMA wal_autocheckpoint = 5000"}) {
    raw_exec(db, p);
  }
  return db;
}

struct RawDb {
  std::filesystem::path file;
  sqlite3* db = nullptr;
  RawDb() : file(temp_dir("raw") / "db.sql") {
    db = raw_open(file);
    // The table's SQL comes from the backend's own schema function, so the raw table follows the
    // backend if that schema changes.
    raw_exec(db, zb::create_table_sql(kTable, false, false).c_str());
    raw_exec(db, "CREATE TABLE IF NOT EXISTS __zelto_internal__ (k BLOB PRIMARY KEY, v BLOB)");
    // One transaction around the whole fill; otherwise each of the 100,000 inserts would be a
    // commit of its own.
    raw_exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "REPLACE INTO bench VALUES (?1, ?2)", -1, &st, nullptr);
    for (int i = 0; i < kRows; ++i) {
      auto k = key_of(static_cast<std::uint64_t>(i));
      auto v = value_of(static_cast<std::uint64_t>(i));
      sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(st) == SQLITE_DONE, "raw fill");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
  }
};
// Built on the first call and kept until the process ends. The raw cases call it before their
// timing loop, so the fill is not part of any measured time.
RawDb& raw() {
  static RawDb* r = new RawDb;
  return *r;
}

// Copies the column, because SQLite's pointer is good only until the statement is stepped, reset
// or finalized. An empty blob comes as a null pointer with length 0 and gives an empty byte
// string.
sb::Bytes column_bytes(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
  return sb::Bytes(p, p + sqlite3_column_bytes(st, col));
}

// Writes keys first to first + n - 1 in one transaction. The statement is prepared and finalized
// on each call, so that cost is in the measured time; REPLACE lets a key that already exists be
// written again.
void raw_put_batch(sqlite3* db, std::uint64_t first, std::size_t n) {
  raw_exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "REPLACE INTO bench VALUES (?1, ?2)", -1, &st, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    auto k = key_of(first + i);
    auto v = value_of(first + i);
    // SQLITE_STATIC makes SQLite read the buffers in place. That holds because k and v live until
    // after the step, and the next turn binds new buffers before stepping again.
    sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_DONE, "raw put");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  raw_exec(db, "COMMIT");
}

// ------------------------------------------------------------------ our side

struct ZeltoDb {
  // Declared first because the executor below is built from its handle. Members are destroyed in
  // reverse order, so the runtime also outlives what is declared after it.
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 4;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  std::shared_ptr<zb::Backend> backend;
  std::optional<sb::Table> table;

  // Puts the parameter store and the executor into the registry before the builder receives it,
  // then opens the backend and fills the table through the backend's own write path with the same
  // keys and values as the raw side.
  ZeltoDb() {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"),
        zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto opened = rt.block_on(zb::Backend::builder(temp_dir("zelto"), registry).build());
    check(opened.has_value(), "open backend");
    backend = std::move(*opened);
    rt.block_on([](ZeltoDb& z) -> Task<void> {
      auto w = co_await z.backend->write_transaction();
      check(w.has_value(), "begin");
      auto t = co_await (*w)->create_table(kTable, false);
      check(t.has_value(), "create table");
      z.table = *t;
      // The fill is 100 batches of 1,000 rows inside one transaction. The inner loop writes full
      // batches, so kRows has to stay a multiple of 1,000 or extra rows would be written past it.
      for (int first = 0; first < kRows; first += 1000) {
        std::vector<sb::PutEntry> entries;
        for (int i = first; i < first + 1000; ++i) {
          entries.push_back({key_of(static_cast<std::uint64_t>(i)), value_of(static_cast<std::uint64_t>(i)), false});
        }
        check((co_await (*w)->put_batch(*t, entries)).has_value(), "fill");
      }
      check((co_await (*w)->commit()).has_value(), "commit");
    }(*this));
  }
  // Blocks the calling thread until the task is done and hands back its result. The _Task cases
  // call it once around the whole timing loop, the _BlockOn cases inside the loop.
  template <class T>
  T run(Task<T> t) {
    return rt.block_on(std::move(t));
  }
};
// Like raw(), opened and filled on first use, which each case does before its loop starts.
ZeltoDb& zelto_db() {
  static ZeltoDb* z = new ZeltoDb;
  return *z;
}

// ------------------------------------------------------------------ empty write transaction

void BM_EmptyWriteTxn_Raw(benchmark::State& state) {
  sqlite3* db = raw().db;
  sqlite3_stmt *begin = nullptr, *version = nullptr, *read = nullptr, *write = nullptr, *commit = nullptr;
  // The five statements are prepared once, outside the loop, so an iteration pays for binding,
  // stepping and resetting but not for parsing SQL.
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &version, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM __zelto_internal__ where k = ?1", -1, &read, nullptr);
  sqlite3_prepare_v2(db, "REPLACE INTO __zelto_internal__ (k, v) VALUES (?1, ?2)", -1, &write, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::uint64_t counter = 1;
  for (auto _ : state) {
    check(sqlite3_step(begin) == SQLITE_DONE, "raw begin");
    sqlite3_reset(begin);
    check(sqlite3_step(version) == SQLITE_ROW, "raw schema version");
    benchmark::DoNotOptimize(sqlite3_column_int64(version, 0));
    sqlite3_reset(version);
    sqlite3_bind_text(read, 1, "tx_id", 5, SQLITE_STATIC);
    // Either result is accepted: on a new file there is no counter row until the first iteration
    // has written one.
    if (sqlite3_step(read) == SQLITE_ROW) benchmark::DoNotOptimize(column_bytes(read, 0));
    sqlite3_reset(read);
    // The new value comes from this local counter and not from the row just read; that read is
    // made for its cost alone.
    ++counter;
    std::uint8_t bytes[8];
    // Stores the counter lowest byte first: 258 becomes 2, 1, 0, 0, 0, 0, 0, 0.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    sqlite3_bind_text(write, 1, "tx_id", 5, SQLITE_STATIC);
    sqlite3_bind_blob(write, 2, bytes, 8, SQLITE_STATIC);
    check(sqlite3_step(write) == SQLITE_DONE, "raw counter");
    sqlite3_reset(write);
    check(sqlite3_step(commit) == SQLITE_DONE, "raw commit");
    sqlite3_reset(commit);
  }
  for (auto* st : {begin, version, read, write, commit}) sqlite3_finalize(st);
}
void BM_EmptyWriteTxn_Task(benchmark::State& state) {
  auto& z = zelto_db();
  z.run([](ZeltoDb& z, benchmark::State& state) -> Task<void> {
    for (auto _ : state) {
      auto w = co_await z.backend->write_transaction();
      // Testing w first keeps a failed begin from being dereferenced. The transaction object is
      // destroyed at the end of each turn, so its clean-up is timed as well.
      check(w && (co_await (*w)->commit()).has_value(), "empty txn");
    }
  }(z, state));
}
// Each iteration blocks twice, once to begin and once to commit, so two waits of the benchmark
// thread are in the figure.
void BM_EmptyWriteTxn_BlockOn(benchmark::State& state) {
  auto& z = zelto_db();
  for (auto _ : state) {
    auto w = z.run(z.backend->write_transaction());
    check(w && z.run((*w)->commit()).has_value(), "empty txn");
  }
}

// ------------------------------------------------------------------ point get

void BM_PointGet_Raw(benchmark::State& state) {
  sqlite3* db = raw().db;
  // The transaction is opened before the loop, so the gets share one snapshot and no iteration
  // pays for a begin or a commit.
  raw_exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM bench WHERE k = ?1", -1, &st, nullptr);
  std::uint64_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so each key comes up once before any repeats, and
    // neighbouring reads land far apart. For i = 13 the product 102,947 gives key 2,947. The
    // result is below kRows, so the row must exist.
    auto k = key_of((i++ * 7919) % kRows);
    sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_ROW, "raw get");
    benchmark::DoNotOptimize(column_bytes(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  raw_exec(db, "COMMIT");
}
void BM_PointGet_Task(benchmark::State& state) {
  auto& z = zelto_db();
  z.run([](ZeltoDb& z, benchmark::State& state) -> Task<void> {
    auto r = co_await z.backend->read_transaction();
    check(r.has_value(), "read txn");
    std::uint64_t i = 0;
    for (auto _ : state) {
      auto k = key_of((i++ * 7919) % kRows);
      auto v = co_await (*r)->get(*z.table, k);
      // Two tests: the call itself succeeded, and it found a value for the key.
      check(v && *v, "get");
      benchmark::DoNotOptimize(v);
    }
    co_await (*r)->rollback();
  }(z, state));
}
void BM_PointGet_BlockOn(benchmark::State& state) {
  auto& z = zelto_db();
  // Opened before the loop, as in the other two variants, so an iteration holds a single block_on
  // for the get itself.
  auto r = z.run(z.backend->read_transaction());
  check(r.has_value(), "read txn");
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto k = key_of((i++ * 7919) % kRows);
    auto v = z.run((*r)->get(*z.table, k));
    check(v && *v, "get");
    benchmark::DoNotOptimize(v);
  }
  z.run((*r)->rollback());
}

// ------------------------------------------------------------------ put_batch of 1000 rows

void BM_PutBatch1000_Raw(benchmark::State& state) {
  sqlite3* db = raw().db;
  // Starts just past the filled rows: the first iteration writes 100,000 to 100,999, the next
  // 101,000 to 101,999. The rows that the gets and scans read are left alone.
  std::uint64_t first = kRows;
  for (auto _ : state) {
    raw_put_batch(db, first, 1000);
    first += 1000;
  }
}
// Builds the entries before the transaction begins, so the write transaction is open only for the
// put and the commit. Building them is still inside the measured time, as it is on the raw side.
Task<void> put_batch_1000(ZeltoDb& z, std::uint64_t first) {
  std::vector<sb::PutEntry> entries;
  entries.reserve(1000);
  for (std::uint64_t i = first; i < first + 1000; ++i) entries.push_back({key_of(i), value_of(i), false});
  auto w = co_await z.backend->write_transaction();
  check(w.has_value(), "begin");
  check((co_await (*w)->put_batch(*z.table, entries)).has_value(), "put_batch");
  check((co_await (*w)->commit()).has_value(), "commit");
}
// Both of our rows continue the raw side's key sequence far apart, so each writes new rows.
void BM_PutBatch1000_Task(benchmark::State& state) {
  auto& z = zelto_db();
  z.run([](ZeltoDb& z, benchmark::State& state) -> Task<void> {
    // This range would meet the one of the _BlockOn variant at 40,000,000 only after 20,000
    // iterations.
    std::uint64_t first = 20'000'000;
    for (auto _ : state) {
      co_await put_batch_1000(z, first);
      first += 1000;
    }
  }(z, state));
}
void BM_PutBatch1000_BlockOn(benchmark::State& state) {
  auto& z = zelto_db();
  std::uint64_t first = 40'000'000;
  for (auto _ : state) {
    z.run(put_batch_1000(z, first));
    first += 1000;
  }
}

// ------------------------------------------------------------------ range scan of 100,000 rows

void BM_RangeScan100k_Raw(benchmark::State& state) {
  sqlite3* db = raw().db;
  for (auto _ : state) {
    raw_exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    // The bound is exclusive and keeps out the rows above kRows that the write cases add to the
    // same table; without it the count would depend on which cases ran before.
    sqlite3_prepare_v2(db, "SELECT k,v FROM bench WHERE k < ?1 ORDER BY k", -1, &st, nullptr);
    auto until = key_of(kRows);
    sqlite3_bind_blob(st, 1, until.data(), static_cast<int>(until.size()), SQLITE_STATIC);
    std::size_t n = 0;
    // The loop also ends on an error, since it only tests for a row. The count check after the
    // commit is what catches a scan that was cut short.
    while (sqlite3_step(st) == SQLITE_ROW) {
      sb::Row row{column_bytes(st, 0), column_bytes(st, 1)};
      benchmark::DoNotOptimize(row);
      ++n;
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
    check(n == kRows, "raw scan count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
// One full scan in a read transaction of its own, returning the number of rows seen. Both of our
// variants share it, so they differ only in how the task is awaited.
Task<std::size_t> scan_all(ZeltoDb& z) {
  auto r = co_await z.backend->read_transaction();
  check(r.has_value(), "read txn");
  auto until = key_of(kRows);
  auto s = co_await (*r)->get_range(*z.table, sb::KeyRange::before(until), std::nullopt, std::nullopt);
  check(s.has_value(), "get_range");
  std::size_t n = 0;
  // An empty result ends the stream, while a batch that holds an error fails the check. Rows are
  // counted by batch size, so the total does not depend on how the backend splits them.
  while (auto b = co_await s->next_batch()) {
    check(b->has_value(), "scan item");
    n += (*b)->size();
    benchmark::DoNotOptimize(**b);
  }
  co_await (*r)->rollback();
  co_return n;
}
void BM_RangeScan100k_Task(benchmark::State& state) {
  auto& z = zelto_db();
  z.run([](ZeltoDb& z, benchmark::State& state) -> Task<void> {
    for (auto _ : state) check(co_await scan_all(z) == kRows, "scan count");
  }(z, state));
  state.SetItemsProcessed(state.iterations() * kRows);
}
void BM_RangeScan100k_BlockOn(benchmark::State& state) {
  auto& z = zelto_db();
  for (auto _ : state) check(z.run(scan_all(z)) == kRows, "scan count");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ------------------------------------------------------------------ get_multiple of 2,500 keys

std::vector<sb::Bytes> multi_keys() {
  std::vector<sb::Bytes> keys;
  for (std::uint64_t i = 0; i < 2500; ++i) keys.push_back(key_of((i * 37) % kRows));
  return keys;
}

void BM_GetMultiple2500_Raw(benchmark::State& state) {
  sqlite3* db = raw().db;
  const auto keys = multi_keys();
  for (auto _ : state) {
    raw_exec(db, "BEGIN");
    std::size_t n = 0;
    // Splits 2,500 keys into statements of 999, 999 and 502.
    for (std::size_t pos = 0; pos < keys.size(); pos += 999) {
      const std::size_t m = std::min<std::size_t>(999, keys.size() - pos);
      std::string sql = "SELECT k,v FROM bench WHERE k IN (";
      // Writes one placeholder per key, with a comma before each but the first: three keys give
      // "?,?,?". The text depends on the chunk's size, so each chunk prepares its own statement
      // within the measured time.
      for (std::size_t i = 0; i < m; ++i) sql += i ? ",?" : "?";
      sql += ")";
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
      for (std::size_t i = 0; i < m; ++i) {
        // Parameters count from 1 while the chunk counts from 0. The buffers belong to the keys
        // vector, which outlives the statement, so SQLite need not copy them.
        sqlite3_bind_blob(st, static_cast<int>(i + 1), keys[pos + i].data(), static_cast<int>(keys[pos + i].size()),
                          SQLITE_STATIC);
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        sb::Row row{column_bytes(st, 0), column_bytes(st, 1)};
        benchmark::DoNotOptimize(row);
        ++n;
      }
      sqlite3_finalize(st);
    }
    raw_exec(db, "COMMIT");
    check(n == 2500, "raw multi count");
  }
}
// Takes the keys by reference, so the caller has to keep them alive until the task ends. The
// benchmark functions do, as they hold the vector while blocked in run().
Task<std::size_t> read_keys(ZeltoDb& z, const std::vector<sb::Bytes>& keys) {
  auto r = co_await z.backend->read_transaction();
  check(r.has_value(), "read txn");
  auto s = co_await (*r)->get_multiple(*z.table, keys, false);
  check(s.has_value(), "get_multiple");
  std::size_t n = 0;
  while (auto b = co_await s->next_batch()) {
    check(b->has_value(), "multi item");
    n += (*b)->size();
  }
  co_await (*r)->rollback();
  co_return n;
}
void BM_GetMultiple2500_Task(benchmark::State& state) {
  auto& z = zelto_db();
  const auto keys = multi_keys();
  z.run([](ZeltoDb& z, benchmark::State& state, const std::vector<sb::Bytes>& keys) -> Task<void> {
    for (auto _ : state) check(co_await read_keys(z, keys) == 2500, "multi count");
  }(z, state, keys));
}
void BM_GetMultiple2500_BlockOn(benchmark::State& state) {
  auto& z = zelto_db();
  const auto keys = multi_keys();
  for (auto _ : state) check(z.run(read_keys(z, keys)) == 2500, "multi count");
}

// ------------------------------------------------------------------ 30 readers beside 1 writer

constexpr int kReaders = 30;
// With 30 readers this makes 30 * 20 * 10 = 6,000 gets per round, beside 5 * 100 = 500 rows
// written.
constexpr int kReadTxns = 20;
constexpr int kGetsPerTxn = 10;
constexpr int kWriteTxns = 5;
constexpr int kRowsPerWrite = 100;

void BM_Readers30Writer1_Raw(benchmark::State& state) {
  const auto file = raw().file;
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
      // t is captured by value because the loop changes it while the thread runs. The path can be
      // a reference, since the threads are joined before it goes out of scope.
      threads.emplace_back([&file, t] {
        // Starting the threads and opening and closing their connections all happen inside the
        // timed round.
        sqlite3* db = raw_open(file);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT v FROM bench WHERE k = ?1", -1, &st, nullptr);
        for (int x = 0; x < kReadTxns; ++x) {
          raw_exec(db, "BEGIN");
          for (int g = 0; g < kGetsPerTxn; ++g) {
            // Gives each reader 200 keys of its own: reader 2 in transaction 3 reads 2,030 to
            // 2,039. The highest index is 29,199, inside the filled rows, so a missing row is an
            // error.
            auto k = key_of(static_cast<std::uint64_t>((t * 1000 + x * 10 + g) % kRows));
            sqlite3_bind_blob(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
            check(sqlite3_step(st) == SQLITE_ROW, "raw concurrent get");
            benchmark::DoNotOptimize(column_bytes(st, 0));
            sqlite3_reset(st);
          }
          raw_exec(db, "COMMIT");
        }
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one open.
        sqlite3_finalize(st);
        sqlite3_close(db);
      });
    }
    threads.emplace_back([&file, round] {
      sqlite3* db = raw_open(file);
      for (int x = 0; x < kWriteTxns; ++x) {
        // Numbers the write transactions on across rounds so that their keys do not overlap: round
        // 2, x = 3 is transaction 13 and starts at 10,001,300.
        raw_put_batch(db, 10'000'000 + (round * kWriteTxns + static_cast<std::uint64_t>(x)) * kRowsPerWrite,
                      kRowsPerWrite);
      }
      sqlite3_close(db);
    });
    for (auto& th : threads) th.join();
    ++round;
  }
}
void BM_Readers30Writer1_Task(benchmark::State& state) {
  auto& z = zelto_db();
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<zr::JoinHandle<void>> tasks;
    auto h = z.rt.handle();
    for (int t = 0; t < kReaders; ++t) {
      // The lambda captures nothing and takes z and t as parameters. Parameters are kept in the
      // coroutine's frame, while captures would live in the lambda object, which is gone at the
      // end of this statement while the task may still be running.
      tasks.push_back(h.spawn("reader", [](ZeltoDb& z, int t) -> Task<void> {
        for (int x = 0; x < kReadTxns; ++x) {
          auto r = co_await z.backend->read_transaction();
          check(r.has_value(), "concurrent read txn");
          for (int g = 0; g < kGetsPerTxn; ++g) {
            auto k = key_of(static_cast<std::uint64_t>((t * 1000 + x * 10 + g) % kRows));
            auto v = co_await (*r)->get(*z.table, k);
            check(v && *v, "concurrent get");
          }
          co_await (*r)->rollback();
        }
      }(z, t)));
    }
    tasks.push_back(h.spawn("writer", [](ZeltoDb& z, std::uint64_t round) -> Task<void> {
      for (int x = 0; x < kWriteTxns; ++x) {
        // Same key sequence as the raw writer, starting below the 20,000,000 and 40,000,000 ranges
        // of the batch cases that share this table.
        const std::uint64_t first = 10'000'000 + (round * kWriteTxns + static_cast<std::uint64_t>(x)) * kRowsPerWrite;
        std::vector<sb::PutEntry> entries;
        for (std::uint64_t i = first; i < first + kRowsPerWrite; ++i) entries.push_back({key_of(i), value_of(i), false});
        auto w = co_await z.backend->write_transaction();
        check(w.has_value(), "concurrent write txn");
        check((co_await (*w)->put_batch(*z.table, entries)).has_value(), "concurrent put");
        check((co_await (*w)->commit()).has_value(), "concurrent commit");
      }
    }(z, round)));
    // Waits on the benchmark thread for the readers and the writer, so a round lasts until the
    // slowest of them has ended and none runs on into the next.
    for (auto& t : tasks) check(t.blocking_join().has_value(), "join");
    ++round;
  }
}

// Registers the three variants of a case by pasting its name, so PointGet needs BM_PointGet_Raw,
// BM_PointGet_Task and BM_PointGet_BlockOn. Real time is needed because our work runs on the
// runtime's threads, which the benchmark thread's CPU time does not cover. The last line has no
// semicolon; the use supplies it.
#define ZELTO_CASE(name, unit)                                                  \
  BENCHMARK(BM_##name##_Raw)->Unit(benchmark::unit)->UseRealTime();            \
  BENCHMARK(BM_##name##_Task)->Unit(benchmark::unit)->UseRealTime();           \
  BENCHMARK(BM_##name##_BlockOn)->Unit(benchmark::unit)->UseRealTime()
ZELTO_CASE(EmptyWriteTxn, kMicrosecond);
ZELTO_CASE(PointGet, kMicrosecond);
ZELTO_CASE(PutBatch1000, kMillisecond);
ZELTO_CASE(RangeScan100k, kMillisecond);
ZELTO_CASE(GetMultiple2500, kMillisecond);
// Registered by hand, since this case has no _BlockOn variant for the macro to name.
BENCHMARK(BM_Readers30Writer1_Raw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Readers30Writer1_Task)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual rows, then each of our rows against its _Raw row.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Leaves out failed runs and aggregate rows such as means, and guards the division below
      // against zero iterations.
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // Keyed by the bare function name, which is what Finalize looks up. With repetitions a later
      // run overwrites an earlier one, so the table shows the last.
      seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Goal {
      const char* name;
      const char* goal;
    };
    // The names must match the registered functions without "BM_" and the suffix. The goals are
    // only printed, not compared with the ratio; "-" stands for none.
    const Goal cases[] = {{"EmptyWriteTxn", "1.5"},  {"PointGet", "3.0"},        {"PutBatch1000", "-"},
                          {"RangeScan100k", "1.4"}, {"GetMultiple2500", "1.4"}, {"Readers30Writer1", "1.7"}};
    std::printf("\n%-18s %-8s %12s %12s %7s %6s\n", "case", "ours", "ours", "raw", "ratio", "goal");
    for (const auto& c : cases) {
      const auto raw = seconds_.find(std::string("BM_") + c.name + "_Raw");
      for (const char* way : {"Task", "BlockOn"}) {
        const auto ours = seconds_.find(std::string("BM_") + c.name + "_" + way);
        // A pair lacking either side is passed over, as happens when a filter leaves cases out,
        // and for Readers30Writer1 with BlockOn.
        if (raw == seconds_.end() || ours == seconds_.end()) continue;
        // Stored seconds are shown in microseconds whatever unit the case was registered with.
        // Ours at 6.00us against raw at 4.00us prints 1.50x, so above 1 means slower than raw.
        std::printf("%-18s %-8s %10.2fus %10.2fus %6.2fx %6s\n", c.name, way, ours->second * 1e6, raw->second * 1e6,
                    ours->second / raw->second, c.goal);
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark library's own flags out of argv; whatever is left counts as unrecognized
  // and ends the program before any case has run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
