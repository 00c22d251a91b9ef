// The listing of stored sessions and the retention sweep over it, with 1000 session storages of
// remote peers on disk (SQLite metadata databases, plain update-file directories).
//
//   SessionStream/Cold     - the first listing of a fresh repository: the directories read once,
//                            then every dormant session's database opened and its status derived
//   SessionStream/Warm     - a later listing: every status comes from the derived state the
//                            first listing kept
//   DirectoryScan/Baseline - the same 1000 directories listed and their names parsed as peer
//                            ids, nothing opened: the floor under any listing
//   RetentionSweep/Warm    - run_session_cleanup over the listing with limits that keep every
//                            session (a sweep that decides and deletes nothing)
//   RetentionSweep/Cold    - the same sweep as the first listing of a fresh repository
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/storage/cleanup.h"
#include "sync_docs/storage/repo.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace {

namespace zr = zelto::runtime;
namespace st = zelto::sync_docs::storage;
namespace md = zelto::sync_docs::metadata;
using zr::Task;
using zelto::types::PeerId;

// Both the number of sessions written to disk and the count the listing and scan checks expect, so
// changing it keeps them in step. Peer numbers run from 0 to kSessions - 1 and must stay below
// 60000, the number taken by the local peer.
constexpr int kSessions = 1000;

// Unlike assert, this still evaluates its argument in an NDEBUG build. That matters because
// callers put the work itself inside the call, such as storing a session or running a sweep.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// Builds a repeatable id from n: bytes 1 and 2 hold its low 16 bits, high byte first, and the
// other bytes are the same for every n. So peer(999) has 0x03 and 0xE7 there, and ids are distinct
// for n from 0 to 65535.
PeerId peer(int n) {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  // Must follow the fill loop, which also writes bytes 1 and 2.
  key[1] = static_cast<std::uint8_t>(n >> 8);
  key[2] = static_cast<std::uint8_t>(n & 0xFF);
  return PeerId{zelto::base::PeerPubkey::from_bytes(key)};
}

// The fixture the benchmarks share: one runtime, one blob store and one directory tree, filled
// once by the constructor. What a benchmark varies is the repository it opens over them.
struct Sessions {
  // Declared before executor, whose initializer calls rt.handle(); members are initialized in
  // declaration order.
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 4;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  // Optional because it can only be built in the constructor body, once the executor and the file
  // layer exist; blob likewise waits for root.
  std::optional<zelto::configuration::ParameterStore> params;
  std::filesystem::path root;
  std::optional<zelto::blob_storage::DynamicBlobStore> blob;
  // 60000 lies outside the remote range 0 to 999, so no stored session belongs to the local peer
  // itself.
  PeerId local = peer(60000);

  Sessions() {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    const auto base = std::filesystem::temp_directory_path() / ("zelto_session_storage_bench_" + std::to_string(::getpid()));
    // A process id can be reused, and sessions left by an earlier process would upset the exact
    // counts checked later.
    std::filesystem::remove_all(base);
    root = base / "zelto_replication";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(base / "tmp");
    zelto::blob_storage::BlobStoreConfig c;
    c.working_dir = root;
    c.temp_dir = base / "tmp";
    c.registry = registry;
    auto store = rt.block_on(zelto::blob_storage::DynamicBlobStore::create(
        std::move(c).dyn_storage_choice(zelto::blob_storage::DynStorageChoice::fs())));
    check(store.has_value(), "blob store");
    blob.emplace(std::move(*store));
    auto writer = repo();
    const std::uint64_t now = zelto::time::wall_clock();
    // Last-seen values step back one clock unit per session, from now to now - 999, and every
    // tenth session (100 of 1000) is marked as a wildcard remote.
    for (int i = 0; i < kSessions; ++i) check(rt.block_on(store_one(writer, peer(i), now - i, i % 10 == 0)), "session");
  }

  // Each call makes a separate repository over the same root, blob store and registry. Only state
  // held by the repository itself starts fresh; the files, and whatever the operating system has
  // cached of them, carry over between cold iterations.
  std::shared_ptr<st::SessionStorageRepo> repo() const {
    return std::make_shared<st::SessionStorageRepo>(st::SessionStorageRepo::Parts{
        .local_peer_id = local, .local_site_id = std::nullopt, .local_peer_storage_root = root,
        .blob_store = *blob, .service_registry = registry, .passphrase = std::nullopt});
  }

  // Taking the repository by value keeps it alive while the coroutine is suspended. Any failed
  // step yields false, which the constructor turns into an abort.
  static Task<bool> store_one(std::shared_ptr<st::SessionStorageRepo> repo, PeerId remote, std::uint64_t seen,
                              bool server) {
    auto cached = co_await repo->cache().get_or_create_cached(remote);
    auto got = co_await cached.get_storage_or_claim();
    // A storage that is already open means this peer was stored before; only a claim lets the open
    // below go ahead.
    if (got.is_storage()) co_return false;
    auto config = repo->session_storage_config(remote);
    auto storage = co_await cached.open_storage_with_corruption_recovery(config, *got.claim(), repo->service_registry());
    if (!storage) co_return false;
    auto txn = co_await (*storage)->metadata()->write_transaction();
    if (!txn) co_return false;
    if (!co_await md::set_last_seen(*txn, seen)) co_return false;
    if (!co_await md::set_remote_is_wildcard(*txn, server)) co_return false;
    co_return (co_await txn->commit()).has_value();
  }

  // Counts only items that carry a status, so a session whose status could not be had makes the
  // callers' comparison with kSessions fail.
  static Task<int> list_all(std::shared_ptr<st::SessionStorageRepo> repo) {
    auto stream = repo->session_stream();
    int n = 0;
    // A full listing ends at the 1001st call, which returns nothing. The bound of 2001 calls stops
    // a stream that never ends, while still letting surplus items show up as a wrong count.
    for (int i = 0; i <= 2 * kSessions; ++i) {
      auto item = co_await stream.next();
      if (!item) break;
      n += item->status.has_value() ? 1 : 0;
    }
    co_return n;
  }

  // Reports only that the sweep ran without error. Both count limits are 2000, twice the sessions
  // present, and the age limit is 168 hours. The sessions must survive, since later iterations and
  // benchmarks use the same directories.
  bool sweep(const std::shared_ptr<st::SessionStorageRepo>& repo) {
    auto run = rt.block_on(st::cleanup::run_session_cleanup(
        repo, repo->cache_ptr(), registry.get<zelto::configuration::ParameterStore>(), std::chrono::hours(24 * 7),
        std::nullopt, 2 * kSessions, 2 * kSessions));
    return run.has_value();
  }
};

// Filled on the first call, which each benchmark makes before its timed loop, and never destroyed,
// so the runtime and stores outlast every benchmark.
Sessions& sessions() {
  static auto* s = new Sessions;
  return *s;
}

void BM_SessionStream_Cold(benchmark::State& state) {
  auto& s = sessions();
  for (auto _ : state) {
    auto repo = s.repo();
    const int n = s.rt.block_on(Sessions::list_all(repo));
    check(n == kSessions, "listed every session");
    state.PauseTiming();
    // Dropped while the clock is stopped; left to the end of the scope, its teardown would count
    // as listing time. Creating the repository is timed.
    repo.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_SessionStream_Cold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SessionStream_Warm(benchmark::State& state) {
  auto& s = sessions();
  auto repo = s.repo();
  // This untimed pass fills the state the timed listings read, so the same repo must be used for
  // the whole loop.
  check(s.rt.block_on(Sessions::list_all(repo)) == kSessions, "first listing");
  for (auto _ : state) {
    const int n = s.rt.block_on(Sessions::list_all(repo));
    check(n == kSessions, "listed every session");
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_SessionStream_Warm)->Unit(benchmark::kMillisecond);

void BM_DirectoryScan_Baseline(benchmark::State& state) {
  auto& s = sessions();
  // The session directories sit one level below root, in a directory named after the local peer.
  const auto dir = s.root / zelto::types::FullPeerId{s.local}.to_string();
  for (auto _ : state) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_directory()) continue;
      n += PeerId::parse(entry.path().filename().string()).has_value() ? 1 : 0;
    }
    check(n == kSessions, "every directory");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_DirectoryScan_Baseline)->Unit(benchmark::kMillisecond);

void BM_RetentionSweep_Warm(benchmark::State& state) {
  auto& s = sessions();
  auto repo = s.repo();
  // A listing rather than a sweep does the warming, so even the first timed sweep finds the
  // statuses already derived.
  check(s.rt.block_on(Sessions::list_all(repo)) == kSessions, "first listing");
  for (auto _ : state) check(s.sweep(repo), "sweep");
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_RetentionSweep_Warm)->Unit(benchmark::kMillisecond);

void BM_RetentionSweep_Cold(benchmark::State& state) {
  auto& s = sessions();
  for (auto _ : state) {
    auto repo = s.repo();
    check(s.sweep(repo), "sweep");
    state.PauseTiming();
    repo.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_RetentionSweep_Cold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
