// The in-memory blob's bytes: content kept across the move from the heap to a mapping and across
// the mapping's growth, zeros for new bytes after a shrink, moves that leave nothing behind, a
// mapping gone as soon as the bytes are dropped, and a large blob freed without moving the C
// library's thresholds.
#include "blob_storage/tiered/blob_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "blob_storage/tiered/limits.h"
#include "blob_storage/tiered/mem_data.h"
#include "test_support/sanitized.h"

namespace zelto::blob_storage::tiered {
namespace {

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); }

std::vector<std::uint8_t> patterned(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = pattern(from + i);
  return v;
}

// Every byte in [from, to) is the pattern.
void expect_pattern(const BlobBytes& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    ASSERT_EQ(b[i], pattern(i)) << "at " << i;
  }
}

bool mapped(const void* p, std::size_t len) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec((len + page - 1) / page);
  return ::mincore(const_cast<void*>(p), len, vec.data()) == 0 || errno != ENOMEM;
}

// Grown in pieces of several sizes by appends, by resizes filled in place, or both, from empty to
// well past the heap's part: the content is kept at every step, the room never falls short.
TEST(BlobBytesTest, GrowsFromTheHeapIntoAMappingKeepingItsContent) {
  struct Case {
    const char* name;
    std::size_t piece;
    bool by_resize;
  };
  for (const Case c : {Case{"appends of 1 KiB", 1024, false}, Case{"appends of 64 KiB", 64 << 10, false},
                       Case{"resizes of 4093 B", 4093, true}, Case{"one append of 3 MiB", 3 << 20, false}}) {
    SCOPED_TRACE(c.name);
    BlobBytes b;
    std::size_t size = 0;
    bool was_on_heap = false;
    while (size < (std::size_t{3} << 20)) {
      if (b.mapped_length() == 0 && size > 0) was_on_heap = true;
      const auto piece = patterned(size, c.piece);
      if (c.by_resize) {
        b.resize(size + piece.size());
        std::copy(piece.begin(), piece.end(), b.data() + size);
      } else {
        b.append(piece);
      }
      size += piece.size();
      ASSERT_EQ(b.size(), size);
      ASSERT_GE(b.capacity(), size);
    }
    EXPECT_EQ(was_on_heap, c.piece < BlobBytes::kMapFrom);
    ASSERT_NE(b.mapped_length(), 0u);
    EXPECT_EQ(b.mapped_length() % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_GE(b.mapped_length(), b.capacity());
    expect_pattern(b, 0, size);
  }
}

// After a shrink, on the heap or in a mapping, growing again gives zeros, not the old bytes.
TEST(BlobBytesTest, ShrinkingKeepsTheRoomAndGrowingAgainGivesZeros) {
  for (const std::size_t n : {std::size_t{1000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    BlobBytes b;
    b.append(patterned(0, n));
    const std::size_t room = b.capacity();
    b.resize(n / 2);
    EXPECT_EQ(b.capacity(), room);
    b.resize(n);
    expect_pattern(b, 0, n / 2);
    for (std::size_t i = n / 2; i < n; ++i) ASSERT_EQ(b[i], 0) << "at " << i;
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), room);
    b.resize(10);
    EXPECT_EQ(b, std::vector<std::uint8_t>(10, 0));
  }
}

TEST(BlobBytesTest, MovesAndCopiesOnTheHeapAndInAMapping) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{2} << 20}) {
    SCOPED_TRACE(n);
    const auto want = patterned(0, n);
    BlobBytes a = BlobBytes::copy_of(want);
    EXPECT_EQ(a, want);
    const std::uint8_t* at = a.data();
    BlobBytes b(std::move(a));
    EXPECT_EQ(b.data(), at);
    EXPECT_EQ(b, want);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    BlobBytes c = BlobBytes::copy_of(b);
    EXPECT_EQ(c, want);
    if (n != 0) {
      EXPECT_NE(c.data(), b.data());
    }
    // Assigning over content drops it and takes the other's.
    c = std::move(b);
    EXPECT_EQ(c, want);
    EXPECT_TRUE(b.empty());
    a.append(want);
    EXPECT_EQ(a, want);
  }
}

// Dropping mapped bytes unmaps them there and then: the memory is the system's again.
TEST(BlobBytesTest, DroppedMappedBytesAreUnmappedAtOnce) {
  const std::uint8_t* at = nullptr;
  std::size_t length = 0;
  {
    BlobBytes b;
    b.resize(std::size_t{4} << 20);
    at = b.data();
    length = b.mapped_length();
    ASSERT_NE(length, 0u);
    EXPECT_TRUE(mapped(at, length));
  }
  EXPECT_FALSE(mapped(at, length));
}

#if defined(__GLIBC__) && !ZELTO_TEST_SANITIZED
// A blob grown to a large per-blob limit and dropped leaves the C library's mmap threshold where
// it was. Each probe is a block mapped on its own, whose free raises the threshold to its own size:
// after the first block mapped (found by doubling, as earlier frees may have raised the threshold),
// a block twice its size is still mapped on its own. Had the blob's 24 MiB been a heap block, its
// free would have raised the threshold past both.
TEST(BlobBytesTest, ADroppedLargeBlobLeavesTheCLibrarysThresholdsAlone) {
  auto mapped_on_its_own = [](std::size_t n) {
    const std::size_t before = ::mallinfo2().hblks;
    void* volatile block = std::malloc(n);
    const std::size_t with = ::mallinfo2().hblks;
    std::free(block);
    return with == before + 1;
  };
  std::size_t probe = std::size_t{256} << 10;
  while (probe <= (std::size_t{8} << 20) && !mapped_on_its_own(probe)) probe *= 2;
  if (probe > (std::size_t{8} << 20)) GTEST_SKIP() << "the threshold was set above 8 MiB before this test";
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  const BlobMemoryLimits limits{24 << 20, 256 << 20};
  {
    auto data = TrackedMemoryData::create(aggregate, limits).value();
    const std::vector<std::uint8_t> piece(64 << 10, 0x5a);
    while (data.size() + piece.size() <= limits.max_blob_size) {
      ASSERT_TRUE(data.try_write_at(piece, data.size(), limits).has_value());
    }
  }
  EXPECT_TRUE(mapped_on_its_own(2 * probe)) << "after a probe of " << probe << " bytes";
}
#endif

}  // namespace
}  // namespace zelto::blob_storage::tiered
