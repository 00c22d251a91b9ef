// Convergence of simulated Babel networks (grids of 10, 50 and 200 nodes, every packet through the
// serializer and the parser): the simulated time until every node holds a shortest-path route to
// every other node, and what crossed the links meanwhile. The baseline is the lower bound on
// update records: each of the N prefixes must reach each of the other N - 1 nodes at least once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

#include "babel_proto/node/sim_network.h"

namespace {

using zelto::babel_proto::testing::SimNetwork;

void BM_GridConvergence(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto cols = static_cast<std::size_t>(state.range(1));
  const std::size_t n = rows * cols;
  double seconds = 0;
  SimNetwork::Stats stats;
  bool converged = true;
  for (auto _ : state) {
    SimNetwork net(n);
    net.grid(rows, cols);
    // Checked every other step: a resolution of 100 ms of simulated time.
    const auto took = net.run_until([&] { return net.converged(); }, std::chrono::seconds(300), 2);
    converged = converged && took.has_value();
    seconds = took ? std::chrono::duration<double>(*took).count() : -1;
    stats = net.stats();
  }
  const double bound = static_cast<double>(n) * static_cast<double>(n - 1);
  state.counters["nodes"] = static_cast<double>(n);
  state.counters["converged_s"] = seconds;
  state.counters["packets"] = static_cast<double>(stats.packets);
  state.counters["records"] = static_cast<double>(stats.records);
  state.counters["bytes"] = static_cast<double>(stats.bytes);
  state.counters["updates"] = static_cast<double>(stats.updates);
  state.counters["updates_lower_bound"] = bound;
  state.counters["updates_over_bound"] = static_cast<double>(stats.updates) / bound;
  if (!converged) state.SkipWithError("the network did not converge within 300 s of simulated time");
}

BENCHMARK(BM_GridConvergence)->Args({2, 5})->Args({5, 10})->Args({10, 20})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
