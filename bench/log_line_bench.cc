// What one log line costs the thread that writes it, with the process subscriber installed and the
// on-disk logs behind it (the line of every DEBUG event is formatted and queued for the writer
// thread): a line with no fields, with three, with a span entered, and a span made and entered
// with no line under it; beside the same text formatted into a buffer with fmt, the least a
// caller could pay for the line's text. "allocs" counts the heap allocations of the whole process a
// line (the writer thread's too).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <iterator>
#include <string>

#include "logging/log.h"
#include "logging/lume_peer.h"
#include "malloc_count.h"
#include "on_disk_logs/on_disk_logs.h"

namespace {

namespace fs = std::filesystem;
using zelto::logging::Level;
using zelto::logging::field;

constexpr std::string_view kTarget = "zelto_sync_docs::session";

// The subscriber, once per process, over on-disk logs in a directory of the bench's own.
struct Installed {
  fs::path dir;
  std::optional<zelto::on_disk_logs::Installation> installation;
  Installed() {
    dir = fs::temp_directory_path() / ("zelto-bench-log-line-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    zelto::logging::lume_peer::init_once();
    auto set_up = zelto::on_disk_logs::set_up_on_disk_logging_with_limits(dir, {.size_limit = 2'000'000'000});
    if (set_up) installation.emplace(std::move(*set_up));
  }
};

bool install() {
  static Installed installed;
  return installed.installation.has_value() && zelto::logging::enabled(Level::Debug);
}

// Runs `body` as the benchmark's loop and reports the allocations an iteration made.
template <class Body>
void measure(benchmark::State& state, Body body) {
  if (!install()) {
    state.SkipWithError("on-disk logging could not be set up");
    return;
  }
  std::uint64_t made = 0;
  {
    malloc_count::Window window(made);
    for (auto _ : state) body();
  }
  state.counters["allocs"] = static_cast<double>(made) / static_cast<double>(state.iterations());
  zelto::on_disk_logs::flush_rotating_file();
}

const std::string kPeer = "pkAbCdEfGhIjKlMnOpQrStUvWxYz0123";

void BM_LineNoFields(benchmark::State& state) {
  measure(state, [] { ZLOG_DEBUG(kTarget, "sent update file"); });
}
BENCHMARK(BM_LineNoFields);

void BM_LineThreeFields(benchmark::State& state) {
  std::uint64_t i = 0;
  measure(state, [&] {
    ZLOG_DEBUG(kTarget, "sent update file", field("peer", kPeer), field("bytes", std::uint64_t{4096}), field("seq", ++i));
  });
}
BENCHMARK(BM_LineThreeFields);

void BM_LineThreeFieldsInSpan(benchmark::State& state) {
  auto span = zelto::logging::Span(Level::Debug, "sync_session", field("peer", kPeer));
  auto entered = span.enter();
  std::uint64_t i = 0;
  measure(state, [&] {
    ZLOG_DEBUG(kTarget, "sent update file", field("peer", kPeer), field("bytes", std::uint64_t{4096}), field("seq", ++i));
  });
}
BENCHMARK(BM_LineThreeFieldsInSpan);

// A span made, entered, left and closed, with nothing logged under it.
void BM_SpanNoLine(benchmark::State& state) {
  measure(state, [] {
    auto span = zelto::logging::Span(Level::Debug, "process_single_diff");
    auto entered = span.enter();
    benchmark::DoNotOptimize(span.id());
  });
}
BENCHMARK(BM_SpanNoLine);

// The text of BM_LineThreeFieldsInSpan's line formatted into a kept buffer with fmt, its time read
// once: what any caller that writes that line pays before handing it on.
void BM_FmtSameTextIntoBuffer(benchmark::State& state) {
  std::string out;
  std::uint64_t i = 0;
  measure(state, [&] {
    out.clear();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm when{};
    gmtime_r(&ts.tv_sec, &when);
    fmt::format_to(std::back_inserter(out),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z DEBUG ThreadId({:02}) sync_session{{peer={:?}}}: {}: "
                   "sent update file peer={:?} bytes={} seq={}\n",
                   when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                   ts.tv_nsec / 1000, 1, kPeer, kTarget, kPeer, 4096, ++i);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_FmtSameTextIntoBuffer);

}  // namespace

BENCHMARK_MAIN();
