// TLV envelope encode/decode beside memcpy of the same bytes, and BEV64.
// Compare the bytes_per_second of TLV_* with Memcpy/<same size>.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bev64/bev64.h"
#include "tlv/codec.h"
#include "tlv/envelope.h"

namespace {

using zelto::tlv::TLV;
using zelto::tlv::TypeTag;

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 rng(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The baseline: one copy of the value into a buffer that already exists.
void Memcpy(benchmark::State& state) {
  auto src = payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The baseline with the destination allocated per message, as a decoder that
// hands out an owned value must do.
void MemcpyAlloc(benchmark::State& state) {
  auto src = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::uint8_t> dst(src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// Header and value appended to a reused output buffer.
void TLV_Encode(benchmark::State& state) {
  TLV tlv(std::nullopt, {TypeTag::CBOR}, payload(static_cast<std::size_t>(state.range(0))));
  std::vector<std::uint8_t> out;
  out.reserve(tlv.value.size() + 32);
  for (auto _ : state) {
    out.clear();
    zelto::tlv::encode_to_writer(tlv, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tlv.value.size()));
}

// Stream framing: the codec cuts one frame off a receive buffer and copies
// its value into the envelope's own vector.
void TLV_DecodeCodec(benchmark::State& state) {
  TLV tlv(std::nullopt, {TypeTag::CBOR}, payload(static_cast<std::size_t>(state.range(0))));
  auto wire = zelto::tlv::encode_to_vec(tlv);
  zelto::tlv::codec::TLVCodec codec;
  for (auto _ : state) {
    auto r = codec.decode_slice(wire);
    benchmark::DoNotOptimize(r->value().first.value.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tlv.value.size()));
}

// Zero-copy decoding of a borrowed buffer.
void TLV_DecodeBorrowed(benchmark::State& state) {
  TLV tlv(std::nullopt, {TypeTag::CBOR}, payload(static_cast<std::size_t>(state.range(0))));
  auto wire = zelto::tlv::encode_to_vec(tlv);
  for (auto _ : state) {
    auto r = zelto::tlv::decode_strict(wire);
    benchmark::DoNotOptimize(r->value.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tlv.value.size()));
}

std::vector<std::uint64_t> numbers() {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> v(4096);
  // Every encoded length equally often.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = rng() >> (i % 64);
  return v;
}

void BEV64_Encode(benchmark::State& state) {
  auto nums = numbers();
  std::vector<std::uint8_t> out(nums.size() * 9);
  for (auto _ : state) {
    std::size_t pos = 0;
    for (auto n : nums) pos += zelto::bev64::encode(n, std::span<std::uint8_t>(out.data() + pos, 9));
    benchmark::DoNotOptimize(pos);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nums.size()));
}

void BEV64_Decode(benchmark::State& state) {
  auto nums = numbers();
  std::vector<std::uint8_t> buf;
  for (auto n : nums) zelto::bev64::encode_append(n, buf);
  for (auto _ : state) {
    std::span<const std::uint8_t> in(buf);
    std::uint64_t sum = 0;
    while (!in.empty()) {
      auto d = zelto::bev64::decode_slice(in);
      sum += d->first;
      in = in.subspan(d->second);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nums.size()));
}

void BEV64_DecodeReader(benchmark::State& state) {
  auto nums = numbers();
  std::vector<std::uint8_t> buf;
  for (auto n : nums) zelto::bev64::encode_append(n, buf);
  for (auto _ : state) {
    zelto::bev64::Cursor c(buf);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < nums.size(); ++i) sum += zelto::bev64::decode_from_reader(c)->first;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nums.size()));
}

}  // namespace

BENCHMARK(Memcpy)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(MemcpyAlloc)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(TLV_Encode)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(TLV_DecodeCodec)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(TLV_DecodeBorrowed)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BEV64_Encode);
BENCHMARK(BEV64_Decode);
BENCHMARK(BEV64_DecodeReader);

BENCHMARK_MAIN();
