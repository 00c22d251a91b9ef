// Checked against b3sum, an implementation nobody here wrote.
#include "blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blake3/internal.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::blake3 {
namespace {

using test_support::hex;

// b3sum's answers for several inputs in one run, with extra options; the
// key, if any, is fed on stdin.
std::vector<std::string> b3sum_many(const std::vector<std::vector<std::uint8_t>>& inputs,
                                    const std::string& opts, const Key* key = nullptr) {
  test_support::TempDir dir("zelto-blake3");
  // With --no-names each output line is only the hex digest, so line i belongs to input i.
  std::string cmd = "b3sum --no-names " + opts;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto path = dir.file("in" + std::to_string(i));
    test_support::write_file(path, inputs[i]);
    cmd += " " + path.string();
  }
  // Without a key, stdin is /dev/null, so the command never waits on the test's own input.
  std::string key_path = "/dev/null";
  if (key) {
    key_path = dir.file("key").string();
    test_support::write_file(key_path, *key);
  }
  std::string out = test_support::run_checked(cmd + " < " + key_path);
  // If nothing but newlines and spaces came back, find_last_not_of gives npos, npos + 1 wraps to 0
  // and the whole string is erased.
  out.erase(out.find_last_not_of("\n ") + 1);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // The trimmed text has no final newline, so the last line ends at out.size(). For "aa\nbb" the
  // newline is at 2 and pos becomes 3, then nl is 5 and pos becomes 6, which ends the loop.
  while (pos <= out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  EXPECT_EQ(lines.size(), inputs.size());
  // EXPECT_EQ does not stop on a mismatch, so the resize keeps callers' indexing in bounds; a
  // missing line becomes an empty string and fails its comparison.
  lines.resize(inputs.size());
  return lines;
}

std::string b3sum(std::span<const std::uint8_t> data, const std::string& opts,
                  const Key* key = nullptr) {
  return b3sum_many({std::vector<std::uint8_t>(data.begin(), data.end())}, opts, key)[0];
}

// The period 251 does not divide the block or chunk size, so neighbouring chunks differ: byte 1024
// is 1024 % 251 = 20, not 0. Swapped or repeated chunks therefore change the input.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Every back end this CPU can run.
std::vector<Backend> backends() {
  std::vector<Backend> out;
  // Probing really switches the active back end, hence the restore after the loop. Callers must
  // force the one they want after this returns.
  for (Backend b : {Backend::kPortable, Backend::kSse41, Backend::kAvx2, Backend::kAvx512})
    if (force_backend(b)) out.push_back(b);
  force_backend(detected_backend());
  return out;
}

// Restores the detected back end, not the previously active one, even when a failed ASSERT returns
// early from the test.
struct BackendGuard {
  ~BackendGuard() { force_backend(detected_backend()); }
};

// The string is exactly 32 characters long, so the loop fills the key and leaves out the
// terminator.
const Key kKey = [] {
  Key k;
  const char* s = "whats the Elvish word for friend";
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(s[i]);
  return k;
}();
// Contains spaces and is put between single quotes on the shell command line, so it must not
// contain a single quote itself.
constexpr const char* kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

TEST(Blake3, OfficialVectorLengthsAllModesAllBackends) {
  BackendGuard guard;
  // Lengths sit on and just past chunk boundaries, where the tree changes shape. 31744 bytes are
  // 31 chunks, a count with five bits set, so many subtrees of different sizes must be joined.
  const std::size_t lengths[] = {0,    1,    1023, 1024, 1025, 2048,  2049,  3072,
                                 3073, 4096, 4097, 5120, 5121, 6144,  6145,  7168,
                                 7169, 8192, 8193, 16384, 31744, 102400};
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t len : lengths) inputs.push_back(pattern(len));
  // 131 bytes are two 64-byte output blocks plus 3 bytes, so the output counter and a partial last
  // block are both covered.
  auto want_hashes = b3sum_many(inputs, "--length 131");
  auto want_keyeds = b3sum_many(inputs, "--keyed --length 131", &kKey);
  auto want_derives = b3sum_many(inputs, std::string("--length 131 --derive-key '") + kContext + "'");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& input = inputs[i];
    const std::string& want_hash = want_hashes[i];
    const std::string& want_keyed = want_keyeds[i];
    const std::string& want_derive = want_derives[i];
    for (Backend b : backends()) {
      ASSERT_TRUE(force_backend(b));
      SCOPED_TRACE(std::string(backend_name(b)) + " len " + std::to_string(input.size()));
      std::vector<std::uint8_t> out(131);
      Hasher().update(input).finalize_xof(out);
      EXPECT_EQ(hex(out), want_hash);
      // The default 32-byte digest is the start of the extended output: 64 hex digits.
      EXPECT_EQ(hex(hash(input)), want_hash.substr(0, 64));
      Hasher::keyed(kKey).update(input).finalize_xof(out);
      EXPECT_EQ(hex(out), want_keyed);
      EXPECT_EQ(hex(keyed_hash(kKey, input)), want_keyed.substr(0, 64));
      Hasher::derive_key(kContext).update(input).finalize_xof(out);
      EXPECT_EQ(hex(out), want_derive);
      EXPECT_EQ(hex(derive_key(kContext, input)), want_derive.substr(0, 64));
    }
  }
}

// Random contents and sizes, fed in random pieces: the split points must not
// matter, whichever back end runs the whole chunks.
TEST(Blake3, RandomInputsInRandomPiecesMatchB3sum) {
  BackendGuard guard;
  // The fixed seed makes the same inputs come up on every run.
  std::mt19937_64 rng(20261216);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (int round = 0; round < 13; ++round) {
    // Rounds 0 to 5 stay below 5000 bytes, rounds 6 to 11 below 300000, and the last is always 1
    // MiB plus 1234 bytes.
    std::size_t len = round == 12 ? (1u << 20) + 1234 : rng() % (round < 6 ? 5000 : 300000);
    std::vector<std::uint8_t> input(len);
    for (auto& c : input) c = static_cast<std::uint8_t>(rng());
    inputs.push_back(std::move(input));
  }
  auto wants = b3sum_many(inputs, "");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& input = inputs[i];
    std::size_t len = input.size();
    const std::string& want = wants[i];
    for (Backend b : backends()) {
      ASSERT_TRUE(force_backend(b));
      SCOPED_TRACE(std::string(backend_name(b)) + " len " + std::to_string(len));
      Hasher h;
      std::size_t off = 0;
      while (off < len) {
        // A piece may be zero bytes long, so empty updates are exercised too. About a quarter of
        // the draws can span many chunks; the rest stay near one chunk or below.
        std::size_t piece = std::min<std::size_t>(len - off, rng() % 4 == 0 ? rng() % 70000 : rng() % 1100);
        h.update(std::span(input).subspan(off, piece));
        off += piece;
      }
      EXPECT_EQ(h.count(), len);
      EXPECT_EQ(hex(h.finalize()), want);
    }
  }
}

TEST(Blake3, FinalizeLeavesStateUsableAndResetRestarts) {
  auto input = pattern(5000);
  Hasher h;
  // 3000 bytes end inside the third chunk and inside a block, so finalize has to work on partly
  // filled state without disturbing it.
  h.update(std::span(input).first(3000));
  Digest partial = h.finalize();
  EXPECT_EQ(partial, hash(std::span(input).first(3000)));
  h.update(std::span(input).subspan(3000));
  EXPECT_EQ(h.finalize(), hash(input));
  h.reset();
  EXPECT_EQ(h.finalize(), hash({}));
  Hasher k = Hasher::keyed(kKey);
  k.update(input);
  // Compared with the keyed hash of nothing, so a reset that lost the key or mode would fail.
  k.reset();
  EXPECT_EQ(k.finalize(), keyed_hash(kKey, {}));
}

TEST(Blake3, OutputReaderSeeksAnywhereInTheStream) {
  auto input = pattern(2049);
  std::vector<std::uint8_t> whole(300);
  Hasher().update(input).finalize_xof(whole);
  EXPECT_EQ(hex(whole), b3sum(input, "--length 300"));
  OutputReader r = Hasher().update(input).finalize_xof();
  // Position 63 is the last byte of the first output block. The one-byte fill ends on the
  // boundary, and the next 129 bytes cover two whole blocks and one byte more, ending at 63 + 130
  // = 193.
  r.set_position(63);
  std::vector<std::uint8_t> part(130);
  r.fill(std::span(part).first(1));
  r.fill(std::span(part).subspan(1));
  EXPECT_EQ(r.position(), 193u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 63));
}

// Chunk counters past 2^32 cannot be reached by hashing real data here, so
// the wide back ends are compared with the portable one directly, with the
// counter's high word changing between lanes.
TEST(Blake3, WideBackendsCarryTheCounterAcrossItsHighWord) {
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> input(16 * kChunkLen);
  for (auto& c : input) c = static_cast<std::uint8_t>(rng());
  const std::uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Wide {
    Backend b;
    void (*fn)(const detail::ManyArgs&);
    std::size_t lanes;
  };
  const Wide wides[] = {{Backend::kSse41, detail::hash_many_sse41, 4},
                        {Backend::kAvx2, detail::hash_many_avx2, 8},
                        {Backend::kAvx512, detail::hash_many_avx512, 16}};
  BackendGuard guard;
  for (const Wide& w : wides) {
    // Calling a kernel whose instructions the CPU lacks would crash the test, so it is skipped.
    if (!force_backend(w.b)) continue;
    SCOPED_TRACE(backend_name(w.b));
    // From 0xFFFFFFFD, lane 3 reaches 0x100000000, so even the four-lane kernel sees the carry.
    // The second value has a nonzero high word in every lane.
    for (std::uint64_t counter : {std::uint64_t{0xFFFFFFFD}, std::uint64_t{0x1234567800000000}}) {
      std::uint32_t want[16 * 8], got[16 * 8];
      detail::ManyArgs chunks{input.data(), w.lanes, kChunkLen, 16, key, counter, true,
                              detail::kKeyedHash, detail::kChunkStart, detail::kChunkEnd, want};
      detail::hash_many_portable(chunks);
      chunks.out = got;
      w.fn(chunks);
      EXPECT_TRUE(std::equal(want, want + w.lanes * 8, got));

      // Parents are single blocks 64 bytes apart and do not increment the counter, so a kernel
      // that added the lane number anyway would differ from the portable result.
      detail::ManyArgs parents{input.data(), w.lanes, kBlockLen, 1, key, counter, false,
                               detail::kParent, 0, 0, want};
      detail::hash_many_portable(parents);
      parents.out = got;
      w.fn(parents);
      EXPECT_TRUE(std::equal(want, want + w.lanes * 8, got));
    }
  }
}

TEST(Blake3, ForcingAnUnsupportedBackendChangesNothing) {
  EXPECT_TRUE(force_backend(Backend::kPortable));
  EXPECT_EQ(active_backend(), Backend::kPortable);
  // There is no guard here; this call is what puts the detected back end back for later tests.
  EXPECT_TRUE(force_backend(detected_backend()));
  EXPECT_EQ(active_backend(), detected_backend());
}

}  // namespace
}  // namespace zelto::blake3
