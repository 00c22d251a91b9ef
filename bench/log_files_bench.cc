// The on-disk logs: what a logging thread pays with the writer thread saturated (8 threads, per
// call p99 and the lines shed) beside 8 threads calling write(2) with the same lines; compressing
// a rotated 20 MB file beside `gzip -6` on the same file (CPU time); exporting 15 compressed
// files of 20 MB of text each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "on_disk_logs/on_disk_logs.h"
#include "rotating_file/compression.h"
#include "rotating_file/rotating_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// One run_threads call emits 8 x 40,000 = 320,000 lines. The p99 index and the shed share below
// both follow from that product.
constexpr int kLinesPerThread = 40'000;

// The pid in the name keeps two bench processes apart. Any directory left under the same name is
// deleted first, so a caller that asks again in a later iteration still starts empty.
fs::path fresh_dir(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("zelto-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A line shaped like the subscriber's: timestamp, level, spans, target, message and fields.
std::string log_line(int thread, int i) {
  // The timestamp is a constant, so the text depends only on the two arguments and a line costs no
  // clock read to make.
  return "2026-12-30T15:20:30.123456Z DEBUG sync_session{peer=\"pkAbCdEf\"}: zelto_sync_docs: sent update "
         "file thread=" +
         std::to_string(thread) + " seq=" + std::to_string(i) + " bytes=4096 docs=17\n";
}

// Returns exactly `bytes` bytes of log lines. The loop may overshoot by part of a line, which the
// extra 256 bytes of reserve absorb without a reallocation, and the resize then cuts the last line
// short. The fixed seed gives the same text on each call, so the two compression benchmarks work
// on equal input.
std::string log_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  std::mt19937 rng(3);
  int i = 0;
  while (out.size() < bytes) out += log_line(static_cast<int>(rng() % 8), i++);
  out.resize(bytes);
  return out;
}

// `seconds` is the wall time of the whole run, with thread start, line formatting and joining in
// it. `call_ns` holds the emit calls alone, one sample a line.
struct Emitted {
  double seconds;
  std::vector<std::int64_t> call_ns;
};

// Calls `emit` from kThreads threads at once through one shared object, so it must stand
// concurrent calls.
template <class Emit>
Emitted run_threads(Emit emit) {
  // Each thread appends only to its own vector, so the samples need no lock.
  std::vector<std::vector<std::int64_t>> per(kThreads);
  const auto start = Clock::now();
  {
    // The inner scope is what joins the threads: the jthread destructors run at its end, before
    // the total time is taken and before `per` is read for merging.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it. The rest can be references,
      // since the threads end before this function returns.
      threads.emplace_back([&, t] {
        auto& ns = per[t];
        // Reserving up front keeps vector growth out of the emitting loop.
        ns.reserve(kLinesPerThread);
        for (int i = 0; i < kLinesPerThread; ++i) {
          // The line is built before the clock is read, so formatting does not count towards the
          // call's latency.
          const std::string line = log_line(t, i);
          const auto a = Clock::now();
          emit(line);
          ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count());
        }
      });
    }
  }
  Emitted out{std::chrono::duration<double>(Clock::now() - start).count(), {}};
  for (auto& v : per) out.call_ns.insert(out.call_ns.end(), v.begin(), v.end());
  return out;
}

// Takes a copy because it sorts, and needs at least one sample. For 320,000 samples the index is
// 320,000 * 99 / 100 = 316,800.
double p99(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() * 99 / 100]);
}

// Lines the files report as shed, plus those not reported yet.
std::uint64_t shed_in(const fs::path& dir) {
  std::uint64_t total = 0;
  const std::string tag = "[zelto-log-writer] ";
  for (auto& e : fs::directory_iterator(dir)) {
    // extension() gives only the last suffix, so a name ending in .log.gz yields .gz and is passed
    // over.
    if (e.path().extension() != ".log") continue;
    std::ifstream in(e.path());
    std::string l;
    while (std::getline(in, l)) {
      // stoull stops at the first character that is not a digit, so a tag followed by 42 and more
      // text adds 42.
      if (l.starts_with(tag)) total += std::stoull(l.substr(tag.size()));
    }
  }
  return total;
}

void BM_OnDiskLogsEmit8Threads(benchmark::State& state) {
  const auto dir = fresh_dir("emit");
  // Three iterations write at most 960,000 lines of under 140 bytes, some 130 MB, so the 2 GB
  // limit is not reached.
  auto installed = zelto::on_disk_logs::set_up_on_disk_logging_with_limits(dir, {.size_limit = 2'000'000'000});
  if (!installed) {
    state.SkipWithError("set-up failed");
    return;
  }
  Emitted e{};
  for (auto _ : state) {
    // `e` is replaced each time round, so the rate and the p99 describe the last iteration.
    e = run_threads([](const std::string& line) { zelto::on_disk_logs::write_rotating_output("zelto_sync_docs", line); });
  }
  // The flush comes before shed_in reads the directory, so that its sum is taken from files that
  // are up to date.
  zelto::on_disk_logs::flush_rotating_file();
  auto shared = zelto::on_disk_logs::installed_file_set();
  const double lines = static_cast<double>(kThreads) * kLinesPerThread;
  state.counters["events_per_s"] = lines / e.seconds;
  state.counters["p99_ns"] = p99(e.call_ns);
  state.counters["shed"] = static_cast<double>(shed_in(dir));
  // The files gather lines from every iteration, so the divisor is the lines of one iteration
  // times the iterations.
  state.counters["shed_share"] = static_cast<double>(shed_in(dir)) / (lines * static_cast<double>(state.iterations()));
  fs::remove_all(dir);
}
// Wall time is used because the work happens on threads other than the benchmark's own.
BENCHMARK(BM_OnDiskLogsEmit8Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Write2Emit8Threads(benchmark::State& state) {
  const auto dir = fresh_dir("write2");
  // All eight threads share this descriptor. O_APPEND makes each write go to the current end of
  // the file, so they do not overwrite one another.
  const int fd = ::open((dir / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Emitted e{};
  for (auto _ : state) {
    // The `!` uses the result of write, because a cast to void alone does not quiet GCC's
    // unused-result warning.
    e = run_threads([fd](const std::string& line) { (void)!::write(fd, line.data(), line.size()); });
  }
  ::close(fd);
  state.counters["events_per_s"] = static_cast<double>(kThreads) * kLinesPerThread / e.seconds;
  state.counters["p99_ns"] = p99(e.call_ns);
  fs::remove_all(dir);
}
BENCHMARK(BM_Write2Emit8Threads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// User plus system time of the calling thread, in seconds. Work done on another thread would not
// show here.
double self_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Counts only children that have ended and been waited for, so a reading is complete once
// std::system has returned.
double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One rotated file of 20 MB compressed by the file set's compressor (CPU time of this thread).
void BM_Compress20MB(benchmark::State& state) {
  const auto dir = fresh_dir("compress");
  const std::string text = log_text(20'000'000);
  for (auto _ : state) {
    // The input is written anew each time, so compress gets the same file whatever it did with the
    // last one. The stream is a temporary, closed at the end of its statement, so the text is on
    // file before compress opens it.
    state.PauseTiming();
    { std::ofstream(dir / "a.log", std::ios::binary) << text; }
    state.ResumeTiming();
    const double before = self_cpu();
    auto r = zelto::rotating_file::compress({dir / "a.log", true, {zelto::rotating_file::CompressionReason::Kind::Found, {}}, {}});
    // With UseManualTime this CPU time is what gets reported, in place of wall time.
    state.SetIterationTime(self_cpu() - before);
    if (!r) state.SkipWithError("compression failed");
  }
  // Original size over compressed size, so a higher number means a smaller file.
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(fs::file_size(dir / "a.log.gz"));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_Compress20MB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same file through `gzip -6` (CPU time of the child).
void BM_Gzip6Tool20MB(benchmark::State& state) {
  const auto dir = fresh_dir("gzip6");
  const std::string text = log_text(20'000'000);
  { std::ofstream(dir / "a.log", std::ios::binary) << text; }
  // -c sends the output to stdout and leaves a.log in place, so one input file serves every
  // iteration. -n keeps the name and timestamp out of the header.
  const std::string cmd = "gzip -6 -n -c " + (dir / "a.log").string() + " > " + (dir / "a.gz").string();
  for (auto _ : state) {
    const double before = children_cpu();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip failed");
    state.SetIterationTime(children_cpu() - before);
  }
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(fs::file_size(dir / "a.gz"));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_Gzip6Tool20MB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writing 80 MB through a file set that rotates at 20 MB, until every closed file is compressed.
void BM_RotateAndCompress80MB(benchmark::State& state) {
  const std::string chunk = log_text(1'000'000);
  for (auto _ : state) {
    const auto dir = fresh_dir("rotate");
    auto f = zelto::rotating_file::RotatingFile::try_init(zelto::rotating_file::Storage(dir).with_prefix("zelto-logs-"),
                                                         {.size_limit = 20'000'000});
    // 80 writes of 1 MB against a 20 MB limit fill four files. The wait for compressions below is
    // still inside the timed part.
    for (int i = 0; i < 80; ++i) (void)(*f)->write(chunk);
    (void)(*f)->write("last\n");
    (void)(*f)->wait_for_compressions();
    state.PauseTiming();
    // The file set is released before its directory is deleted.
    f->reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(80'000'000LL * state.iterations());
}
BENCHMARK(BM_RotateAndCompress80MB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exporting 15 compressed files of 20 MB each (log text compresses some 34 times, so these hold
// incompressible bytes to reach that size on disk), and the live file.
void BM_Export15Files(benchmark::State& state) {
  const auto dir = fresh_dir("export");
  {
    std::string noise(20'000'000, '\0');
    std::mt19937_64 rng(5);
    // 20,000,000 is a multiple of 8, so the words cover the whole buffer and no zero bytes are
    // left at the end to compress.
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(noise.data() + i, &r, 8);
    }
    std::ofstream(dir / "seed.log", std::ios::binary) << noise;
  }
  (void)zelto::rotating_file::compress({dir / "seed.log", true, {zelto::rotating_file::CompressionReason::Kind::Found, {}}, {}});
  // The noise is compressed once and copied, which spares 14 compressions. The names carry the
  // prefix given to the file set below and differ in the day, 01 to 15.
  for (int i = 0; i < 15; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "zelto-logs-2026-12-%02d-10-00-00.000000.log.gz", i + 1);
    fs::copy_file(dir / "seed.log.gz", dir / name);
  }
  fs::remove(dir / "seed.log.gz");
  auto f = zelto::rotating_file::RotatingFile::try_init(zelto::rotating_file::Storage(dir).with_prefix("zelto-logs-"), {});
  (void)(*f)->write("live line\n");
  std::uint64_t copied = 0;
  int n = 0;
  for (auto _ : state) {
    // The output goes beside the directory being exported, not into it, and the counter gives each
    // iteration a new name.
    const auto out = dir.parent_path() / ("zelto-bench-export-out-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    auto s = (*f)->export_to(out);
    if (!s) state.SkipWithError("export failed");
    copied = s ? s->copied : 0;
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.counters["exported_MB"] = static_cast<double>(copied) / 1e6;
  state.counters["files"] = 15;
  // Uses the byte count of the last export for every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(copied) * state.iterations());
  f->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_Export15Files)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
