// Session metadata records on the SQLite backend.
//
//   FirstWriteTxn/N         - opening the first write transaction of a session whose database
//                             holds N id-subscription records (each document subscribed by the
//                             local party at tier 600 and by the remote at the system tier): a
//                             new handle with an empty cache, the backend transaction, and the
//                             warm-up that builds the ten per-tier filters from the records
//   ClearSummaries100k_Ours - clearing the remote party's summaries of 100,000 documents in one
//                             scope (every record holds only a remote summary, so every one is
//                             deleted): the folder scan, the scope test of each key, then a
//                             delete per record, in one write transaction
//   ClearSummaries100k_Raw  - the same rows deleted from a copy of the same table with one range
//                             DELETE through the SQLite C API, in one transaction
// Each iteration refills the table with the clock paused.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "cbor/codec.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/schema/schema.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/summaries.h"
#include "types/ids/document_id.h"
#include "utils/task_executor.h"
#include "scratch.h"

namespace {

namespace zb = zelto::backend_sqlite3;
namespace sb = zelto::store_backend;
namespace zr = zelto::runtime;
namespace md = zelto::sync_docs::metadata;
using zr::Task;

constexpr int kDocs = 100000;
// Both sides use this name, and the raw table is created with the backend's own SQL, so the two
// deletes work on the same table layout.
constexpr const char* kTable = "documents_meta";

std::filesystem::path temp_dir(const std::string& name) {
  return zelto::bench::scratch_dir("zelto_sync_metadata_bench_", name);
}

using zelto::bench::check;

// Spreads the summaries over seven actors and gives each document its own nonzero counter: i = 10
// gives site 4 (10 % 7 + 1) with value 11.
zelto::crdt::Summary remote_summary(std::uint64_t i) {
  zelto::crdt::Summary s;
  s.set(zelto::crdt::ActorId::from_siteid64_epoch64(i % 7 + 1, 0), i + 1);
  return s;
}

// The rows of 100,000 summaries of the collection "cars".
std::vector<sb::PutEntry> summary_rows() {
  std::vector<sb::PutEntry> rows;
  rows.reserve(kDocs);
  for (int i = 0; i < kDocs; ++i) {
    auto id = zelto::types::DocumentId::from_trusted_str("doc-" + std::to_string(i));
    // The local half stays empty, so clearing the remote half leaves nothing in the record and it
    // is deleted instead of rewritten.
    md::Summaries s{std::nullopt, remote_summary(static_cast<std::uint64_t>(i))};
    // The "s" and "cars" parts have to agree with the folder range of the raw delete and with the
    // scope test in clear_ours(), or the two sides would clear different rows.
    sb::OwnedPath path{sb::Bytes{'s'}, sb::to_bytes("cars"), sb::Bytes(id.bytes().begin(), id.bytes().end())};
    rows.push_back({sb::join_path(path), *md::encode_summaries(s), false});
  }
  return rows;
}
// Built once, on the first refill and so with the clock paused. Both sides write these same bytes,
// and the raw side binds pointers straight into them, so the vector must not change afterwards.
const std::vector<sb::PutEntry>& rows() {
  static const auto* r = new std::vector<sb::PutEntry>(summary_rows());
  return *r;
}

// ------------------------------------------------------------------ our side

struct ZeltoDb {
  // Declared first because the executor below takes its handle while the members are being
  // initialized.
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 4;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  std::shared_ptr<zb::Backend> backend;

  ZeltoDb() {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    // The parameters and the executor are registered before the builder is given the registry.
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto opened = rt.block_on(zb::Backend::builder(temp_dir("ours"), registry).build());
    check(opened.has_value(), "open backend");
    backend = std::move(*opened);
  }
};
// One runtime and registry serve both benchmarks; id_subs_backend() opens further backends on
// them.
ZeltoDb& zelto_db() {
  static auto* z = new ZeltoDb;
  return *z;
}

// Writes all the rows back in one transaction. The table is created on the first call and found
// again on later ones.
Task<void> fill(sb::Backend& backend) {
  auto w = co_await backend.write_transaction();
  check(w.has_value(), "begin");
  auto entry = co_await (*w)->table_entry(kTable);
  auto table = co_await entry->or_create();
  check(table.has_value(), "table");
  const auto& all = rows();
  const auto step = static_cast<std::size_t>(backend.max_batch_size());
  for (std::size_t i = 0; i < all.size(); i += step) {
    // The last batch takes what is left: with a limit of 30,000, the sizes would be 30,000 three
    // times and then 10,000.
    auto n = std::min(step, all.size() - i);
    check((co_await (*w)->put_batch(*table, std::span<const sb::PutEntry>(all.data() + i, n))).has_value(), "fill");
  }
  check((co_await (*w)->commit()).has_value(), "commit");
}

Task<void> clear_ours(sb::Backend& backend) {
  auto w = co_await backend.write_transaction();
  check(w.has_value(), "begin");
  auto table = co_await (*w)->open_table(kTable);
  // Two layers to test: the call may fail, or succeed without finding a table.
  check(table.has_value() && table->has_value(), "table");
  sb::Metadata meta(**table);
  // The test a discard scope makes: a UTF-8 collection, a valid document id, then membership.
  md::KeyInScope scope = [](sb::ByteView collection, sb::ByteView doc_id) {
    // The tests run in this order for each scanned key, so the bytes are known to be UTF-8 before
    // they are compared as text. Their cost belongs to the measured time.
    return md::is_utf8(collection) && zelto::types::DocumentIdView::from_bytes(doc_id).has_value() &&
           md::as_text(collection) == "cars";
  };
  auto r = co_await md::clear_summary_records_matching(**w, meta, scope, md::Party::Remote);
  check(r.has_value(), "clear");
  // The commit is inside the timed part, as it is on the raw side.
  check((co_await (*w)->commit()).has_value(), "commit");
}

void BM_ClearSummaries100k_Ours(benchmark::State& state) {
  auto& z = zelto_db();
  for (auto _ : state) {
    // The previous iteration deleted the rows, so without a refill the next one would measure
    // clearing an empty folder.
    state.PauseTiming();
    z.rt.block_on(fill(*z.backend));
    state.ResumeTiming();
    z.rt.block_on(clear_ours(*z.backend));
  }
  state.counters["rows"] = kDocs;
}
// The fixed count also bounds the untimed refills, one per iteration.
BENCHMARK(BM_ClearSummaries100k_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);

// ------------------------------------------------------------------ first write transaction

std::shared_ptr<zb::Backend> id_subs_backend(int n) {
  // One backend per record count, each in its own directory and filled once. The benchmark's
  // iteration count is not fixed, so the library may call it repeatedly, and later calls get the
  // filled backend from here.
  static auto* dbs = new std::map<int, std::shared_ptr<zb::Backend>>;
  // A missing entry is created as a null pointer, which marks a backend still to be opened.
  // References into a std::map stay valid as others are added.
  auto& slot = (*dbs)[n];
  if (slot) return slot;
  auto& z = zelto_db();
  auto opened = z.rt.block_on(zb::Backend::builder(temp_dir("id_subs_" + std::to_string(n)), z.registry).build());
  check(opened.has_value(), "open id-subscription backend");
  slot = std::move(*opened);
  // The lambda captures nothing and takes its inputs as arguments, because arguments are kept in
  // the coroutine's frame while captures would live in the lambda object.
  z.rt.block_on([](sb::Backend& backend, int n) -> Task<void> {
    auto w = co_await backend.write_transaction();
    check(w.has_value(), "begin");
    auto entry = co_await (*w)->table_entry(kTable);
    auto table = co_await entry->or_create();
    check(table.has_value(), "table");
    std::vector<sb::PutEntry> batch;
    for (int i = 0; i < n; ++i) {
      auto id = zelto::types::DocumentId::from_trusted_str("doc-" + std::to_string(i));
      // The records share one encoded value; just the document id in the key differs.
      batch.push_back({sb::join_path(md::id_sub_path("cars", id)), zelto::cbor::to_bytes(std::uint64_t{0x0104}), false});
      // Writes when the batch is full or the last record has been added, so a partial batch is not
      // lost: 1,000 records with a limit of 300 go out as 300, 300, 300 and 100.
      if (batch.size() == backend.max_batch_size() || i + 1 == n) {
        check((co_await (*w)->put_batch(*table, batch)).has_value(), "fill");
        batch.clear();
      }
    }
    check((co_await (*w)->commit()).has_value(), "commit");
  }(*slot, n));
  return slot;
}

void BM_FirstWriteTxn(benchmark::State& state) {
  auto& z = zelto_db();
  const int n = static_cast<int>(state.range(0));
  // Opened and filled ahead of the loop, so neither is timed.
  auto backend = id_subs_backend(n);
  for (auto _ : state) {
    z.rt.block_on([](std::shared_ptr<zb::Backend> backend, const zelto::service_registry::ServiceRegistry& registry,
                     int n) -> Task<void> {
      // A new session for each iteration: a reused one would already have its filters cached, and
      // the warm-up would be measured just once.
      md::SessionMetadata session(backend, registry);
      auto txn = co_await session.write_transaction();
      check(txn.has_value(), "write transaction");
      auto filters = co_await md::get_id_sub_filters(*txn);
      // Distinct fingerprints: a few of 100,000 ids may share one.
      check(filters.has_value() && (*filters)->tier(md::Party::Local, zelto::types::Priority{600}).len() * 100 >=
                                       static_cast<std::uint64_t>(n) * 99,
            "filters");
      // Ends the transaction without storing anything, so the next iteration starts from the same
      // records. The rollback is part of the measured time.
      check((co_await txn->rollback()).has_value(), "rollback");
    }(backend, z.registry, n));
  }
  state.counters["records"] = n;
}
BENCHMARK(BM_FirstWriteTxn)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ raw side

void raw_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    std::abort();
  }
}

struct RawDb {
  sqlite3* db = nullptr;
  RawDb() {
    const auto file = temp_dir("raw") / "db.sql";
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "raw open");
    // These run outside a transaction and before the table is created: SQLite cannot switch to WAL
    // inside a transaction.
    for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = 1", "PRAGMA mmap_size = 30000000",
                          "PRAGMA cache_size = -32000", "PRAGMA temp_store = 2", "PRAGMA wal_autocheckpoint = 5000"}) {
      raw_exec(db, p);
    }
    raw_exec(db, zb::create_table_sql(kTable, false, false).c_str());
  }
  // Puts back the rows the last delete removed, in a single transaction with one statement
  // prepared for all of them.
  void fill() {
    raw_exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("REPLACE INTO ") + kTable + " VALUES (?1, ?2)";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (const auto& row : rows()) {
      // SQLITE_STATIC makes SQLite use the memory in place without copying it, which works because
      // rows() lives as long as the process.
      sqlite3_bind_blob(st, 1, row.key.data(), static_cast<int>(row.key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, row.value.data(), static_cast<int>(row.value.size()), SQLITE_STATIC);
      check(sqlite3_step(st) == SQLITE_DONE, "raw fill");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    raw_exec(db, "COMMIT");
  }
};

void BM_ClearSummaries100k_Raw(benchmark::State& state) {
  static auto* raw = new RawDb;
  // A half-open key range over the folder that summary_rows() fills. It is declared outside the
  // loop, so its bytes outlive the statements that bind them without a copy.
  const auto range = sb::MetadataRange::folder(sb::Path{sb::as_bytes("s"), sb::as_bytes("cars")});
  const std::string sql = std::string("DELETE FROM ") + kTable + " WHERE k >= ?1 AND k < ?2";
  for (auto _ : state) {
    state.PauseTiming();
    raw->fill();
    state.ResumeTiming();
    // Timing covers the whole transaction, from the begin through preparing and running the delete
    // to the commit, to match clear_ours().
    raw_exec(raw->db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw->db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, range.start.data(), static_cast<int>(range.start.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, range.end.data(), static_cast<int>(range.end.size()), SQLITE_STATIC);
    check(sqlite3_step(st) == SQLITE_DONE, "raw delete");
    // Proves that the range covered all the rows of the refill. It is read directly after the
    // delete, before another statement can replace the count.
    check(sqlite3_changes(raw->db) == kDocs, "raw delete count");
    sqlite3_finalize(st);
    raw_exec(raw->db, "COMMIT");
  }
  state.counters["rows"] = kDocs;
}
BENCHMARK(BM_ClearSummaries100k_Raw)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
