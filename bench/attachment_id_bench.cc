// The id of a 1 GiB attachment made from a host's file beside b3sum (single thread) over the
// same file, in the same run, and our BLAKE3 over the same bytes beside b3sum.
//
//   AttachmentFromFile_vs_b3sum - the component's creation from a file (copy into the store,
//     hashing as it copies, the record committed), CPU of the whole process and wall time,
//     beside b3sum's CPU. The creation also writes the copy, which b3sum does not: the ratio
//     is the price of the whole creation against hashing alone.
//   Blake3File_vs_b3sum - our incremental hasher over the file read in 1 MiB pieces, beside
//     b3sum, both from the page cache.
//
// The creation is also set beside a raw copy-and-hash: the file read in 1 MiB pieces, each
// written to a new file and hashed with our BLAKE3, the copy synced and renamed into place (the
// same work, without the component).
//
// Each side's fastest iteration counts; b3sum's process start-up (a one-byte file) is
// subtracted. The id's digest is checked once against b3sum of the content followed by its
// length as 8 little-endian bytes; a mismatch fails the benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "attachments_env.h"
#include "blake3/blake3.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/source.h"

namespace {

namespace zb = zelto::bench;
namespace pa = zelto::peer::attachments;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileLen = 1ull << 30;

zb::AttachmentsEnv& env() {
  static zb::AttachmentsEnv e;
  return e;
}

// Pseudo-random content, written in 1 MiB pieces (the whole never sits in memory).
const std::string& big_file() {
  static std::string path = [] {
    std::string p = (env().dir / "content.bin").string();
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) zb::AttachmentsEnv::fail("cannot write " + p);
    std::vector<std::uint8_t> piece(1u << 20);
    std::mt19937_64 rng(7);
    for (std::uint64_t at = 0; at < kFileLen; at += piece.size()) {
      for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        std::uint64_t r = rng();
        std::memcpy(piece.data() + i, &r, 8);
      }
      std::fwrite(piece.data(), 1, piece.size(), f);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

const std::string& tiny_file() {
  static std::string path = [] {
    std::string p = (env().dir / "tiny.bin").string();
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fputc(1, f);
    std::fclose(f);
    return p;
  }();
  return path;
}

// b3sum's CPU over the big file less its start-up, the fastest of `n` runs.
double b3sum_secs(int n) {
  double big = 1e9, tiny = 1e9;
  for (int i = 0; i < n; ++i) {
    big = std::min(big, zb::run_b3sum(big_file()).cpu_secs);
    tiny = std::min(tiny, zb::run_b3sum(tiny_file()).cpu_secs);
  }
  return big - tiny;
}

// b3sum over the content followed by its length (8 bytes LE): the digest an id must carry.
std::string b3sum_of_content_and_len() {
  std::uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(kFileLen >> (8 * i));
  {
    FILE* f = std::fopen(big_file().c_str(), "ab");
    std::fwrite(len, 1, 8, f);
    std::fclose(f);
  }
  auto r = zb::run_b3sum(big_file());
  std::filesystem::resize_file(big_file(), kFileLen);
  return r.hex;
}

// The raw copy-and-hash; its CPU seconds (this thread) and wall seconds.
std::pair<double, double> raw_copy_and_hash(const std::string& from, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto temp = dir / "copy.tmp";
  std::vector<std::uint8_t> piece(1u << 20);
  const double c0 = zb::thread_cpu_now();
  const auto w0 = Clock::now();
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  zelto::blake3::Hasher h;
  std::uint64_t len = 0;
  for (;;) {
    auto n = ::read(in, piece.data(), piece.size());
    if (n <= 0) break;
    std::span<const std::uint8_t> got(piece.data(), static_cast<std::size_t>(n));
    if (::write(out, got.data(), got.size()) != n) zb::AttachmentsEnv::fail("raw copy write");
    h.update(got);
    len += got.size();
  }
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(len >> (8 * i));
  h.update(std::span<const std::uint8_t>(le, 8));
  auto d = h.finalize();
  benchmark::DoNotOptimize(d);
  ::fdatasync(out);
  ::close(out);
  ::close(in);
  std::filesystem::rename(temp, dir / zb::hex_of(d));
  const auto w1 = Clock::now();
  const double c1 = zb::thread_cpu_now();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return {c1 - c0, std::chrono::duration<double>(w1 - w0).count()};
}

void BM_AttachmentFromFile_vs_b3sum(benchmark::State& state) {
  auto& e = env();
  const auto& path = big_file();
  (void)zb::run_b3sum(path);  // into the page cache
  double ours_cpu = 1e9, ours_wall = 1e9;
  std::string id_hex;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string sub = "component-" + std::to_string(round++);
    auto component = e.open(sub);
    state.ResumeTiming();

    const double c0 = zb::process_cpu_now();
    const auto w0 = Clock::now();
    // Held in an optional so that the handle is let go before the component shuts down.
    std::optional<std::expected<pa::AttachmentHandle, pa::AttachmentPeerError>> made_or;
    made_or.emplace(e.run(component->new_attachment_from_source(
        pa::AttachmentSource{pa::FileSource{path, pa::FileOperation::Copy}})));
    auto& made = *made_or;
    const auto w1 = Clock::now();
    const double c1 = zb::process_cpu_now();

    state.PauseTiming();
    if (!made) {
      state.SkipWithError(("creation failed: " + made.error().message()).c_str());
      e.close(component);
      break;
    }
    if (made->attachment().len() != kFileLen) state.SkipWithError("the record has another length");
    auto bytes = made->id().bytes();
    id_hex = zb::hex_of(bytes.subspan(bytes.size() - 32));
    made_or.reset();
    ours_cpu = std::min(ours_cpu, c1 - c0);
    ours_wall = std::min(ours_wall, std::chrono::duration<double>(w1 - w0).count());
    e.close(component);
    std::error_code ec;
    std::filesystem::remove_all(e.dir / sub, ec);
    state.ResumeTiming();
  }
  const double theirs = b3sum_secs(static_cast<int>(state.iterations()));
  double raw_cpu = 1e9, raw_wall = 1e9;
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    auto [c, w] = raw_copy_and_hash(path, e.dir / "raw-copy");
    raw_cpu = std::min(raw_cpu, c);
    raw_wall = std::min(raw_wall, w);
  }
  const auto expected = b3sum_of_content_and_len();
  if (id_hex != expected) {
    state.SkipWithError(("id digest " + id_hex + " is not b3sum(content||len) " + expected).c_str());
    return;
  }
  const double mb = static_cast<double>(kFileLen) / 1e6;
  state.counters["zelto_cpu_MBps"] = mb / ours_cpu;
  state.counters["zelto_wall_MBps"] = mb / ours_wall;
  state.counters["b3sum_MBps"] = mb / theirs;
  state.counters["ratio_cpu"] = theirs / ours_cpu;
  state.counters["ratio_wall"] = theirs / ours_wall;
  state.counters["raw_copy_cpu_MBps"] = mb / raw_cpu;
  state.counters["raw_copy_wall_MBps"] = mb / raw_wall;
  state.counters["ratio_copy_cpu"] = raw_cpu / ours_cpu;
  state.counters["ratio_copy_wall"] = raw_wall / ours_wall;
  state.SetLabel("id = b3sum(content||len)");
}
BENCHMARK(BM_AttachmentFromFile_vs_b3sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Blake3File_vs_b3sum(benchmark::State& state) {
  const auto& path = big_file();
  const std::string expected = zb::run_b3sum(path).hex;
  std::vector<std::uint8_t> piece(1u << 20);
  double ours = 1e9;
  std::string ours_hex;
  for (auto _ : state) {
    const double t0 = zb::thread_cpu_now();
    int fd = ::open(path.c_str(), O_RDONLY);
    zelto::blake3::Hasher h;
    for (;;) {
      auto n = ::read(fd, piece.data(), piece.size());
      if (n <= 0) break;
      h.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    auto d = h.finalize();
    ours = std::min(ours, zb::thread_cpu_now() - t0);
    ours_hex = zb::hex_of(d);
  }
  const double theirs = b3sum_secs(static_cast<int>(state.iterations()));
  if (ours_hex != expected) {
    state.SkipWithError(("digest " + ours_hex + " is not b3sum's " + expected).c_str());
    return;
  }
  const double mb = static_cast<double>(kFileLen) / 1e6;
  state.counters["zelto_MBps"] = mb / ours;
  state.counters["b3sum_MBps"] = mb / theirs;
  state.counters["ratio"] = theirs / ours;
  state.SetLabel(zelto::blake3::backend_name(zelto::blake3::active_backend()));
}
BENCHMARK(BM_Blake3File_vs_b3sum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
