// Checked against xxhsum's output for the same bytes.
#include "xxh3/xxh3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::xxh3 {
namespace {

using test_support::hex;

// The hex digest xxhsum prints for `data` with algorithm option `algo`.
std::string xxhsum(std::span<const std::uint8_t> data, const char* algo) {
  test_support::TempDir dir("zelto-xxh3");
  const std::string tmpl = dir.file("in").string();
  test_support::write_file(tmpl, data);
  std::string out = test_support::run_checked(std::string("xxhsum ") + algo + " " + tmpl);
  // "XXH3 (name) = hex" for -H3, "hex  name" for -H2.
  auto eq = out.find(" = ");
  if (eq != std::string::npos) return out.substr(eq + 3, 16);
  return out.substr(0, out.find(' '));
}

std::string hex64(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Sizes cover each of the library's length classes: empty, 1-3, 4-8, 9-16,
// 17-128, 129-240, and long inputs across stripe and block boundaries (a stored
// document's digest covers about 1.5 KiB).
TEST(Xxh3, MatchesXxhsumOneShotAndStreaming) {
  std::mt19937_64 rng(4);
  const std::size_t sizes[] = {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 1548, 2048, 4097, 100000};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> data(n);
    for (auto& c : data) c = static_cast<std::uint8_t>(rng());
    std::string want64 = xxhsum(data, "-H3");
    std::string want128 = xxhsum(data, "-H2");
    EXPECT_EQ(hex64(hash64(data)), want64);
    U128 v = hash128_value(data);
    EXPECT_EQ(hex64(v.high) + hex64(v.low), want128);

    // Stored form: the canonical text read backwards, byte by byte.
    Digest128 stored = hash128(data);
    std::string reversed;
    for (int i = 15; i >= 0; --i) reversed += want128.substr(2 * i, 2);
    EXPECT_EQ(hex(stored), reversed);
    EXPECT_EQ(from_bytes(stored), v);

    // Pieces below the state's buffer, pieces across stripes and blocks, and all of it at once:
    // the vector loops take long pieces straight from the input, short ones through the buffer.
    for (std::size_t most : {300, 3000, 0}) {
      SCOPED_TRACE(most);
      Hasher64 h64;
      Hasher128 h128;
      std::size_t off = 0;
      while (off < n) {
        std::size_t piece = most == 0 ? n - off : std::min<std::size_t>(n - off, rng() % most);
        h64.update(std::span(data).subspan(off, piece));
        h128.update(std::span(data).subspan(off, piece));
        off += piece;
      }
      EXPECT_EQ(h64.digest(), hash64(data));
      EXPECT_EQ(h128.digest(), stored);
    }
  }
}

TEST(Xxh3, SeedsAndReset) {
  std::vector<std::uint8_t> data(500, 7);
  EXPECT_NE(hash64(data, 1), hash64(data));
  Hasher128 h(99);
  h.update(data);
  EXPECT_EQ(h.digest_value(), hash128_value(data, 99));
  h.reset();
  EXPECT_EQ(h.digest(), hash128({}));
  Hasher64 h64(5);
  h64.update(data);
  EXPECT_EQ(h64.digest(), hash64(data, 5));
  h64.reset();
  EXPECT_EQ(h64.digest(), hash64({}));
}

}  // namespace
}  // namespace zelto::xxh3
