// Order-preserving key encoding of typical index values, beside a memcpy of the same key
// bytes (the least any encoder must do). Compare bytes_per_second and the per-value times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "ordkey/de.h"
#include "ordkey/se.h"
#include "types/value/value.h"

namespace {

using zelto::types::Value;

// A mix of what index keys hold: ids, counters, prices, flags, compound keys, small objects.
std::vector<Value> typical_values() {
  // The fixed seed gives every call the same sequence, so the encode, memcpy and decode benchmarks
  // all work on identical values.
  std::mt19937_64 rng(42);
  std::vector<Value> out;
  for (int i = 0; i < 1024; ++i) {
    // 1024 is 170 * 6 + 4, so cases 0 to 3 yield 171 values each and the last two 170.
    switch (i % 6) {
      case 0: out.emplace_back("user_" + std::to_string(rng() % 1000000)); break;
      // The cast comes before the subtraction to keep it signed: the range is -1000000 to 999999.
      case 1: out.emplace_back(static_cast<std::int64_t>(rng() % 2000000) - 1000000); break;
      case 2: out.emplace_back(static_cast<double>(rng() % 100000) / 100.0); break;
      case 3: out.emplace_back(rng() % 2 == 0); break;
      case 4:
        // The explicit length 3 keeps the zero byte inside the string; built from the bare literal
        // it would end after "a".
        out.push_back(Value::array({Value("orders"), Value::u64(rng() % 100000), Value(std::string("a\0b", 3))}));
        break;
      default:
        out.push_back(Value::object({{"city", Value("Lisbon")}, {"zip", Value::u64(rng() % 99999)},
                                     {"score", Value(static_cast<double>(rng() % 1000) / 7.0)}}));
        break;
    }
  }
  return out;
}

std::size_t total_key_bytes(const std::vector<Value>& vs, bool number_mode) {
  std::size_t n = 0;
  for (const auto& v : vs) n += zelto::ordkey::se::value_key(v, number_mode).size();
  return n;
}

void Encode(benchmark::State& state, bool number_mode) {
  const auto values = typical_values();
  // Counted before the timed loop and in the same mode, so throughput refers to the encoded bytes
  // of one pass.
  const std::size_t bytes = total_key_bytes(values, number_mode);
  std::vector<std::uint8_t> out;
  out.reserve(256);
  for (auto _ : state) {
    for (const auto& v : values) {
      // clear() keeps the capacity, so the buffer's allocation is not paid again for each value.
      out.clear();
      zelto::ordkey::se::Serializer s(out, number_mode);
      s.serialize_value(v);
      benchmark::DoNotOptimize(out.data());
    }
    // Makes the compiler treat the bytes written to the buffer as observed, so the stores are not
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void OrdKey_Encode(benchmark::State& state) { Encode(state, false); }
void OrdKey_EncodeNumberMode(benchmark::State& state) { Encode(state, true); }

// The same key bytes, one memcpy per value into a reused buffer.
void Memcpy_SameKeys(benchmark::State& state) {
  const auto values = typical_values();
  std::vector<std::vector<std::uint8_t>> keys;
  std::size_t bytes = 0;
  for (const auto& v : values) {
    keys.push_back(zelto::ordkey::se::value_key(v));
    bytes += keys.back().size();
  }
  // memcpy checks no bounds, so every key must fit in these 256 bytes; longer values in
  // typical_values need a larger buffer here.
  std::vector<std::uint8_t> out(256);
  for (auto _ : state) {
    for (const auto& k : keys) {
      std::memcpy(out.data(), k.data(), k.size());
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// Keys are encoded before timing starts; the bytes reported are key bytes read, not the size of
// the decoded values.
void OrdKey_Decode(benchmark::State& state) {
  const auto values = typical_values();
  std::vector<std::vector<std::uint8_t>> keys;
  std::size_t bytes = 0;
  for (const auto& v : values) {
    keys.push_back(zelto::ordkey::se::value_key(v));
    bytes += keys.back().size();
  }
  for (auto _ : state) {
    for (const auto& k : keys) {
      // The decoded value dies at the end of each turn, so its destruction is timed too.
      auto v = zelto::ordkey::de::from_slice(k);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

BENCHMARK(Memcpy_SameKeys);
BENCHMARK(OrdKey_Encode);
BENCHMARK(OrdKey_EncodeNumberMode);
BENCHMARK(OrdKey_Decode);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
