// Random corruption of archives: whatever the bytes, validation either refuses them with an
// error or every in-place read of the validated views stays inside the buffer (ASan watches).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

#include "archive/archive.h"
#include "archive/archive_test_types.h"

namespace zelto::archive {
namespace {

using testing::Record;
using testing::Tree;
using Buf = std::vector<std::uint8_t>;
using Doc = std::pair<std::map<std::string, std::vector<Record>>, std::pair<Tree, Nested<Record>>>;

Doc sample() {
  Doc d;
  d.first["alpha"] = {Record{1, "first record name", true, 0.5, {"a", "bb", "a much longer tag text"}}};
  d.first["a key longer than eight"] = {Record{2, "x", false, std::nullopt, {}}, Record{3, "", true, -2.0, {"t"}}};
  d.first[""] = {};
  d.second.first = Tree{1, {Tree{2, {Tree{3, {}}}}, Tree{4, {}}}};
  d.second.second.bytes = to_archive(Record{9, "nested record", false, 1.0, {"n1", "nested tag two"}}).value();
  return d;
}

std::uint64_t touch(std::string_view s) {
  std::uint64_t h = s.size();
  for (unsigned char c : s) h = h * 131 + c;
  return h;
}

std::uint64_t touch(Archive<Record>::View r) {
  std::uint64_t h = r.id() + touch(r.name().str()) + r.flag();
  // The bits, not a conversion: a mutated score can be negative, huge or not a number, and none of
  // those converts to an unsigned integer.
  if (r.score()) h += std::bit_cast<std::uint64_t>(r.score().value());
  for (auto t : r.tags()) h += touch(t.str());
  return h;
}

std::uint64_t touch(Archive<Tree>::View t) {
  std::uint64_t h = static_cast<std::uint32_t>(t.label());
  for (auto c : t.children()) h = h * 7 + touch(c);
  return h;
}

// Reads every byte a validated archive exposes.
std::uint64_t walk(Bytes a) {
  auto v = access<Doc>(a);
  if (!v) return 0;
  std::uint64_t h = 1;
  auto m = v->first();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    h += touch(m.key(i).str());
    for (auto r : m.value(i)) h += touch(r);
  }
  h += touch(v->second().first());
  auto nested = v->second().second().root();
  EXPECT_TRUE(nested);  // validation covered the nested archive
  if (nested) h += touch(*nested);
  auto owned = Archive<Doc>::to_owned(*v);
  EXPECT_TRUE(owned);
  return h;
}

TEST(ArchiveFuzz, RandomMutationsNeverEscapeTheBuffer) {
  const Buf base = to_archive(sample()).value();
  ASSERT_NE(walk(base), 0u);
  std::mt19937_64 rng(0x5eed1234);
  const std::int32_t interesting[] = {0, 1, -1, 4, -4, 8, -8, INT32_MIN, INT32_MAX,
                                      static_cast<std::int32_t>(base.size()), -static_cast<std::int32_t>(base.size())};
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Buf b = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 2:
          if (at + 4 <= b.size()) store_le(b.data() + at, interesting[rng() % std::size(interesting)]);
          break;
        case 3:
          if (at + 4 <= b.size()) store_le(b.data() + at, static_cast<std::uint32_t>(rng() % 64));
          break;
      }
    }
    // Exact-size copies, so ASan sees any read past the end.
    auto heap = std::make_unique<std::uint8_t[]>(b.size());
    std::memcpy(heap.get(), b.data(), b.size());
    if (walk(Bytes(heap.get(), b.size())) != 0) ++accepted;
  }
  // Flips in inline text bytes or scalar fields still validate: the loop exercised both paths.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 20000);
}

TEST(ArchiveFuzz, EveryTruncationIsRefusedOrSafe) {
  const Buf base = to_archive(sample()).value();
  for (std::size_t cut = 0; cut < base.size(); ++cut) {
    // Dropping the tail moves the root; dropping the head moves every target.
    auto tail = std::make_unique<std::uint8_t[]>(cut + 1);
    std::memcpy(tail.get(), base.data(), cut);
    walk(Bytes(tail.get(), cut));
    const std::size_t n = base.size() - cut;
    auto head = std::make_unique<std::uint8_t[]>(n);
    std::memcpy(head.get(), base.data() + cut, n);
    if (cut > 0) {
      EXPECT_FALSE(access<Doc>(Bytes(head.get(), n))) << cut;
    }
  }
}

}  // namespace
}  // namespace zelto::archive
