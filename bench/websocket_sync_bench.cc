// Replication of a bulk from one instance to another over a WebSocket beside the same bulk over
// TCP, measured in the same run so that the ratio holds on any machine:
//
//   websocket_sync_bench [--benchmark_repetitions=N]
//
// Each iteration opens two instances twice, as a host opens them (core/two_instances_test_support.h):
// once with B dialling A's TCP listener, once with A's HTTP listener serving sync WebSockets and B
// connecting to its ws:// URL on loopback. Both times A holds the documents (written while B does
// not sync, untimed) and the time runs from B's start of sync until B's collection holds them all.
// Counters: tcp_docs_per_s, ws_docs_per_s and ratio (WebSocket over TCP; goal at least 0.8), and
// tcp_first_s, ws_first_s: the seconds until B held its first document (the connection's set-up
// and the start of the session, which the throughput includes).
// Run with TMPDIR=/dev/shm to take the disk's syncs out of both figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/two_instances_test_support.h"
#include "two_roads.h"

namespace {

using namespace zelto;
using core::two_instances::Finding;
using core::two_instances::Instances;

constexpr std::size_t kBodyBytes = 1024;
constexpr int kPerStatement = 500;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "websocket_sync_bench: %s\n", what.c_str());
  std::exit(1);
}

using bench::Took;

// How long B takes to receive `documents` documents that A holds, over the road `finding`.
Took replicate(Finding finding, int documents) {
  Instances two(finding);
  two.stop_sync(true);
  for (auto& text : core::two_instances::wiring::bulk_inserts(documents, kBodyBytes, kPerStatement)) {
    if (auto written = two.execute(false, std::move(text)); !written) fail("writing the bulk: " + written.error());
  }
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first;
  two.start_sync(true);
  const bool arrived = two.wait_until(
      [&] {
        const std::uint64_t n = two.document_count(true);
        if (n > 0 && !first) first = std::chrono::steady_clock::now();
        return n == static_cast<std::uint64_t>(documents);
      },
      std::chrono::minutes(10));
  const auto ended = std::chrono::steady_clock::now();
  if (!arrived) fail("B did not receive the bulk: " + two.transports_diagnostics(true));
  return Took{std::chrono::duration<double>(ended - started).count(),
              std::chrono::duration<double>(*first - started).count()};
}

void WebSocketBesideTcp(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  bench::report_beside(state, documents, {"ws", [&] { return replicate(Finding::WebSocket, documents); }},
                       {"tcp", [&] { return replicate(Finding::Dial, documents); }}, false);
}

BENCHMARK(WebSocketBesideTcp)->Arg(5000)->Arg(20000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
