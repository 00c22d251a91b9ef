// Value's CBOR and JSON forms on a 1 MB mixed document, beside Boost.JSON's own DOM parse and
// serialize of the same JSON text, and the collation sort of a million mixed values.
//
// The *_vs_* rows time both sides in the same iterations, one after the other, and report
// each side's time per document and their ratio beside its goal:
//   JsonParse_vs_BoostJsonParse          ratio = ours / Boost.JSON parse      goal <= 1.25
//   JsonWrite_vs_BoostJsonSerialize      ratio = ours / Boost.JSON serialize  goal <= 1.25
//   CborDecode_vs_JsonParse              speedup = JSON parse / CBOR decode   goal >= 2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "types/value/value.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"
#include "types/value/value_ord.h"

namespace {

using zelto::types::Value;

// Builds one customer record that mixes strings, integers, doubles, a boolean, null and nested
// containers. The random draws happen in a fixed order, so the same generator state gives the same
// record; adding or moving a draw changes the records after it as well.
Value record(std::mt19937_64& rng, int i) {
  Value::Object o;
  o.emplace("_id", Value("doc_" + std::to_string(i)));
  o.emplace("name", Value("customer name " + std::to_string(rng() % 100000)));
  o.emplace("age", Value::u64(rng() % 100));
  // The draw is cast to a signed type before the subtraction, since an unsigned difference would
  // wrap below zero. The range is -1,000,000 to 999,999, which becomes -10000.00 to 9999.99.
  o.emplace("balance", Value(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 100.0));
  o.emplace("active", Value(rng() % 2 == 0));
  // The extra -1 keeps the number between -50 and -1, so zero does not occur and the negative
  // integer form is used in each record.
  o.emplace("tags", Value::array({Value("alpha"), Value("beta"), Value::i64(-static_cast<std::int64_t>(rng() % 50) - 1)}));
  o.emplace("address", Value::object({{"city", Value("Porto")}, {"zip", Value("4000-" + std::to_string(rng() % 999))},
                                      {"geo", Value::array({Value(41.15 + (rng() % 100) / 1e4), Value(-8.61)})}}));
  o.emplace("note", Value());
  return Value(std::move(o));
}

// About 1 MB of JSON.
const Value& document() {
  // Created on first use with a fixed seed and then shared, so the benchmarks work on identical
  // data and none of them may change it.
  static const Value doc = [] {
    std::mt19937_64 rng(1);
    Value::Array a;
    std::size_t size = 0;
    for (int i = 0; size < (1u << 20); ++i) {
      a.push_back(record(rng, i));
      // Adds one byte for the comma between records. The loop stops with the record that brings
      // the sum to 1,048,576 or more, so the text ends slightly above that size.
      size += zelto::types::to_json_string(a.back()).size() + 1;
    }
    return Value(std::move(a));
  }();
  return doc;
}

void Value_CborEncode(benchmark::State& state) {
  const auto& doc = document();
  std::size_t n = 0;
  for (auto _ : state) {
    auto b = zelto::types::to_cbor_bytes(doc);
    n = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  // Counts CBOR bytes, while the JSON rows count JSON text. The bytes per second of the two
  // formats are therefore not directly comparable for the same document; the times are.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Value_CborDecode(benchmark::State& state) {
  const auto bytes = zelto::types::to_cbor_bytes(document());
  for (auto _ : state) {
    auto v = Value::from_cbor_bytes(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Value_JsonEncode(benchmark::State& state) {
  const auto& doc = document();
  std::size_t n = 0;
  for (auto _ : state) {
    auto s = zelto::types::to_json_string(doc);
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Value_JsonDecode(benchmark::State& state) {
  const auto text = zelto::types::to_json_string(document());
  for (auto _ : state) {
    auto v = Value::from_json_str(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BoostJson_Parse(benchmark::State& state) {
  const auto text = zelto::types::to_json_string(document());
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BoostJson_Serialize(benchmark::State& state) {
  const auto text = zelto::types::to_json_string(document());
  // Boost.JSON gets its own tree, parsed from the text our writer produced, so both serializers
  // start from the same content in their native form. The parse lies outside the loop.
  const auto tree = boost::json::parse(text);
  for (auto _ : state) {
    auto s = boost::json::serialize(tree);
    benchmark::DoNotOptimize(s.data());
  }
  // Uses the length of our text rather than of Boost's output, so that both serialize rows divide
  // by the same number of bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// This thread's CPU time in milliseconds: on a shared machine, time spent waiting for a core
// is not the code's.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Joins seconds and nanoseconds: 1 s and 500,000,000 ns give 1500 ms. The absolute value means
  // nothing by itself; callers use differences between two readings on the same thread.
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `ours` then `base` once per iteration, each on the same input; reports CPU milliseconds
// per document for both.
template <class Ours, class Base>
std::pair<double, double> time_pair(benchmark::State& state, Ours&& ours, Base&& base) {
  double t_ours = 0, t_base = 0;
  for (auto _ : state) {
    const double t0 = cpu_ms();
    // The callables keep their result local, so freeing it falls between the same two readings and
    // is counted for that side.
    ours();
    const double t1 = cpu_ms();
    base();
    const double t2 = cpu_ms();
    t_ours += t1 - t0;
    t_base += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  return {t_ours / n, t_base / n};
}

void JsonParse_vs_BoostJsonParse(benchmark::State& state) {
  const auto text = zelto::types::to_json_string(document());
  auto [ours, base] = time_pair(
      state,
      [&] {
        auto v = Value::from_json_str(text);
        benchmark::DoNotOptimize(v);
      },
      [&] {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
      });
  state.counters["ours_ms"] = ours;
  state.counters["boost_ms"] = base;
  state.counters["ratio"] = ours / base;
  state.counters["goal_max"] = 1.25;
}

void JsonWrite_vs_BoostJsonSerialize(benchmark::State& state) {
  const auto& doc = document();
  // Prepared before timing, so the comparison covers writing text from a finished tree on both
  // sides.
  const auto tree = boost::json::parse(zelto::types::to_json_string(doc));
  auto [ours, base] = time_pair(
      state,
      [&] {
        auto s = zelto::types::to_json_string(doc);
        benchmark::DoNotOptimize(s.data());
      },
      [&] {
        auto s = boost::json::serialize(tree);
        benchmark::DoNotOptimize(s.data());
      });
  state.counters["ours_ms"] = ours;
  state.counters["boost_ms"] = base;
  state.counters["ratio"] = ours / base;
  state.counters["goal_max"] = 1.25;
}

void CborDecode_vs_JsonParse(benchmark::State& state) {
  const auto bytes = zelto::types::to_cbor_bytes(document());
  const auto text = zelto::types::to_json_string(document());
  auto [cbor, json] = time_pair(
      state,
      [&] {
        auto v = Value::from_cbor_bytes(bytes);
        benchmark::DoNotOptimize(v);
      },
      [&] {
        auto v = Value::from_json_str(text);
        benchmark::DoNotOptimize(v);
      });
  state.counters["cbor_ms"] = cbor;
  state.counters["json_ms"] = json;
  // The slower side is on top here, unlike the ratios above, so larger is better: 12 ms for JSON
  // and 4 ms for CBOR give a speedup of 3.
  state.counters["speedup"] = json / cbor;
  state.counters["goal_min"] = 2;
}

std::vector<zelto::types::ValueOrd> mixed_values(std::size_t n) {
  std::mt19937_64 rng(3);
  std::vector<zelto::types::ValueOrd> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One draw picks the kind with about equal chance, and further draws pick the content. Nulls
    // are all equal and numbers repeat within their ranges, so the sort also meets ties and
    // comparisons between different types.
    switch (rng() % 6) {
      case 0: out.emplace_back(Value::u64(rng() % 1000000)); break;
      case 1: out.emplace_back(Value::i64(-static_cast<std::int64_t>(rng() % 1000000))); break;
      case 2: out.emplace_back(Value(static_cast<double>(rng() % 1000000) / 3.0)); break;
      case 3: out.emplace_back(Value("k" + std::to_string(rng() % 1000000))); break;
      case 4: out.emplace_back(Value::array({Value::u64(rng() % 100), Value("x")})); break;
      default: out.emplace_back(Value()); break;
    }
  }
  return out;
}

void Value_CollationSort(benchmark::State& state) {
  const auto base = mixed_values(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Sorting works in place, so each iteration needs a fresh unsorted copy; otherwise the second
    // one would measure sorting data already in order. The copy is made with the timer paused.
    state.PauseTiming();
    auto v = base;
    state.ResumeTiming();
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * base.size()));
}

BENCHMARK(Value_CborEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(Value_CborDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(Value_JsonEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostJson_Serialize)->Unit(benchmark::kMillisecond);
BENCHMARK(Value_JsonDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BoostJson_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonParse_vs_BoostJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonWrite_vs_BoostJsonSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(CborDecode_vs_JsonParse)->Unit(benchmark::kMillisecond);
// Sorts a million values, with the iteration count fixed at 3 instead of chosen by the library,
// which bounds the running time of this slow row.
BENCHMARK(Value_CollationSort)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
