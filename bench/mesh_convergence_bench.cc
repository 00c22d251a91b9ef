// How soon a mesh of instances holds the same documents everywhere once its writes end:
//
//   mesh_convergence_bench [--benchmark_repetitions=N] [--benchmark_filter=Converge/2]
//
// Each iteration opens the instances of one topology (core/mesh_instances_test_support.h: 0 a
// line of three, 1 a star of four, 2 a ring of five over loopback TCP, sessions between
// neighbours only), writes 2,000 random operations spread over every instance from a fixed seed
// (inserts, updates, deletes and counter increments on 40 ids every instance writes; each
// instance writes its share in order on a thread of its own, each write waiting for its commit,
// all instances at once while the changes of the others flow) and then waits until every store
// holds the same documents with no commit for a second after. The time of an iteration is from
// the last write until the stores were equal (converge_s); write_s is how long the writes took.
// The second argument is the redundancy back-off of the outbound side: 1 at its default (the
// next cycle waits a second after a file the remote mostly had), 0 switched off, which shows what
// the back-off costs where changes reach a peer by two roads (the ring).
// RelayAlongALine/<n>: one document written at one end of an idle line of n instances, until the
// far end holds it (per_hop_ms: that time over the n-1 hops), 20 times on the same line.
// Run with TMPDIR=/dev/shm to take the disk's syncs out of both figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/mesh_instances_test_support.h"
#include "logging/dispatch.h"

namespace {

using namespace zelto;
using namespace zelto::core::mesh_instances;

constexpr std::size_t kWrites = 2000;
constexpr int kIds = 40;
constexpr std::uint64_t kSeed = 96;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mesh_convergence_bench: %s\n", what.c_str());
  std::exit(1);
}

Topology topology_of(std::int64_t k) {
  switch (k) {
    case 0:
      return line(3);
    case 1:
      return star(4);
    default:
      return ring(5);
  }
}

void Converge(benchmark::State& state) {
  logging::ScopedSinks quiet({std::make_shared<logging::StderrSink>(logging::Level::Warn)});
  const Topology topology = topology_of(state.range(0));
  const bool backoff = state.range(1) != 0;
  state.SetLabel(topology.name + (backoff ? "" : ", no redundancy back-off"));
  double write_s = 0, converge_s = 0;
  for (auto _ : state) {
    Mesh mesh(topology, [&](core::ZeltoConfig& config) {
      if (!backoff) {
        config.system_parameters.insert_or_assign("doc_sync_redundancy_backoff_delay_ms", types::Value::u64(0));
      }
    });
    const auto writes = random_writes(kSeed, kWrites, mesh.size(), kIds);
    const auto started = std::chrono::steady_clock::now();
    if (auto written = mesh.write_concurrently(writes); !written) fail(written.error());
    const auto written_at = std::chrono::steady_clock::now();
    const auto equal_at = mesh.converge(std::chrono::seconds(1), std::chrono::minutes(5));
    if (!equal_at) fail(topology.name + " did not converge within five minutes");
    const double took = std::chrono::duration<double>(*equal_at - written_at).count();
    state.SetIterationTime(took);
    converge_s += took;
    write_s += std::chrono::duration<double>(written_at - started).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["converge_s"] = converge_s / n;
  state.counters["write_s"] = write_s / n;
}

// One document written at one end of an idle line of `n` (n-1 hops, settled first), until the
// other end holds it: what a relay costs per hop when nothing else flows.
void RelayAlongALine(benchmark::State& state) {
  logging::ScopedSinks quiet({std::make_shared<logging::StderrSink>(logging::Level::Warn)});
  const auto n = static_cast<std::size_t>(state.range(0));
  Mesh mesh(line(n));
  const std::string insert = "INSERT INTO " + std::string(core::two_instances::kCollection) + " DOCUMENTS (:doc)";
  double total = 0;
  int k = 0;
  for (auto _ : state) {
    if (!mesh.converge(std::chrono::milliseconds(200), std::chrono::minutes(1))) fail("the line did not settle");
    const std::string id = "relay-" + std::to_string(k++);
    types::Value::Object doc;
    doc.emplace("_id", types::Value::string(id));
    types::Value::Object args;
    args.emplace("doc", types::Value::object(std::move(doc)));
    const auto started = std::chrono::steady_clock::now();
    if (auto written = mesh.execute(0, insert, std::move(args)); !written) fail(written.error());
    const bool arrived = mesh.wait_until(
        [&] {
          for (const auto& d : mesh.documents(n - 1)) {
            if (d.find("\"" + id + "\"") != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::minutes(1));
    if (!arrived) fail("a document did not reach the end of the line");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(took);
    total += took;
  }
  state.counters["per_hop_ms"] = 1000.0 * total / static_cast<double>(state.iterations()) / static_cast<double>(n - 1);
}

BENCHMARK(RelayAlongALine)->Arg(2)->Arg(3)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK(Converge)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
