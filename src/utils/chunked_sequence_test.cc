// Chunked sequences against a plain vector: the same elements after every kind of edit, the
// chunks an edit leaves alone shared with the sequence it was made from, no trail of small chunks
// after many edits, and a chunk never written once another sequence holds it.
#include "utils/chunked_sequence.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace zelto::utils {
namespace {

using Seq = ChunkedSequence<int, 4>;

std::vector<int> elements(const Seq& s) {
  std::vector<int> out;
  for (int v : s) out.push_back(v);
  std::vector<int> indexed;
  for (std::size_t i = 0; i < s.size(); ++i) indexed.push_back(s[i]);
  EXPECT_EQ(out, indexed) << "iteration and indexing agree";
  return out;
}

Seq counting(int n) {
  Seq s;
  for (int i = 0; i < n; ++i) s.push_back(i);
  return s;
}

// One edit of a sequence of 0..n-1 made as its callers make one: the unchanged runs appended
// from the old sequence, the new elements pushed.
struct Edit {
  const char* name;
  std::size_t at;
  std::size_t removed;
  std::vector<int> inserted;
};

TEST(ChunkedSequence, EditsGiveTheVectorsElementsAndShareTheChunksOutsideThem) {
  constexpr int kSize = 22;  // six chunks of four, the last one short
  const std::vector<Edit> edits = {
      {"replace inside a chunk", 9, 1, {90}},
      {"replace a chunk's first", 8, 1, {80}},
      {"replace the last", kSize - 1, 1, {210}},
      {"insert at the front", 0, 0, {-1}},
      {"insert on a chunk boundary", 12, 0, {120, 121}},
      {"append at the end", kSize, 0, {22, 23, 24, 25, 26}},
      {"remove a whole chunk", 4, 4, {}},
      {"remove across chunks", 6, 7, {}},
      {"remove everything", 0, kSize, {}},
      {"nothing", 5, 0, {}},
  };
  const Seq old = counting(kSize);
  const std::vector<int> old_elements = elements(old);
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    Seq next;
    next.append_range(old, 0, e.at);
    for (int v : e.inserted) next.push_back(v);
    next.append_range(old, e.at + e.removed, old.size());

    std::vector<int> want(old_elements.begin(), old_elements.begin() + static_cast<std::ptrdiff_t>(e.at));
    want.insert(want.end(), e.inserted.begin(), e.inserted.end());
    want.insert(want.end(), old_elements.begin() + static_cast<std::ptrdiff_t>(e.at + e.removed), old_elements.end());
    EXPECT_EQ(elements(next), want);
    EXPECT_EQ(next.size(), want.size());
    EXPECT_EQ(next.empty(), want.empty());

    // Every chunk of the old sequence that lies wholly before the edit, or wholly after it with
    // no small chunk in front to take it in, is the same chunk in the new one.
    std::size_t shared = 0, untouched = 0;
    for (std::size_t c = 0; c < old.chunk_count(); ++c) {
      const std::size_t first = old.chunk_begin(c), last = first + old.chunk(c)->size();
      if (last <= e.at && last < old.size()) ++untouched;
      for (std::size_t d = 0; d < next.chunk_count(); ++d) shared += next.chunk(d) == old.chunk(c) ? 1 : 0;
    }
    EXPECT_GE(shared, untouched);
    // The old sequence is as it was.
    EXPECT_EQ(elements(old), old_elements);
  }
}

TEST(ChunkedSequence, ACopySharesEveryChunkAndNeitherSeesTheOthersLaterElements) {
  Seq a = counting(6);  // chunks of 4 and 2
  const Seq b = a;
  ASSERT_EQ(a.chunk_count(), b.chunk_count());
  for (std::size_t c = 0; c < a.chunk_count(); ++c) EXPECT_EQ(a.chunk(c), b.chunk(c));
  a.push_back(6);  // into the short last chunk, which b holds too: copied first
  EXPECT_EQ(elements(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(elements(b), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(a.chunk(0), b.chunk(0));
  EXPECT_NE(a.chunk(1), b.chunk(1));
  const auto* own = a.chunk(1).get();
  a.push_back(7);  // a's own last chunk now: written in place
  EXPECT_EQ(a.chunk(1).get(), own);
  EXPECT_EQ(a.chunk_count(), 2u);
}

TEST(ChunkedSequence, ManyEditsLeaveNoTrailOfSmallChunks) {
  std::mt19937 random(7);
  Seq s = counting(400);
  std::vector<int> want = elements(s);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t at = random() % (s.size() + 1);
    const std::size_t removed = std::min<std::size_t>(random() % 3, s.size() - at);
    const int inserted = static_cast<int>(random() % 3);
    Seq next;
    next.append_range(s, 0, at);
    for (int i = 0; i < inserted; ++i) next.push_back(1000 + round);
    next.append_range(s, at + removed, s.size());
    s = std::move(next);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(at), want.begin() + static_cast<std::ptrdiff_t>(at + removed));
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::size_t>(inserted), 1000 + round);
  }
  EXPECT_EQ(elements(s), want);
  // Two neighbouring chunks always hold more than one chunk's worth.
  for (std::size_t c = 1; c < s.chunk_count(); ++c) {
    EXPECT_GT(s.chunk(c - 1)->size() + s.chunk(c)->size(), 4u) << "chunks " << c - 1 << " and " << c;
  }
}

TEST(ChunkedSequence, ChunksAppendedAsTheyAreKeepTheirBoundaries) {
  const Seq a = counting(9);  // 4, 4, 1
  Seq b;
  for (std::size_t c = 0; c < a.chunk_count(); ++c) b.append_chunk(a.chunk(c));
  b.append_chunk(std::make_shared<const Seq::Chunk>(Seq::Chunk{9}));
  b.append_chunk(std::make_shared<const Seq::Chunk>());
  ASSERT_EQ(b.chunk_count(), 4u);
  for (std::size_t c = 0; c < a.chunk_count(); ++c) EXPECT_EQ(b.chunk(c), a.chunk(c));
  EXPECT_EQ(elements(b), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(b.chunk_of(8), 2u);
  EXPECT_EQ(b.chunk_of(9), 3u);
  EXPECT_EQ(b.chunk_begin(3), 9u);
}

TEST(ChunkedSequence, BuiltFromAVectorOrEmpty) {
  const Seq empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  Seq reserved;
  reserved.reserve(100);
  EXPECT_TRUE(reserved.empty());
  EXPECT_EQ(reserved.begin(), reserved.end());
  const Seq from(std::vector<int>{5, 6, 7, 8, 9});
  EXPECT_EQ(elements(from), (std::vector<int>{5, 6, 7, 8, 9}));
  EXPECT_EQ(from.front(), 5);
  EXPECT_EQ(from.back(), 9);
  const ChunkedSequence<std::string> words(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace zelto::utils
