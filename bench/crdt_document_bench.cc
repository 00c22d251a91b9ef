// The current-generation document: folding in a diff of 1,000 register fields (beside inserting
// the same 1,000 values into a std::map<std::string, Value>), and producing diffs of a
// 1,000-field document.
//
// Merges: each iteration copies the receiver and the diff first (the merge consumes the diff and
// changes the document), in both variants, so the ratio compares like with like. Two receivers:
// an empty document (every field is new) and one that holds every field from an older,
// concurrent write.
//
// Diffs: against an empty summary (a complete diff) and against a summary that has seen the
// first half of the fields (written by an earlier change); a copy of the std::map stands beside
// them as the cost of copying the same values.
//
// A document's entries live in one vector of a few hundred kilobytes, which glibc's malloc hands
// back to the system between iterations, so page faults weigh heavily in the merge figures. To
// see the cost without them, run with
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crdt/document/v5_document.h"

namespace {

using namespace zelto::crdt;
using zelto::crdt::v5::document::Document;
using zelto::crdt::v5::document::DocumentDiff;
using zelto::types::Value;

constexpr int kFields = 1000;

std::string key(int i) { return fmt::format("field{:04}", i); }
Value field_value(int i) { return Value(Value::Object{{"n", Value(i)}}); }

Document empty_document(std::uint64_t site) {
  Document d;
  d.actor_id = ActorId::from_siteid64_epoch64(site, 1);
  d.crdt_version = CRDTVersion::V6;
  return d;
}

// One local change writing fields [first, last) with `sign` * i.
void write_fields(Document& d, int first, int last, int sign) {
  std::vector<MapFieldOp> ops;
  ops.reserve(static_cast<std::size_t>(last - first));
  for (int i = first; i < last; ++i) ops.push_back(set_register(key(i), field_value(sign * i)));
  if (!d.update(EntryOp(EmbeddedOp{MapOps{std::move(ops)}}))) std::abort();
}

// `receiver_counter`: the receiver also holds a counter field, which makes the merge run on a
// copy of the receiver's root (a merge that fails must leave the document as it was).
void BM_MergeDiff(benchmark::State& state, bool receiver_has_fields, bool receiver_counter) {
  Document receiver = empty_document(2);
  if (receiver_has_fields) write_fields(receiver, 0, kFields, -1);
  if (receiver_counter && !receiver.pn_increment("hits", 1)) std::abort();
  Document sender = empty_document(1);
  write_fields(sender, 0, kFields, 1);
  const DocumentDiff diff = sender.diff(receiver.summary);
  if (!diff.diff || diff.diff->value_ptr()->if_map()->size() != kFields) std::abort();
  for (auto _ : state) {
    Document ours = receiver;
    DocumentDiff theirs = diff;
    auto changed = ours.apply_diff(std::move(theirs));
    if (!changed || !*changed) std::abort();
    benchmark::DoNotOptimize(ours);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_StdMapInsert(benchmark::State& state, bool receiver_has_fields) {
  std::map<std::string, Value> receiver;
  std::vector<std::pair<std::string, Value>> incoming;
  for (int i = 0; i < kFields; ++i) {
    if (receiver_has_fields) receiver.emplace(key(i), field_value(-i));
    incoming.emplace_back(key(i), field_value(i));
  }
  for (auto _ : state) {
    std::map<std::string, Value> ours = receiver;
    auto theirs = incoming;
    for (auto& [k, v] : theirs) ours.insert_or_assign(std::move(k), std::move(v));
    benchmark::DoNotOptimize(ours);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_GenDiff(benchmark::State& state, bool half_seen) {
  Document d = empty_document(1);
  write_fields(d, 0, kFields / 2, 1);
  const Summary first_half = d.summary;
  write_fields(d, kFields / 2, kFields, 1);
  const Summary seen = half_seen ? first_half : Summary();
  for (auto _ : state) {
    DocumentDiff diff = d.diff(seen);
    benchmark::DoNotOptimize(diff);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_StdMapCopy(benchmark::State& state) {
  std::map<std::string, Value> m;
  for (int i = 0; i < kFields; ++i) m.emplace(key(i), field_value(i));
  for (auto _ : state) {
    std::map<std::string, Value> copy = m;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

BENCHMARK_CAPTURE(BM_MergeDiff, into_empty, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdMapInsert, into_empty, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeDiff, over_older_writes, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StdMapInsert, over_older_writes, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeDiff, over_older_writes_and_a_counter, true, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GenDiff, against_empty_summary, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GenDiff, against_half_seen_summary, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMapCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
