// A remote query's round trip beside the same statement run locally, measured in the same run so
// that the ratio holds on any machine:
//
//   remote_query_bench [--benchmark_repetitions=N]
//
// Two instances as a host opens them (core/two_instances_test_support.h), B connected to A's sync
// WebSockets on loopback with the wildcard app identity of a server-side peer; A holds 100
// documents. Each
// iteration runs the statement once through A's core, as A's host does, and once from B as a
// remote query to A (a fresh channel, the request, A's transaction and the CBOR response back),
// both waited for from a thread outside the instances. The iteration time is the remote one.
// Counters: local_us and remote_us (mean per statement) and ratio (remote over local).
// Run with TMPDIR=/dev/shm to take the disk's syncs out of both figures. The WebSocket client keeps
// Nagle's algorithm on, so a small response waits on the requester's delayed acknowledgement: the
// point read's round trip is longer than the hundred rows'.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/two_instances_test_support.h"

namespace {

using namespace zelto;
using core::two_instances::Finding;
using core::two_instances::Instances;
using core::two_instances::Role;
namespace wiring = core::two_instances::wiring;

constexpr int kDocuments = 100;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "remote_query_bench: %s\n", what.c_str());
  std::exit(1);
}

// The two instances of the whole run and B's key of A, opened at the first benchmark.
struct Pair {
  Instances two{Finding::WebSocket, Role::ServerSide};
  base::PeerPubkey a;

  Pair() : a(connect(two)) {
    std::string values;
    for (int i = 0; i < kDocuments; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "d-%03d", i);
      if (i > 0) values += ", ";
      values += "({'_id': '" + std::string(id) + "', 'n': " + std::to_string(i) + ", 'body': '" +
                std::string(64, 'x') + "'})";
    }
    if (auto written = two.execute(false, "INSERT INTO " + std::string(core::two_instances::kCollection) +
                                              " DOCUMENTS " + values);
        !written) {
      fail("writing the documents: " + written.error());
    }
  }

  static base::PeerPubkey connect(Instances& two) {
    auto peer = two.run(true, wiring::connected_peer(two.core(true), std::chrono::seconds(30)));
    if (!peer) fail("B did not connect to A");
    return *peer;
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

void LocalBesideRemote(benchmark::State& state, const std::string& text, std::size_t rows) {
  Pair& p = pair();
  double local_s = 0, remote_s = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto local = p.two.run(false, wiring::select_rows(p.two.core(false).session(), text));
    const auto between = std::chrono::steady_clock::now();
    auto remote = p.two.run(true, wiring::ask_peer(p.two.core(true), p.a,
                                                   peer::remote_query::write_request(wiring::remote_request(text))));
    const auto ended = std::chrono::steady_clock::now();
    if (!local || local->size() != rows) fail("the local statement: " + (local ? std::to_string(local->size()) : local.error()));
    if (!remote) fail("the remote query: " + remote.error());
    if (!remote->succeeded() || remote->succeeded()->items.size() != rows) fail("the remote query: " + remote->debug());
    local_s += std::chrono::duration<double>(between - started).count();
    remote_s += std::chrono::duration<double>(ended - between).count();
    state.SetIterationTime(std::chrono::duration<double>(ended - between).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["local_us"] = local_s / n * 1e6;
  state.counters["remote_us"] = remote_s / n * 1e6;
  state.counters["ratio"] = remote_s / local_s;
}

void PointRead(benchmark::State& state) {
  LocalBesideRemote(state, "SELECT * FROM " + std::string(core::two_instances::kCollection) + " WHERE _id = 'd-042'",
                    1);
}
void HundredRows(benchmark::State& state) {
  LocalBesideRemote(state, "SELECT * FROM " + std::string(core::two_instances::kCollection), kDocuments);
}

BENCHMARK(PointRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(HundredRows)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
