#include "base/uninit_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zelto::base {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Whatever path a resize takes (in place, a cached block, the allocator), the bytes kept are the
// bytes written.
TEST(UninitBytes, ResizingKeepsTheBytesAcrossEveryPath) {
  block_cache::clear();
  struct Case {
    std::size_t from, to;
  };
  const Case cases[] = {
      {100, 5000},                 // small to small
      {5000, 2 * kMiB},            // small to large
      {2 * kMiB, 2 * kMiB - 1000}, // a little shorter: kept whole
      {2 * kMiB, kMiB},            // much shorter: the tail given back in place
      {kMiB, 3 * kMiB},            // large to larger
      {3 * kMiB, 1000},            // large to small
  };
  for (const auto& c : cases) {
    UninitBytes b(c.from);
    auto want = pattern(c.from);
    std::memcpy(b.data(), want.data(), c.from);
    b.resize(c.to);
    ASSERT_EQ(b.size(), c.to);
    const std::size_t kept = std::min(c.from, c.to);
    EXPECT_EQ(std::memcmp(b.data(), want.data(), kept), 0) << c.from << " -> " << c.to;
  }
}

TEST(UninitBytes, LargeBlocksAreReusedAndTheCacheStaysBounded) {
  block_cache::clear();
  const std::uint8_t* first = nullptr;
  {
    UninitBytes b(kMiB);
    first = b.data();
  }
  EXPECT_EQ(block_cache::held().blocks, 1u);
  {
    // About the same size: the block given back.
    UninitBytes again(kMiB - 4096);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(block_cache::held().blocks, 0u);
  }
  {
    // Far smaller than any cached block: no block with more than a quarter to spare.
    UninitBytes smaller(kMiB / 2);
    EXPECT_NE(smaller.data(), first);
  }
  // Small buffers never enter the cache.
  block_cache::clear();
  { UninitBytes small(4096); }
  EXPECT_EQ(block_cache::held().blocks, 0u);

  // Many large blocks given back at once: the cache keeps a bounded number of bytes.
  {
    std::vector<UninitBytes> many;
    for (int i = 0; i < 200; ++i) many.emplace_back(kMiB);
  }
  EXPECT_GT(block_cache::held().blocks, 0u);
  EXPECT_LE(block_cache::held().bytes, 32 * kMiB);
  block_cache::clear();
  EXPECT_EQ(block_cache::held().bytes, 0u);
}

}  // namespace
}  // namespace zelto::base
