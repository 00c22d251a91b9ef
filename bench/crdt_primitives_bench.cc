// CRDT primitives: dot-set union at the two strategy sizes (below and above the 100-dot switch)
// beside a plain std::map of per-actor maxima doing the same job, and the process clock's next()
// from 8 threads beside a std::mutex-protected counter.
//
// Each union iteration copies the receiving set first (union changes it), in both variants.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "crdt/causal/dotset.h"
#include "crdt/causal/hlc.h"

namespace {

using zelto::crdt::ActorId;
using zelto::crdt::Dot;
using zelto::crdt::Dotset;

struct UnionInput {
  Dotset self, other;
  std::vector<Dot> self_vec, other_vec;
};

// `dots` dots on each side over `actors` actors; the other side is newer for half the actors, so
// the union changes the set.
UnionInput make_input(std::uint64_t dots, std::uint64_t actors) {
  UnionInput in;
  for (std::uint64_t i = 0; i < dots; ++i) {
    Dot a(ActorId::from_siteid64_epoch64(i % actors, 7), 1000 + i);
    Dot b(ActorId::from_siteid64_epoch64(i % actors, 7), 1000 + i + ((i % 2) ? 5000 : 0));
    in.self.insert(a);
    in.other.insert(b);
  }
  in.self_vec.assign(in.self.begin(), in.self.end());
  in.other_vec.assign(in.other.begin(), in.other.end());
  return in;
}

// The same result with the standard library: per-actor maxima in a std::map, then sorted dots.
std::vector<Dot> std_union(const std::vector<Dot>& self, const std::vector<Dot>& other) {
  std::map<ActorId, std::uint64_t> newest;
  for (const auto* v : {&self, &other}) {
    for (const Dot& d : *v) {
      auto [it, inserted] = newest.try_emplace(d.actor, d.counter);
      if (!inserted && d.counter > it->second) it->second = d.counter;
    }
  }
  std::vector<Dot> out;
  out.reserve(newest.size());
  for (const auto& [a, c] : newest) out.emplace_back(a, c);
  std::sort(out.begin(), out.end());
  return out;
}

// Small: 2 x 20 dots over 5 actors (40 in all, linear table). Large: 2 x 200 dots over 50 actors.
constexpr std::int64_t kSmallDots = 20, kSmallActors = 5, kLargeDots = 200, kLargeActors = 50;

void Dotset_Union(benchmark::State& state) {
  auto in = make_input(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  for (auto _ : state) {
    Dotset s = in.self;
    bool changed = s.union_with(in.other);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(Dotset_Union)->Args({kSmallDots, kSmallActors})->Args({kLargeDots, kLargeActors});

void StdMap_Union(benchmark::State& state) {
  auto in = make_input(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  for (auto _ : state) {
    std::vector<Dot> s = in.self_vec;
    auto out = std_union(s, in.other_vec);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(StdMap_Union)->Args({kSmallDots, kSmallActors})->Args({kLargeDots, kLargeActors});

// A union that adds nothing (the other side is a subset) returns before rebuilding.
void Dotset_UnionNoChange(benchmark::State& state) {
  auto in = make_input(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  Dotset sub;
  for (const Dot& d : in.self) {
    if (sub.size() * 2 < in.self.size()) sub.insert(d);
  }
  for (auto _ : state) {
    Dotset s = in.self;
    bool changed = s.union_with(sub);
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(Dotset_UnionNoChange)->Args({kSmallDots, kSmallActors})->Args({kLargeDots, kLargeActors});

void HlcClock_Next(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelto::crdt::g_clock().next());
}
BENCHMARK(HlcClock_Next)->Threads(1)->Threads(8)->UseRealTime();

std::mutex g_mu;
std::uint64_t g_counter = 0;
void MutexCounter_Next(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t v;
    {
      std::lock_guard lock(g_mu);
      v = ++g_counter;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(MutexCounter_Next)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
