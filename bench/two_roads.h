// What the benchmarks share that replicate one bulk of documents over two roads in one run, ours
// beside a baseline: the times of one replication and the figures reported from them.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace bench {

struct Took {
  double seconds = 0;  // until B holds every document
  double first = 0;    // until B holds its first: the connection and the start of the session
};

struct Road {
  std::string name;  // prefix of the road's counters
  std::function<Took()> replicate;
};

// Each iteration replicates over `first`, then over `second`. Reports each road's documents a
// second and mean time to the first document, and "ratio": the baseline's time over ours (1.0 is
// as fast as the baseline).
inline void report_beside(benchmark::State& state, int documents, const Road& ours, const Road& baseline,
                          bool ours_first) {
  double ours_seconds = 0, baseline_seconds = 0, ours_first_s = 0, baseline_first_s = 0;
  for (auto _ : state) {
    const Road& first = ours_first ? ours : baseline;
    const Road& second = ours_first ? baseline : ours;
    const Took a = first.replicate();
    const Took b = second.replicate();
    const Took& o = ours_first ? a : b;
    const Took& t = ours_first ? b : a;
    ours_seconds += o.seconds;
    baseline_seconds += t.seconds;
    ours_first_s += o.first;
    baseline_first_s += t.first;
    state.SetIterationTime(a.seconds + b.seconds);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double n = static_cast<double>(documents) * iterations;
  state.counters[ours.name + "_docs_per_s"] = n / ours_seconds;
  state.counters[baseline.name + "_docs_per_s"] = n / baseline_seconds;
  state.counters["ratio"] = baseline_seconds / ours_seconds;
  state.counters[ours.name + "_first_s"] = ours_first_s / iterations;
  state.counters[baseline.name + "_first_s"] = baseline_first_s / iterations;
}

}  // namespace bench
