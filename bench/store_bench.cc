// The document store's collections on the SQLite backend beside the raw SQLite C API writing and
// reading the same rows of the same collection table, each on a database file of its own with
// the backend's pragmas (WAL, synchronous 1, mmap_size 30000000, cache_size -32000, temp_store 2,
// wal_autocheckpoint 5000); the raw side goes through SQLite's own "unix" file layer.
//
// The raw side's table is the one the backend makes for a collection ("coll_<hex of the name>"
// with k BLOB PRIMARY KEY, v BLOB, s INTEGER, tombstone INTEGER NOT NULL DEFAULT 0, and the
// indexes on s and on (tombstone, k)). Its rows are not made up: after our side of a case has
// run, the rows it committed (k, v, tombstone, grouped by commit id) are read back from our file
// and the raw side writes exactly those bytes, one transaction per commit of ours.
//
// Every case runs a fixed number of iterations (the whole program stays within a few minutes) and
// all times are real time. Our loops run inside one task on the runtime, the way the store is used.
//   Write10k     - Collection::write of 10,000 new small documents (documents built untimed)
//                  in one write transaction, then commit
//   Insert10k    - the same through insert_value_with_strategy (UpdateAll): the document is
//                  built from its value and the stored version is read first
//   Write10k_Raw - BEGIN IMMEDIATE, one REPLACE per row of the same bytes, COMMIT
//   Batch100k    - prepare_batched_write, accumulate_write of 100,000 new documents (built
//                  untimed), finish_batched_write, commit; raw: as Write10k_Raw with 100,000 rows
//   GetMiss      - get of an id that was never read before (decoded and cached) in an open read
//                  transaction
//   GetHit       - get of ids read before (1,000 ids in turn, all in the document cache)
//   PointGet_Raw - "SELECT v ... WHERE k = ?1" into an owned byte string in one read transaction,
//                  the ids in the order GetMiss reads them (the raw row for GetMiss)
//   PointGetHot_Raw - the same over the ids GetHit reads (the raw row for GetHit)
//   Scan100k     - documents() of a collection of 100,000 documents, every item taken;
//                  raw: "SELECT k,v ... WHERE tombstone = 0 ORDER BY k" into owned byte strings
//   Reap100k     - reap_tombstones (TTL 0) of 100,000 expired tombstones, written untimed before
//                  each iteration (the same stored bytes under 100,000 ids): the scan with every
//                  row decoded, eviction in batches of 10,000 ids, each re-checked row by row
//                  inside its own write transaction, and the reaping times recorded; raw: the same
//                  rows deleted by key ("DELETE ... WHERE k = ?1") in transactions of 10,000 keys.
//                  These run first, while the store holds no other collection to scan.
// After the runs a table gives each of our rows against its raw row: the median time per iteration
// over the repetitions (run with --benchmark_repetitions=3 or so), its range, and the ratio of the
// medians. The CPU column means little for our rows: the benchmark thread only waits for the task.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/schema/schema.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/tombstone_reaping.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "utils/task_executor.h"

namespace {

namespace zb = zelto::backend_sqlite3;
namespace zr = zelto::runtime;
namespace lps = zelto::lume_peer_store;
using zr::Task;
using zelto::types::DocumentId;
using zelto::types::Value;
using Store = lps::lume_peer_store::LumePeerStore;
using Document = zelto::store::document::Document;
using lps::collection::Collection;

constexpr int kSmallBatch = 10'000;
constexpr int kBigBatch = 100'000;
constexpr int kScanRows = 100'000;
constexpr int kHitIds = 1'000;
constexpr int kReapRows = 100'000;
constexpr int kReapBatch = 10'000;
constexpr const char* kReapCollection = "reaped";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::abort();
  }
}

std::filesystem::path temp_dir(const char* name) {
  auto p = std::filesystem::temp_directory_path() / ("zelto_store_bench_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Ids sort in the order they are made, so every commit appends at the end of the table.
DocumentId doc_id(char prefix, std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%09llu", prefix, static_cast<unsigned long long>(n));
  return DocumentId::from_trusted_str(buf);
}

// A small document: a few fields of the usual kinds.
Value doc_value(std::uint64_t n) {
  Value::Object o;
  o.insert_or_assign("name", Value::string("user-" + std::to_string(n)));
  o.insert_or_assign("age", Value::u64(20 + n % 60));
  o.insert_or_assign("score", Value::f64(static_cast<double>(n % 1000) / 10.0));
  o.insert_or_assign("active", Value::u64(n % 2));
  o.insert_or_assign("city", Value::string(n % 3 == 0 ? "Lisbon" : "Oslo"));
  return Value::object(std::move(o));
}

// ------------------------------------------------------------------ raw side

void raw_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::abort();
  }
}

sqlite3* raw_open(const std::filesystem::path& file, bool read_only) {
  sqlite3* db = nullptr;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX;
  // The backend makes its own file layer the process's default once it opens; the raw side names
  // SQLite's own, so that its syncs are SQLite's alone.
  check(sqlite3_open_v2(file.c_str(), &db, flags, "unix") == SQLITE_OK, "raw open");
  sqlite3_busy_timeout(db, 60000);
  if (!read_only) {
    for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = 1", "PRAGMA mmap_size = 30000000",
                          "PRAGMA cache_size = -32000", "PRAGMA temp_store = 2", "PRAGMA wal_autocheckpoint = 5000"}) {
      raw_exec(db, p);
    }
  }
  return db;
}

struct RawRow {
  std::vector<std::uint8_t> k, v;
  int tombstone = 0;
};

std::vector<std::uint8_t> column_bytes(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(st, col));
}

struct RawDb {
  std::filesystem::path file = temp_dir("raw") / "db.sql";
  sqlite3* db = raw_open(file, false);
  std::int64_t commit_id = 1;

  void create_collection_table(const std::string& table) {
    raw_exec(db, zb::create_table_sql(table, false, true));
    raw_exec(db, "CREATE INDEX IF NOT EXISTS idx_" + table + "_s ON " + table + " (s)");
    raw_exec(db, "CREATE INDEX IF NOT EXISTS idx_" + table + "_tombstone ON " + table + " (tombstone, k)");
  }
  // One write transaction of these rows.
  void put_rows(const std::string& table, const std::vector<RawRow>& rows, std::size_t first, std::size_t n) {
    raw_exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, ("REPLACE INTO " + table + " VALUES (?1, ?2, ?3, ?4)").c_str(), -1, &st,
                             nullptr) == SQLITE_OK,
          "raw prepare");
    ++commit_id;
    for (std::size_t i = first; i < first + n; ++i) {
      const auto& r = rows[i];
      sqlite3_bind_blob(st, 1, r.k.data(), static_cast<int>(r.k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, r.v.data(), static_cast<int>(r.v.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, commit_id);
      sqlite3_bind_int(st, 4, r.tombstone);
      check(sqlite3_step(st) == SQLITE_DONE, "raw put");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
  }
};
RawDb& raw() {
  static RawDb* r = new RawDb;
  return *r;
}

// ------------------------------------------------------------------ our side

struct Ours {
  std::optional<zr::Runtime> rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 4;
    return std::optional<zr::Runtime>(std::move(*zr::Runtime::create(o)));
  }();
  zelto::utils::TaskExecutor executor{rt->handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle shutdown;
  std::filesystem::path dir = temp_dir("ours");
  std::optional<Store> store;

  Ours() {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"),
        zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto backend = rt->block_on(zb::Backend::builder(dir, registry).build());
    check(backend.has_value(), "open backend");
    std::shared_ptr<zelto::store_backend::Backend> shared = std::move(*backend);
    auto opened = rt->block_on(Store::open_with_backend(shared, 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
  }
  template <class T>
  T run(Task<T> t) {
    return rt->block_on(std::move(t));
  }
  Collection collection(const char* name) {
    auto c = lps::traits::collection(*store, name);
    check(c.has_value(), "collection");
    return std::move(*c);
  }
  Task<lps::transaction::WriteTransaction> write_txn() {
    auto txn = co_await store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
        zelto::store_write_transaction_context::TxnOriginator::user()));
    check(txn.has_value(), "write transaction");
    co_return std::move(*txn);
  }
  // The rows our side committed to the collection, in commit order then key order, read from our
  // file with the C API.
  std::vector<RawRow> committed_rows(const char* collection) {
    sqlite3* db = raw_open(dir / "db.sql", true);
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "SELECT k, v, tombstone FROM " + lps::collection_table_name(collection) + " ORDER BY s, k";
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare committed rows");
    std::vector<RawRow> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back({column_bytes(st, 0), column_bytes(st, 1), sqlite3_column_int(st, 2)});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
};
Ours& ours() {
  static Ours* o = new Ours;
  return *o;
}

std::vector<Document> make_docs(const zelto::crdt::ActorId& actor, char prefix, std::uint64_t first, int n) {
  std::vector<Document> docs;
  docs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::uint64_t k = first + static_cast<std::uint64_t>(i);
    auto d = Document::new_with(doc_id(prefix, k), actor, doc_value(k));
    check(d.has_value(), "new document");
    docs.push_back(std::move(*d));
  }
  return docs;
}

Task<zelto::crdt::ActorId> actor_of(Ours& o) {
  auto txn = co_await o.store->read_transaction();
  check(txn.has_value(), "read transaction");
  auto actor = co_await o.store->actor_id(*txn);
  check(actor.has_value(), "actor id");
  { auto ended = std::move(*txn); }  // a read transaction ends when dropped
  co_return *actor;
}

// One batched write of these documents, committed.
Task<void> batched_write(Ours& o, const Collection& c, const zelto::crdt::ActorId& actor, std::vector<Document> docs) {
  auto txn = co_await o.write_txn();
  auto prepared = co_await c.prepare_batched_write(txn);
  check(prepared.has_value(), "prepare batched write");
  lps::collection::BatchedWriteState state;
  for (auto& d : docs) {
    check((co_await c.accumulate_write(actor, std::move(d), nullptr, txn, *prepared, state)).has_value(),
          "accumulate write");
  }
  check((co_await c.finish_batched_write(*prepared, state, txn, true)).has_value(), "finish batched write");
  check((co_await std::move(txn).commit()).has_value(), "commit");
}

// The raw side of a write case: the rows our side committed, one transaction per commit of ours.
void raw_write_case(benchmark::State& state, const char* collection, int per_txn) {
  static std::map<std::string, std::vector<RawRow>> captured;
  auto& rows = captured[collection];
  if (rows.empty()) rows = ours().committed_rows(collection);
  const std::string table = lps::collection_table_name(std::string(collection) + "_raw");
  raw().create_collection_table(table);
  static std::map<std::string, std::size_t> nexts;  // repetitions go on with rows not written yet
  auto& next = nexts[collection];
  for (auto _ : state) {
    if (next + static_cast<std::size_t>(per_txn) > rows.size()) {
      state.SkipWithError("our side committed fewer rows than the raw side needs");
      break;
    }
    raw().put_rows(table, rows, next, static_cast<std::size_t>(per_txn));
    next += static_cast<std::size_t>(per_txn);
  }
  state.SetItemsProcessed(state.iterations() * per_txn);
}

// ------------------------------------------------------------------ 1. 10,000 writes in one transaction

void BM_Write10k_Ours(benchmark::State& state) {
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    const Collection c = o.collection("w");
    const auto actor = co_await actor_of(o);
    static std::uint64_t first = 0;  // repetitions go on with new ids
    for (auto _ : state) {
      state.PauseTiming();
      auto docs = make_docs(actor, 'w', first, kSmallBatch);
      first += kSmallBatch;
      state.ResumeTiming();
      auto txn = co_await o.write_txn();
      for (auto& d : docs) check((co_await c.write(txn, std::move(d), nullptr)).has_value(), "write");
      check((co_await std::move(txn).commit()).has_value(), "commit");
    }
  }(o, state));
  state.SetItemsProcessed(state.iterations() * kSmallBatch);
}

void BM_Insert10k_Ours(benchmark::State& state) {
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    const Collection c = o.collection("i");
    static std::uint64_t first = 0;
    for (auto _ : state) {
      auto txn = co_await o.write_txn();
      for (int i = 0; i < kSmallBatch; ++i) {
        const std::uint64_t k = first + static_cast<std::uint64_t>(i);
        auto r = co_await c.insert_value_with_strategy(txn, doc_id('i', k), doc_value(k),
                                                       lps::collection::WriteStrategy::UpdateAll);
        check(r.has_value(), "insert");
      }
      check((co_await std::move(txn).commit()).has_value(), "commit");
      first += kSmallBatch;
    }
  }(o, state));
  state.SetItemsProcessed(state.iterations() * kSmallBatch);
}

void BM_Write10k_Raw(benchmark::State& state) { raw_write_case(state, "w", kSmallBatch); }

// ------------------------------------------------------------------ 2. batched write of 100,000

void BM_Batch100k_Ours(benchmark::State& state) {
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    const Collection c = o.collection("b");
    const auto actor = co_await actor_of(o);
    static std::uint64_t first = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto docs = make_docs(actor, 'b', first, kBigBatch);
      first += kBigBatch;
      state.ResumeTiming();
      co_await batched_write(o, c, actor, std::move(docs));
    }
  }(o, state));
  state.SetItemsProcessed(state.iterations() * kBigBatch);
}

void BM_Batch100k_Raw(benchmark::State& state) { raw_write_case(state, "b", kBigBatch); }

// ------------------------------------------------------------------ reads: a collection of 100,000 on both sides

constexpr const char* kScanCollection = "s";

std::string raw_scan_table() { return lps::collection_table_name(kScanCollection); }

void fill_read_collections() {
  static bool done = false;
  if (done) return;
  done = true;
  auto& o = ours();
  o.run([](Ours& o) -> Task<void> {
    const Collection c = o.collection(kScanCollection);
    const auto actor = co_await actor_of(o);
    co_await batched_write(o, c, actor, make_docs(actor, 's', 0, kScanRows));
  }(o));
  const auto rows = o.committed_rows(kScanCollection);
  check(rows.size() == kScanRows, "scan rows");
  raw().create_collection_table(raw_scan_table());
  raw().put_rows(raw_scan_table(), rows, 0, rows.size());
}

// The i-th id GetMiss reads: every id once before any comes again.
std::uint64_t miss_index(std::uint64_t i) { return (i * 7919) % kScanRows; }

// ------------------------------------------------------------------ 3. get by id

// The ids GetHit reads, in its order.
std::vector<DocumentId> hit_ids() {
  std::vector<DocumentId> ids;
  for (int i = 0; i < kHitIds; ++i) ids.push_back(doc_id('s', kScanRows - 1 - static_cast<std::uint64_t>(i)));
  return ids;
}

void BM_GetMiss_Ours(benchmark::State& state) {
  fill_read_collections();
  static std::uint64_t next = 0;  // repetitions go on with ids not read yet
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    const Collection c = o.collection(kScanCollection);
    std::vector<DocumentId> ids;
    for (std::int64_t i = 0; i < state.max_iterations; ++i) ids.push_back(doc_id('s', miss_index(next + i)));
    check(next + ids.size() <= kScanRows, "GetMiss ran out of unread ids");
    next += ids.size();
    auto txn = co_await o.store->read_transaction();
    check(txn.has_value(), "read transaction");
    std::size_t i = 0;
    for (auto _ : state) {
      auto d = co_await c.get(*txn, ids[i++]);
      check(d && *d, "get");
      benchmark::DoNotOptimize(d);
    }
    { auto ended = std::move(*txn); }  // a read transaction ends when dropped
  }(o, state));
}

void BM_GetHit_Ours(benchmark::State& state) {
  fill_read_collections();
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    const Collection c = o.collection(kScanCollection);
    auto txn = co_await o.store->read_transaction();
    check(txn.has_value(), "read transaction");
    // Ids far from the ones GetMiss reads first, read once so that they are cached.
    const auto ids = hit_ids();
    for (const auto& id : ids) check((co_await c.get(*txn, id)).has_value(), "warm get");
    std::size_t i = 0;
    for (auto _ : state) {
      auto d = co_await c.get(*txn, ids[i++ % ids.size()]);
      check(d && *d, "get");
      benchmark::DoNotOptimize(d);
    }
    { auto ended = std::move(*txn); }  // a read transaction ends when dropped
  }(o, state));
}

void raw_point_gets(benchmark::State& state, const std::vector<DocumentId>& ids) {
  sqlite3* db = raw().db;
  raw_exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, ("SELECT v FROM " + raw_scan_table() + " WHERE k = ?1").c_str(), -1, &st, nullptr) ==
            SQLITE_OK,
        "raw prepare");
  std::size_t i = 0;
  for (auto _ : state) {
    const auto bytes = ids[i++ % ids.size()].bytes();
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_ROW, "raw get");
    benchmark::DoNotOptimize(column_bytes(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  raw_exec(db, "COMMIT");
}

// The ids in the order GetMiss reads them.
void BM_PointGet_Raw(benchmark::State& state) {
  fill_read_collections();
  std::vector<DocumentId> ids;
  for (std::int64_t i = 0; i < state.max_iterations; ++i) ids.push_back(doc_id('s', miss_index(i % kScanRows)));
  raw_point_gets(state, ids);
}

// The ids GetHit reads: the same few pages of the table again and again.
void BM_PointGetHot_Raw(benchmark::State& state) {
  fill_read_collections();
  raw_point_gets(state, hit_ids());
}

// ------------------------------------------------------------------ 4. full scan of 100,000

void BM_Scan100k_Ours(benchmark::State& state) {
  fill_read_collections();
  auto& o = ours();
  o.run([](Ours& o, benchmark::State& state) -> Task<void> {
    const Collection c = o.collection(kScanCollection);
    for (auto _ : state) {
      auto txn = co_await o.store->read_transaction();
      check(txn.has_value(), "read transaction");
      auto stream = co_await c.documents(*txn);
      check(stream.has_value(), "documents");
      std::size_t n = 0;
      while (auto item = co_await stream->next()) {
        check(item->has_value(), "scan item");
        benchmark::DoNotOptimize(**item);
        ++n;
      }
      check(n == kScanRows, "scan count");
      { auto ended = std::move(*txn); }  // a read transaction ends when dropped
    }
  }(o, state));
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

void BM_Scan100k_Raw(benchmark::State& state) {
  fill_read_collections();
  sqlite3* db = raw().db;
  const std::string sql = "SELECT k,v FROM " + raw_scan_table() + " WHERE tombstone = 0 ORDER BY k";
  for (auto _ : state) {
    raw_exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "raw prepare");
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      RawRow row{column_bytes(st, 0), column_bytes(st, 1), 0};
      benchmark::DoNotOptimize(row);
      ++n;
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
    check(n == kScanRows, "raw scan count");
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}

// The rows of the reaping cases: expired tombstones, the same bytes under every id.
const std::vector<RawRow>& reap_rows() {
  static const std::vector<RawRow>* rows = [] {
    Value::Object o;
    o.insert_or_assign("name", Value::string("gone"));
    auto doc = Document::new_with(doc_id('r', 0), zelto::crdt::ActorId::from_siteid64_epoch64(9, 1), Value::object(std::move(o)));
    check(doc.has_value() && doc->as_crdt_mut().delete_document().has_value(), "tombstone");
    const auto value = *doc->serialize_latest_version_state(false);
    auto* out = new std::vector<RawRow>;
    for (int i = 0; i < kReapRows; ++i) {
      auto id = doc_id('r', static_cast<std::uint64_t>(i));
      out->push_back({std::vector<std::uint8_t>(id.bytes().begin(), id.bytes().end()), value, 1});
    }
    return out;
  }();
  return *rows;
}

void BM_Reap100k_Ours(benchmark::State& state) {
  auto& o = ours();
  static std::uint64_t before = 0;  // the store's total goes on across repetitions
  for (auto _ : state) {
    state.PauseTiming();
    o.run([](std::shared_ptr<zelto::store_backend::Backend> b) -> Task<void> {
      auto txn = co_await b->write_transaction_no_timeout();
      check(txn.has_value(), "write transaction");
      auto entry = co_await (*txn)->table_entry(lps::collection_table_name(kReapCollection));
      check(entry.has_value(), "table entry");
      auto table = co_await entry->create_collection_or_open();
      check(table.has_value(), "table");
      std::vector<zelto::store_backend::PutEntry> batch;
      for (const auto& r : reap_rows()) {
        batch.push_back({r.k, r.v, true});
        if (batch.size() == b->max_batch_size()) {
          check((co_await (*txn)->put_batch(*table, batch)).has_value(), "put batch");
          batch.clear();
        }
      }
      if (!batch.empty()) check((co_await (*txn)->put_batch(*table, batch)).has_value(), "put batch");
      check((co_await (*txn)->commit()).has_value(), "commit");
    }(o.store->backend()));
    state.ResumeTiming();
    auto total = o.run(lps::collection::reap_tombstones(*o.store, std::chrono::nanoseconds(0)));
    check(total.has_value() && *total - before == static_cast<std::uint64_t>(kReapRows), "every tombstone reaped");
    before = *total;
  }
  state.SetItemsProcessed(state.iterations() * kReapRows);
}

void BM_Reap100k_Raw(benchmark::State& state) {
  const std::string table = lps::collection_table_name(std::string(kReapCollection) + "_raw");
  raw().create_collection_table(table);
  sqlite3* db = raw().db;
  const auto& rows = reap_rows();
  for (auto _ : state) {
    state.PauseTiming();
    raw().put_rows(table, rows, 0, rows.size());
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, ("DELETE FROM " + table + " WHERE k = ?1").c_str(), -1, &st, nullptr) == SQLITE_OK,
          "raw prepare");
    for (std::size_t first = 0; first < rows.size(); first += kReapBatch) {
      raw_exec(db, "BEGIN IMMEDIATE");
      for (std::size_t i = first; i < std::min(rows.size(), first + kReapBatch); ++i) {
        sqlite3_bind_blob(st, 1, rows[i].k.data(), static_cast<int>(rows[i].k.size()), SQLITE_STATIC);
        check(sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1, "raw delete");
        sqlite3_reset(st);
      }
      raw_exec(db, "COMMIT");
    }
    sqlite3_finalize(st);
  }
  state.SetItemsProcessed(state.iterations() * kReapRows);
}

// Our side of a write case runs before its raw side, which copies what ours committed.
BENCHMARK(BM_Reap100k_Ours)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reap100k_Raw)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write10k_Ours)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert10k_Ours)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write10k_Raw)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch100k_Ours)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch100k_Raw)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMiss_Ours)->Iterations(20'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHit_Ours)->Iterations(50'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointGet_Raw)->Iterations(50'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointGetHot_Raw)->Iterations(50'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan100k_Ours)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan100k_Raw)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      seconds_[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Case {
      const char* ours;
      const char* raw;
      const char* goal;
    };
    const Case cases[] = {{"Write10k_Ours", "Write10k_Raw", "3.3"},
                          {"Insert10k_Ours", "Write10k_Raw", "-"},
                          {"Batch100k_Ours", "Batch100k_Raw", "-"},
                          {"GetMiss_Ours", "PointGet_Raw", "-"},
                          {"GetHit_Ours", "PointGetHot_Raw", "-"},
                          {"Scan100k_Ours", "Scan100k_Raw", "-"},
                          {"Reap100k_Ours", "Reap100k_Raw", "-"}};
    std::printf("\nTime per iteration: median [lowest - highest] over the repetitions; ratio of the medians.\n");
    std::printf("%-15s %-32s %-32s %7s %5s\n", "case", "ours", "raw", "ratio", "goal");
    for (const auto& c : cases) {
      const auto ours = seconds_.find(std::string("BM_") + c.ours);
      const auto raw = seconds_.find(std::string("BM_") + c.raw);
      if (ours == seconds_.end() || raw == seconds_.end()) continue;
      const Summary o = summary(ours->second), r = summary(raw->second);
      std::printf("%-15s %-32s %-32s %6.2fx %5s\n", c.ours, o.text.c_str(), r.text.c_str(), o.median / r.median,
                  c.goal);
    }
  }

 private:
  struct Summary {
    double median;
    std::string text;
  };
  static Summary summary(std::vector<double> v) {
    std::ranges::sort(v);
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const bool ms = median >= 1e-3;
    const double scale = ms ? 1e3 : 1e6;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f%s [%.1f - %.1f]", median * scale, ms ? "ms" : "us", v.front() * scale,
                  v.back() * scale);
    return {median, buf};
  }
  std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("zelto_store_bench_" + std::to_string(::getpid())),
                              ec);
  return 0;
}
