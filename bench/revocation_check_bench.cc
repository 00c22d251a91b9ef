// The revocation check a connecting peer's handshake makes, with N revocations newer than the
// peer's certificate that do not match it, so that every one's filter is parsed, compiled and
// evaluated (N = 10, 100, 1000; the goal is 1000 within 100 ms, the handshake's 1-second race
// being the bound). The entries are in "__revocation_cache" of a store on the SQLite backend:
//   BM_CheckWarm  - the cache holds every entry: one read-locked copy, then N evaluations
//   BM_CheckCold  - the cache was invalidated first: a read of the whole collection, then the same
//   BM_FilterOnly - N evaluations of the same filter alone, the floor of the check
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/revocation/checker.h"
#include "auth/revocation/entry_writer_test_support.h"
#include "auth/revocation/storage.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "utils/task_executor.h"

namespace {

namespace ar = zelto::auth::revocation;
namespace zr = zelto::runtime;
using Store = zelto::lume_peer_store::lume_peer_store::LumePeerStore;

constexpr std::int64_t kT0 = 1'800'000'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// A filter of the kind an authority writes: a user and a claim of the identity service.
std::string filter_of(std::size_t i) {
  return "userID = 'user-" + std::to_string(i) + "' AND identityServiceMetadata.org = 'org-" + std::to_string(i % 7) + "'";
}

struct Fixture {
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  std::optional<zelto::configuration::ParameterStore> params;
  zelto::shutdown::ShutdownCompletionHandle completion;
  std::filesystem::path dir;
  std::optional<Store> store;
  std::shared_ptr<ar::LumePeerStorage> storage;
  std::optional<ar::LumePeerRevocationChecker> checker;

  explicit Fixture(std::size_t n) {
    dir = std::filesystem::temp_directory_path() /
          ("zelto_revocation_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    params.emplace(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(*params);
    (void)registry.register_service(executor);
    auto opened = rt.block_on(zelto::backend_sqlite3::Backend::builder(dir / "db", registry).build());
    check(opened.has_value(), "open backend");
    auto s = rt.block_on(Store::open_with_backend(std::move(*opened), 7, registry, completion.new_weak_keepalive()));
    check(s.has_value(), "open store");
    store.emplace(std::move(*s));
    Store copy = *store;
    storage = std::make_shared<ar::LumePeerStorage>([copy]() -> std::expected<Store, std::string> { return copy; }, 1000);
    const auto key = zelto::auth::keys::LocalPeerKey::random();
    std::vector<std::pair<ar::RevocationEntry, ar::SignedRevocationEntry>> pairs;
    for (std::size_t i = 0; i < n; ++i) {
      ar::RevocationEntry e{"rev-" + std::to_string(i), filter_of(i), "compromised", ar::DateTime{kT0 + 10 + static_cast<std::int64_t>(i), 0},
                            i + 1};
      pairs.emplace_back(e, ar::testing::sign_entry(key, e));
    }
    auto stored = rt.block_on(storage->process_input(std::move(pairs)));
    check(stored.has_value() && stored->size() == n, "store entries");
    checker.emplace(storage);
  }

  // A peer no entry matches, whose certificate predates every entry.
  bool run_check() {
    zelto::auth::revocation_checker::RemoteIdentity identity{
        "app", std::string("someone-else"), zelto::auth::UtcTime(std::chrono::seconds(kT0)), std::nullopt};
    auto r = rt.block_on(checker->check_revocation(std::move(identity)));
    return r.has_value() && std::holds_alternative<zelto::auth::revocation_checker::NotRevoked>(*r);
  }
};

std::map<std::size_t, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::size_t, std::unique_ptr<Fixture>> f;
  return f;
}

Fixture& fixture(std::size_t n) {
  auto& slot = fixtures()[n];
  if (!slot) slot = std::make_unique<Fixture>(n);
  return *slot;
}

void BM_CheckWarm(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  check(f.run_check(), "warm-up check");
  for (auto _ : state) benchmark::DoNotOptimize(f.run_check());
  state.counters["candidates"] = static_cast<double>(state.range(0));
}

void BM_CheckCold(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const_cast<ar::RevocationCache&>(f.storage->cache()).invalidate();
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.run_check());
  }
  state.counters["candidates"] = static_cast<double>(state.range(0));
}

void BM_FilterOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto context = ar::build_identity_context(std::string("someone-else"), std::nullopt);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(ar::evaluate_revocation_filter(filter_of(i), context));
  }
  state.counters["candidates"] = static_cast<double>(n);
}

BENCHMARK(BM_CheckWarm)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckCold)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterOnly)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (auto& [n, f] : fixtures()) std::filesystem::remove_all(f->dir);
  benchmark::Shutdown();
  return 0;
}
