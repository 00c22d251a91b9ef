// Presence keep-alive writes into the store, beside raw SQLite writes of the same rows.
// Every peer rewrites its own document in `__presence` each keep-alive interval (30 s), and the
// document reaches every replica, so with N peers each store takes 2N document writes a minute.
//   BM_KeepAlivePersist/N - our write of one peer's presence document (its record, connections
//                           and signed parts) in one write transaction, on the SQLite backend,
//                           with N peers' documents in the collection, the peers taken in turn
//   BM_RawUpsert/N        - an INSERT OR REPLACE of one row of the same size into a table of N rows, one
//                           transaction each, through the C API (WAL, synchronous 1)
// Counters: writes a minute one core sustains, and the share of a core the mesh's keep-alives
// take (2N writes a minute). The ratio of the two sides is printed at the end.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "auth/keys/peer_key.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "lume_peer_store/lume_peer_store.h"
#include "presence/multihop_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "utils/task_executor.h"
#include "zql_shared/collection_change_notifier.h"

namespace {

namespace zr = zelto::runtime;
using zelto::presence::MultihopPeerV3;
using zr::Task;
using Store = zelto::presence::Store;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

std::filesystem::path fresh_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// A peer's record as a quiet member of the mesh writes it: three neighbours over the LAN.
MultihopPeerV3 record_of(std::uint32_t peer, std::uint32_t peers, std::uint64_t t) {
  MultihopPeerV3 r;
  r.n = peer;
  r.d = "peer-" + std::to_string(peer);
  r.r = zelto::presence::PeerVersionInfo{"4.0.0", '2', 13, 27};
  r.t = t;
  for (std::uint32_t step : {1u, 2u, peers - 1}) {
    const std::uint32_t j = (peer + step) % peers;
    zelto::presence::PeerConnections pc;
    pc.p = zelto::base::PeerPubkey(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(j)));
    pc.slot(zelto::presence::Slot::t) = zelto::presence::ConnectionInfo{1, 2048, false};
    r.c.peers[j] = pc;
  }
  return r;
}

struct Ours {
  std::optional<zr::Runtime> rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 2;
    return std::optional<zr::Runtime>(std::move(*zr::Runtime::create(o)));
  }();
  zelto::utils::TaskExecutor executor{rt->handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle shutdown;
  std::filesystem::path dir = fresh_dir("zelto_presence_store_bench");
  std::optional<Store> store;
  std::vector<zelto::base::PeerPubkey> keys;

  explicit Ours(std::uint32_t peers) {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{},
        2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    (void)registry.register_service(zelto::zql_shared::CollectionChangeNotifier());
    auto backend = rt->block_on(zelto::backend_sqlite3::Backend::builder(dir, registry).build());
    check(backend.has_value(), "open backend");
    std::shared_ptr<zelto::store_backend::Backend> shared = std::move(*backend);
    auto opened = rt->block_on(Store::open_with_backend(shared, 7, registry, shutdown.new_weak_keepalive()));
    check(opened.has_value(), "open store");
    store.emplace(std::move(*opened));
    for (std::uint32_t i = 0; i < peers; ++i) {
      keys.push_back(zelto::auth::keys::LocalPeerKey::random().public_key());
      check(write(i, peers, 1), "first write");
    }
  }
  ~Ours() {
    store.reset();
    rt.reset();
    std::filesystem::remove_all(dir);
  }
  bool write(std::uint32_t peer, std::uint32_t peers, std::uint64_t t) {
    return rt->block_on(zelto::presence::persist_update(*store, keys[peer], record_of(peer, peers, t))).has_value();
  }
};

struct Raw {
  std::filesystem::path dir = fresh_dir("zelto_presence_raw_bench");
  sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;

  Raw() {
    check(sqlite3_open((dir / "raw.sqlite").c_str(), &db) == SQLITE_OK, "raw open");
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=1;"
         "CREATE TABLE docs (id BLOB PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;");
    check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs (id, data) VALUES (?1, ?2)",
                             -1, &upsert, nullptr) == SQLITE_OK,
          "raw prepare");
  }
  ~Raw() {
    sqlite3_finalize(upsert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  void put(std::uint32_t id, const std::vector<std::uint8_t>& data) {
    exec("BEGIN IMMEDIATE");
    sqlite3_reset(upsert);
    sqlite3_bind_blob(upsert, 1, &id, sizeof id, SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    check(sqlite3_step(upsert) == SQLITE_DONE, "raw upsert");
    exec("COMMIT");
  }
};

bool is_sqlite_database(const std::filesystem::path& path) {
  static constexpr char kMagic[] = "SQLite format 3";
  char head[sizeof kMagic] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  const bool whole = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  return whole && std::memcmp(head, kMagic, sizeof kMagic) == 0;
}

// The size of one stored presence document: the rows' data as the backend wrote them.
std::size_t stored_document_bytes(const std::filesystem::path& dir) {
  std::size_t best = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || !is_sqlite_database(entry.path())) continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      continue;
    }
    // Every table of documents keeps its bytes in a blob column; the widest average is the one.
    sqlite3_stmt* tables = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'coll_%'", -1, &tables,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(tables) == SQLITE_ROW) {
        const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
        sqlite3_stmt* cols = nullptr;
        if (sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\" LIMIT 1").c_str(), -1, &cols, nullptr) !=
            SQLITE_OK)
          continue;
        if (sqlite3_step(cols) == SQLITE_ROW) {
          for (int c = 0; c < sqlite3_column_count(cols); ++c) {
            if (sqlite3_column_type(cols, c) == SQLITE_BLOB) {
              best = std::max(best, static_cast<std::size_t>(sqlite3_column_bytes(cols, c)));
            }
          }
        }
        sqlite3_finalize(cols);
      }
    }
    sqlite3_finalize(tables);
    sqlite3_close(db);
  }
  return best;
}

std::map<std::int64_t, double> ours_us, raw_us;
std::size_t document_bytes = 600;

void BM_KeepAlivePersist(benchmark::State& st) {
  const auto peers = static_cast<std::uint32_t>(st.range(0));
  Ours ours(peers);
  std::uint64_t t = 2;
  std::uint32_t next = 0;
  for (auto _ : st) {
    check(ours.write(next, peers, t++), "write");
    next = (next + 1) % peers;
  }
  document_bytes = std::max<std::size_t>(64, stored_document_bytes(ours.dir));
  st.counters["document_bytes"] = static_cast<double>(document_bytes);
}
BENCHMARK(BM_KeepAlivePersist)->Arg(5)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawUpsert(benchmark::State& st) {
  const auto peers = static_cast<std::uint32_t>(st.range(0));
  Raw raw;
  std::vector<std::uint8_t> data(document_bytes, 0xa5);
  for (std::uint32_t i = 0; i < peers; ++i) raw.put(i, data);
  std::uint32_t next = 0;
  for (auto _ : st) {
    data[next % data.size()] ^= 1;
    raw.put(next, data);
    next = (next + 1) % peers;
  }
  st.counters["document_bytes"] = static_cast<double>(document_bytes);
}
BENCHMARK(BM_RawUpsert)->Arg(5)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Collects each run's time per write, adds the keep-alive figures and prints the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> out = runs;
    for (auto& run : out) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double us = run.GetAdjustedRealTime();
      const auto slash = run.benchmark_name().find('/');
      const std::int64_t peers = std::stoll(run.benchmark_name().substr(slash + 1));
      (run.benchmark_name().starts_with("BM_KeepAlive") ? ours_us : raw_us)[peers] = us;
      run.counters["writes_per_minute_one_core"] = 60e6 / us;
      run.counters["keepalive_core_share"] = 2.0 * static_cast<double>(peers) / 60.0 * us / 1e6;
    }
    ConsoleReporter::ReportRuns(out);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [peers, ours] : ours_us) {
    auto raw = raw_us.find(peers);
    if (raw == raw_us.end()) continue;
    std::printf("peers %lld: %.1f us per keep-alive write, raw SQLite %.1f us, raw/ours %.2f; "
                "%lld writes a minute take %.4f%% of a core\n",
                static_cast<long long>(peers), ours, raw->second, raw->second / ours, static_cast<long long>(2 * peers),
                100.0 * 2.0 * static_cast<double>(peers) / 60.0 * ours / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
