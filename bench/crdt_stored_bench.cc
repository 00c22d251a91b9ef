// Stored documents: merging a received 1,000-field diff container into a document, beside
// inserting the same values into a std::map; writing back an unchanged document (its member
// reused) beside encoding the same document anew; and reading the summaries of 100,000 stored
// documents from their member bytes beside decoding each document to read its summary; writing a
// stored document's archive again from its view beside converting it and archiving the result.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crdt/archived/archived_document.h"
#include "crdt/document/document.h"
#include "crdt/diff/versioned_diff.h"
#include "tlv/envelope.h"
#include "types/value/value.h"
#include "malloc_count.h"

namespace {

using namespace zelto::crdt;
using zelto::types::Value;
namespace tlv = zelto::tlv;

Value object_of(int fields, int seed) {
  Value::Object o;
  for (int i = 0; i < fields; ++i) {
    o.emplace(fmt::format("field{:03}", i), Value(Value::Object{{"n", Value(i + seed)}, {"s", Value(fmt::format("text {}", i))}}));
  }
  return Value(std::move(o));
}

document::Document make(int fields, int seed) {
  auto d = document::Document::from_actor_and_value(ActorId::from_siteid64_epoch64(1 + seed, 1), object_of(fields, seed));
  if (!d) std::abort();
  return std::move(*d);
}

std::vector<std::uint8_t> stored_bytes(const document::Document& d, bool arkv) {
  auto t = d.to_tlv(arkv);
  if (!t) std::abort();
  return tlv::encode_to_vec(*t);
}

document::Document read(const std::vector<std::uint8_t>& bytes) {
  auto t = tlv::decode_lenient(bytes);
  if (!t) std::abort();
  auto d = document::Document::from_tlv(std::move(*t));
  if (!d) std::abort();
  return std::move(*d);
}

// to_tlv of a document read from storage and not changed: the member is reused.
void BM_ToTlvReuse(benchmark::State& state) {
  const auto stored = read(stored_bytes(make(200, 0), false));
  for (auto _ : state) {
    auto t = stored.to_tlv(false);
    benchmark::DoNotOptimize(t);
  }
}

// to_tlv of the same content held only decoded: the slim record is encoded and hashed again.
void BM_ToTlvReencode(benchmark::State& state) {
  const auto decoded = make(200, 0);
  for (auto _ : state) {
    auto t = decoded.to_tlv(false);
    benchmark::DoNotOptimize(t);
  }
}

constexpr int kDocs = 100000;

const std::vector<std::vector<std::uint8_t>>& corpus() {
  static const auto docs = [] {
    std::vector<std::vector<std::uint8_t>> out;
    out.reserve(kDocs);
    for (int i = 0; i < kDocs; ++i) out.push_back(stored_bytes(make(5, i), false));
    return out;
  }();
  return docs;
}

// Reading a row and its summary from the member bytes (container walk, hash, slim reader).
void BM_SummariesFromStoredBytes(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& b : docs) {
      auto d = read(b);
      auto s = d.summary();
      total += s->size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// The same rows decoded in full to read the summary.
void BM_SummariesByFullDecode(benchmark::State& state) {
  const auto& docs = corpus();
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const auto& b : docs) {
      auto d = read(b);
      auto inner = d.inner();
      total += (*inner)->summary.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}

// The replication path: a 1,000-field diff container received as bytes, read and merged into
// an empty stored document, beside inserting the same 1,000 values into a std::map.
std::vector<std::uint8_t> diff_bytes(bool arkv) {
  const auto sender = make(1000, 7);
  auto d = sender.gen_diff(Summary(), CRDTVersion::V6);
  if (!d) std::abort();
  auto t = d->to_tlv_container(arkv);
  if (!t) std::abort();
  return tlv::encode_to_vec(*t);
}

void BM_MergeDiffFromBytes(benchmark::State& state, bool arkv) {
  const auto bytes = diff_bytes(arkv);
  const auto receiver = document::Document::new_document(ActorId::from_siteid64_epoch64(99, 1));
  for (auto _ : state) {
    auto doc = receiver;
    auto diff = document::DocumentDiff::from_bytes(bytes);
    auto changed = doc.merge_diff(std::move(*diff));
    if (!changed || !*changed) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_StdMapInsert1000(benchmark::State& state) {
  const Value v = object_of(1000, 7);
  for (auto _ : state) {
    std::map<std::string, Value, std::less<>> m;
    for (const auto& [k, val] : *v.if_object()) m.emplace(k, val);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// A stored 200-field archive written again, as a merge writes its untouched entries: copied from
// the view (one copy stack kept across documents) or converted to the in-memory document and
// archived. `allocs` counts heap allocations per archive.
void BM_Rearchive(benchmark::State& state, bool from_view) {
  const auto decoded = make(200, 0);
  const auto bytes = v5::document::archive_document(**decoded.inner()).value();
  const auto view = v5::document::ArchivedDocument::open(bytes).value();
  zelto::archive::CopyStack stack;
  if (v5::document::archive_document(view, &stack).value() != bytes) std::abort();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    malloc_count::Window counted(allocations);
    if (from_view) {
      auto out = v5::document::archive_document(view, &stack);
      benchmark::DoNotOptimize(out);
    } else {
      auto out = v5::document::archive_document(view.deserialize().value());
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK_CAPTURE(BM_Rearchive, from_view, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Rearchive, by_conversion, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeDiffFromBytes, slim, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MergeDiffFromBytes, archived, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMapInsert1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToTlvReuse);
BENCHMARK(BM_ToTlvReencode);
BENCHMARK(BM_SummariesFromStoredBytes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SummariesByFullDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
