/*
 * Checks each buffer form through its raw record as well as its behaviour, because code across the
 * C boundary depends on the exact field values and count positions. Sharing is observed in three
 * ways: by comparing start pointers, by reading strong counts, and by watching an owner through a
 * weak_ptr. A table with counting functions stands in for a host and shows that retains and
 * releases balance.
 */
#include "movel_ffi/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace zelto::movel_ffi {
namespace {

// Counting from 1 keeps the content non-zero for the lengths used here, so it cannot be mistaken
// for the zero padding.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

std::vector<std::uint8_t> content(const Bytes& b) {
  auto s = b.as_slice();
  return {s.begin(), s.end()};
}

const std::uint8_t* record_bytes(const Bytes& b) { return reinterpret_cast<const std::uint8_t*>(&b.raw()); }

TEST(Bytes, SmallCopiesAreInline) {
  struct Case {
    std::size_t len;
    std::uint8_t marker;
  } cases[] = {{0, 1}, {1, 3}, {5, 11}, {32, 65}};
  // The lengths run from empty to the full 32 bytes; the marker is twice the length plus 1, so 32
  // gives 65.
  for (auto c : cases) {
    SCOPED_TRACE(c.len);
    auto data = iota_bytes(c.len);
    auto b = Bytes::copied_from_slice(data);
    ASSERT_TRUE(b.is_inline());
    const std::uint8_t* rec = record_bytes(b);
    EXPECT_EQ(rec[32], c.marker);
    // Bytes after the content and after the marker must be zero, as clones are compared as whole
    // records.
    for (std::size_t i = c.len; i < 32; ++i) EXPECT_EQ(rec[i], 0) << i;
    for (std::size_t i = 33; i < 40; ++i) EXPECT_EQ(rec[i], 0) << i;
    EXPECT_EQ(content(b), data);
    // The view of an inline buffer points into the record itself.
    EXPECT_EQ(b.as_slice().data(), rec);
  }
}

TEST(Bytes, LargerCopiesShareOneBlock) {
  // One byte over the inline capacity, the shortest content that needs a block.
  auto data = iota_bytes(33);
  auto b = Bytes::copied_from_slice(data);
  ASSERT_FALSE(b.is_inline());
  EXPECT_TRUE(b.has_retain());
  EXPECT_TRUE(b.has_release());
  EXPECT_EQ(b.raw().owner, b.raw().start);
  // For a shared block owner_info is the address just past the content, not a length.
  EXPECT_EQ(b.raw().owner_info, reinterpret_cast<std::uintptr_t>(b.raw().start + 33));
  EXPECT_EQ(content(b), data);
  // The header before the content: strong, weak, capacity.
  std::uint64_t header[3];
  std::memcpy(header, b.raw().start - 24, sizeof header);
  EXPECT_EQ(header[0], 1u);
  EXPECT_EQ(header[1], 1u);
  EXPECT_EQ(header[2], 33u);
}

TEST(Bytes, CloneSharesOnlyRetainableBuffers) {
  auto data = iota_bytes(100);

  auto shared = Bytes::copied_from_slice(data);
  auto twin = shared.clone();
  EXPECT_EQ(twin.raw().start, shared.raw().start);
  EXPECT_EQ(bytes_strong_count_for_testing(shared), 2u);
  { auto gone = std::move(shared); }
  // The first buffer was moved into a scope that has ended, which returned one of the two
  // references.
  EXPECT_EQ(bytes_strong_count_for_testing(twin), 1u);
  EXPECT_EQ(content(twin), data);  // survives the first buffer

  auto unique = Bytes::from_vector(std::vector<std::uint8_t>(data));
  auto unique_copy = unique.clone();
  EXPECT_NE(unique_copy.raw().start, unique.raw().start);
  // The copy of a uniquely owned buffer is a shared block, so cloning it again would share and not
  // copy.
  EXPECT_TRUE(unique_copy.has_retain());
  EXPECT_EQ(content(unique_copy), data);

  auto view = Bytes::borrowed(data);
  auto view_copy = view.clone();
  EXPECT_NE(view_copy.raw().start, data.data());
  EXPECT_EQ(content(view_copy), data);

  auto small = Bytes::copied_from_slice(iota_bytes(4));
  auto small_copy = small.clone();
  // Comparing whole records works only because the unused inline bytes are zeroed.
  EXPECT_EQ(std::memcmp(&small_copy.raw(), &small.raw(), sizeof(Bytes_t)), 0);
}

TEST(Bytes, UpgradeNeverLeavesABorrowedView) {
  auto data = iota_bytes(100);
  auto up = Bytes::borrowed(data).upgrade();
  EXPECT_NE(up.raw().start, data.data());
  EXPECT_TRUE(up.has_retain());
  EXPECT_EQ(content(up), data);

  auto unique = Bytes::from_vector(std::vector<std::uint8_t>(data));
  // Noted before the move, since upgrade leaves an empty inline record in the source.
  const std::uint8_t* start = unique.raw().start;
  auto same = std::move(unique).upgrade();
  EXPECT_EQ(same.raw().start, start);
  // Still without a retain function, so the buffer came back as it was and was not copied into a
  // shared block.
  EXPECT_FALSE(same.has_retain());
}

TEST(Bytes, UniquelyOwnedLayout) {
  auto b = Bytes::from_vector({7, 8, 9});
  EXPECT_EQ(b.raw().owner, b.raw().start);
  EXPECT_EQ(b.raw().owner_info, 3u);
  EXPECT_FALSE(b.has_retain());
  EXPECT_TRUE(b.has_release());
  auto empty = Bytes::from_vector({});
  // The 0 here is what keeps release from freeing the placeholder start pointer.
  EXPECT_EQ(empty.raw().owner_info, 0u);
  EXPECT_TRUE(empty.as_slice().empty());
}

TEST(Bytes, SharedObjectKeepsItsOwnerAlive) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(iota_bytes(50));
  // A weak_ptr sees the vector's lifetime without prolonging it.
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  auto b = Bytes::from_shared(owner, *owner);
  owner.reset();
  // After the reset, the reference inside the buffer's shared object is the only one left.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(b.raw().owner_info, 0u);
  // The strong count is two words before owner.
  std::uint64_t strong;
  std::memcpy(&strong, static_cast<const std::uint8_t*>(b.raw().owner) - 16, sizeof strong);
  EXPECT_EQ(strong, 1u);
  auto c = b.clone();
  EXPECT_EQ(bytes_strong_count_for_testing(b), 2u);
  { auto drop = std::move(b); }
  // The clone still holds the second count, so dropping the first buffer must not free the vector.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(content(c), iota_bytes(50));
  { auto drop = std::move(c); }
  // The last release deletes the shared object, and the vector goes with it.
  EXPECT_TRUE(watch.expired());
}

// A host-made table counting its calls.
int g_retains = 0, g_releases = 0;
void host_retain(const void*, std::uintptr_t) { ++g_retains; }
void host_release(const void*, std::uintptr_t) { ++g_releases; }
const BytesTable_t kHostTable{&host_retain, &host_release};

TEST(Bytes, HostTableIsCalledOncePerReference) {
  g_retains = g_releases = 0;
  static const std::uint8_t host_data[40] = {9};
  Bytes_t raw{host_data, sizeof host_data, host_data, 0, &kHostTable};
  {
    // Adopting takes over the reference the record already stands for, so no retain is counted.
    // One clone then makes one retain, and the two wrappers make two releases.
    auto b = Bytes::adopt(raw);
    auto c = b.clone();
    EXPECT_EQ(g_retains, 1);
    EXPECT_EQ(c.raw().start, host_data);
  }
  EXPECT_EQ(g_releases, 2);

  // An absent optional buffer touches nothing, whatever its other fields.
  Bytes_t absent = bytes_absent();
  absent.start = reinterpret_cast<const std::uint8_t*>(0x1);
  drop_optional_bytes(absent);
  drop_optional_bytes(Bytes_t{host_data, 1, host_data, 0, &kHostTable});
  // Only the present record adds to the count: two releases from the scope above and one here.
  EXPECT_EQ(g_releases, 3);
}

TEST(Bytes, DebugForms) {
  auto small = Bytes::copied_from_slice(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(small.debug(), "[1, 2, 3]");
  EXPECT_EQ(small.debug(true), "Bytes { data: [1, 2, 3], owned: true, shared: true }");
  // 40 bytes is the shortest content whose flags depend on the table, so views and unique buffers
  // print differently.
  auto data = iota_bytes(40);
  auto view = Bytes::borrowed(data);
  EXPECT_TRUE(view.debug(true).ends_with("], owned: false, shared: false }")) << view.debug(true);
  auto unique = Bytes::from_vector(std::vector<std::uint8_t>(data));
  EXPECT_NE(unique.debug(true).find("owned: true, shared: false"), std::string::npos);
}

TEST(Bytes, MoveAndIntoRaw) {
  auto b = Bytes::copied_from_slice(iota_bytes(64));
  // 64 bytes force a block, so the record handed over carries a real reference. Adopting it again
  // lets the destructor free it.
  Bytes_t raw = std::move(b).into_raw();
  // The emptied source must be inline, or its destructor would release the same block a second
  // time.
  EXPECT_TRUE(b.is_inline());
  EXPECT_TRUE(b.as_slice().empty());
  auto back = Bytes::adopt(raw);
  EXPECT_EQ(content(back), iota_bytes(64));
}

}  // namespace
}  // namespace zelto::movel_ffi
