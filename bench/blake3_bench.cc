// BLAKE3 throughput beside b3sum (single thread) on the same file, and the
// XXH3 wrappers beside raw libxxhash, each pair measured in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>
#include <xxhash.h>

#include "blake3/blake3.h"
#include "xxh3/xxh3.h"

// Hashes slices of one shared pseudo-random buffer, so each benchmark and each side of a pair sees
// identical input. The b3sum comparison writes that buffer to a temporary file and weighs the
// child process's CPU time against the calling thread's own. The XXH3 pairs instead time both
// sides with a wall clock inside each iteration, adding up the two totals. Every ratio counter is
// the other side's time divided by ours, so a value above 1 means the wrapper was faster.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Filled on the first call and kept for the life of the process. The fixed seed makes the bytes
// the same in every run.
const std::vector<std::uint8_t>& buffer() {
  static std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> b(64u << 20);
    std::mt19937_64 rng(1);
    // Each step copies 8 bytes, so the bound keeps the last copy inside the vector. 64 MiB is a
    // multiple of 8, which leaves no unfilled tail.
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      std::uint64_t r = rng();
      std::memcpy(b.data() + i, &r, 8);
    }
    return b;
  }();
  return buf;
}

std::string write_file(const char* name, std::span<const std::uint8_t> data) {
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path;
}

// CPU seconds (user + system) that `b3sum --num-threads 1 path` uses, output
// discarded. CPU time rather than wall time, so that other load on the
// machine does not count against either side.
double time_b3sum(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 of the child is opened on /dev/null, keeping the digest it prints out of the
  // benchmark's own report.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"b3sum", "--num-threads", "1", path.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  // Reaps the child and returns the usage of that child alone; getrusage with RUSAGE_CHILDREN
  // would add up all children waited for so far.
  wait4(pid, &status, 0, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Counts only the calling thread's CPU time; work done on any other thread would not show up.
double thread_cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One iteration: our hasher over 64 MiB in memory, then b3sum over the same
// bytes in a file (page-cached), and b3sum on a one-byte file for the
// process start-up, which is subtracted. The fastest of the iterations counts
// for each side; counters give both speeds and their ratio.
void BM_Blake3_vs_b3sum(benchmark::State& state) {
  const auto& buf = buffer();
  std::string big = write_file("zelto-b3-bench.bin", buf);
  std::uint8_t one = 1;
  std::string tiny = write_file("zelto-b3-bench-tiny.bin", std::span(&one, 1));
  time_b3sum(big);  // warm the page cache
  double ours = 1e9, theirs_big = 1e9, theirs_tiny = 1e9;
  for (auto _ : state) {
    double t0 = thread_cpu_now();
    auto d = zelto::blake3::hash(buf);
    benchmark::DoNotOptimize(d);
    ours = std::min(ours, thread_cpu_now() - t0);
    // The child runs stay out of the time the library reports, which then covers our hasher alone.
    state.PauseTiming();
    theirs_big = std::min(theirs_big, time_b3sum(big));
    theirs_tiny = std::min(theirs_tiny, time_b3sum(tiny));
    state.ResumeTiming();
  }
  double mb = static_cast<double>(buf.size()) / 1e6;
  // With 0.050 s for the big file and 0.002 s for the tiny one, 0.048 s is left for hashing. If
  // ours took 0.040 s, the 67.1 MB give about 1398 and 1678 MB/s, a ratio of 1.2.
  double theirs = theirs_big - theirs_tiny;
  state.counters["zelto_MBps"] = mb / ours;
  state.counters["b3sum_MBps"] = mb / theirs;
  state.counters["ratio"] = theirs / ours;
  state.SetLabel(zelto::blake3::backend_name(zelto::blake3::active_backend()));
  std::filesystem::remove(big);
  std::filesystem::remove(tiny);
}
// The fixed count gives each minimum ten samples and bounds the number of processes started.
BENCHMARK(BM_Blake3_vs_b3sum)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Blake3(benchmark::State& state) {
  const auto& buf = buffer();
  // The span is not checked against the buffer, so an argument must not exceed 64 MiB.
  std::span<const std::uint8_t> in(buf.data(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelto::blake3::hash(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(16 << 10)->Arg(1 << 20);

void BM_Blake3_Portable(benchmark::State& state) {
  zelto::blake3::force_backend(zelto::blake3::Backend::kPortable);
  const auto& buf = buffer();
  std::span<const std::uint8_t> in(buf.data(), 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(zelto::blake3::hash(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  // Goes back to the detected backend, so benchmarks run afterwards are not left on the portable
  // one.
  zelto::blake3::force_backend(zelto::blake3::detected_backend());
}
BENCHMARK(BM_Blake3_Portable);

// XXH3-128 through the wrapper and straight from libxxhash, in alternation.
void BM_Xxh3_128_vs_raw(benchmark::State& state) {
  const auto& buf = buffer();
  std::span<const std::uint8_t> in(buf.data(), static_cast<std::size_t>(state.range(0)));
  double ours = 0, raw = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Sixteen calls share one pair of clock readings, because a single 64-byte hash is too short
    // to time alone. The factor 16 returns in the megabyte total below.
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(zelto::xxh3::hash128(in));
    auto t1 = Clock::now();
    for (int i = 0; i < 16; ++i) benchmark::DoNotOptimize(XXH3_128bits(in.data(), in.size()));
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    raw += std::chrono::duration<double>(t2 - t1).count();
  }
  double mb = static_cast<double>(in.size()) * 16 * static_cast<double>(state.iterations()) / 1e6;
  state.counters["zelto_MBps"] = mb / ours;
  state.counters["raw_MBps"] = mb / raw;
  state.counters["ratio"] = raw / ours;
}
BENCHMARK(BM_Xxh3_128_vs_raw)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Xxh3_128_Streaming_vs_raw(benchmark::State& state) {
  const auto& buf = buffer();
  std::span<const std::uint8_t> in(buf.data(), 1 << 20);
  double ours = 0, raw = 0;
  XXH3_state_t* st = XXH3_createState();
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Constructed inside the timed part, as the counterpart of the reset on the raw side; the raw
    // state is allocated once, outside the loop.
    zelto::xxh3::Hasher128 h;
    // 1 MiB splits into exactly 128 pieces of 8192 bytes. Both loops rely on this: with a size
    // that is not a multiple of 8192, the last piece would run past the end.
    for (std::size_t off = 0; off < in.size(); off += 8192) h.update(in.subspan(off, 8192));
    benchmark::DoNotOptimize(h.digest());
    auto t1 = Clock::now();
    // Taking a digest does not clear the state, so without this reset each iteration would
    // continue the previous one's stream.
    XXH3_128bits_reset(st);
    for (std::size_t off = 0; off < in.size(); off += 8192) XXH3_128bits_update(st, in.data() + off, 8192);
    benchmark::DoNotOptimize(XXH3_128bits_digest(st));
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    raw += std::chrono::duration<double>(t2 - t1).count();
  }
  XXH3_freeState(st);
  double mb = static_cast<double>(in.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["zelto_MBps"] = mb / ours;
  state.counters["raw_MBps"] = mb / raw;
  state.counters["ratio"] = raw / ours;
}
BENCHMARK(BM_Xxh3_128_Streaming_vs_raw);

}  // namespace

BENCHMARK_MAIN();
