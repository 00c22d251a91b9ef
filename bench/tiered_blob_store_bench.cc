// The tiered blob store beside the plain-file store for 4 KiB blobs: whole-blob writes (over 256
// paths in turn, without `sync_data`) and whole-blob reads. BM_Ratio runs both stores through the
// same 2,000 writes and reads and reports how many times faster the tiered store is
// (file-store time over tiered time) as the counters write_ratio and read_ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "blob_storage/fs/fs_blob_store.h"
#include "blob_storage/tiered/tiered_blob_store.h"
#include "blob_store_env.h"

namespace {

namespace fs = std::filesystem;
namespace bs = zelto::blob_storage;

constexpr std::size_t kBlob = 4096;
constexpr int kPaths = 256;

using Env = zelto::bench::BlobStoreEnv;

const std::vector<std::uint8_t>& blob() {
  static const std::vector<std::uint8_t> b(kBlob, 0x5a);
  return b;
}

std::string path_of(std::int64_t i) { return "b" + std::to_string(i % kPaths); }

template <class Store>
bool write_one(Env& env, const Store& store, std::int64_t i) {
  auto n = env.rt->block_on(store.write_all(path_of(i), std::make_unique<bs::SliceReader>(std::span(blob())), false));
  return n && *n == kBlob;
}

template <class Store>
bool read_one(Env& env, const Store& store, std::int64_t i) {
  auto bytes = env.rt->block_on(store.read_blob(path_of(i)));
  return bytes && bytes->size() == kBlob;
}

template <class Store>
void run(benchmark::State& state, bool write) {
  Env env;
  auto store = *env.rt->block_on(Store::create(env.config("store")));
  for (int i = 0; i < kPaths; ++i) (void)write_one(env, store, i);
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!(write ? write_one(env, store, i) : read_one(env, store, i))) state.SkipWithError("operation failed");
    ++i;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlob));
  env.rt->block_on(store.shutdown()).release();
}

void BM_Write_Tiered(benchmark::State& s) { run<bs::tiered::TieredBlobStore>(s, true); }
void BM_Write_FileStore(benchmark::State& s) { run<bs::FsBlobStore>(s, true); }
void BM_Read_Tiered(benchmark::State& s) { run<bs::tiered::TieredBlobStore>(s, false); }
void BM_Read_FileStore(benchmark::State& s) { run<bs::FsBlobStore>(s, false); }

// Seconds for `ops` writes and then `ops` reads on a fresh store of type Store.
template <class Store>
std::pair<double, double> timed(int ops) {
  Env env;
  auto store = *env.rt->block_on(Store::create(env.config("store")));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) (void)write_one(env, store, i);
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) (void)read_one(env, store, i);
  const auto t2 = std::chrono::steady_clock::now();
  env.rt->block_on(store.shutdown()).release();
  return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
}

void BM_Ratio(benchmark::State& state) {
  constexpr int kOps = 2000;
  double write_ratio = 0;
  double read_ratio = 0;
  for (auto _ : state) {
    const auto [fw, fr] = timed<bs::FsBlobStore>(kOps);
    const auto [tw, tr] = timed<bs::tiered::TieredBlobStore>(kOps);
    write_ratio = fw / tw;
    read_ratio = fr / tr;
  }
  state.counters["write_ratio"] = write_ratio;
  state.counters["read_ratio"] = read_ratio;
}

BENCHMARK(BM_Write_Tiered)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Write_FileStore)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read_Tiered)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read_FileStore)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
