// The add-wins/remove-wins map: merging a diff of 1,000 register fields into a map, beside
// inserting the same 1,000 values into a std::map<std::string, Value>.
//
// Each iteration copies its inputs first (the merge consumes the diff and changes the map), in
// both variants; the copy is timed in both, so the ratio compares like with like. Two receivers:
// an empty map (every field is new) and a map that holds every field at an older write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crdt/awrw_map.h"

namespace {

using namespace zelto::crdt;
using zelto::types::Value;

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

void BM_MergeDiff(benchmark::State& state, bool receiver_has_fields) {
  const Side sender = write_all(1, 20);
  const Side receiver = receiver_has_fields ? write_all(2, 10) : Side{ActorId::from_siteid64_epoch64(2, 1), {}, {}};
  const AWRWMap diff = sender.map.aw_diff(receiver.summary);
  if (diff.size() != kFields) std::abort();
  for (auto _ : state) {
    AWRWMap ours = receiver.map;
    AWRWMap theirs = diff;
    auto changed = ours.apply_diff(receiver.summary, std::move(theirs), sender.summary, AddWinsTombstone());
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(ours);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_StdMapInsert(benchmark::State& state, bool receiver_has_fields) {
  std::map<std::string, Value> receiver;
  std::vector<std::pair<std::string, Value>> incoming;
  for (int i = 0; i < kFields; ++i) {
    if (receiver_has_fields) receiver.emplace(key(i), Value(Value::Object{{"n", Value(-i)}}));
    incoming.emplace_back(key(i), Value(Value::Object{{"n", Value(i)}}));
  }
  for (auto _ : state) {
    std::map<std::string, Value> ours = receiver;
    auto theirs = incoming;
    for (auto& [k, v] : theirs) ours.insert_or_assign(std::move(k), std::move(v));
    benchmark::DoNotOptimize(ours);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

BENCHMARK_CAPTURE(BM_MergeDiff, into_empty, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdMapInsert, into_empty, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeDiff, over_older_writes, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdMapInsert, over_older_writes, true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
