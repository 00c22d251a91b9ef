// The add-wins/remove-wins map: merging a diff of 1,000 register fields into a map, beside
// inserting the same 1,000 values into a std::map<std::string, Value>.
//
// Each iteration copies its inputs first (the merge consumes the diff and changes the map), in
// both variants; the copy is timed in both, so the ratio compares like with like. Two receivers:
// an empty map (every field is new) and a map that holds every field at an older write.
//
// BM_MergeVsStdMap runs both variants in turn in every iteration and reports `ratio` (merge time
// over std::map time, in the thread's CPU time: the machine is shared, and page faults count as
// the thread's system time); the separate benchmarks give each side's own figures. `allocs_per_field`
// counts calls of the global operator new (replaced below) per field of the diff.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crdt/map/awrw_map.h"

namespace {

// Single-threaded benchmarks: a plain counter is enough.
std::uint64_t g_allocations = 0;

}  // namespace

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace zelto::crdt;
using zelto::types::Value;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kFields = 1000;

struct Side {
  ActorId actor;
  AWRWMap map;
  Summary summary;
};

std::string key(int i) { return fmt::format("field{:04}", i); }

// One local change writing every field under `actor` at `counter`.
Side write_all(std::uint64_t site, std::uint64_t counter) {
  Side s{ActorId::from_siteid64_epoch64(site, 1), {}, {}};
  s.summary.raise(s.actor, counter);
  std::vector<MapFieldOp> ops;
  ops.reserve(kFields);
  for (int i = 0; i < kFields; ++i) ops.push_back(set_register(key(i), Value(Value::Object{{"n", Value(i)}})));
  ActorTracker tracker(s.actor, CRDTVersion::V6);
  if (!s.map.update(Dot::zero(), Dot(s.actor, counter), s.summary, std::move(ops), tracker)) std::abort();
  return s;
}

// The merge case: the receiver, the diff it gets and the sender's summary.
struct MergeCase {
  Side sender;
  Side receiver;
  AWRWMap diff;

  explicit MergeCase(bool receiver_has_fields)
      : sender(write_all(1, 20)),
        receiver(receiver_has_fields ? write_all(2, 10) : Side{ActorId::from_siteid64_epoch64(2, 1), {}, {}}),
        diff(sender.map.aw_diff(receiver.summary)) {
    if (diff.size() != kFields) std::abort();
  }

  void run() const {
    AWRWMap ours = receiver.map;
    AWRWMap theirs = diff;
    auto changed = ours.apply_diff(receiver.summary, std::move(theirs), sender.summary, AddWinsTombstone());
    if (!changed || !*changed) std::abort();
    benchmark::DoNotOptimize(ours);
  }
};

// The same fields as a std::map: the receiver and the incoming values.
struct StdMapCase {
  std::map<std::string, Value> receiver;
  std::vector<std::pair<std::string, Value>> incoming;

  explicit StdMapCase(bool receiver_has_fields) {
    for (int i = 0; i < kFields; ++i) {
      if (receiver_has_fields) receiver.emplace(key(i), Value(Value::Object{{"n", Value(-i)}}));
      incoming.emplace_back(key(i), Value(Value::Object{{"n", Value(i)}}));
    }
  }

  void run() const {
    std::map<std::string, Value> ours = receiver;
    auto theirs = incoming;
    for (auto& [k, v] : theirs) ours.insert_or_assign(std::move(k), std::move(v));
    benchmark::DoNotOptimize(ours);
  }
};

void report_allocations(benchmark::State& state, const char* name, std::uint64_t allocations) {
  state.counters[name] = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kFields);
}

void BM_MergeDiff(benchmark::State& state, bool receiver_has_fields) {
  const MergeCase c(receiver_has_fields);
  const std::uint64_t before = g_allocations;
  for (auto _ : state) c.run();
  report_allocations(state, "allocs_per_field", g_allocations - before);
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_StdMapInsert(benchmark::State& state, bool receiver_has_fields) {
  const StdMapCase c(receiver_has_fields);
  const std::uint64_t before = g_allocations;
  for (auto _ : state) c.run();
  report_allocations(state, "allocs_per_field", g_allocations - before);
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_MergeVsStdMap(benchmark::State& state, bool receiver_has_fields) {
  const MergeCase merge(receiver_has_fields);
  const StdMapCase std_map(receiver_has_fields);
  double merge_s = 0, std_map_s = 0;
  std::uint64_t merge_allocs = 0, std_map_allocs = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = g_allocations;
    const double t0 = thread_seconds();
    merge.run();
    const double t1 = thread_seconds();
    const std::uint64_t a1 = g_allocations;
    std_map.run();
    const double t2 = thread_seconds();
    merge_allocs += a1 - a0;
    std_map_allocs += g_allocations - a1;
    merge_s += t1 - t0;
    std_map_s += t2 - t1;
  }
  state.counters["ratio"] = merge_s / std_map_s;
  report_allocations(state, "merge_allocs_per_field", merge_allocs);
  report_allocations(state, "std_map_allocs_per_field", std_map_allocs);
}

BENCHMARK_CAPTURE(BM_MergeDiff, into_empty, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdMapInsert, into_empty, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeDiff, over_older_writes, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdMapInsert, over_older_writes, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeVsStdMap, into_empty, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeVsStdMap, over_older_writes, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
