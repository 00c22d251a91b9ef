// The discard filter's Bloom filter of document keys beside a std::unordered_set of the same keys
// (collection name, 0xFF, id bytes as one string), in the same iterations: 100,000 stored
// document ids in 8 collections are inserted, then looked up (every inserted key, and as many
// keys that were never inserted). Two filters: one sized for all keys at once, and one grown
// from 100 expected keys as the eviction clean-up makes them (10 sub-filters at the end).
// Reports ns per insert, per lookup of a present key and per lookup of an absent one for each
// side, the ratios filter / set (below 1: the filter is faster), the filter's false positives
// among the absent keys and its size beside the set's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync_docs/discard_filter/doc_filter.h"

namespace {

using zelto::sync_docs::discard_filter::DocFilter;

constexpr int kKeys = 100000;

struct Key {
  std::string collection;
  std::vector<std::uint8_t> id;
};

// Stored ids: the TLV header (type 0x23, two length bytes) around the CBOR text "doc-<n>".
Key make_key(int n) {
  const std::string text = "doc-" + std::to_string(n);
  Key k{"collection_" + std::to_string(n % 8), {}};
  k.id = {0x23, 0x00, static_cast<std::uint8_t>(text.size() + 1), static_cast<std::uint8_t>(0x60 + text.size())};
  k.id.insert(k.id.end(), text.begin(), text.end());
  return k;
}

const std::vector<Key>& keys(bool present) {
  static const auto make = [](int first) {
    std::vector<Key> out;
    for (int i = 0; i < kKeys; ++i) out.push_back(make_key(first + i));
    return out;
  };
  static const std::vector<Key> in = make(0), out = make(kKeys);
  return present ? in : out;
}

std::string set_key(const Key& k) {
  std::string s = k.collection;
  s.push_back('\xff');
  s.append(k.id.begin(), k.id.end());
  return s;
}

double cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void Bloom_vs_UnorderedSet(benchmark::State& state) {
  const std::uint64_t expected = static_cast<std::uint64_t>(state.range(0));
  const auto& present = keys(true);
  const auto& absent = keys(false);
  double f_ins = 0, f_hit = 0, f_miss = 0, s_ins = 0, s_hit = 0, s_miss = 0;
  std::size_t false_positives = 0, blooms = 0, filter_bytes = 0;
  for (auto _ : state) {
    DocFilter f(expected, 0.01);
    double t = cpu_ns();
    for (const auto& k : present) benchmark::DoNotOptimize(f.insert(k.collection, k.id));
    f_ins += cpu_ns() - t;
    t = cpu_ns();
    std::size_t hits = 0;
    for (const auto& k : present) hits += f.may_contain(k.collection, k.id) ? 1 : 0;
    f_hit += cpu_ns() - t;
    if (hits != present.size()) state.SkipWithError("the filter lost a key");
    t = cpu_ns();
    false_positives = 0;
    for (const auto& k : absent) false_positives += f.may_contain(k.collection, k.id) ? 1 : 0;
    f_miss += cpu_ns() - t;
    blooms = f.blooms().size();
    filter_bytes = 0;
    for (const auto& b : f.blooms()) filter_bytes += b.bits.size();

    std::unordered_set<std::string> s;
    t = cpu_ns();
    for (const auto& k : present) benchmark::DoNotOptimize(s.insert(set_key(k)));
    s_ins += cpu_ns() - t;
    t = cpu_ns();
    hits = 0;
    for (const auto& k : present) hits += s.contains(set_key(k)) ? 1 : 0;
    s_hit += cpu_ns() - t;
    t = cpu_ns();
    std::size_t none = 0;
    for (const auto& k : absent) none += s.contains(set_key(k)) ? 1 : 0;
    s_miss += cpu_ns() - t;
    benchmark::DoNotOptimize(hits + none);
  }
  const double n = static_cast<double>(state.iterations()) * kKeys;
  state.counters["filter_insert_ns"] = f_ins / n;
  state.counters["filter_hit_ns"] = f_hit / n;
  state.counters["filter_miss_ns"] = f_miss / n;
  state.counters["set_insert_ns"] = s_ins / n;
  state.counters["set_hit_ns"] = s_hit / n;
  state.counters["set_miss_ns"] = s_miss / n;
  state.counters["insert_ratio"] = f_ins / s_ins;
  state.counters["hit_ratio"] = f_hit / s_hit;
  state.counters["miss_ratio"] = f_miss / s_miss;
  state.counters["false_positive_rate"] = static_cast<double>(false_positives) / kKeys;
  state.counters["sub_filters"] = static_cast<double>(blooms);
  state.counters["filter_bytes"] = static_cast<double>(filter_bytes);
}
BENCHMARK(Bloom_vs_UnorderedSet)->Arg(kKeys)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
