// Compressing one reliable-stream message into its link frame (compress and flush, framed)
// beside the same work done with liblz4's frame API directly, same parameters, into a buffer that
// already exists. Both run in one invocation: compare bytes_per_second of Codec_* with Raw_* at
// the same size; each reports its compression ratio (input bytes over output bytes) as `ratio`.
#include <benchmark/benchmark.h>

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "link2/compression/compression.h"
#include "link2/frame/frame.h"

namespace {

// Messages of the kind links carry: structured text with repetition, different from one to the next.
std::vector<std::vector<std::uint8_t>> messages(std::size_t n) {
  static const char* words[] = {"{\"_id\":", "\"title\":", "\"body\":", "\"done\":true,", "\"tags\":[",
                                "\"urgent\"", "\"home\"", "\"work\"", "],", "}"};
  std::mt19937 rng(static_cast<std::uint32_t>(n));
  std::vector<std::vector<std::uint8_t>> out(16);
  for (auto& m : out) {
    while (m.size() < n) {
      std::string w = words[rng() % 10];
      if (rng() % 4 == 0) w += std::to_string(rng() % 100000);
      m.insert(m.end(), w.begin(), w.end());
    }
    m.resize(n);
  }
  return out;
}

void Raw_Lz4FrameCompressFlush(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto msgs = messages(n);
  LZ4F_cctx* cctx = nullptr;
  LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.autoFlush = 1;
  std::vector<std::uint8_t> out(LZ4F_compressBound(n, &prefs) + LZ4F_HEADER_SIZE_MAX);
  std::size_t used = LZ4F_compressBegin(cctx, out.data(), out.size(), &prefs);
  std::uint64_t in_total = 0, out_total = used;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = msgs[i++ % msgs.size()];
    std::size_t k = LZ4F_compressUpdate(cctx, out.data(), out.size(), m.data(), m.size(), nullptr);
    k += LZ4F_flush(cctx, out.data() + k, out.size() - k, nullptr);
    benchmark::DoNotOptimize(out.data());
    in_total += m.size();
    out_total += k;
  }
  LZ4F_freeCompressionContext(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(in_total));
  state.counters["ratio"] = static_cast<double>(in_total) / static_cast<double>(out_total);
}

void Codec_CompressedDatagramFrame(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto msgs = messages(n);
  auto c = zelto::link2::compression::init(zelto::link2::compression::CompressionScheme::lz4_framed());
  auto& compressor = **c;
  std::vector<std::uint8_t> out;  // the reused scratch buffer of a stream's writer
  std::uint64_t in_total = 0, out_total = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = msgs[i++ % msgs.size()];
    out.clear();
    auto r = zelto::link2::frame::encode_compressed_datagram(compressor, m, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
    in_total += m.size();
    out_total += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(in_total));
  state.counters["ratio"] = static_cast<double>(in_total) / static_cast<double>(out_total);
}

}  // namespace

BENCHMARK(Raw_Lz4FrameCompressFlush)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Codec_CompressedDatagramFrame)->Arg(1024)->Arg(64 * 1024);

BENCHMARK_MAIN();
